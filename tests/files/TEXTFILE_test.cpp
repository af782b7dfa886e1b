#include "files/TEXTFILE.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include "textfile_fixture.h"

namespace talvero {
namespace {

using doubles::DosCall;
using namespace std::string_literals;

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    }
  }
  return out;
}

// --- Reading: the line rules ---------------------------------------------

struct LineCase {
  std::string bytes;
  std::vector<Text> lines;
};

TEST_F(TextFileTest, ReadsLinesByTheLineRules) {
  const LineCase cases[] = {
      {"", {}},
      {"AB\r\nCD\r\n", {"AB", "CD"}},            // CR LF, no extra empty line
      {"AB\r\nCD", {"AB", "CD"}},                // last line without its end
      {"AB\rCD\r", {"AB", "CD"}},                // CR alone ends a line
      {"A\rB", {"A", "B"}},                      // the byte after CR starts the next
      {"A\r\r\nB", {"A", "", "B"}},              // CR CR LF: a line, an empty line
      {"A\r\n\r\n", {"A", ""}},
      {"A\nB\nC", {"A\nB\nC"}},                  // LF is part of the line
      {"A\n\rB\rC", {"A\n\rB", "C"}},            // so is a CR right after such an LF
      {"A\n\r\rB", {"A\n\r", "B"}},              // but not a second CR
      {"A\n\n\rB\r", {"A\n\n\rB"}},
      {"A\n\0\rB"s, {"A\n", "B"}},               // a NUL between: the CR ends the line
      {"A\0B\0\r\n"s, {"AB"}},                   // NUL is dropped
      {"\0\0\0"s, {""}},                         // only NULs: one empty line
      {"AB\x1A" "CD\r\n", {"AB"}},               // Ctrl-Z ends the file
      {"AB\r\n\x1AXY\r\n", {"AB"}},
      {"\x1A" "AB", {}},
      {"AB\r\x1A", {"AB"}},                      // CR then the end: nothing more taken
      {"\xC4\xFF\x01\t \r\n", {"\xC4\xFF\x01\t "}},  // every other byte as it is
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(Printable(c.bytes));
    OpenSource(c.bytes);
    EXPECT_EQ(ReadAllLines(), c.lines);
    EXPECT_EQ(ConditionOf([&] { files_->ReadLine(1); }), Condition::InputPastEndOfFile);
    files_->CloseFile(1);
  }
}

TEST_F(TextFileTest, ReadLineNeedsNoAtEndBeforeIt) {
  OpenSource("A\rB\r\nC");
  EXPECT_EQ(files_->ReadLine(1), "A");
  EXPECT_EQ(files_->ReadLine(1), "B");
  EXPECT_EQ(files_->ReadLine(1), "C");
  EXPECT_EQ(files_->AtEnd(1), -1);
}

TEST_F(TextFileTest, AtEndLooksOneByteAhead) {
  struct Case {
    std::string bytes;
    int linesBefore;
    std::int16_t atEnd;
  };
  const Case cases[] = {
      {"", 0, -1},                 // an empty file is at its end at once
      {"AB\r\n", 1, -1},           // after a last line with its end
      {"AB", 1, -1},               // and without it
      {"AB\r\n\0"s, 1, 0},         // a trailing NUL is a byte that can be taken
      {"AB\x1A\r\n", 1, -1},
      {"AB\r\nC", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.bytes));
    OpenSource(c.bytes);
    for (int i = 0; i < c.linesBefore; ++i) files_->ReadLine(1);
    EXPECT_EQ(files_->AtEnd(1), c.atEnd);
    EXPECT_EQ(files_->AtEnd(1), c.atEnd) << "AtEnd must not take the byte it looked at";
    files_->CloseFile(1);
  }
}

TEST_F(TextFileTest, ATrailingNulReadsAsOneMoreEmptyLine) {
  OpenSource("AB\r\n\0"s);
  EXPECT_EQ(ReadAllLines(), (std::vector<Text>{"AB", ""}));
}

TEST_F(TextFileTest, NothingBehindACtrlZIsEverRead) {
  OpenSource("AB\r\nC\x1A" + std::string(2000, 'x'));
  EXPECT_EQ(files_->ReadLine(1), "AB");
  EXPECT_EQ(files_->ReadLine(1), "C");
  EXPECT_EQ(files_->AtEnd(1), -1);
  const int reads = dos_->Calls(DosCall::Read);
  EXPECT_EQ(ConditionOf([&] { files_->ReadLine(1); }), Condition::InputPastEndOfFile);
  EXPECT_EQ(files_->AtEnd(1), -1);
  EXPECT_EQ(dos_->Calls(DosCall::Read), reads);
}

