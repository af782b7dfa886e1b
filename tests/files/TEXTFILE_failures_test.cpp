// The conditions the text line files raise, reached through the real DOS
// layer or a fault injected under it, and what each failure leaves behind.
#include "files/DOSERRORS.h"
#include "doubles/dos_names.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif
#include "textfile_fixture.h"

namespace talvero {
namespace {
#ifdef _WIN32
// The tests look at this before they read an output file that is still open. Where it is true, the
// content of such a file is compared only after the file has been closed.
constexpr bool kWriterExclusive = true;
#else
constexpr bool kWriterExclusive = false;
#endif
}  // namespace

namespace {

using platform::DosError;
using doubles::DosCall;
using enum Condition;

// What is there before the action (the setup).
enum class Before {
  Nothing,
  InputFile,        // C:\MAIL\IN.TXT holds one line; nothing is open
  Directory,        // C:\MAIL\SUB is a directory
  SourceOpen,       // C:\MAIL\IN.TXT holds "x" and is open as file 1
  EmptySourceOpen,  // C:\MAIL\IN.TXT is empty and open as file 1
  FullOutput,       // C:\MAIL\OUT.TXT is open as file 2 with a full buffer
};

// What the program asks of the text line files; the name is for the
// openings, the number for everything but CloseAll.
enum class Action { OpenInput, OpenOutput, ReadLine, AtEnd, WriteLine, CloseFile, CloseAll };

// Whether the file number is still bound after the failure.
enum class After { Free, Bound };

// One row of the table below. The rows are filled by position, so a field added or moved here has
// to be added or moved in every row as well.
struct FailureCase {
  const char* what;
  Before setup;
  // Armed after the setup and before the action. Rows with NoFault get their failure from the call
  // itself or from the state the setup left.
  Injected fault;
  Action action;
  // Must not be null, as it is made into a std::string for the trace even when the action has no
  // use for it. Rows that open nothing pass "".
  const char* name;
  int number;
  Condition condition;
  // Compared only for numbers 1 to 255. The rows with 0 or 256 say Free, but no binding is looked
  // up for them.
  After after;
};

// The switches over these enums have no default, so a compiler that checks enum switches can point
// out a missing enumerator. The "?" after the switch is reached only by a value that is none of
// them.
std::string BeforeName(Before setup) {
  switch (setup) {
    case Before::Nothing: return "nothing";
    case Before::InputFile: return "IN.TXT exists";
    case Before::Directory: return "SUB is a directory";
    case Before::SourceOpen: return "IN.TXT open as 1";
    case Before::EmptySourceOpen: return "empty IN.TXT open as 1";
    case Before::FullOutput: return "OUT.TXT open as 2, buffer full";
  }
  return "?";
}

std::string ActionName(Action action, const char* name, int number) {
  const std::string quoted = std::string("\"") + name + "\", ";
  const std::string n = std::to_string(number);
  switch (action) {
    case Action::OpenInput: return "OpenInput(" + quoted + n + ")";
    case Action::OpenOutput: return "OpenOutput(" + quoted + n + ")";
    case Action::ReadLine: return "ReadLine(" + n + ")";
    case Action::AtEnd: return "AtEnd(" + n + ")";
    case Action::WriteLine: return "WriteLine(" + n + ")";
    case Action::CloseFile: return "CloseFile(" + n + ")";
    case Action::CloseAll: return "CloseAll()";
  }
  return "?";
}

// "input: sharing conflict; IN.TXT exists; OpenRead #1 refused:
// SharingViolation (32); OpenInput("IN.TXT", 1)".
std::string Describe(const FailureCase& c) {
  // The first operand has to be a std::string: two character pointers or literals cannot be joined
  // with +. The rest then appends to it from left to right.
  return std::string(c.what) + "; " + BeforeName(c.setup) + "; " + FaultName(c.fault) + "; " +
         ActionName(c.action, c.name, c.number);
}

// Turns the setup and action values of the table into calls on the fixture's files_ and host
// directory, so that a row is pure data and one test body serves all of them.
class TextFileFailureTest : public TextFileTest {
 protected:
  // Runs before the fault is armed. The host files are made in lower case while the rows ask for
  // IN.TXT and SUB, so the rows also rely on names being found whatever their case.
  void Arrange(Before setup) {
    switch (setup) {
      case Before::Nothing: return;
      case Before::InputFile: return PutFile("c/MAIL/in.txt", "x\r\n");
      // create_directories returns a bool, which a void function cannot return, so the return
      // stands apart from the call.
      case Before::Directory: fs::create_directories(Host("c/MAIL/sub")); return;
      case Before::SourceOpen: return OpenSource("x");
      case Before::EmptySourceOpen: return OpenSource("");
      // With the buffer full and nothing written yet, the very next WriteLine or the close must
      // write out. That makes the first Write or Truncate of the file fall inside the action under
      // test.
      case Before::FullOutput: return OpenFullOutput(2);
    }
  }

