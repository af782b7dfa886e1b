#include "run/FINISH.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/CONSOLE.h"
#include "files/TEXTFILE.h"
#include "platform/system.h"
#include "run/TALVERO.h"
#include "support/host_dos.h"
#include "base/RUNERROR.h"
#include "doubles/console_probe.h"
#include "doubles/dos_names.h"
#include "doubles/faulty_dos.h"
#include "doubles/injected.h"
#include "support/files.h"

namespace talvero {
namespace {

namespace fs = std::filesystem;
using platform::DosError;
using finish_test::ConsoleProbe;
using doubles::DosCall;
using doubles::DiskFullAtWrite;
using doubles::FaultName;
using doubles::FaultyDos;
using doubles::Injected;
using doubles::NoFault;
using doubles::Refuse;

constexpr char SourceBytes[] = "first line\r\nsecond line\r\n";

// A machine whose drives C: and D: are rooted in a fresh temporary directory,
// C: current with its current directory at \START, the bundled interpreter at
// C:\BIN\talvero-command named by COMSPEC, and a converted run in progress:
// the source C:\MAIL\SAVED.TXT open as file 1 and C:\PARCHLY\$QX7.txt as file
// 2 with 720 bytes written (one block out, the rest waiting in the buffer).
class FinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("talvero-finish");
    base_ = scratch_->path();
    for (const char* dir : {"c/START", "c/MAIL", "c/PARCHLY", "c/BIN", "d/MAIL", "d/PARCHLY"}) {
      fs::create_directories(base_ / dir);
    }
#ifdef _WIN32
    fs::copy_file(TALVERO_COMMAND_BINARY, base_ / "c/BIN/talvero-command.exe");
#else
    fs::create_symlink(TALVERO_COMMAND_BINARY, base_ / "c/BIN/talvero-command");
#endif
    fs::current_path(base_ / "c/START");
    real_ = std::make_unique<support::HostDos>(
        std::vector<platform::DriveRoot>{{'C', (base_ / "c").string(), {"START"}},
                                         {'D', (base_ / "d").string(), {}}},
        'C');
    dos_ = std::make_unique<FaultyDos>(*real_);
    files_ = std::make_unique<TextFiles>(*dos_);
    environment_ = {"PATH=/usr/bin:/bin", std::string("COMSPEC=C:\\BIN\\talvero-command") +
                                                     support::ExecutableSuffix};
    console_ = std::make_unique<ConsoleProbe>();
    output_.clear();
    for (int i = 0; i < 10; ++i) output_ += std::string(68, static_cast<char>('a' + i)) + "\r\n";
  }

  void TearDown() override {
    files_.reset();
    console_.reset();
    dos_.reset();
    real_.reset();

    scratch_.reset();  // back in the starting directory, the files gone
  }

  void HostFile(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    std::ofstream(base_ / relative, std::ios::binary) << content;
    fs::permissions(base_ / relative, static_cast<fs::perms>(mode));
  }
  std::string Contents(const std::string& relative) const { return support::ReadAll(base_ / relative); }
  std::vector<std::string> Entries(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_ / relative)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The conversion's state when FinishRun is called.
  void ConvertedRun(const std::string& sourceFile = "c/MAIL/SAVED.TXT",
                    const std::string& sourcePath = "C:\\MAIL\\SAVED.TXT",
                    const std::string& outputPath = "C:\\PARCHLY\\$QX7.txt") {
    HostFile(sourceFile, SourceBytes);
    // The run owns its source from its opening on.
    ASSERT_TRUE(real_->Claim(*real_->Resolve(sourcePath)).has_value());
    files_->OpenInput(sourcePath, 1);
    files_->OpenOutput(outputPath, 2);
    for (std::size_t at = 0; at < output_.size(); at += 70) {
      files_->WriteLine(2, output_.substr(at, 68));
    }
  }

  void Finish(const Text& sourceDir = "C:\\MAIL", const Text& sourceName = "SAVED.TXT",
              const Text& parchlyDir = "C:\\PARCHLY") {
    FinishRun(Configuration{.ParchlyDir = parchlyDir,
                            .SourcePath = {},
                            .SourceDir = sourceDir,
                            .SourceName = sourceName},
              Machine());
  }

