// The conditions the text line files raise, reached through the real DOS
// layer or a fault injected under it, and what each failure leaves behind.
#include "files/DOSERRORS.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif
#include "textfile_fixture.h"

namespace talvero {
namespace {
#ifdef _WIN32
constexpr bool kWriterExclusive = true;
#else
constexpr bool kWriterExclusive = false;
#endif
}  // namespace

namespace {

using platform::DosError;
using support::DosCall;
using enum Condition;

enum class After { Free, Bound };

struct FailureCase {
  const char* what;
  std::function<void()> setup;
  std::function<void()> action;
  Condition condition;
  int number;
  After after;
};

TEST_F(TextFileTest, EveryFailureRaisesItsConditionAndLeavesTheNumberAsItShould) {
  auto source = [this](std::string bytes) { return [this, bytes] { OpenSource(bytes); }; };
  auto fail = [this](DosCall call, int nth, DosError error) {
    return [this, call, nth, error] { dos_->FailCall(call, nth, error); };
  };
  auto both = [](std::function<void()> a, std::function<void()> b) {
    return [a, b] { a(); b(); };
  };
  auto none = [] {};
  auto in = [this](const char* name, int number) {
    return [this, name, number] { files_->OpenInput(name, number); };
  };
  auto out = [this](const char* name, int number) {
    return [this, name, number] { files_->OpenOutput(name, number); };
  };
  auto read = [this](int number) { return [this, number] { files_->ReadLine(number); }; };
  auto atEnd = [this](int number) { return [this, number] { files_->AtEnd(number); }; };
  auto write = [this](int number) { return [this, number] { files_->WriteLine(number, "z"); }; };
  auto close = [this](int number) { return [this, number] { files_->CloseFile(number); }; };
  auto full = [this] { OpenFullOutput(2); };
  auto dir = [this] { fs::create_directories(Host("c/MAIL/sub")); };
  auto existing = [this] { PutFile("c/MAIL/in.txt", "x\r\n"); };

  const FailureCase cases[] = {
      // Opening: the name, then the number, then the system, in this order.
      {"empty name", none, in("", 1), BadFileNameOrNumber, 1, After::Free},
      {"empty name before the number", none, out("", 0), BadFileNameOrNumber, 0, After::Free},
      {"wildcard *", existing, in("IN*.TXT", 1), BadFileName, 1, After::Free},
      {"wildcard ?", none, out("OUT?.TXT", 2), BadFileName, 2, After::Free},
      {"above the root", none, in("..\\..\\IN.TXT", 1), BadFileName, 1, After::Free},
      {"name before number", none, in("A|B", 0), BadFileName, 0, After::Free},
      {"drive letter, colon, no backslash", none, in("Q:IN.TXT", 1), DeviceUnavailable, 1,
       After::Free},
      {"unknown drive with a path", none, out("Q:\\OUT.TXT", 2), PathNotFound, 2, After::Free},
      {"number 0", existing, in("IN.TXT", 0), BadFileNameOrNumber, 0, After::Free},
      {"number 256", none, out("OUT.TXT", 256), BadFileNameOrNumber, 256, After::Free},
      {"input: number in use, before the system", source("x"), in("MISSING.TXT", 1),
       FileAlreadyOpen, 1, After::Bound},
      {"output: number in use, before the system", source("x"), out("NODIR\\X.TXT", 1),
       FileAlreadyOpen, 1, After::Bound},
      // OpenInput as the system refuses.
      {"input: missing file", none, in("MISSING.TXT", 1), FileNotFound, 1, After::Free},
      {"input: missing directory", none, in("NODIR\\IN.TXT", 1), PathNotFound, 1, After::Free},
      {"input: a directory", dir, in("SUB", 1), PathFileAccessError, 1, After::Free},
      {"input: sharing conflict", both(existing, fail(DosCall::OpenRead, 1, DosError::SharingViolation)),
       in("IN.TXT", 1), PermissionDenied, 1, After::Free},
      {"input: lock conflict", both(existing, fail(DosCall::OpenRead, 1, DosError::LockViolation)),
       in("IN.TXT", 1), PermissionDenied, 1, After::Free},
      {"input: no free handle", both(existing, fail(DosCall::OpenRead, 1, DosError::TooManyOpenFiles)),
       in("IN.TXT", 1), FileNotFound, 1, After::Free},
      {"input: drive not ready", both(existing, fail(DosCall::OpenRead, 1, DosError::DriveNotReady)),
       in("IN.TXT", 1), DiskNotReady, 1, After::Free},
      {"input: unknown unit", both(existing, fail(DosCall::OpenRead, 1, DosError::UnknownUnit)),
       in("IN.TXT", 1), DeviceUnavailable, 1, After::Free},
      {"input: general failure", both(existing, fail(DosCall::OpenRead, 1, DosError::GeneralFailure)),
       in("IN.TXT", 1), DeviceIOError, 1, After::Free},
      // OpenOutput as the system refuses.
      {"output: missing directory", none, out("NODIR\\OUT.TXT", 2), PathNotFound, 2, After::Free},
      {"output: a directory", dir, out("SUB", 2), PathFileAccessError, 2, After::Free},
      {"output: read-only file", both(existing, fail(DosCall::OpenWrite, 1, DosError::AccessDenied)),
       out("IN.TXT", 2), PathFileAccessError, 2, After::Free},
      {"output: sharing conflict", both(existing, fail(DosCall::OpenWrite, 1, DosError::SharingViolation)),
       out("IN.TXT", 2), PermissionDenied, 2, After::Free},
      {"output: no free handle", fail(DosCall::Create, 1, DosError::TooManyOpenFiles),
       out("OUT.TXT", 2), TooManyFiles, 2, After::Free},
      {"output: any other refusal", fail(DosCall::Create, 1, DosError::InsufficientMemory),
       out("OUT.TXT", 2), TooManyFiles, 2, After::Free},
      {"output: write-protected disk", fail(DosCall::Create, 1, DosError::WriteProtected),
       out("OUT.TXT", 2), PermissionDenied, 2, After::Free},
      {"output: unknown medium", fail(DosCall::Create, 1, DosError::UnknownMedium),
       out("OUT.TXT", 2), DiskMediaError, 2, After::Free},
      {"output: gone right after its creation", fail(DosCall::OpenWrite, 2, DosError::FileNotFound),
       out("OUT.TXT", 2), FileNotFound, 2, After::Free},
      // ReadLine.
      {"read: number 0", none, read(0), BadFileNameOrNumber, 0, After::Free},
      {"read: number 256", none, read(256), BadFileNameOrNumber, 256, After::Free},
      {"read: number not open", none, read(3), BadFileNameOrNumber, 3, After::Free},
      {"read: an output file", full, read(2), InputPastEndOfFile, 2, After::Bound},
      {"read: at the end", source(""), read(1), InputPastEndOfFile, 1, After::Bound},
      {"read: access denied", both(source("x"), fail(DosCall::Read, 1, DosError::AccessDenied)),
       read(1), PathFileAccessError, 1, After::Bound},
      {"read: CRC error", both(source("x"), fail(DosCall::Read, 1, DosError::CrcError)), read(1),
       DeviceIOError, 1, After::Bound},
      {"read: read fault", both(source("x"), fail(DosCall::Read, 1, DosError::ReadFault)),
       read(1), DeviceIOError, 1, After::Bound},
      {"read: lock conflict", both(source("x"), fail(DosCall::Read, 1, DosError::LockViolation)),
       read(1), PermissionDenied, 1, After::Bound},
      // AtEnd.
      {"at end: number not open", none, atEnd(3), BadFileNameOrNumber, 3, After::Free},
      {"at end: an output file", full, atEnd(2), BadFileMode, 2, After::Bound},
      {"at end: drive not ready", both(source("x"), fail(DosCall::Read, 1, DosError::DriveNotReady)),
       atEnd(1), DiskNotReady, 1, After::Bound},
      // WriteLine and the write-out.
      {"write: number 0", none, write(0), BadFileNameOrNumber, 0, After::Free},
      {"write: number not open", none, write(3), BadFileNameOrNumber, 3, After::Free},
      {"write: an input file", source("x"), write(1), BadFileMode, 1, After::Bound},
      {"write: write fault", both(full, fail(DosCall::Write, 1, DosError::WriteFault)), write(2),
       DeviceFault, 2, After::Bound},
      {"write: write-protected", both(full, fail(DosCall::Write, 1, DosError::WriteProtected)),
       write(2), PermissionDenied, 2, After::Bound},
      {"write: access denied", both(full, fail(DosCall::Write, 1, DosError::AccessDenied)),
       write(2), PathFileAccessError, 2, After::Bound},
      {"write: sharing conflict", both(full, fail(DosCall::Write, 1, DosError::SharingViolation)),
       write(2), PermissionDenied, 2, After::Bound},
      {"write: the cut fails", both(full, fail(DosCall::Truncate, 1, DosError::GeneralFailure)),
       write(2), DeviceIOError, 2, After::Bound},
      {"write: disk full", [this] { OpenFullOutput(2); dos_->ShortWrite(1, 0); }, write(2),
       DiskFull, 2, After::Free},
      // CloseFile.
      {"close: write fault", both(full, fail(DosCall::Write, 1, DosError::WriteFault)), close(2),
       DeviceFault, 2, After::Free},
      {"close: disk full", [this] { OpenFullOutput(2); dos_->ShortWrite(1, 100); }, close(2),
       DiskFull, 2, After::Free},
      {"close: input close fails", both(source("x"), fail(DosCall::Close, 1, DosError::AccessDenied)),
       close(1), PathFileAccessError, 1, After::Free},
      {"close: output close fails", both(full, fail(DosCall::Close, 2, DosError::GeneralFailure)),
       close(2), DeviceIOError, 2, After::Free},
      // CloseAll.
      {"close all: commit fails", both(full, fail(DosCall::CommitAll, 1, DosError::WriteFault)),
       [this] { files_->CloseAll(); }, DeviceFault, 2, After::Free},
  };

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    c.setup();
    ASSERT_TRUE(dos_->FiredFaults().empty()) << "the setup must not fail";
    EXPECT_EQ(ConditionName(ConditionOf(c.action)), ConditionName(c.condition));
    if (c.number >= 1 && c.number <= 255) {
      EXPECT_EQ(Bound(c.number), c.after == After::Bound);
    }
  }
}

TEST_F(TextFileTest, EveryForbiddenCharacterIsABadFileName) {
  for (const std::string name : {"A\"B", "A+B", "A,B", "AB:C", "A;B", "A<B", "A=B", "A>B", "A[B",
                                 "A]B", "A|B", "A\x1F" "B", "C:\\A:B"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ConditionOf([&] { files_->OpenInput(name, 1); }), BadFileName);
    EXPECT_EQ(ConditionOf([&] { files_->OpenOutput(name, 2); }), BadFileName);
  }
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(dos_->Calls(DosCall::OpenRead) + dos_->Calls(DosCall::OpenWrite) +
                dos_->Calls(DosCall::Create),
            0);
}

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
std::string Block(char fill) { return BlockLine(fill) + "\r\n"; }

TEST_F(TextFileTest, AFullDiskKeepsTheWholeLinesBeforeItAndClosesTheFile) {
  struct Case {
    std::size_t fits;  // bytes of the third block that the disk still takes
  };
  for (const Case c : {Case{0}, Case{100}}) {
    SCOPED_TRACE(c.fits);
    FreshMachine();
    PutFile("c/MAIL/out.txt", std::string(5000, 'o'));
    dos_->ShortWrite(3, c.fits);
    files_->OpenOutput("OUT.TXT", 2);
    files_->WriteLine(2, BlockLine('a'));
    files_->WriteLine(2, BlockLine('b'));
    files_->WriteLine(2, BlockLine('c'));
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, BlockLine('d')); }), DiskFull);
    EXPECT_FALSE(files_->AnyOpen());
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, "more"); }), BadFileNameOrNumber);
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
    const char* name;
    std::function<void()> arm;
    Condition condition;
    bool stillOpen;
  };
  const Case cases[] = {
      {"nothing of it fits", [this] { dos_->ShortWrite(2, 0); }, DiskFull, false},
      {"part of it fits", [this] { dos_->ShortWrite(2, 100); }, DiskFull, false},
      {"the write fails",
       [this] { dos_->FailCall(DosCall::Write, 2, DosError::WriteFault); }, DeviceFault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMachine();
    c.arm();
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

TEST_F(TextFileTest, AFailedCutLeavesTheFileAsTheLostBlockLeftIt) {
  const std::string line(298, 'l');
  dos_->ShortWrite(2, 100);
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
    const FileSizeLimit limit(2 * 512 + 100);
    for (char fill : {'a', 'b', 'c'}) files_->WriteLine(2, BlockLine(fill));
    EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, BlockLine('d')); }), DiskFull);
  }
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), Block('a') + Block('b'));
}
#endif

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
  dos_->FailCall(DosCall::Write, 1, DosError::WriteFault);
  OpenFullOutput(2);
  EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, "lost"); }), DeviceFault);
  files_->WriteLine(2, "kept");
  files_->CloseFile(2);
  EXPECT_EQ(Contents("c/MAIL/OUT.TXT"), "kept\r\n");
}