  // Results are dropped, since only the condition raised matters here. ReadLine and AtEnd give
  // back a value and so need a separate return; the other calls are void.
  void Perform(Action action, const char* name, int number) {
    switch (action) {
      case Action::OpenInput: return files_->OpenInput(name, number);
      case Action::OpenOutput: return files_->OpenOutput(name, number);
      case Action::ReadLine: files_->ReadLine(number); return;
      case Action::AtEnd: files_->AtEnd(number); return;
      case Action::WriteLine: return files_->WriteLine(number, "z");
      case Action::CloseFile: return files_->CloseFile(number);
      case Action::CloseAll: return files_->CloseAll();
    }
  }
};

using enum Before;
using A = Action;
using E = DosError;

// Fault numbers count calls of one kind. Opening a new file for output asks OpenWrite, then
// Create, then OpenWrite again, so the file that is gone after its creation is OpenWrite #2. The
// last column follows a pattern: a failed opening leaves its number Free unless it was in use
// before, a failed read or write leaves the file Bound except when the disk is full, and a failed
// close frees the number all the same.
const FailureCase failureCases[] = {
    // Opening: the name, then the number, then the system, in this order.
    {"empty name", Nothing, NoFault, A::OpenInput, "", 1, BadFileNameOrNumber, After::Free},
    {"empty name before the number", Nothing, NoFault, A::OpenOutput, "", 0, BadFileNameOrNumber,
     After::Free},
    {"wildcard *", InputFile, NoFault, A::OpenInput, "IN*.TXT", 1, BadFileName, After::Free},
    {"wildcard ?", Nothing, NoFault, A::OpenOutput, "OUT?.TXT", 2, BadFileName, After::Free},
    {"above the root", Nothing, NoFault, A::OpenInput, "..\\..\\IN.TXT", 1, BadFileName,
     After::Free},
    {"name before number", Nothing, NoFault, A::OpenInput, "A|B", 0, BadFileName, After::Free},
    {"drive letter, colon, no backslash", Nothing, NoFault, A::OpenInput, "Q:IN.TXT", 1,
     DeviceUnavailable, After::Free},
    {"unknown drive with a path", Nothing, NoFault, A::OpenOutput, "Q:\\OUT.TXT", 2, PathNotFound,
     After::Free},
    {"number 0", InputFile, NoFault, A::OpenInput, "IN.TXT", 0, BadFileNameOrNumber, After::Free},
    {"number 256", Nothing, NoFault, A::OpenOutput, "OUT.TXT", 256, BadFileNameOrNumber,
     After::Free},
    {"input: number in use, before the system", SourceOpen, NoFault, A::OpenInput, "MISSING.TXT", 1,
     FileAlreadyOpen, After::Bound},
    {"output: number in use, before the system", SourceOpen, NoFault, A::OpenOutput, "NODIR\\X.TXT",
     1, FileAlreadyOpen, After::Bound},
    // OpenInput as the system refuses.
    {"input: missing file", Nothing, NoFault, A::OpenInput, "MISSING.TXT", 1, FileNotFound,
     After::Free},
    {"input: missing directory", Nothing, NoFault, A::OpenInput, "NODIR\\IN.TXT", 1, PathNotFound,
     After::Free},
    {"input: a directory", Directory, NoFault, A::OpenInput, "SUB", 1, PathFileAccessError,
     After::Free},
    {"input: sharing conflict", InputFile, Refuse(DosCall::OpenRead, 1, E::SharingViolation),
     A::OpenInput, "IN.TXT", 1, PermissionDenied, After::Free},
    {"input: lock conflict", InputFile, Refuse(DosCall::OpenRead, 1, E::LockViolation),
     A::OpenInput, "IN.TXT", 1, PermissionDenied, After::Free},
    // A lack of handles is said as it is, not as a missing file.
    {"input: no free handle", InputFile, Refuse(DosCall::OpenRead, 1, E::TooManyOpenFiles),
     A::OpenInput, "IN.TXT", 1, TooManyFiles, After::Free},
    {"input: drive not ready", InputFile, Refuse(DosCall::OpenRead, 1, E::DriveNotReady),
     A::OpenInput, "IN.TXT", 1, DiskNotReady, After::Free},
    {"input: unknown unit", InputFile, Refuse(DosCall::OpenRead, 1, E::UnknownUnit), A::OpenInput,
     "IN.TXT", 1, DeviceUnavailable, After::Free},
    {"input: general failure", InputFile, Refuse(DosCall::OpenRead, 1, E::GeneralFailure),
     A::OpenInput, "IN.TXT", 1, DeviceIOError, After::Free},
    {"input: access denied", InputFile, Refuse(DosCall::OpenRead, 1, E::AccessDenied),
     A::OpenInput, "IN.TXT", 1, PathFileAccessError, After::Free},
    // The system's own lack of memory is said as it is, as the program's is.
    {"input: no memory", InputFile, Refuse(DosCall::OpenRead, 1, E::InsufficientMemory),
     A::OpenInput, "IN.TXT", 1, OutOfMemory, After::Free},
    // No memory for the buffers the system makes at the opening.
    {"input: no memory for the file's buffers", InputFile, NoMemoryAt(DosCall::OpenRead, 1),
     A::OpenInput, "IN.TXT", 1, OutOfMemory, After::Free},
    {"output: no memory for the file's buffers", Nothing, NoMemoryAt(DosCall::OpenWrite, 1),
     A::OpenOutput, "OUT.TXT", 2, OutOfMemory, After::Free},
    // OpenOutput as the system refuses.
    {"output: missing directory", Nothing, NoFault, A::OpenOutput, "NODIR\\OUT.TXT", 2,
     PathNotFound, After::Free},
    {"output: a directory", Directory, NoFault, A::OpenOutput, "SUB", 2, PathFileAccessError,
     After::Free},
    {"output: read-only file", InputFile, Refuse(DosCall::OpenWrite, 1, E::AccessDenied),
     A::OpenOutput, "IN.TXT", 2, PathFileAccessError, After::Free},
    {"output: sharing conflict", InputFile, Refuse(DosCall::OpenWrite, 1, E::SharingViolation),
     A::OpenOutput, "IN.TXT", 2, PermissionDenied, After::Free},
    {"output: no free handle", Nothing, Refuse(DosCall::Create, 1, E::TooManyOpenFiles),
     A::OpenOutput, "OUT.TXT", 2, TooManyFiles, After::Free},
    {"output: any other refusal", Nothing, Refuse(DosCall::Create, 1, E::NotSameDevice),
     A::OpenOutput, "OUT.TXT", 2, TooManyFiles, After::Free},
    {"output: no memory", Nothing, Refuse(DosCall::Create, 1, E::InsufficientMemory),
     A::OpenOutput, "OUT.TXT", 2, OutOfMemory, After::Free},
    {"output: an invalid handle", Nothing, Refuse(DosCall::Create, 1, E::InvalidHandle),
     A::OpenOutput, "OUT.TXT", 2, TooManyFiles, After::Free},
    {"output: write-protected disk", Nothing, Refuse(DosCall::Create, 1, E::WriteProtected),
     A::OpenOutput, "OUT.TXT", 2, PermissionDenied, After::Free},
    {"output: unknown medium", Nothing, Refuse(DosCall::Create, 1, E::UnknownMedium),
     A::OpenOutput, "OUT.TXT", 2, DiskMediaError, After::Free},
    {"output: gone right after its creation", Nothing,
     Refuse(DosCall::OpenWrite, 2, E::FileNotFound), A::OpenOutput, "OUT.TXT", 2, FileNotFound,
     After::Free},
    // ReadLine.
    {"read: number 0", Nothing, NoFault, A::ReadLine, "", 0, BadFileNameOrNumber, After::Free},
    {"read: number 256", Nothing, NoFault, A::ReadLine, "", 256, BadFileNameOrNumber, After::Free},
    {"read: number not open", Nothing, NoFault, A::ReadLine, "", 3, BadFileNameOrNumber,
     After::Free},
    {"read: an output file", FullOutput, NoFault, A::ReadLine, "", 2, InputPastEndOfFile,
     After::Bound},
    {"read: at the end", EmptySourceOpen, NoFault, A::ReadLine, "", 1, InputPastEndOfFile,
     After::Bound},
    {"read: access denied", SourceOpen, Refuse(DosCall::Read, 1, E::AccessDenied), A::ReadLine, "",
     1, PathFileAccessError, After::Bound},
    {"read: CRC error", SourceOpen, Refuse(DosCall::Read, 1, E::CrcError), A::ReadLine, "", 1,
     DeviceIOError, After::Bound},
    {"read: read fault", SourceOpen, Refuse(DosCall::Read, 1, E::ReadFault), A::ReadLine, "", 1,
     DeviceIOError, After::Bound},
    {"read: lock conflict", SourceOpen, Refuse(DosCall::Read, 1, E::LockViolation), A::ReadLine, "",
     1, PermissionDenied, After::Bound},
    {"read: unknown command", SourceOpen, Refuse(DosCall::Read, 1, E::UnknownCommand), A::ReadLine,
     "", 1, DeviceIOError, After::Bound},
    // AtEnd.
    {"at end: number not open", Nothing, NoFault, A::AtEnd, "", 3, BadFileNameOrNumber,
     After::Free},
    {"at end: an output file", FullOutput, NoFault, A::AtEnd, "", 2, BadFileMode, After::Bound},
    {"at end: drive not ready", SourceOpen, Refuse(DosCall::Read, 1, E::DriveNotReady), A::AtEnd,
     "", 1, DiskNotReady, After::Bound},
    // WriteLine and the write-out.
    {"write: number 0", Nothing, NoFault, A::WriteLine, "", 0, BadFileNameOrNumber, After::Free},
    {"write: number not open", Nothing, NoFault, A::WriteLine, "", 3, BadFileNameOrNumber,
     After::Free},
    {"write: an input file", SourceOpen, NoFault, A::WriteLine, "", 1, BadFileMode, After::Bound},
    {"write: write fault", FullOutput, Refuse(DosCall::Write, 1, E::WriteFault), A::WriteLine, "",
     2, DeviceFault, After::Bound},
    {"write: write-protected", FullOutput, Refuse(DosCall::Write, 1, E::WriteProtected),
     A::WriteLine, "", 2, PermissionDenied, After::Bound},
    {"write: access denied", FullOutput, Refuse(DosCall::Write, 1, E::AccessDenied), A::WriteLine,
     "", 2, PathFileAccessError, After::Bound},
    {"write: sharing conflict", FullOutput, Refuse(DosCall::Write, 1, E::SharingViolation),
     A::WriteLine, "", 2, PermissionDenied, After::Bound},
    {"write: the cut fails", FullOutput, Refuse(DosCall::Truncate, 1, E::GeneralFailure),
     A::WriteLine, "", 2, DeviceIOError, After::Bound},
    {"write: an invalid handle", FullOutput, Refuse(DosCall::Write, 1, E::InvalidHandle),
     A::WriteLine, "", 2, PathFileAccessError, After::Bound},
    {"write: bad request length", FullOutput, Refuse(DosCall::Write, 1, E::BadRequestLength),
     A::WriteLine, "", 2, DeviceIOError, After::Bound},
    {"write: seek error", FullOutput, Refuse(DosCall::Write, 1, E::SeekError), A::WriteLine, "", 2,
     DeviceIOError, After::Bound},
    {"write: disk full", FullOutput, DiskFullAtWrite(1, 0), A::WriteLine, "", 2, DiskFull,
     After::Free},
    // CloseFile.
    {"close: write fault", FullOutput, Refuse(DosCall::Write, 1, E::WriteFault), A::CloseFile, "",
     2, DeviceFault, After::Free},
    {"close: disk full", FullOutput, DiskFullAtWrite(1, 100), A::CloseFile, "", 2, DiskFull,
     After::Free},
    {"close: input close fails", SourceOpen, Refuse(DosCall::Close, 1, E::AccessDenied),
     A::CloseFile, "", 1, PathFileAccessError, After::Free},
    {"close: output close fails", FullOutput, Refuse(DosCall::Close, 2, E::GeneralFailure),
     A::CloseFile, "", 2, DeviceIOError, After::Free},
    {"close: an invalid handle", SourceOpen, Refuse(DosCall::Close, 1, E::InvalidHandle),
     A::CloseFile, "", 1, PathFileAccessError, After::Free},
    {"close: sector not found", FullOutput, Refuse(DosCall::Write, 1, E::SectorNotFound),
     A::CloseFile, "", 2, DeviceIOError, After::Free},
    // CloseAll.
    {"close all: commit fails", FullOutput, Refuse(DosCall::CommitAll, 1, E::WriteFault),
     A::CloseAll, "", 2, DeviceFault, After::Free},
    {"close all: commit refused", FullOutput, Refuse(DosCall::CommitAll, 1, E::AccessDenied),
     A::CloseAll, "", 2, PathFileAccessError, After::Free},
    {"close all: out of paper", FullOutput, Refuse(DosCall::CommitAll, 1, E::OutOfPaper),
     A::CloseAll, "", 2, DeviceIOError, After::Free},
};

TEST_F(TextFileFailureTest, EveryFailureRaisesItsConditionAndLeavesTheNumberAsItShould) {
  for (const FailureCase& c : failureCases) {
    SCOPED_TRACE(Describe(c));
    // Rows share file numbers, file names and call counts. Without a new start, a row that ends
    // Bound would make the next opening under that number fail with FileAlreadyOpen.
    FreshMachine();
    Arrange(c.setup);
    Inject(c.fault);
    // A fault used up before the action would leave the row testing something else. ASSERT leaves
    // the test body, so the rows after a broken setup are not run.
    ASSERT_TRUE(dos_->FiredFaults().empty()) << "the setup must not fail";
    // The conditions are compared by name, so that a mismatch prints words and not bare numbers.
    EXPECT_EQ(ConditionName(ConditionOf([&] { Perform(c.action, c.name, c.number); })),
              ConditionName(c.condition));
    // Only 1 to 255 are file numbers. For 0 and 256 the condition raised is all there is to check.
    if (c.number >= 1 && c.number <= 255) {
      EXPECT_EQ(Bound(c.number), c.after == After::Bound);
    }
  }
}

TEST_F(TextFileTest, EveryForbiddenCharacterIsABadFileName) {
  // A colon is accepted only as the second character, after a drive letter, so AB:C and the second
  // colon of C:\A:B are refused. The literal with \x1F is split because a B right behind it would
  // be read as one more hex digit.
  for (const std::string name : {"A\"B", "A+B", "A,B", "AB:C", "A;B", "A<B", "A=B", "A>B", "A[B",
                                 "A]B", "A|B", "A\x1F" "B", "C:\\A:B"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ConditionOf([&] { files_->OpenInput(name, 1); }), BadFileName);
    EXPECT_EQ(ConditionOf([&] { files_->OpenOutput(name, 2); }), BadFileName);
  }
  EXPECT_FALSE(files_->AnyOpen());
  // Counts cannot be negative, so a sum of 0 means that none of the three calls was made: the name
  // is refused before the system is asked.
  EXPECT_EQ(dos_->Calls(DosCall::OpenRead) + dos_->Calls(DosCall::OpenWrite) +
                dos_->Calls(DosCall::Create),
            0);
}

// The first OpenWrite finds no file, Create makes it, and the second OpenWrite, which is to open
// the new file, is refused. The number stays free, but the file already created is not removed.
TEST_F(TextFileTest, AFailedCreationOpeningLeavesOnlyTheEmptyNewFile) {
  dos_->FailCall(DosCall::OpenWrite, 2, DosError::FileNotFound);
  EXPECT_EQ(ConditionOf([&] { files_->OpenOutput("New.txt", 2); }), FileNotFound);
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_TRUE(Exists("c/MAIL/New.txt"));
  EXPECT_EQ(fs::file_size(Host("c/MAIL/New.txt")), 0u);
}

// --- What survives a failed write-out --------------------------------------

// Lines of 510 bytes: with their CR LF each fills one block exactly.
std::string BlockLine(char fill) { return std::string(510, fill); }
// BlockLine is what WriteLine is given; Block is what should then stand on the disk, 510 + 2 = 512
// bytes.
std::string Block(char fill) { return BlockLine(fill) + "\r\n"; }

// A full buffer is written only when the next line needs room. Line b therefore writes block a
// (Write #1), line c writes block b (#2), and line d writes block c (#3), which meets the full
// disk. Block c is lost as a whole and line d is never stored, so 1,024 bytes remain.
TEST_F(TextFileTest, AFullDiskKeepsTheWholeLinesBeforeItAndClosesTheFile) {
  struct Case {
    // With 0 the failed write leaves nothing behind; with 100 it leaves the start of a line that
    // has to be cut off again.
    std::size_t fits;  // bytes of the third block that the disk still takes
  };
  for (const Case c : {Case{0}, Case{100}}) {
    const Injected fault = DiskFullAtWrite(3, c.fits);
    SCOPED_TRACE(FaultName(fault));
    FreshMachine();
    // The old content is longer than the 1,024 bytes expected at the end, so any of it that
    // survived the emptying would show up in the comparison.
    PutFile("c/MAIL/out.txt", std::string(5000, 'o'));
    Inject(fault);
    files_->OpenOutput("OUT.TXT", 2);
    files_->WriteLine(2, BlockLine('a'));
    files_->WriteLine(2, BlockLine('b'));
    files_->WriteLine(2, BlockLine('c'));
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, BlockLine('d')); }), DiskFull);
    EXPECT_FALSE(files_->AnyOpen());
    // The full disk freed the number, so a further line meets a number that is not open rather
    // than a second DiskFull.
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, "more"); }), BadFileNameOrNumber);
    // Nothing is open any more. The call must raise nothing, and the count after it shows that it
    // does not try the lost block again.
    files_->CloseAll();
    EXPECT_EQ(dos_->Calls(DosCall::Write), 3) << "nothing is written after the full disk";
    EXPECT_EQ(Contents("c/MAIL/out.txt"), Block('a') + Block('b'))
        << "the part of the lost block that fitted is cut away";
  }
}

