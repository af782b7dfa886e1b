// CopyLinesUntil is the conversion's body loop (AtEnd, ReadLine, a comparison
// with the stop line, WriteLine) done in one call, buffer to buffer. These
// cases run the loop and the call on the same sources, with no fault, with
// each call of the run failing once and with each write cut short, and compare
// all they leave behind: the answer or the condition, every call made to the
// DOS layer in order with its outcome, the output file, and the line read
// after the stop.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "files/BODYSCAN.h"
#include "files/TEXTFILE.h"
#include "textfile_fixture.h"

namespace talvero {
namespace {

using namespace std::string_literals;

const std::string Separator(73, '=');

enum class Way { Loop, Copy };

enum class Fault { None, FailCall, ShortWrite };

struct Outcome {
  std::string answer;              // "stopped", "at end", or the condition's text
  std::vector<std::string> calls;  // "Read", "Write!" (failed), ...
  std::string output;
  std::string after;  // the next line, "at end", or the condition
  std::uint64_t lines = 0;  // the lines counted as read, unless it failed

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << outcome.answer << " after " << outcome.lines << " lines, then " << outcome.after << ", "
      << outcome.output.size()
      << " bytes out, calls:";
  for (const auto& call : outcome.calls) out << ' ' << call;
  return out;
}

struct Source {
  const char* name;
  std::string bytes;
  std::size_t primed;  // bytes already waiting in the output buffer
};

// Lines of the given lengths, each of letters and CR LF.
std::string Lines(std::initializer_list<std::size_t> lengths) {
  std::string bytes;
  char letter = 'a';
  for (std::size_t length : lengths) {
    bytes += std::string(length, letter) + "\r\n";
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  return bytes;
}

std::string ManyLines(std::size_t count, std::size_t longest) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += std::string(i * 7 % (longest + 1), 'q') + "\r\n";
  return bytes;
}

const Source Sources[] = {
    {"short lines over many blocks, then the stop line",
     ManyLines(150, 90) + Separator + "\r\nnext\r\n", 0},
    {"the stop line across a block boundary", Lines({498}) + Separator + "\r\nnext\r\n", 0},
    {"the CR LF of a line across a block boundary", Lines({509, 20}) + Separator + "\r\nafter\r\n",
     0},
    {"lines longer than a block", Lines({300, 700, 1200, 511, 512, 513}) + Separator + "\r\n", 0},
    {"no stop line: the end of the source", ManyLines(60, 200), 0},
    {"odd line ends and bytes", "a\rb\nc\r\nd\n\re\0f\r\n\tg\r\r\n"s + Separator + "\rnext\r\n", 0},
    {"lines that only look like the stop line",
     std::string(72, '=') + "\r\n" + std::string(74, '=') + "\r\n" + Separator + " \r\n" +
         Separator + "\r\nx\r\n",
     0},
    {"a Ctrl-Z ends the source inside a line", ManyLines(30, 60) + "abc\x1Arest\r\n", 0},
    {"a Ctrl-Z right behind a line end", ManyLines(30, 60) + "\x1A" + Separator + "\r\n", 0},
    {"an output buffer nearly full", ManyLines(40, 70) + Separator + "\r\n", 505},
    {"an output buffer full", ManyLines(40, 70) + Separator + "\r\n", 510},
    {"the stop line first", Separator + "\r\nnext\r\n", 0},
    {"an empty source", "", 0},
};

class CopyLinesTest : public TextFileTest {
 protected:
  // Runs one way over the source on a fresh machine, with the fault armed.
  // The copy's writes of several blocks reach the FaultyDos as one Write of
  // each block, so that its calls and faults line up with the loop's.
  Outcome Run(Way way, const Source& source, Fault fault, int nth) {
    FreshMachine(Blocks::OneWriteEach);
    PutFile("c/MAIL/in.txt", source.bytes);
    files_->OpenInput("IN.TXT", 1);
    files_->OpenOutput("OUT.TXT", 2);
    if (source.primed > 0) files_->WriteLine(2, std::string(source.primed - 2, 'p'));
    if (fault == Fault::FailCall)
      dos_->FailAnyCall(dos_->FailableCalls() + nth, platform::DosError::GeneralFailure);
    if (fault == Fault::ShortWrite)
      dos_->ShortWrite(dos_->Calls(doubles::DosCall::Write) + nth, 100);
    const std::size_t before = dos_->Trace().size();

    Outcome outcome;
    bool stopped = false;
    const auto failure = ConditionOf([&] {
      if (way == Way::Copy) {
        Text spill;
        stopped = files_->CopyLinesUntil(1, 2, Separator, spill);
        return;
      }
      while (files_->AtEnd(1) == 0) {
        const Text line = files_->ReadLine(1);
        if (line == Separator) {
          stopped = true;
          return;
        }
        files_->WriteLine(2, line);
      }
    });
    outcome.answer = failure ? ConditionName(failure) : stopped ? "stopped" : "at end";
    // After a failed write-out the copy has taken the lines it gathered,
    // which the loop had not yet read: the count follows what was taken.
    if (!failure) outcome.lines = files_->LinesRead(1);
    if (!failure) {
      const auto next = ConditionOf(
          [&] { outcome.after = files_->AtEnd(1) != 0 ? "at end" : files_->ReadLine(1); });
      if (next) outcome.after = ConditionName(next);
    }
    while (files_->AnyOpen()) (void)ConditionOf([&] { files_->CloseAll(); });
    for (std::size_t i = before; i < dos_->Trace().size(); ++i) {
      const auto& traced = dos_->Trace()[i];
      outcome.calls.push_back(doubles::DosCallName(traced.call) + (traced.failed ? "!" : ""));
    }
    outcome.output = Contents("c/MAIL/OUT.TXT");
    return outcome;
  }