TEST_F(TextFileTest, AFailedCutKeepsTheOldContentFromMixingWithTheNew) {
  PutFile("c/MAIL/out.txt", std::string(3000, 'o'));
  dos_->FailCall(DosCall::Truncate, 1, DosError::GeneralFailure);
  OpenFullOutput(2);
  EXPECT_EQ(ConditionOf([&] { files_->WriteLine(2, "lost"); }), DeviceIOError);
  files_->WriteLine(2, "new");
  files_->CloseFile(2);
  EXPECT_EQ(Contents("c/MAIL/out.txt"), "new\r\n");
}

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
  EXPECT_EQ(dos_->Calls(DosCall::CommitAll), 0);
  EXPECT_FALSE(Bound(1));
  EXPECT_FALSE(Bound(2));
  EXPECT_TRUE(Bound(3));

  files_->CloseAll();
  EXPECT_FALSE(files_->AnyOpen());
  EXPECT_EQ(dos_->Calls(DosCall::CommitAll), 1);
  EXPECT_EQ(Contents("c/MAIL/TWO.TXT"), "");
  EXPECT_EQ(Contents("c/MAIL/THREE.TXT"), "three\r\n");
}

// --- The translation itself ---------------------------------------------------

TEST(DosErrors, CriticalCodesMeanTheSameForEveryOperation) {
  struct Row {
    DosError error;
    Condition condition;
  };
  const Row rows[] = {
      {DosError::WriteProtected, PermissionDenied}, {DosError::UnknownUnit, DeviceUnavailable},
      {DosError::DriveNotReady, DiskNotReady},      {DosError::UnknownCommand, DeviceIOError},
      {DosError::CrcError, DeviceIOError},          {DosError::BadRequestLength, DeviceIOError},
      {DosError::SeekError, DeviceIOError},         {DosError::UnknownMedium, DiskMediaError},
      {DosError::SectorNotFound, DeviceIOError},    {DosError::OutOfPaper, DeviceIOError},
      {DosError::WriteFault, DeviceFault},          {DosError::ReadFault, DeviceIOError},
      {DosError::GeneralFailure, DeviceIOError},    {DosError::SharingViolation, PermissionDenied},
      {DosError::LockViolation, PermissionDenied},
  };
  for (const Row& row : rows) {
    for (DosOperation operation :
         {DosOperation::Resolve, DosOperation::OpenInput, DosOperation::OpenOutput,
          DosOperation::Read, DosOperation::Write, DosOperation::Close, DosOperation::Commit,
          DosOperation::ChangeDirectory, DosOperation::Rename}) {
      EXPECT_EQ(ConditionText(DosCondition(operation, row.error)), ConditionText(row.condition))
          << "code " << static_cast<int>(row.error) << ", operation "
          << static_cast<int>(operation);
    }
  }
}