// Lines of 300 bytes with their CR LF: the first block holds one of them and
// the start of the next, which a lost second block would leave broken.
TEST_F(TextFileTest, ALostBlockNeverLeavesTheFileEndingInPartOfALine) {
  const std::string line(298, 'l');
  const std::string first = line + "\r\n";
  struct Case {
    Injected fault;
    Condition condition;
    // Only a full disk closes the file. After another write failure it stays bound and can take
    // more lines.
    bool stillOpen;
  };
  const Case cases[] = {
      {DiskFullAtWrite(2, 0), DiskFull, false},
      {DiskFullAtWrite(2, 100), DiskFull, false},
      {Refuse(DosCall::Write, 2, DosError::WriteFault), DeviceFault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultName(c.fault));
    FreshMachine();
    Inject(c.fault);
    files_->OpenOutput("OUT.TXT", 2);
    for (int i = 0; i < 3; ++i) files_->WriteLine(2, line);
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, line); }), c.condition);
    EXPECT_EQ(files_->AnyOpen(), c.stillOpen);
    // On Windows a writer is exclusive: the file is read once it is closed.
    if (!kWriterExclusive || !c.stillOpen) {
      EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), first);
    }
    // A file that stays open goes on after its last whole line.
    if (c.stillOpen) files_->WriteLine(2, "next");
    files_->CloseAll();
    EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), c.stillOpen ? first + "next\r\n" : first);
  }
}