  // How many calls the loop makes after the files are open, and how many
  // writes, when nothing fails.
  void CountCalls(const Source& source, int& calls, int& writes) {
    const Outcome outcome = Run(Way::Loop, source, Fault::None, 0);
    calls = static_cast<int>(outcome.calls.size());
    writes = static_cast<int>(std::count(outcome.calls.begin(), outcome.calls.end(), "Write"));
  }
};

TEST_F(CopyLinesTest, LeavesWhatTheLoopOfAtEndReadLineAndWriteLineLeaves) {
  for (const Source& source : Sources) {
    SCOPED_TRACE(source.name);
    EXPECT_EQ(Run(Way::Copy, source, Fault::None, 0), Run(Way::Loop, source, Fault::None, 0));
  }
}

TEST_F(CopyLinesTest, FailsAsTheLoopFailsAtEveryCall) {
  for (const Source& source : Sources) {
    int calls = 0;
    int writes = 0;
    CountCalls(source, calls, writes);
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(source.name) + ", call " + std::to_string(nth) + " fails");
      EXPECT_EQ(Run(Way::Copy, source, Fault::FailCall, nth),
                Run(Way::Loop, source, Fault::FailCall, nth));
    }
    for (int nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE(std::string(source.name) + ", write " + std::to_string(nth) + " cut short");
      EXPECT_EQ(Run(Way::Copy, source, Fault::ShortWrite, nth),
                Run(Way::Loop, source, Fault::ShortWrite, nth));
    }
  }
}

// Sources built to sit on every edge of the bulk copy of bodies, which takes
// 64 bytes at a time and leaves whatever it does not accept to the line-by-line
// way: line ends on both sides of a chunk's edge (a CR at a chunk's end and
// its LF at the next one's start among them), a NUL and a Ctrl-Z at every
// offset of a chunk, lines of 72, 73 and 74 "=" at every alignment, and lines
// of 32,765 to 32,767 bytes across chunks. The bulk copy starts where the copy
// starts, so a first line of every length from 0 to 63 moves everything
// behind it through the alignments.
struct BoundarySource {
  std::string name;
  std::string bytes;
  bool swept = true;  // also run with every call failing
};