TEST(DosErrors, OtherCodesDependOnTheOperation) {
  struct Row {
    DosOperation operation;
    DosError error;
    Condition condition;
  };
  const Row rows[] = {
      {DosOperation::OpenInput, DosError::FileNotFound, FileNotFound},
      {DosOperation::OpenInput, DosError::PathNotFound, PathNotFound},
      {DosOperation::OpenInput, DosError::AccessDenied, PathFileAccessError},
      {DosOperation::OpenInput, DosError::TooManyOpenFiles, FileNotFound},
      {DosOperation::OpenInput, DosError::InsufficientMemory, FileNotFound},
      {DosOperation::OpenOutput, DosError::FileNotFound, FileNotFound},
      {DosOperation::OpenOutput, DosError::PathNotFound, PathNotFound},
      {DosOperation::OpenOutput, DosError::AccessDenied, PathFileAccessError},
      {DosOperation::OpenOutput, DosError::TooManyOpenFiles, TooManyFiles},
      {DosOperation::OpenOutput, DosError::InvalidHandle, TooManyFiles},
      {DosOperation::Read, DosError::AccessDenied, PathFileAccessError},
      {DosOperation::Write, DosError::InvalidHandle, PathFileAccessError},
      {DosOperation::Close, DosError::InvalidHandle, PathFileAccessError},
      {DosOperation::Commit, DosError::AccessDenied, PathFileAccessError},
      {DosOperation::ChangeDirectory, DosError::AccessDenied, PathFileAccessError},
      {DosOperation::ChangeDirectory, DosError::PathNotFound, PathNotFound},
      {DosOperation::ChangeDirectory, DosError::InvalidDrive, PathNotFound},
      {DosOperation::Rename, DosError::FileNotFound, FileNotFound},
      {DosOperation::Rename, DosError::PathNotFound, PathNotFound},
      {DosOperation::Rename, DosError::AccessDenied, FileAlreadyExists},
      {DosOperation::Rename, DosError::NotSameDevice, RenameAcrossDisks},
      {DosOperation::Rename, DosError::InvalidHandle, IllegalFunctionCall},
      {DosOperation::Rename, DosError::InvalidName, BadFileName},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ConditionText(DosCondition(row.operation, row.error)), ConditionText(row.condition))
        << "code " << static_cast<int>(row.error) << ", operation "
        << static_cast<int>(row.operation);
  }
}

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
  EXPECT_EQ(ResolveCondition("A*B", DosError::InvalidName), BadFileName);
}

}  // namespace
}  // namespace talvero