// The same lines as in the test before, but the cut back to 300 bytes fails. The disk keeps the
// 512 bytes of block 1 and the 100 that fitted of block 2: two whole lines (600 bytes) and 12
// bytes of the third.
TEST_F(TextFileTest, AFailedCutLeavesTheFileAsTheLostBlockLeftIt) {
  const std::string line(298, 'l');
  dos_->ShortWrite(2, 100);
  // The cut first moves to the place where the file should end and then truncates there. With this
  // Seek refused, the second Truncate is not reached, which is why the count below stays at 1.
  dos_->FailCall(DosCall::Seek, 1, DosError::GeneralFailure);
  files_->OpenOutput("OUT.TXT", 2);
  for (int i = 0; i < 3; ++i) files_->WriteLine(2, line);
  EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, line); }), DiskFull)
      << "the full disk is reported, not the failed cut";
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(dos_->Calls(DosCall::Truncate), 1) << "only the emptying cut the file";
  const std::string lines = line + "\r\n" + line + "\r\n" + line + "\r\n";
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), lines.substr(0, 612));
}

#ifndef _WIN32
// A limit on file sizes is a POSIX host's way to make a disk full for one
// process.
using support::FileSizeLimit;

TEST_F(TextFileTest, ARealFullDiskFailsTheBlockThatDoesNotFit) {
  files_->OpenOutput("OUT.TXT", 2);
  {
    // Room for 1,124 bytes: blocks a and b fit whole and block c only by its first 100. The limit
    // has a scope of its own, so that it covers the writing and not the checks after it.
    const FileSizeLimit limit(2 * 512 + 100);
    // Three lines cause only two writes, both below the limit. Block c still waits in the buffer
    // when line d arrives.
    for (char fill : {'a', 'b', 'c'}) files_->WriteLine(2, BlockLine(fill));
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, BlockLine('d')); }), DiskFull);
  }
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), Block('a') + Block('b'));
}
#endif