std::string Filler(std::size_t length, char letter) { return std::string(length, letter) + "\r\n"; }

// About three chunks of lines of one length, so that line ends fall at many
// offsets.
std::string Even(std::size_t length) {
  std::string bytes;
  while (bytes.size() < 200) bytes += Filler(length, 'e');
  return bytes;
}

std::vector<BoundarySource> BoundarySources() {
  std::vector<BoundarySource> sources;
  auto add = [&sources](std::string name, std::string bytes, bool swept = true) {
    sources.push_back({std::move(name), std::move(bytes), swept});
  };
  auto edge = [](std::size_t at) { return at < 2 || at > 61 || at == 31 || at == 32; };
  for (std::size_t first = 0; first < 64; ++first) {
    const std::string lead = Filler(first, 'a');
    const std::string at = "first line " + std::to_string(first) + ": ";
    add(at + "lines of 61 to 66 bytes",
        lead + Even(61) + Even(62) + Even(63) + Even(64) + Even(65) + Even(66) + Separator +
            "\r\nnext\r\n",
        edge(first));
    for (std::size_t equals : {72, 73, 74}) {
      add(at + std::to_string(equals) + " \"=\"",
          lead + Even(40) + Filler(equals, '=') + Even(30) + Separator + "\r\n", edge(first));
    }
  }
  for (std::size_t offset = 0; offset < 64; ++offset) {
    for (const char byte : {'\0', '\x1A', '\r', '\n'}) {
      std::string bytes = Even(20) + Even(30) + Separator + "\r\n";
      bytes[128 + offset] = byte;
      add("byte " + std::to_string(static_cast<int>(byte)) + " at offset " +
              std::to_string(offset) + " of the third chunk",
          bytes, edge(offset));
    }
  }
  for (std::size_t first : {0, 1, 62, 63}) {
    for (std::size_t length : {32765, 32766, 32767}) {
      add("a line of " + std::to_string(length) + " bytes behind a first line of " +
              std::to_string(first),
          Filler(first, 'a') + Filler(length, 'L') + Even(10) + Separator + "\r\n");
    }
  }
  return sources;
}

// The scan's vector form, whichever this processor runs, counts what its
// plain form counts; and it does take ordinary lines, or the comparisons
// above would compare the line-by-line way with itself.
TEST(BodyScan, CountsWhatItsPlainFormCountsAndTakesOrdinaryLines) {
  for (const BoundarySource& boundary : BoundarySources()) {
    SCOPED_TRACE(boundary.name);
    const char* begin = boundary.bytes.data();
    for (std::size_t from = 0; from < 70 && from < boundary.bytes.size(); ++from) {
      const char* end = begin + boundary.bytes.size();
      EXPECT_EQ(bodyscan::AcceptedLines(begin + from, end, 32766),
                bodyscan::AcceptedLinesPortable(begin + from, end, 32766));
    }
  }
  const std::string ordinary = Even(10) + Even(0) + Even(77) + Separator + "\r\n" + Even(5);
  const bodyscan::Accepted accepted =
      bodyscan::AcceptedLines(ordinary.data(), ordinary.data() + ordinary.size(), 32766);
  const std::size_t taken = accepted.bytes;
  // As many lines as line ends in what it took.
  EXPECT_EQ(accepted.lines,
            static_cast<std::size_t>(std::count(ordinary.begin(),
                                                ordinary.begin() + static_cast<std::ptrdiff_t>(taken),
                                                '\n')));
  // All the lines before the separator, but for the chunk that holds part
  // of it and the line that runs into that chunk.
  EXPECT_GE(taken, Even(10).size() + Even(0).size() + Even(77).size() - 64 - 79)
      << bodyscan::ScanForm();
  EXPECT_LE(taken, Even(10).size() + Even(0).size() + Even(77).size());
  EXPECT_EQ(ordinary.substr(taken - 2, 2), "\r\n");
}

