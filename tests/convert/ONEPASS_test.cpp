// The one-pass conversion against the line-by-line one, on sources built to
// sit on every edge of the one pass: the buffer's edge inside a header, a
// separator and a line end (a CR at a buffer's end, its LF at the next one's
// start), lines of 72, 73 and 74 "=" at every alignment of a chunk, lines of
// 32,765 to 32,767 bytes across buffers; with every call failing once, every
// write cut short and disks of many sizes. Both ways must leave the same
// output, condition, place, line count, console and calls to the system.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "convert/CONVERT.h"
#include "convert/ONEPASS.h"
#include "doubles/conversion_paths.h"

namespace talvero {
namespace {

const std::string Separator(73, '=');

std::string Line(std::string_view text) { return std::string(text) + "\r\n"; }

// A message behind a separator: its header (with the lines 2 and 5 given,
// or ordinary ones) and body.
std::string Message(int number, const std::vector<std::string>& body, std::string line2 = "",
                    std::string line5 = "") {
  if (line2.empty()) line2 = "Msg " + std::to_string(number) + " From A Writer Board7";
  if (line5.empty()) line5 = "  Conf: Net Mail (ECHO" + std::to_string(number) + ")";
  std::string bytes = Line(Separator) + Line(line2) + Line("  Subj: a subject") +
                      Line("  Date: 12-03-93  14:10") + Line(line5) + Line("  Read: No");
  for (const std::string& line : body) bytes += Line(line);
  return bytes;
}

const std::string FirstMessage = Line("dropped") + Line("Msg 0 From A B") + Line("  Subj: s") +
                                 Line("  Date: d") + Line("  Conf: x (E)") + Line("  Read: No") +
                                 Line("first body");

std::string Ordinary() {
  return FirstMessage + Message(1, {}) + Message(2, {"one"}) +
         Message(3, {"", std::string(72, '='), std::string(74, '='), "a  Conf: b"}) +
         Message(4, {std::string(300, 'x'), "y"}) + Message(5, {"last"});
}

struct Case {
  std::string name;
  std::string source;
  std::vector<std::size_t> chunks;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::string ordinary = Ordinary();
  // A buffer's edge at every byte of the messages behind the first.
  for (std::size_t chunk = 1; chunk <= ordinary.size() - FirstMessage.size() + 1; chunk += 1) {
    cases.push_back({"ordinary messages, read " + std::to_string(chunk) + " bytes at a time",
                     ordinary, {FirstMessage.size() + chunk - 1, chunk}});
  }
  cases.push_back({"ordinary messages, read whole", ordinary, {}});
  // Lines of "=" at every alignment of a chunk behind a first line of each
  // length, the separator behind them moved along with them.
  for (std::size_t lead = 0; lead < 64; ++lead) {
    for (std::size_t equals : {72, 73, 74}) {
      cases.push_back({"a line of " + std::to_string(equals) + " \"=\" behind one of " +
                           std::to_string(lead),
                       FirstMessage +
                           Message(1, {std::string(lead, 'a'), std::string(40, 'b'),
                                       std::string(equals, '='), "c"}) +
                           Message(2, {"d"}),
                       {}});
    }
  }
  // First body lines about as long as the room left in the output's block.
  for (std::size_t length = 380; length <= 520; length += 7) {
    cases.push_back({"a first body line of " + std::to_string(length) + " bytes",
                     FirstMessage + Message(1, {std::string(length, 'f'), "g"}) +
                         Message(2, {std::string(length, 'h')}) + Message(3, {"i"}),
                     {}});
  }
  // The lines near the longest, whole in a buffer and across buffers.
  for (std::size_t length : {32765, 32766, 32767}) {
    for (const std::vector<std::size_t>& chunks :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1000}, std::vector<std::size_t>{509}}) {
      cases.push_back({"a body line of " + std::to_string(length) + " bytes, chunks " +
                           std::to_string(chunks.empty() ? 0 : chunks[0]),
                       FirstMessage + Message(1, {"a", std::string(length, 'L'), "b"}) +
                           Message(2, {"c"}),
                       chunks});
    }
  }
  // Lines 2 and 5 as the rewrite splits and replaces them.
  const std::pair<std::string, std::string> headers[] = {
      {"NoSpace", "  Conf:  Conf: x (T)"},       {"trailing space ", "  Conf: a  Conf: b (T)"},
      {" ", "x  Conf: (T)  Conf: y"},             {"a b", ":  Conf: ((T))"},
      {"a  b", "(T)"},                            {"a b", "  Conf: " + std::string(20, ':') + "(x"},
      {"a b", std::string(17, ' ') + "Conf: (" + std::string(17, ' ') + "Conf: (T)"}};
  for (const auto& [line2, line5] : headers) {
    cases.push_back({"lines 2 and 5: \"" + line2 + "\", \"" + line5 + "\"",
                     FirstMessage + Message(1, {"a"}, line2, line5) + Message(2, {"b"}), {}});
  }
  // What the one pass leaves to the line rules, message by message.
  const std::string odd[] = {"a\rb", "a\nb", std::string("a\0b", 3), "end\x1A", "  Conf: no tag"};
  for (const std::string& line : odd) {
    cases.push_back({"an odd body line", FirstMessage + Message(1, {line, "x"}) + Message(2, {"y"}), {}});
  }
  cases.push_back({"a header line that is a separator",
                   FirstMessage + Line(Separator) + Line("a b") + Line(Separator) + Message(2, {}),
                   {}});
  cases.push_back({"the source ends inside a header",
                   FirstMessage + Message(1, {"x"}) + Line(Separator) + Line("Msg 2"), {}});
  cases.push_back({"a line 5 without \"(\"",
                   FirstMessage + Message(1, {"x"}) + Line(Separator) + Line("a b") + Line("c") +
                       Line("d") + Line("no tag") + Line("e") + Message(3, {}),
                   {}});
  return cases;
}