// Write #2 carries block b and is set off by line c. Block b leaves the buffer though it was not
// written, and line c, whose call raised the condition, is not stored either.
TEST_F(TextFileTest, AnotherWriteFailureLosesTheBlockAndKeepsTheFileOpen) {
  dos_->FailCall(DosCall::Write, 2, DosError::WriteFault);
  files_->OpenOutput("OUT.TXT", 2);
  files_->WriteLine(2, BlockLine('a'));
  files_->WriteLine(2, BlockLine('b'));
  EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, BlockLine('c')); }), DeviceFault);
  ASSERT_TRUE(files_->AnyOpen());
  files_->CloseAll();  // the buffer is empty: nothing more is written
  EXPECT_EQ(dos_->Calls(DosCall::Write), 2);
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), Block('a'));
}

TEST_F(TextFileTest, AFileThatFailedAWriteOutTakesFurtherLines) {
  // Armed before the file is even opened, which works because filling the buffer makes no Write.
  // The first one comes with the next line.
  dos_->FailCall(DosCall::Write, 1, DosError::WriteFault);
  OpenFullOutput(2);
  // Both the buffered content and this line are lost. The file is still empty at that point, so
  // the next line starts at its first byte.
  EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, "lost"); }), DeviceFault);
  files_->WriteLine(2, "kept");
  files_->CloseFile(2);
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), "kept\r\n");
}