TEST_F(TextFileTest, ReadsALineOf32766BytesWholeAndRefusesOneByteMore) {
  struct Case {
    std::string bytes;
    std::optional<Condition> failure;
  };
  const std::string longest(32766, 'x');
  const Case cases[] = {
      {longest + "\r\nnext\r\n", std::nullopt},
      {longest, std::nullopt},
      {longest + "\0\0"s + "\r\n", std::nullopt},  // dropped NULs do not count
      {longest + "y\r\n", Condition::IllegalFunctionCall},
      {std::string(20000, 'a') + "\n" + std::string(13000, 'b'),  // LF line ends only
       Condition::IllegalFunctionCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    OpenSource(c.bytes);
    Text line;
    EXPECT_EQ(ConditionOf([&] { line = files_->ReadLine(1); }), c.failure);
    if (!c.failure) {
      EXPECT_EQ(line, longest);
    }
    files_->CloseFile(1);
  }
}

// The lines counted are the lines of the file as an editor numbers them: a
// line too long to be read counts once when its read fails, and the reads
// that take the rest of it count no line of their own.
TEST_F(TextFileTest, CountsTheLinesReadAlsoAcrossALineTooLongToBeRead) {
  struct Case {
    const char* name;
    std::string bytes;
    // After each read: the line or the condition, and the count.
    std::vector<std::pair<std::string, std::uint64_t>> reads;
  };
  const std::string tooLong(32767 * 2 + 5, 'x');
  const Case cases[] = {
      {"plain lines", "a\r\nb\r\nc", {{"a", 1}, {"b", 2}, {"c", 3}, {"Input past end of file", 3}}},
      {"a line too long, then one more",
       "a\r\n" + tooLong + "\r\nz\r\n",
       {{"a", 1},
        {"Illegal function call", 2},
        {"Illegal function call", 2},
        {"xxxx", 2},  // the rest: 32767 * 2 + 5 bytes, of which two reads took 32767 each
        {"z", 3}}},
      {"a line too long at the end", "a\r\n" + std::string(40000, 'y'),
       {{"a", 1}, {"Illegal function call", 2}, {std::string(40000 - 32767, 'y'), 2},
        {"Input past end of file", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSource(c.bytes);
    EXPECT_EQ(files_->LinesRead(1), 0u);
    for (const auto& [expected, count] : c.reads) {
      Text line;
      const auto failure = ConditionOf([&] { line = files_->ReadLine(1); });
      EXPECT_EQ(failure ? std::string(ConditionText(*failure)) : line.substr(0, expected.size()),
                expected);
      EXPECT_EQ(files_->LinesRead(1), count) << expected.substr(0, 20);
    }
    files_->CloseFile(1);
    EXPECT_EQ(files_->LinesRead(1), 0u) << "a number not open counts nothing";
  }
}

TEST_F(TextFileTest, ALineOf300BytesIsReadWhole) {
  OpenSource(std::string(300, 'q') + "\r\n");
  EXPECT_EQ(ReadAllLines(), std::vector<Text>{std::string(300, 'q')});
}

TEST_F(TextFileTest, LinesRunAcrossBlockBoundaries) {
  // A line crossing from the first block into the second, then a CR as the
  // last byte of the second block with its LF first in the third.
  const std::string first(700, 'a');
  const std::string second(1024 - 700 - 2 - 1, 'b');
  OpenSource(first + "\r\n" + second + "\r\nnext");
  EXPECT_EQ(ReadAllLines(), (std::vector<Text>{first, second, "next"}));
}

TEST_F(TextFileTest, ReadsTheFileIn64KiBAtATime) {
  OpenSource(std::string(20000, 'z') + "\r\n" + std::string(30000, 'y') + "\r\n" +
             std::string(20000, 'x'));
  files_->ReadLine(1);
  files_->ReadLine(1);
  files_->ReadLine(1);
  // 64 KiB, the rest, and the read that finds the end.
  EXPECT_EQ(dos_->Calls(DosCall::Read), 3);
}

TEST_F(TextFileTest, AtEndReadsTheNextBlockOnlyWhenTheBufferIsUsedUp) {
  OpenSource(std::string(510, 'z') + "\r\n");
  files_->ReadLine(1);
  EXPECT_EQ(dos_->Calls(DosCall::Read), 1);
  EXPECT_EQ(files_->AtEnd(1), -1);
  EXPECT_EQ(dos_->Calls(DosCall::Read), 2);
}

TEST_F(TextFileTest, AFileOpenForInputMayBeOpenedAgainForInput) {
  OpenSource("one\r\ntwo\r\n");
  files_->OpenInput("c:\\mail\\in.txt", 7);
  EXPECT_EQ(files_->ReadLine(1), "one");
  EXPECT_EQ(files_->ReadLine(7), "one");
  EXPECT_EQ(files_->ReadLine(7), "two");
  EXPECT_EQ(files_->ReadLine(1), "two");
}

// --- Writing ----------------------------------------------------------------

TEST_F(TextFileTest, WritesEachLineWithCrLfAndNothingElse) {
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, "AB");
  files_->WriteLine(2, "");
  files_->WriteLine(2, "\0\x1A\r\n\x7F"s);
  files_->WriteLine(2, std::string(1000, 'w'));  // no line width
  files_->CloseFile(2);
  EXPECT_EQ(Printable(Contents("c/MAIL/OUT.TXT")),
            Printable("AB\r\n\r\n\0\x1A\r\n\x7F\r\n"s + std::string(1000, 'w') + "\r\n"));
}

TEST_F(TextFileTest, AFullBufferIsWrittenOutOnlyWhenTheNextByteComes) {
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, std::string(510, 'a'));  // exactly 512 bytes
  EXPECT_EQ(dos_->Calls(DosCall::Write), 0);
  files_->WriteLine(2, "b");
  EXPECT_EQ(dos_->Calls(DosCall::Write), 1);
  files_->CloseFile(2);
  EXPECT_EQ(dos_->Calls(DosCall::Write), 2);
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), std::string(510, 'a') + "\r\nb\r\n");
}