void ExpectSameWays(const Case& c, const doubles::PathMachine& machine, const std::string& how) {
  const doubles::PathRun onePass =
      doubles::RunConversion(ConversionPath::OnePass, c.source, machine);
  const doubles::PathRun lineByLine =
      doubles::RunConversion(ConversionPath::LineByLine, c.source, machine);
  EXPECT_EQ(doubles::Difference(onePass, lineByLine), "") << c.name << how;
}

TEST(OnePass, ConvertsAsTheLineRulesOnEveryEdge) {
  for (const Case& c : Cases()) {
    doubles::PathMachine machine;
    machine.chunks = c.chunks;
    ExpectSameWays(c, machine, "");
  }
}

TEST(OnePass, FailsAsTheLineRulesWhateverFails) {
  for (const std::vector<std::size_t>& chunks :
       {std::vector<std::size_t>{}, std::vector<std::size_t>{37}, std::vector<std::size_t>{509}}) {
    std::string many = Ordinary();
    for (int i = 6; i < 30; ++i) many += Message(i, std::vector<std::string>(i % 7, std::string(i * 5, 'w')));
    // First body lines longer than what the output's block has room for.
    many += Message(30, {std::string(1500, 'k'), "z"}) + Message(31, {std::string(700, 'm')});
    const Case c{"ordinary messages", many, chunks};
    doubles::PathMachine clean;
    clean.chunks = chunks;
    const doubles::PathRun run = doubles::RunConversion(ConversionPath::LineByLine, c.source, clean);
    int writes = 0;
    for (const std::string& call : run.calls) writes += call == "Write" ? 1 : 0;
    const std::string with = ", chunks " + std::to_string(chunks.empty() ? 0 : chunks[0]);
    for (int nth = 1; nth <= static_cast<int>(run.calls.size()); ++nth) {
      doubles::PathMachine machine = clean;
      machine.failingCall = nth;
      ExpectSameWays(c, machine, with + ", call " + std::to_string(nth) + " fails");
    }
    for (int nth = 1; nth <= writes; ++nth) {
      for (const std::size_t by : {0, 100}) {
        doubles::PathMachine machine = clean;
        machine.shortWrite = nth;
        machine.shortBy = by;
        ExpectSameWays(c, machine, with + ", write " + std::to_string(nth) + " short");
      }
    }
    for (std::size_t disk = 0; disk <= c.source.size() + 600; disk += 61) {
      doubles::PathMachine machine = clean;
      machine.diskSize = disk;
      ExpectSameWays(c, machine, with + ", a disk of " + std::to_string(disk));
    }
  }
}

// Every vector form of the chunk pass this processor runs finds what the
// plain form finds, and the pass does find the ends of ordinary bodies: else
// the cases above would hold the line rules to themselves.
TEST(OnePass, FindsBodyEndsAsItsPlainFormAndFindsOrdinaryOnes) {
  for (const Case& c : Cases()) {
    const char* begin = c.source.data();
    const char* end = begin + c.source.size();
    for (std::size_t from = 0; from < c.source.size(); from += 1 + from / 8) {
      const onepass::BodyEnd plain = onepass::FindBodyEndPortable(begin + from, end, 32000);
      for (const onepass::PassForm& form : onepass::PassForms()) {
        EXPECT_EQ(form.find(begin + from, end, 32000), plain)
            << c.name << ", from " << from << " (" << form.name << ")";
      }
    }
  }
  const std::string body = Line("a") + Line("") + Line(std::string(74, '=')) + Line(std::string(100, 'b'));
  const std::string bytes = body + Line(Separator) + Line("next");
  const onepass::BodyEnd found =
      onepass::FindBodyEnd(bytes.data(), bytes.data() + bytes.size(), 32000);
  EXPECT_EQ(found, (onepass::BodyEnd{true, body.size(), 4, 3}));
}

// A message behind a separator in the common case is taken by the one pass
// (which the comparisons above cannot tell), one that is not is left alone.
TEST(OnePass, TakesTheCommonCaseAndLeavesTheRest) {
  for (const bool common : {true, false}) {
    doubles::MemoryDos dos;
    std::string source = Message(1, {"body"}).substr(Separator.size() + 2) + Line(Separator) + "x";
    if (!common) source[source.find("Subj")] = '\0';
    dos.files["C:\\SOURCE.TXT"] = source;
    doubles::FakeConsole quiet(doubles::FakeConsole::Quiet(doubles::FakeDisplay::Record::Output));
    Console console(quiet.display, quiet.keyboard, quiet.ticks);
    TextFiles files(dos);
    files.OpenInput("SOURCE.TXT", SourceFileNumber);
    files.OpenOutput("OUT.TXT", OutputFileNumber);
    ASSERT_EQ(files.AtEnd(SourceFileNumber), 0);
    ConversionPlace place;
    Text spill;
    EXPECT_EQ(onepass::ConvertBufferedMessage(files, console, place, spill),
              common ? onepass::Outcome::Converted : onepass::Outcome::NotTaken);
    EXPECT_EQ(files.LinesRead(SourceFileNumber), common ? 7u : 0u);
    console.RestoreConsole();
  }
}

}  // namespace
}  // namespace talvero