// The old content is cut away at the first write-out, not at the opening, so a refused Truncate #1
// shows up at the WriteLine. The emptying must then stay due and be done again before the next
// write. If it were forgotten, the 5 new bytes would lie over the start of 3,000 old ones.
TEST_F(TextFileTest, AFailedCutKeepsTheOldContentFromMixingWithTheNew) {
  PutFile("c/MAIL/out.txt", std::string(3000, 'o'));
  dos_->FailCall(DosCall::Truncate, 1, DosError::GeneralFailure);
  OpenFullOutput(2);
  EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, "lost"); }), DeviceIOError);
  files_->WriteLine(2, "new");
  files_->CloseFile(2);
  EXPECT_EQ(Contents("c/MAIL/out.txt"), "new\r\n");
}

// File 1 is an input and writes nothing, and the two outputs hold 5 and 7 bytes in their buffers,
// so Write #1 is the one made on closing file 2. That file is freed with its line lost, and file 3
// is not reached.
TEST_F(TextFileTest, CloseAllStopsAtTheFirstFailureAndLeavesTheRestOpen) {
  PutFile("c/MAIL/in.txt", "x\r\n");
  files_->OpenInput("IN.TXT", 1);
  files_->OpenOutput("TWO.TXT", 2);
  files_->WriteLine(2, "two");
  files_->OpenOutput("THREE.TXT", 3);
  files_->WriteLine(3, "three");
  dos_->FailCall(DosCall::Write, 1, DosError::WriteFault);

  // Files close in the order of their numbers.
  EXPECT_EQ(ConditionOf([&] { files_->CloseAll(); }), DeviceFault);
  // The commit comes after the last close, so a close that fails also keeps it from being made.
  EXPECT_EQ(dos_->Calls(DosCall::CommitAll), 0);
  EXPECT_FALSE(Bound(1));
  EXPECT_FALSE(Bound(2));
  EXPECT_TRUE(Bound(3));

  // A second call takes up what the first left: it closes file 3, writes its line and then commits
  // once.
  files_->CloseAll();
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(dos_->Calls(DosCall::CommitAll), 1);
  // The file exists because the opening created it, but its only line was in the refused write and
  // is not tried again.
  EXPECT_EQ(Contents("c/MAIL/TWO.TXT"), "");
  EXPECT_EQ(Contents("c/MAIL/THREE.TXT"), "three\r\n");
}