TEST_F(TextFileTest, AnExistingFileKeepsItsContentUntilTheFirstWriteOut) {
  PutFile("c/MAIL/out.txt", std::string(3000, 'o'));
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, std::string(400, 'n'));
#ifndef _WIN32
  // On Windows a writer is exclusive: no one else reads the file meanwhile.
  EXPECT_EQ(Contents("c/MAIL/out.txt"), std::string(3000, 'o'));
#endif
  EXPECT_EQ(dos_->Calls(DosCall::Truncate), 0);
  files_->WriteLine(2, std::string(400, 'n'));
  EXPECT_EQ(dos_->Calls(DosCall::Truncate), 1);
  files_->CloseFile(2);
  EXPECT_EQ(dos_->Calls(DosCall::Truncate), 1);
  EXPECT_EQ(Contents("c/MAIL/out.txt"), std::string(400, 'n') + "\r\n" + std::string(400, 'n') + "\r\n");
}

TEST_F(TextFileTest, AnExistingLongerFileHoldsOnlyTheNewLinesAfterClosing) {
  PutFile("c/MAIL/out.txt", std::string(3000, 'o'));
  files_->OpenOutput("out.txt", 2);
  files_->WriteLine(2, "new");
  files_->CloseAll();
  EXPECT_EQ(Contents("c/MAIL/out.txt"), "new\r\n");
}

TEST_F(TextFileTest, AnExistingFileWithNothingWrittenIsEmptyAfterClosing) {
  PutFile("c/MAIL/out.txt", std::string(3000, 'o'));
  files_->OpenOutput("OUT.TXT", 2);
  files_->CloseFile(2);
  EXPECT_TRUE(Exists("c/MAIL/out.txt"));
  EXPECT_EQ(fs::file_size(Host("c/MAIL/out.txt")), 0u);
}

TEST_F(TextFileTest, ANewFileIsCreatedInTheCaseWritten) {
  fs::create_directories(Host("c/MAIL/parchly"));
  files_->OpenOutput("Parchly\\$Qx7.Txt", 2);
  files_->WriteLine(2, "x");
  files_->CloseFile(2);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Host("c/MAIL/parchly"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"$Qx7.Txt"});
  EXPECT_EQ(Contents("c/MAIL/parchly/$Qx7.Txt"), "x\r\n");
}

TEST_F(TextFileTest, AnExistingFileOfAnotherCaseIsWrittenNotDoubled) {
  PutFile("c/MAIL/Out.txt", "old");
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, "x");
  files_->CloseFile(2);
  EXPECT_EQ(Contents("c/MAIL/Out.txt"), "x\r\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Host("c/MAIL"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Out.txt"});
}

TEST_F(TextFileTest, AWrittenFileReadsBackLineForLine) {
  const std::vector<Text> lines = {"first", "", std::string(1500, 'm'), "last"};
  files_->OpenOutput("ROUND.TXT", 2);
  for (const Text& line : lines) files_->WriteLine(2, line);
  files_->CloseFile(2);
  files_->OpenInput("ROUND.TXT", 1);
  EXPECT_EQ(ReadAllLines(), lines);
}

// --- The output is never a file that is open ----------------------------------

