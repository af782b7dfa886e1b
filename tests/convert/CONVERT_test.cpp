// ConvertMessages over the real text line files in a temporary directory: the
// exact bytes of the output, the condition of a failure, and the empty lines
// on the console.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "base/TEXTOPS.h"
#include "files/TEXTFILE.h"
#include "platform/display.h"
#include "support/files.h"
#include "support/host_dos.h"
#include "base/RUNERROR.h"
#include "doubles/fake_console.h"
#include "doubles/faulty_dos.h"

namespace talvero {
namespace {

using namespace std::string_literals;

// What one conversion left behind.
struct ConversionResult {
  std::string output;                // the bytes of $QX7.txt once every file is closed
  std::optional<Condition> failure;  // the condition ConvertMessages raised, if any
  int emptyConsoleLines = -1;        // -1 when the console got anything but empty lines
};

// A temporary directory that is drive C: of a fresh machine.
class Machine {
 public:
  Machine() : scratch_("convert_test"), root_(scratch_.path()) {}
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  support::HostDos Dos() const { return support::HostDos({{'C', root_.string(), {}}}, 'C'); }

 private:
  support::TempDirectory scratch_;
  std::filesystem::path root_;
};

// Converts a source of the given bytes as the run does: the source open as
// file 1, the output as file 2, and every file closed afterwards, also after
// a failure, as the failure screen closes them. With failingWrite n, the
// n-th block written out does not reach the disk.
ConversionResult Convert(const std::string& source, int failingWrite = 0) {
  Machine machine;
  machine.Put("MESSAGES.TXT", source);
  support::HostDos host = machine.Dos();
  doubles::FaultyDos dos(host);
  if (failingWrite > 0) dos.ShortWrite(failingWrite, 0);
  // Printed lines go to a redirected standard output: each empty line shows
  // there as one CR LF.
  doubles::FakeConsole fakes({.lines = platform::LineRoute::StandardOutput});
  ConversionResult result;
  {
    Console console(fakes.display, fakes.keyboard, fakes.ticks);
    TextFiles files(dos);
    files.OpenInput("C:\\MESSAGES.TXT", SourceFileNumber);
    files.OpenOutput("C:\\$QX7.TXT", OutputFileNumber);
    try {
      ConvertMessages(files, console);
    } catch (const RunError& error) {
      result.failure = error.condition();
    }
    try {
      files.CloseAll();
    } catch (const RunError& error) {
      if (!result.failure) result.failure = error.condition();
    }
  }
  const std::string& printed = fakes.display.Output();
  std::string empties;
  for (std::size_t i = 0; i < printed.size() / 2; ++i) empties += "\r\n";
  if (printed == empties) result.emptyConsoleLines = static_cast<int>(empties.size() / 2);
  result.output = machine.Get("$QX7.TXT");
  return result;
}

const std::string Separator(73, '=');
const std::string TopRule(75, '=');
const std::string BottomRule(75, '-');

// Lines as a text line file holds them: each followed by CR LF.
std::string Lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// The five header lines that follow line 1, as a board saves them.
struct Header {
  std::string line2 = "Lakeside Board Ankara";
  std::string line3 = "From: ANN KRAUSE";
  std::string line4 = "To: ALL";
  std::string line5 = "  Conf: Pascal Echo (PE)";
  std::string line6 = "Date: 03-14-91  12:00";
};

// A message of the source: line 1, the header lines 2 to 6 and the body.
std::vector<std::string> Message(const std::string& line1, const Header& header,
                                 const std::vector<std::string>& body) {
  std::vector<std::string> lines = {line1,        header.line2, header.line3,
                                    header.line4, header.line5, header.line6};
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The seven output header lines of the standard Header, then the body.
std::vector<std::string> Converted(const std::vector<std::string>& body) {
  std::vector<std::string> lines = {TopRule,   " BBS: Ankara", "Lakeside Board ",
                                    "From: ANN KRAUSE", "To: ALL", "Conf: (PE) Pascal Echo ",
                                    BottomRule};
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

// The seven output header lines for given output lines 2, 3 and 6, with the
// standard lines 4 and 5.
std::vector<std::string> ConvertedHeader(const std::string& out2, const std::string& out3,
                                         const std::string& out6) {
  return {TopRule, out2, out3, "From: ANN KRAUSE", "To: ALL", out6, BottomRule};
}

struct ConvertCase {
  const char* name;
  std::string source;
  std::string output;
  std::optional<Condition> failure;
  int emptyConsoleLines;
};

void ExpectConversion(const ConvertCase& c) {
  SCOPED_TRACE(c.name);
  const ConversionResult result = Convert(c.source);
  EXPECT_EQ(result.output, c.output);
  EXPECT_EQ(result.failure, c.failure);
  EXPECT_EQ(result.emptyConsoleLines, c.emptyConsoleLines);
}

Header WithLine2(std::string line2) {
  Header h;
  h.line2 = std::move(line2);
  return h;
}

Header WithLine5(std::string line5) {
  Header h;
  h.line5 = std::move(line5);
  return h;
}

TEST(ConvertMessages, RewritesEachHeaderAndCopiesTheBodies) {
  const std::vector<ConvertCase> cases = {
      {"one message without separator: six header lines, the rest is body",
       Lines(Message("Saved messages", Header{}, {"Hello all,", "", "  bye"})),
       Lines(Converted({"Hello all,", "", "  bye"})), std::nullopt, 1},
      {"two messages: the separator is not copied and nothing stands between them",
       Lines(Concat({Message(Separator, Header{}, {"first body"}),
                     Message(Separator, WithLine2("Other BBS Izmir"), {"second body"})})),
       Lines(Concat({Converted({"first body"}),
                     ConvertedHeader(" BBS: Izmir", "Other BBS ", "Conf: (PE) Pascal Echo "),
                     {"second body"}})),
       std::nullopt, 2},
      {"a message without body before the next separator",
       Lines(Concat({Message(Separator, Header{}, {}), Message(Separator, Header{}, {"b"})})),
       Lines(Concat({Converted({}), Converted({"b"})})), std::nullopt, 2},
      {"a message without body at the end of the source",
       Lines(Concat({Message(Separator, Header{}, {"a"}), Message(Separator, Header{}, {})})),
       Lines(Concat({Converted({"a"}), Converted({})})), std::nullopt, 2},
      {"lines of other lengths of = are body lines",
       Lines(Message(Separator, Header{},
                     {std::string(72, '='), std::string(74, '='), std::string(75, '='),
                      Separator + " ", " " + Separator, ""})),
       Lines(Converted({std::string(72, '='), std::string(74, '='), std::string(75, '='),
                        Separator + " ", " " + Separator, ""})),
       std::nullopt, 1},
      {"a separator line as header lines 3, 4 and 6 is used as a header line",
       Lines(Message(Separator,
                     Header{"Lakeside Board Ankara", Separator, Separator,
                            "  Conf: Pascal Echo (PE)", Separator},
                     {"body"})),
       Lines({TopRule, " BBS: Ankara", "Lakeside Board ", Separator, Separator,
              "Conf: (PE) Pascal Echo ", BottomRule, "body"}),
       std::nullopt, 1},
      {"a separator line as header line 2 has no space",
       Lines(Message(Separator, WithLine2(Separator), {})),
       Lines(ConvertedHeader(" BBS: " + Separator, "", "Conf: (PE) Pascal Echo ")),
       std::nullopt, 1},
  };
  for (const ConvertCase& c : cases) ExpectConversion(c);
}

TEST(ConvertMessages, AnyFirstLineIsDroppedUnseen) {
  const std::vector<std::string> rest = {"body", Separator, "L2 x", "L3", "L4", "(C)", "L6"};
  const ConversionResult withSeparator =
      Convert(Lines(Concat({Message(Separator, Header{}, {}), rest})));
  for (const std::string& first : {"Saved by DYX 2.1"s, ""s, std::string(74, '='), "  Conf: (X)"s}) {
    SCOPED_TRACE("first line \"" + first + "\"");
    const ConversionResult other = Convert(Lines(Concat({Message(first, Header{}, {}), rest})));
    EXPECT_EQ(other.output, withSeparator.output);
    EXPECT_EQ(other.failure, std::nullopt);
    EXPECT_EQ(other.emptyConsoleLines, 2);
  }
}

struct LineCase {
  std::string input;
  std::string out1;  // output line 2 (line 2) or 6 (line 5)
  std::string out2;  // output line 3 (line 2 only)
};

TEST(ConvertMessages, SplitsLine2AtItsLastSpace) {
  const std::vector<LineCase> cases = {
      // Three words: the third is the BBS, the first two keep their spaces.
      {"Lakeside Board Ankara", " BBS: Ankara", "Lakeside Board "},
      {"Ankara", " BBS: Ankara", ""},
      {"Lakeside Board ", " BBS: ", "Lakeside Board "},
      {"", " BBS: ", ""},
      {" ", " BBS: ", " "},
      {"a  b", " BBS: b", "a  "},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE("line 2 \"" + c.input + "\"");
    const ConversionResult result = Convert(Lines(Message(Separator, WithLine2(c.input), {})));
    EXPECT_EQ(result.output,
              Lines(ConvertedHeader(c.out1, c.out2, "Conf: (PE) Pascal Echo ")));
    EXPECT_EQ(result.failure, std::nullopt);
  }
}

TEST(ConvertMessages, MovesTheTagOfLine5BehindConf) {
  const std::vector<LineCase> cases = {
      // "  Conf: ", a name, a space and a tag: the tag moves behind "Conf: ",
      // and the line ends with the space that stood before the tag.
      {"  Conf: Pascal Echo (PE)", "Conf: (PE) Pascal Echo ", ""},
      {"  Conf: N (T)", "Conf: (T) N ", ""},
      // Both occurrences get the same tag.
      {"  Conf: A  Conf: B (X)", "Conf: (X) AConf: (X) B ", ""},
      // Without "  Conf: " the line is cut before its last "(".
      {"Pascal Echo (PE)", "Pascal Echo ", ""},
      {"a (b) (c)", "a (b) ", ""},
      {"(PE)", "", ""},
      {"(", "", ""},
      // Matching is case-sensitive, and the two spaces count.
      {"  conf: Pascal (PE)", "  conf: Pascal ", ""},
      {" Conf: Pascal (PE)", " Conf: Pascal ", ""},
      // "  Conf: " behind the last "(": the tail is taken before the
      // replacement, so the "(" it brings in is the last one after it.
      {"Net (X)  Conf: Y", "Net (X)Conf: ", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE("line 5 \"" + c.input + "\"");
    const ConversionResult result = Convert(Lines(Message(Separator, WithLine5(c.input), {})));
    EXPECT_EQ(result.output, Lines(ConvertedHeader(" BBS: Ankara", "Lakeside Board ", c.out1)));
    EXPECT_EQ(result.failure, std::nullopt);
  }
}

TEST(ConvertMessages, PrintsOneEmptyConsoleLinePerMessage) {
  std::vector<std::vector<std::string>> messages;
  for (int i = 0; i < 25; ++i) messages.push_back(Message(Separator, Header{}, {"body"}));
  const ConversionResult result = Convert(Lines(Concat(messages)));
  EXPECT_EQ(result.failure, std::nullopt);
  EXPECT_EQ(result.emptyConsoleLines, 25);
}

TEST(ConvertMessages, FailsKeepingEverythingWrittenBeforeTheFailingMessage) {
  const std::vector<std::string> first = Message(Separator, Header{}, {"first body", "last"});
  const std::string firstOut = Lines(Converted({"first body", "last"}));
  const std::string longTag = "(" + std::string(19991, 'x');
  const std::vector<ConvertCase> cases = {
      {"an empty source", "", "", Condition::InputPastEndOfFile, 0},
      {"a source of fewer than six lines", Lines({Separator, "L2 x", "L3", "L4", "(5)"}), "",
       Condition::InputPastEndOfFile, 0},
      {"a source ending inside the second header",
       Lines(Concat({first, {Separator, "L2 x", "L3", "L4"}})), firstOut,
       Condition::InputPastEndOfFile, 1},
      {"a source ending in a separator line", Lines(Concat({first, {Separator}})), firstOut,
       Condition::InputPastEndOfFile, 1},
      {"a line 5 without (", Lines(Concat({first, Message(Separator, WithLine5("  Conf: PE"), {"b"})})),
       firstOut, Condition::IllegalFunctionCall, 1},
      {"an empty line 5", Lines(Concat({first, Message(Separator, WithLine5(""), {"b"})})),
       firstOut, Condition::IllegalFunctionCall, 1},
      {"a line 5 that the replacement would make longer than 32,767 characters",
       Lines(Concat({first, Message(Separator, WithLine5("  Conf: " + longTag), {"b"})})),
       firstOut, Condition::IllegalFunctionCall, 1},
      {"a tail too long to become the replacement, though nothing is replaced",
       Lines(Concat({first, Message(Separator, WithLine5("(" + std::string(32762, 'x')), {})})),
       firstOut, Condition::IllegalFunctionCall, 1},
      {"a line 2 without space too long to follow \" BBS: \"",
       Lines(Concat({first, Message(Separator, WithLine2(std::string(32762, 'x')), {})})),
       firstOut, Condition::IllegalFunctionCall, 1},
      {"a body line too long to be read",
       Lines(Concat({first, {std::string(32767, 'x')}})),
       firstOut, Condition::IllegalFunctionCall, 1},
  };
  for (const ConvertCase& c : cases) ExpectConversion(c);
}

TEST(ConvertMessages, AHeaderThatCannotBeWrittenHasItsEmptyLineAlreadyPrinted) {
  // The first message fills one block of 512 bytes and part of the next. The
  // second block fills up while the second header is written, and writing it
  // out fails: its lines are lost, and so is the start of the line that the
  // first block left open; the whole lines of the first block stay.
  const std::vector<std::string> body(10, std::string(60, 'b'));
  Header wide;
  wide.line3 = std::string(600, 'w');
  const std::string source =
      Lines(Concat({Message(Separator, Header{}, body), Message(Separator, wide, {"c"})}));
  const ConversionResult whole = Convert(source);
  ASSERT_EQ(whole.failure, std::nullopt);
  ASSERT_GT(whole.output.size(), 1024u);

  const ConversionResult result = Convert(source, 2);
  EXPECT_EQ(result.failure, Condition::DiskFull);
  EXPECT_EQ(result.output, whole.output.substr(0, whole.output.rfind("\r\n", 510) + 2));
  EXPECT_EQ(result.emptyConsoleLines, 2);
}

TEST(ConvertMessages, TheLongestRewrittenLinesThatFitAreConverted) {
  // The tag stands twice in line 5 after the replacement: a name of 759 and a
  // tag of 16,000 characters make it exactly 32,767 characters long.
  const std::string tag = "(" + std::string(15999, 't');
  const std::string name(759, 'n');
  const std::string line5 = "  Conf: " + name + " " + tag;
  ASSERT_EQ(name.size() + 1 + tag.size() + 6 + tag.size() + 1, 32767u);
  const std::vector<ConvertCase> cases = {
      {"line 5 at 32,767 characters after the replacement",
       Lines(Message(Separator, WithLine5(line5), {})),
       Lines(ConvertedHeader(" BBS: Ankara", "Lakeside Board ", "Conf: " + tag + " " + name + " ")),
       std::nullopt, 1},
      {"line 5 one character longer", Lines(Message(Separator, WithLine5("  Conf: n" + name + " " + tag), {})),
       "", Condition::IllegalFunctionCall, 0},
      {"a replacement of exactly 32,767 characters",
       Lines(Message(Separator, WithLine5("(" + std::string(32759, 'x')), {})),
       Lines(ConvertedHeader(" BBS: Ankara", "Lakeside Board ", "")), std::nullopt, 1},
      {"a BBS line of exactly 32,767 characters",
       Lines(Message(Separator, WithLine2(std::string(32761, 'b')), {})),
       Lines(ConvertedHeader(" BBS: " + std::string(32761, 'b'), "", "Conf: (PE) Pascal Echo ")),
       std::nullopt, 1},
  };
  for (const ConvertCase& c : cases) ExpectConversion(c);
}

}  // namespace
}  // namespace talvero