// --- The translation itself ---------------------------------------------------
//
// Which condition each code becomes is shown above, where the text line files
// meet the refusal, and in the finishing tests for directories and renames.

const char* OperationName(DosOperation operation) {
  switch (operation) {
    case DosOperation::Resolve: return "Resolve";
    case DosOperation::OpenInput: return "OpenInput";
    case DosOperation::OpenOutput: return "OpenOutput";
    case DosOperation::Read: return "Read";
    case DosOperation::Write: return "Write";
    case DosOperation::Close: return "Close";
    case DosOperation::Commit: return "Commit";
    case DosOperation::ChangeDirectory: return "ChangeDirectory";
    case DosOperation::Rename: return "Rename";
  }
  return "?";
}

// Read serves as the measure: if every operation agrees with it, they all agree with one another.
// The test does not say which condition a code becomes, only that the operation makes no
// difference.
TEST(DosErrors, CriticalCodesMeanTheSameForEveryOperation) {
  // The critical codes (19 to 31) and the sharing and lock violations.
  for (int code = 19; code <= 33; ++code) {
    const auto error = static_cast<DosError>(code);
    const Condition onRead = DosCondition(DosOperation::Read, error);
    // The operations are listed by hand, here and in the next test. A new one has to be added to
    // both lists and to OperationName, or it goes unchecked.
    for (DosOperation operation :
         {DosOperation::Resolve, DosOperation::OpenInput, DosOperation::OpenOutput,
          DosOperation::Read, DosOperation::Write, DosOperation::Close, DosOperation::Commit,
          DosOperation::ChangeDirectory, DosOperation::Rename}) {
      EXPECT_EQ(ConditionText(DosCondition(operation, error)), ConditionText(onRead))
          << doubles::DosErrorName(error) << ", operation " << OperationName(operation);
    }
  }
}