  // The run's machine over the fixture's files, console, Dos and environment
  // as they stand now.
  RunMachine Machine() {
    system_.emplace(*dos_, console_->fakes.display, console_->fakes.keyboard,
                    console_->fakes.ticks, environment_);
    return {*files_, console_->console, *system_};
  }

  // The condition FinishRun fails with, or nothing when it succeeds.
  std::optional<Condition> FinishFails(const Text& sourceDir = "C:\\MAIL",
                                       const Text& sourceName = "SAVED.TXT",
                                       const Text& parchlyDir = "C:\\PARCHLY") {
    try {
      Finish(sourceDir, sourceName, parchlyDir);
    } catch (const RunError& error) {
      return error.condition();
    }
    return std::nullopt;
  }

  std::string Current(char drive) const { return real_->CurrentDirectory(drive)->Canonical(); }

  std::optional<support::TempDirectory> scratch_;
  fs::path base_;
  std::unique_ptr<support::HostDos> real_;
  std::unique_ptr<FaultyDos> dos_;
  std::unique_ptr<TextFiles> files_;
  std::unique_ptr<ConsoleProbe> console_;
  platform::Environment environment_;
  std::optional<platform::System> system_;
  std::string output_;
};

TEST_F(FinishTest, PutsTheSourceAsideAndEndsInTheParchlyDirectory) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> olderBackups;
  };
  const Case cases[] = {
      {"no older backup", {}},
      {"an older backup", {{"c/MAIL/TALVERO.BAK", "old"}}},
      {"an older backup in other letter cases",
       {{"c/MAIL/talvero.bak", "old"}, {"c/MAIL/Talvero.Bak", "older"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [file, content] : c.olderBackups) HostFile(file, content);
    ConvertedRun();
    Finish();
    EXPECT_EQ(Contents("c/PARCHLY/$QX7.txt"), output_);
    EXPECT_EQ(Entries("c/MAIL"), std::vector<std::string>{"TALVERO.BAK"});
    EXPECT_EQ(Contents("c/MAIL/TALVERO.BAK"), SourceBytes);
    EXPECT_EQ(Current('C'), "C:\\PARCHLY");
    EXPECT_EQ(real_->CurrentDrive(), 'C');
    EXPECT_FALSE(files_->AnyOpen());
    EXPECT_EQ(console_->Releases(), 1);
    EXPECT_EQ(console_->Resumes(), 1);
  }
}

TEST_F(FinishTest, AReadOnlyOlderBackupStopsTheRenameAndStaysIntact) {
  HostFile("c/MAIL/TALVERO.BAK", "old", 0444);
  ConvertedRun();
  EXPECT_EQ(FinishFails(), Condition::FileAlreadyExists);
  EXPECT_EQ(Contents("c/PARCHLY/$QX7.txt"), output_);
  EXPECT_EQ(Entries("c/MAIL"), (std::vector<std::string>{"SAVED.TXT", "TALVERO.BAK"}));
  EXPECT_EQ(Contents("c/MAIL/TALVERO.BAK"), "old");
  EXPECT_EQ(Contents("c/MAIL/SAVED.TXT"), SourceBytes);
  EXPECT_EQ(Current('C'), "C:\\MAIL");
}

TEST_F(FinishTest, AMissingInterpreterFailsAndLeavesTheSourceDirectoryCurrent) {
  environment_ = {"COMSPEC=C:\\BIN\\NOSUCH.COM"};
  HostFile("c/MAIL/TALVERO.BAK", "old");
  ConvertedRun();
  EXPECT_EQ(FinishFails(), Condition::IllegalFunctionCall);
  EXPECT_EQ(Current('C'), "C:\\MAIL");
  EXPECT_EQ(Entries("c/MAIL"), (std::vector<std::string>{"SAVED.TXT", "TALVERO.BAK"}));
  // The console was released for the interpreter, so it is taken back.
  EXPECT_EQ(console_->Releases(), 1);
  EXPECT_EQ(console_->Resumes(), 1);
}

TEST_F(FinishTest, WithoutComspecTheInterpreterIsCommandComInTheRoot) {
  EXPECT_EQ(CommandInterpreter({"PATH=/bin"}), "\\COMMAND.COM");
  EXPECT_EQ(CommandInterpreter({"COMSPECX=no", "COMSPEC=D:\\X.EXE"}), "D:\\X.EXE");
  environment_ = {"PATH=/bin"};
  ConvertedRun();
  EXPECT_EQ(FinishFails(), Condition::IllegalFunctionCall);
  EXPECT_EQ(Current('C'), "C:\\MAIL");
}

// Relative directories are taken from where the run stands when they are
// used; the Parchly directory is the one the output file was opened in, not
// one below the source directory that became current meanwhile.
TEST_F(FinishTest, RelativeDirectoriesNameWhatTheyNamedAtTheStart) {
  ChangeDirectory(*dos_, "\\");
  fs::create_directories(base_ / "c/MAIL/PARCHLY");
  ConvertedRun("c/MAIL/SAVED.TXT", "MAIL\\SAVED.TXT", "PARCHLY\\$QX7.txt");
  Finish("MAIL", "SAVED.TXT", "PARCHLY");
  EXPECT_EQ(Entries("c/MAIL"), (std::vector<std::string>{"PARCHLY", "TALVERO.BAK"}));
  EXPECT_EQ(Contents("c/PARCHLY/$QX7.txt"), output_);
  EXPECT_EQ(Current('C'), "C:\\PARCHLY");
}

TEST_F(FinishTest, ASourceInARootDirectoryIsPutAsideThere) {
  ConvertedRun("c/SAVED.TXT", "\\SAVED.TXT");
  Finish("", "SAVED.TXT");
  EXPECT_EQ(Contents("c/TALVERO.BAK"), SourceBytes);
  EXPECT_FALSE(fs::exists(base_ / "c/SAVED.TXT"));
  EXPECT_EQ(Current('C'), "C:\\PARCHLY");
}

TEST_F(FinishTest, AParchlyDirectoryOnAnotherDriveBecomesThatDrivesCurrentDirectory) {
  ConvertedRun("c/MAIL/SAVED.TXT", "C:\\MAIL\\SAVED.TXT", "D:\\PARCHLY\\$QX7.txt");
  Finish("C:\\MAIL", "SAVED.TXT", "D:\\PARCHLY");
  EXPECT_EQ(Contents("d/PARCHLY/$QX7.txt"), output_);
  EXPECT_EQ(Entries("c/MAIL"), std::vector<std::string>{"TALVERO.BAK"});
  EXPECT_EQ(real_->CurrentDrive(), 'C');
  EXPECT_EQ(Current('C'), "C:\\MAIL");
  EXPECT_EQ(Current('D'), "D:\\PARCHLY");
}

// The erase and the rename go to the source's drive, where the source lies;
// a backup in the current directory of the current drive is another file and
// stays.
TEST_F(FinishTest, ASourceOnAnotherDriveIsPutAsideOnItsOwnDrive) {
  HostFile("c/START/TALVERO.BAK", "someone else's");
  ConvertedRun("d/MAIL/SAVED.TXT", "D:\\MAIL\\SAVED.TXT");
  Finish("D:\\MAIL", "SAVED.TXT", "C:\\PARCHLY");
  EXPECT_EQ(Entries("d/MAIL"), std::vector<std::string>{"TALVERO.BAK"});
  EXPECT_EQ(Contents("d/MAIL/TALVERO.BAK"), SourceBytes);
  EXPECT_EQ(Contents("c/START/TALVERO.BAK"), "someone else's");
  EXPECT_EQ(real_->CurrentDrive(), 'C');
  EXPECT_EQ(Current('C'), "C:\\PARCHLY");
  EXPECT_EQ(Current('D'), "D:\\MAIL");
}

// The finishing work fails at each of its steps in turn (the case names
// number them: 1 closing the output, 2 entering the source directory, 3 the
// erase of the older backup, 4 the rename, 5 entering the Parchly directory,
// 6 the commit); each failure leaves the steps before it done and the files
// as that step found them.
TEST_F(FinishTest, EachFailingStepLeavesTheStepsBeforeItDone) {
  // A full disk loses the last block and cuts the file back to the end of
  // the last whole line of the first.
  const std::string firstBlock = output_.substr(0, output_.rfind("\r\n", 510) + 2);
  // The source as the conversion left it, or changed behind the program's back:
  // removed, grown before the finishing work or while the interpreter runs,
  // replaced by another file of its name; or the older backup held as another
  // run's source.
  enum class Source { Kept, Gone, Grown, GrowsWhileErasing, Replaced, BackupOfAnotherRun };
  struct Case {
    const char* name;
    Injected fault;
    Source source;
    Text sourceDir;
    Text parchlyDir;
    std::optional<Condition> condition;  // nothing: the finishing work succeeds
    bool outputComplete;
    std::vector<std::string> mail;
    const char* current;
  };
  const std::vector<std::string> unrenamed{"SAVED.TXT", "TALVERO.BAK"};
  const std::vector<std::string> renamed{"TALVERO.BAK"};
  using enum Source;
  std::unique_ptr<support::HostDos> otherRun;
  const Case cases[] = {
      {"1: the disk is full for the last block", DiskFullAtWrite(2, 0), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::DiskFull, false, unrenamed, "C:\\START"},
      {"2: no such source directory", NoFault, Kept, "C:\\NOSUCH", "C:\\PARCHLY",
       Condition::PathNotFound, true, unrenamed, "C:\\START"},
      {"2: the source directory refused",
       Refuse(DosCall::ChangeDirectory, 1, DosError::AccessDenied), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::PathFileAccessError, true, unrenamed, "C:\\START"},
      {"3: no memory for the interpreter",
       Refuse(DosCall::Execute, 1, DosError::InsufficientMemory), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::OutOfMemory, true, unrenamed, "C:\\MAIL"},
      {"4: the source is gone", NoFault, Gone, "C:\\MAIL", "C:\\PARCHLY",
#ifdef _WIN32
       std::nullopt, true, renamed, "C:\\PARCHLY"},
      // Windows lets no other program write, remove or rename a file that the
      // run has claimed: each change is refused, and the source is put aside
      // as it was converted.
      {"4: the source cannot grow", NoFault, Grown, "C:\\MAIL", "C:\\PARCHLY", std::nullopt,
       true, renamed, "C:\\PARCHLY"},
      {"4: the source cannot grow while the interpreter runs", NoFault, GrowsWhileErasing,
       "C:\\MAIL", "C:\\PARCHLY", std::nullopt, true, renamed, "C:\\PARCHLY"},
      {"4: the source cannot be replaced", NoFault, Replaced, "C:\\MAIL", "C:\\PARCHLY",
       std::nullopt, true, renamed, "C:\\PARCHLY"},
#else
       Condition::FileNotFound, true, {"TALVERO.BAK"}, "C:\\MAIL"},
      // Messages saved into the source after its conversion began: renamed,
      // they would be erased unconverted by the next run.
      {"4: the source grew since it was read", NoFault, Grown, "C:\\MAIL", "C:\\PARCHLY",
       Condition::PermissionDenied, true, unrenamed, "C:\\MAIL"},
      {"4: the source grew while the interpreter ran", NoFault, GrowsWhileErasing, "C:\\MAIL",
       "C:\\PARCHLY", Condition::PermissionDenied, true, {"SAVED.TXT"}, "C:\\MAIL"},
      {"4: another file now bears the source's name", NoFault, Replaced, "C:\\MAIL",
       "C:\\PARCHLY", Condition::FileNotFound, true, {"MOVED.TXT", "SAVED.TXT", "TALVERO.BAK"},
       "C:\\MAIL"},
#endif
      // The older backup is the source of another run still in progress.
      {"3: the older backup is another run's source", NoFault, BackupOfAnotherRun, "C:\\MAIL",
       "C:\\PARCHLY", Condition::PermissionDenied, true, unrenamed, "C:\\MAIL"},
      // A Parchly directory that is not there is found before the erase:
      // the older backup and the source stay as they were.
      {"5: no such Parchly directory", NoFault, Kept, "C:\\MAIL", "C:\\NOSUCH",
       Condition::PathNotFound, true, unrenamed, "C:\\MAIL"},
      {"5: the Parchly directory refused",
       Refuse(DosCall::EnterDirectory, 1, DosError::AccessDenied), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::PathFileAccessError, true, renamed, "C:\\MAIL"},
      // A disk that fails a look of the finishing work is told as it fails,
      // never as what the look was for.
      {"3: no room on the disk to look at the older backup",
       Refuse(DosCall::CheckErasable, 1, DosError::DiskFull), Kept, "C:\\MAIL", "C:\\PARCHLY",
       Condition::DiskFull, true, unrenamed, "C:\\MAIL"},
      {"3: a disk that fails the look at the source's directory",
       Refuse(DosCall::PrepareRename, 1, DosError::GeneralFailure), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::DeviceIOError, true, unrenamed, "C:\\MAIL"},
      {"4: no room on the disk to look at the source",
       Refuse(DosCall::CheckClaimUnchanged, 1, DosError::DiskFull), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::DiskFull, true, unrenamed, "C:\\MAIL"},
      {"5: no room on the disk to enter the Parchly directory",
       Refuse(DosCall::EnterDirectory, 1, DosError::DiskFull), Kept, "C:\\MAIL",
       "C:\\PARCHLY", Condition::DiskFull, true, renamed, "C:\\MAIL"},
      // The second commit follows the rename, so that a run reporting success
      // has the backup's new name on the disk.
      {"6: the disk buffers cannot be written",
       Refuse(DosCall::CommitAll, 2, DosError::WriteFault), Kept, "C:\\MAIL", "C:\\PARCHLY",
       Condition::DeviceFault, true, renamed, "C:\\PARCHLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "; " + FaultName(c.fault));
    TearDown();
    SetUp();
    HostFile("c/MAIL/TALVERO.BAK", "old");
    ConvertedRun();
    Inject(*dos_, c.fault);
    const fs::path source = base_ / "c/MAIL/SAVED.TXT";
    switch (c.source) {
      case Kept:
        break;
#ifdef _WIN32
      case Gone: {
        std::error_code error;
        EXPECT_FALSE(fs::remove(source, error)) << "removed while claimed";
        break;
      }
      case Grown:
        EXPECT_FALSE(std::ofstream(source, std::ios::app).is_open()) << "written while claimed";
        break;
      case GrowsWhileErasing:
        // The interpreter erases the older backup, then fails to write.
        HostFile("c/BIN/grow.bat", "@del TALVERO.BAK\r\n@echo late>>SAVED.TXT\r\n");
        environment_ = {"COMSPEC=C:\\BIN\\GROW.BAT"};
        break;
      case Replaced: {
        std::error_code error;
        fs::rename(source, base_ / "c/MAIL/MOVED.TXT", error);
        EXPECT_TRUE(error) << "renamed while claimed";
        break;
      }
#else
      case Gone:
        ::unlink(source.c_str());
        break;
      case Grown:
        std::ofstream(source, std::ios::app) << "a late message\r\n";
        break;
      case GrowsWhileErasing:
        HostFile("c/BIN/grow.sh", "#!/bin/sh\nrm -f TALVERO.BAK\nprintf 'late\\r\\n' >> SAVED.TXT\n",
                 0755);
        environment_ = {"COMSPEC=C:\\BIN\\GROW.SH"};
        break;
      case Replaced:
        fs::rename(source, base_ / "c/MAIL/MOVED.TXT");
        HostFile("c/MAIL/SAVED.TXT", SourceBytes);
        break;
#endif
      case BackupOfAnotherRun:
        otherRun = std::make_unique<support::HostDos>(
            std::vector<platform::DriveRoot>{{'C', (base_ / "c").string(), {}}}, 'C');
        ASSERT_TRUE(otherRun->Claim(*otherRun->Resolve("C:\\MAIL\\TALVERO.BAK")).has_value());
        break;
    }
    EXPECT_EQ(FinishFails(c.sourceDir, "SAVED.TXT", c.parchlyDir), c.condition);
    EXPECT_EQ(Contents("c/PARCHLY/$QX7.txt"), c.outputComplete ? output_ : firstBlock);
    EXPECT_EQ(Entries("c/MAIL"), c.mail);
    if (c.mail == unrenamed) {
      EXPECT_EQ(Contents("c/MAIL/TALVERO.BAK"), "old");
    }
    if (c.condition == Condition::PermissionDenied) {
      EXPECT_TRUE(Contents("c/MAIL/SAVED.TXT").starts_with(SourceBytes));
    }
    EXPECT_EQ(Current('C'), c.current);
    EXPECT_EQ(real_->CurrentDrive(), 'C');
    EXPECT_EQ(console_->Releases(), console_->Resumes());
    otherRun.reset();
  }
}

TEST(CommandTail, IsTheCountByteSlashCTheCommandAndCR) {
  EXPECT_EQ(CommandTail(EraseCommand), "\x14/C ERASE TALVERO.bak\r");
  EXPECT_EQ(CommandTail(""), std::string("\x03/C \r"));
  const std::string longest(124, 'x');
  EXPECT_EQ(CommandTail(longest), "\x7f/C " + longest + "\r");
  try {
    CommandTail(std::string(125, 'x'));
    ADD_FAILURE() << "a command of 125 characters was accepted";
  } catch (const RunError& error) {
    EXPECT_EQ(error.condition(), Condition::IllegalFunctionCall);
  }
}

TEST_F(FinishTest, RunCommandHandsTheTailToTheInterpreterOrFailsBeforeAnythingRuns) {
#ifdef _WIN32
  // A program that appends its command line after its own name, and a "|".
  fs::copy_file(TALVERO_RECORD_TAIL_BINARY, base_ / "c/BIN/ECHO.EXE");
  environment_ = {"COMSPEC=C:\\BIN\\ECHO.EXE"};
  const std::string recorded = "/C ERASE TALVERO.bak|";
#else
  HostFile("c/BIN/echo.sh", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> TAIL.OUT\n", 0755);
  environment_ = {"COMSPEC=C:\\BIN\\ECHO.SH"};
  const std::string recorded = "1|/C ERASE TALVERO.bak|";
#endif
  RunCommand(Machine(), EraseCommand);
  EXPECT_EQ(Contents("c/START/TAIL.OUT"), recorded);
  RunCommand(Machine(), std::string(124, 'x'));
  EXPECT_EQ(dos_->Calls(DosCall::Execute), 2);
  EXPECT_THROW(RunCommand(Machine(), std::string(125, 'x')), RunError);
  EXPECT_EQ(dos_->Calls(DosCall::Execute), 2);
  EXPECT_EQ(console_->Releases(), 2);
  EXPECT_EQ(console_->Resumes(), 2);
}

TEST_F(FinishTest, RunCommandReportsWhyTheInterpreterCouldNotStart) {
  const std::pair<DosError, Condition> cases[] = {
      {DosError::InsufficientMemory, Condition::OutOfMemory},
      {DosError::FileNotFound, Condition::IllegalFunctionCall},
      {DosError::AccessDenied, Condition::IllegalFunctionCall},
      {DosError::GeneralFailure, Condition::IllegalFunctionCall},
  };
  int call = 0;
  for (const auto& [error, condition] : cases) {
    SCOPED_TRACE(doubles::DosErrorName(error));
    dos_->FailCall(DosCall::Execute, ++call, error);
    try {
      RunCommand(Machine(), EraseCommand);
      ADD_FAILURE() << "no failure";
    } catch (const RunError& raised) {
      EXPECT_EQ(raised.condition(), condition);
    }
    EXPECT_EQ(console_->Releases(), call);
    EXPECT_EQ(console_->Resumes(), call);
  }
}

TEST_F(FinishTest, RenameFileRefusesAsTheSystemDoes) {
  HostFile("c/START/OLD.TXT", "old");
  HostFile("c/START/TAKEN.TXT", "taken");
  HostFile("c/START/OPEN.TXT", "open");
  files_->OpenInput("open.txt", 3);
  struct Case {
    const char* from;
    const char* to;
    std::optional<DosError> fault;
    Condition condition;
  };
  const Case cases[] = {
      {"*.TXT", "NEW.TXT", {}, Condition::BadFileName},
      {"OLD.TXT", "NEW?.TXT", {}, Condition::BadFileName},
      {"OLD.TXT", "A+B.TXT", {}, Condition::BadFileName},
      {"Open.Txt", "NEW.TXT", {}, Condition::FileAlreadyOpen},
      {"OLD.TXT", "..\\START\\OPEN.TXT", {}, Condition::FileAlreadyOpen},
      {"NOSUCH.TXT", "NEW.TXT", {}, Condition::FileNotFound},
      {"NOSUCH\\OLD.TXT", "NOSUCH\\NEW.TXT", {}, Condition::PathNotFound},
      {"OLD.TXT", "taken.txt", {}, Condition::FileAlreadyExists},
      {"OLD.TXT", "D:\\NEW.TXT", {}, Condition::RenameAcrossDisks},
      {"OLD.TXT", "NEW.TXT", DosError::DriveNotReady, Condition::DiskNotReady},
      {"OLD.TXT", "NEW.TXT", DosError::WriteProtected, Condition::PermissionDenied},
      {"OLD.TXT", "NEW.TXT", DosError::ReadFault, Condition::DeviceIOError},
      {"OLD.TXT", "NEW.TXT", DosError::TooManyOpenFiles,
       Condition::IllegalFunctionCall},
      {"OLD.TXT", "NEW.TXT", DosError::InvalidHandle, Condition::IllegalFunctionCall},
      {"OLD.TXT", "NEW.TXT", DosError::InvalidName, Condition::BadFileName},
  };
  int renames = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    if (c.fault) dos_->FailCall(DosCall::Rename, renames + 1, *c.fault);
    try {
      RenameFile(*dos_, *files_, c.from, c.to);
      ADD_FAILURE() << "no failure";
    } catch (const RunError& raised) {
      EXPECT_EQ(raised.condition(), c.condition);
    }
    renames = dos_->Calls(DosCall::Rename);
  }
  EXPECT_EQ(Entries("c/START"), (std::vector<std::string>{"OLD.TXT", "OPEN.TXT", "TAKEN.TXT"}));
  RenameFile(*dos_, *files_, "old.txt", "New.Txt");
  EXPECT_EQ(Entries("c/START"), (std::vector<std::string>{"New.Txt", "OPEN.TXT", "TAKEN.TXT"}));
}

TEST_F(FinishTest, ChangeDirectoryChangesTheDriveItNamesAndRefusesAsTheSystemDoes) {
  ChangeDirectory(*dos_, "D:\\MAIL");
  EXPECT_EQ(Current('D'), "D:\\MAIL");
  EXPECT_EQ(Current('C'), "C:\\START");
  ChangeDirectory(*dos_, "..\\mail");
  EXPECT_EQ(Current('C'), "C:\\MAIL");
  EXPECT_EQ(fs::current_path(), base_ / "c/MAIL");
  EXPECT_EQ(real_->CurrentDrive(), 'C');

  const std::pair<const char*, Condition> refusals[] = {
      {"C:\\NOSUCH", Condition::PathNotFound},
      {"C:\\BIN\\talvero-command", Condition::PathNotFound},
      {"Q:\\", Condition::PathNotFound},
      {"C:\\MA*", Condition::PathNotFound},
  };
  for (const auto& [path, condition] : refusals) {
    SCOPED_TRACE(path);
    try {
      ChangeDirectory(*dos_, path);
      ADD_FAILURE() << "no failure";
    } catch (const RunError& raised) {
      EXPECT_EQ(raised.condition(), condition);
    }
  }
  dos_->FailCall(DosCall::ChangeDirectory, dos_->Calls(DosCall::ChangeDirectory) + 1,
                 DosError::AccessDenied);
  EXPECT_THROW(ChangeDirectory(*dos_, "C:\\PARCHLY"), RunError);
  EXPECT_EQ(Current('C'), "C:\\MAIL");
}

}  // namespace
}  // namespace talvero