// The boundary sources are many: they are dealt into shards, which ctest runs
// side by side, source i into shard i % BoundaryShards.
constexpr int BoundaryShards = 8;

class CopyLinesBoundaryTest : public CopyLinesTest, public ::testing::WithParamInterface<int> {
 protected:
  // This shard's sources.
  static std::vector<BoundarySource> Shard() {
    std::vector<BoundarySource> shard;
    const std::vector<BoundarySource> all = BoundarySources();
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += BoundaryShards) {
      shard.push_back(all[i]);
    }
    return shard;
  }
};

INSTANTIATE_TEST_SUITE_P(Shards, CopyLinesBoundaryTest, ::testing::Range(0, BoundaryShards));

TEST_P(CopyLinesBoundaryTest, TakesBodiesInBulkAsTheLoopTakesThemLineByLine) {
  for (const BoundarySource& boundary : Shard()) {
    SCOPED_TRACE(boundary.name);
    const Source source{boundary.name.c_str(), boundary.bytes, 0};
    EXPECT_EQ(Run(Way::Copy, source, Fault::None, 0), Run(Way::Loop, source, Fault::None, 0));
  }
}

TEST_P(CopyLinesBoundaryTest, TakesBodiesInBulkAsTheLoopTakesThemLineByLineWhateverFails) {
  for (const BoundarySource& boundary : Shard()) {
    // The sweep takes the edges of the first and last alignments of a
    // chunk, and leaves the long lines, which take many calls each and whose
    // edges are those of the others.
    if (boundary.bytes.size() > 4096 || !boundary.swept) continue;
    const Source source{boundary.name.c_str(), boundary.bytes, 0};
    int calls = 0;
    int writes = 0;
    CountCalls(source, calls, writes);
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(boundary.name + ", call " + std::to_string(nth) + " fails");
      EXPECT_EQ(Run(Way::Copy, source, Fault::FailCall, nth),
                Run(Way::Loop, source, Fault::FailCall, nth));
    }
    for (int nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE(boundary.name + ", write " + std::to_string(nth) + " cut short");
      EXPECT_EQ(Run(Way::Copy, source, Fault::ShortWrite, nth),
                Run(Way::Loop, source, Fault::ShortWrite, nth));
    }
  }
}

// A huge body is copied without a word to the console in between: the run
// keeps its screen up by the progress call instead, which both ways make
// after every read of the source, however many lines a read brings.
TEST_F(CopyLinesTest, MakeTheProgressCallAfterEveryReadOfTheSource) {
  const std::string body = ManyLines(20'000, 120);  // about 1.2 MB
  for (const Way way : {Way::Loop, Way::Copy}) {
    SCOPED_TRACE(way == Way::Copy ? "copy" : "loop");
    FreshMachine();
    PutFile("c/MAIL/in.txt", body + Separator + "\r\nnext\r\n");
    files_->OpenInput("IN.TXT", 1);
    files_->OpenOutput("OUT.TXT", 2);
    int progress = 0;
    int readsSeen = 0;
    bool behind = false;  // a progress call that came before its read
    files_->SetProgress([&] {
      ++progress;
      const int reads = dos_->Calls(doubles::DosCall::Read);
      if (reads <= readsSeen) behind = true;
      readsSeen = reads;
    });
    const int before = dos_->Calls(doubles::DosCall::Read);
    readsSeen = before;
    if (way == Way::Copy) {
      Text spill;
      EXPECT_TRUE(files_->CopyLinesUntil(1, 2, Separator, spill));
    } else {
      while (files_->AtEnd(1) == 0 && files_->ReadLine(1) != Separator) {
      }
    }
    const int reads = dos_->Calls(doubles::DosCall::Read) - before;
    EXPECT_GE(static_cast<std::size_t>(reads), body.size() / (64 * 1024));
    EXPECT_EQ(progress, reads);
    EXPECT_FALSE(behind);
  }
}

}  // namespace
}  // namespace talvero