// No room on the disk is "Disk full" for every operation: an output that
// cannot be created, a sync, a rename's new name, never "Too many files",
// "Device fault" or "Illegal function call".
TEST(DosErrors, NoRoomIsDiskFullForEveryOperation) {
  for (DosOperation operation :
       {DosOperation::Resolve, DosOperation::OpenInput, DosOperation::OpenOutput,
        DosOperation::Read, DosOperation::Write, DosOperation::Close, DosOperation::Commit,
        DosOperation::ChangeDirectory, DosOperation::Rename}) {
    EXPECT_EQ(ConditionText(DosCondition(operation, DosError::DiskFull)), "Disk full")
        << OperationName(operation);
  }
}

// A backslash or a slash anywhere in the name makes it a path, even behind a directory as in
// Q:DIR\IN.TXT. Without one, the unknown drive letter is taken as a device, in either case and
// even with no file name after the colon.
TEST(DosErrors, AnUnknownDriveIsADeviceOnlyWithoutAPath) {
  struct Row {
    const char* name;
    Condition condition;
  };
  const Row rows[] = {
      {"Q:IN.TXT", DeviceUnavailable}, {"q:", DeviceUnavailable},
      {"Q:\\IN.TXT", PathNotFound},    {"Q:/IN.TXT", PathNotFound},
      {"Q:DIR\\IN.TXT", PathNotFound},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ConditionText(ResolveCondition(row.name, DosError::InvalidDrive)),
              ConditionText(row.condition))
        << row.name;
  }
  // The look at the drive applies to InvalidDrive. A name refused as invalid is a bad file name.
  EXPECT_EQ(ResolveCondition("A*B", DosError::InvalidName), BadFileName);
}

}  // namespace
}  // namespace talvero