TEST_F(TextFileTest, RefusesAsOutputTheOpenSourceUnderAnyOfItsNames) {
  PutFile("c/MAIL/Source.txt", "keep me\r\n");
#ifdef _WIN32
  // A hard link is the other name Windows gives a file without privileges.
  fs::create_hard_link(Host("c/MAIL/Source.txt"), Host("c/MAIL/hard.txt"));
  const std::vector<const char*> names = {"source.TXT", "C:\\MAIL\\SUB\\..\\SOURCE.TXT",
                                          "c:/mail/./source.txt", "..\\MAIL\\Source.txt",
                                          "HARD.TXT"};
#else
  ASSERT_EQ(::link(Host("c/MAIL/Source.txt").c_str(), Host("c/MAIL/hard.txt").c_str()), 0);
  fs::create_symlink("Source.txt", Host("c/MAIL/soft.txt"));
  const std::vector<const char*> names = {"source.TXT", "C:\\MAIL\\SUB\\..\\SOURCE.TXT",
                                          "c:/mail/./source.txt", "..\\MAIL\\Source.txt",
                                          "HARD.TXT", "soft.txt"};
#endif
  fs::create_directories(Host("c/MAIL/sub"));
  files_->OpenInput("SOURCE.TXT", 1);

  for (const char* name : names) {
    SCOPED_TRACE(name);
    const int opens = dos_->Calls(DosCall::OpenWrite) + dos_->Calls(DosCall::Create);
    EXPECT_EQ(ConditionOf([&] { files_->OpenOutput(name, 2); }), Condition::FileAlreadyOpen);
    EXPECT_EQ(dos_->Calls(DosCall::OpenWrite) + dos_->Calls(DosCall::Create), opens)
        << "nothing may be opened before the refusal";
  }
  EXPECT_EQ(files_->ReadLine(1), "keep me");
  files_->CloseAll();
  EXPECT_EQ(Contents("c/MAIL/Source.txt"), "keep me\r\n");
  EXPECT_FALSE(files_->AnyOpen());
}

TEST_F(TextFileTest, RefusesAsOutputAFileOpenForOutput) {
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, "x");
  EXPECT_EQ(ConditionOf([&] { files_->OpenOutput("out.txt", 3); }), Condition::FileAlreadyOpen);
  files_->CloseFile(2);
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), "x\r\n");
}

// --- Open names and numbers ---------------------------------------------------

TEST_F(TextFileTest, IsOpenComparesResolvedNames) {
  PutFile("c/MAIL/in.txt", "");
  files_->OpenInput("in.txt", 1);
  EXPECT_TRUE(files_->IsOpen(*real_->Resolve("C:\\MAIL\\IN.TXT")));
  EXPECT_TRUE(files_->IsOpen(*real_->Resolve("c:\\mail\\in.txt")));
  EXPECT_FALSE(files_->IsOpen(*real_->Resolve("C:\\MAIL\\OTHER.TXT")));
  EXPECT_TRUE(files_->AnyOpen());
  files_->CloseFile(1);
  EXPECT_FALSE(files_->IsOpen(*real_->Resolve("C:\\MAIL\\IN.TXT")));
  EXPECT_FALSE(files_->AnyOpen());
}

TEST_F(TextFileTest, NumbersOneTo255AreUsable) {
  PutFile("c/MAIL/in.txt", "x\r\n");
  for (int number : {1, 4, 255}) {
    files_->OpenInput("IN.TXT", number);
    EXPECT_EQ(files_->ReadLine(number), "x");
  }
  files_->CloseAll();
  EXPECT_FALSE(files_->AnyOpen());
}

TEST_F(TextFileTest, CloseFileOfANumberNotOpenDoesNothing) {
  for (int number : {-1, 0, 1, 3, 255, 256}) {
    EXPECT_EQ(ConditionOf([&] { files_->CloseFile(number); }), std::nullopt) << number;
  }
  EXPECT_EQ(dos_->FailableCalls(), 0);
}

TEST_F(TextFileTest, CloseAllClosesEveryFileThenCommits) {
  PutFile("c/MAIL/in.txt", "x\r\n");
  files_->OpenInput("IN.TXT", 1);
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, "y");
  files_->CloseAll();
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(dos_->Calls(DosCall::Close), 3);  // the new file's creation closes once
  EXPECT_EQ(dos_->Calls(DosCall::CommitAll), 1);
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), "y\r\n");
  EXPECT_EQ(real_->CurrentDrive(), 'C');
}

TEST_F(TextFileTest, DestroyingTheModuleClosesWhatIsStillOpen) {
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, "kept");
  files_.reset();
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), "kept\r\n");
}

}  // namespace
}  // namespace talvero
