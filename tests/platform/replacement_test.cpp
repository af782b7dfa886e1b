// Replacing a file whole: what stands under the name before, what the name
// denotes while the new file is written and after it is put in place or
// discarded, and what is never touched (the file a planted link leads to).
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/host_dos.h"
#include "platform/posix/host_file.h"
#include "platform/posix/replacement_file.h"
#include "doubles/dos_names.h"
#include "support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char Old[] = "the earlier output\r\n";
constexpr char New[] = "the new output\r\n";
constexpr char Outside[] = "alice's thesis\r\n";

// What stands under the output's name before the run.
enum class Before { Nothing, File, OtherCase, Symlink, DanglingSymlink, HardLink };

struct StandingCase {
  const char* name;
  Before before;
};

const StandingCase Layouts[] = {
    {"nothing", Before::Nothing},
    {"a file", Before::File},
    {"a file spelt in another case", Before::OtherCase},
    {"a symbolic link to a file outside", Before::Symlink},
    {"a dangling symbolic link", Before::DanglingSymlink},
    {"a hard link to a file outside", Before::HardLink},
};

class ReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("talvero-replace");
    base_ = scratch_->path();
    fs::create_directories(base_ / "c" / "PARCHLY");
    fs::create_directories(base_ / "home");
    dos_ = std::make_unique<PosixDos>(std::vector<DriveRoot>{{'C', Host("c"), {}}}, 'C');
  }

  void TearDown() override {
    HostFile::SetWriteBackCall(nullptr);
    dos_.reset();
    scratch_.reset();
  }

  std::string Host(const std::string& relative) const { return (base_ / relative).string(); }

  // Lays out what stands under PARCHLY\$QX7.txt; the host name it has.
  std::string LayOut(Before before) {
    support::WriteAll(Host("home/thesis.txt"), Outside);
    const std::string output = Host("c/PARCHLY/$QX7.txt");
    switch (before) {
      case Before::Nothing: break;
      case Before::File: support::WriteAll(output, Old); break;
      case Before::OtherCase:
        support::WriteAll(Host("c/PARCHLY/$qx7.TXT"), Old);
        return "$qx7.TXT";
      case Before::Symlink: fs::create_symlink(Host("home/thesis.txt"), output); break;
      case Before::DanglingSymlink: fs::create_symlink(Host("home/planted.txt"), output); break;
      case Before::HardLink: fs::create_hard_link(Host("home/thesis.txt"), output); break;
    }
    return "$QX7.txt";
  }

  DosName Output() const { return *dos_->Resolve("C:\\PARCHLY\\$QX7.txt"); }

  // Writes the new output into a replacement and closes it; the handle.
  void WriteReplacement(std::string_view bytes) {
    auto handle = dos_->CreateReplacement(Output());
    ASSERT_TRUE(handle.has_value()) << doubles::DosErrorName(handle.error());
    ASSERT_EQ((*handle)->Write(bytes), bytes.size());
    ASSERT_TRUE((*handle)->Close().has_value());
  }

  // The link or file under the name, described without following a link.
  std::string Standing(const std::string& entry) const {
    const fs::path path = base_ / "c" / "PARCHLY" / entry;
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_regular_file(status)) return "file: " + support::ReadAll(path);
    return "nothing";
  }

  std::optional<support::TempDirectory> scratch_;
  fs::path base_;
  std::unique_ptr<PosixDos> dos_;
};

TEST_F(ReplacementTest, PutInPlaceReplacesTheNameAndNeverWritesThroughIt) {
  for (const StandingCase& c : Layouts) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("c/PARCHLY"));
    fs::remove_all(Host("home"));
    fs::create_directories(Host("c/PARCHLY"));
    fs::create_directories(Host("home"));
    const std::string entry = LayOut(c.before);
    const std::string before = Standing(entry);

    WriteReplacement(New);
    EXPECT_EQ(Standing(entry), before) << "the name changed before it was put in place";
    ASSERT_TRUE(dos_->CommitAll().has_value());
    ASSERT_TRUE(dos_->PutReplacementsInPlace().has_value());

    EXPECT_EQ(Standing(entry), std::string("file: ") + New);
    EXPECT_EQ(support::EntriesOf(Host("c/PARCHLY")), std::vector<std::string>{entry})
        << "the name keeps its spelling, and nothing else is left";
    EXPECT_EQ(support::ReadAll(Host("home/thesis.txt")), Outside)
        << "the file a link led to was written";
    EXPECT_FALSE(fs::exists(Host("home/planted.txt"))) << "a dangling link created its file";
  }
}

TEST_F(ReplacementTest, DiscardedReplacementsLeaveTheNameAsItWas) {
  for (const StandingCase& c : Layouts) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("c/PARCHLY"));
    fs::create_directories(Host("c/PARCHLY"));
    const std::string entry = LayOut(c.before);
    const std::string before = Standing(entry);
    const std::vector<std::string> entries = support::EntriesOf(Host("c/PARCHLY"));

    // Closed and discarded, and one still open when the machine ends.
    WriteReplacement(New);
    dos_->DiscardReplacements();
    ASSERT_TRUE(dos_->CommitAll().has_value());
    EXPECT_TRUE(dos_->PutReplacementsInPlace().has_value()) << "nothing is left to put";
    auto open = dos_->CreateReplacement(Output());
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ((*open)->Write(std::string_view(New)), std::strlen(New));
    dos_ = std::make_unique<PosixDos>(std::vector<DriveRoot>{{'C', Host("c"), {}}}, 'C');

    EXPECT_EQ(Standing(entry), before);
    EXPECT_EQ(support::EntriesOf(Host("c/PARCHLY")), entries);
    EXPECT_EQ(support::ReadAll(Host("home/thesis.txt")), Outside);
  }
}

// A replacement fails where opening the name for writing would.
TEST_F(ReplacementTest, WhatCannotBeWrittenIsRefusedAtTheOpening) {
  struct Case {
    const char* name;
    std::function<void()> layOut;
    const char* dosName;
    DosError error;
  };
  const std::string output = Host("c/PARCHLY/$QX7.txt");
  const Case cases[] = {
      {"a read-only file", [&] { support::WriteAll(output, Old); ::chmod(output.c_str(), 0444); },
       "C:\\PARCHLY\\$QX7.TXT", DosError::AccessDenied},
      {"a directory", [&] { fs::create_directories(output); }, "C:\\PARCHLY\\$QX7.TXT",
       DosError::AccessDenied},
      {"a FIFO", [&] { ::mkfifo(output.c_str(), 0644); }, "C:\\PARCHLY\\$QX7.TXT",
       DosError::AccessDenied},
      {"a missing directory", [] {}, "C:\\NOWHERE\\$QX7.TXT", DosError::PathNotFound},
      {"a directory written as the name", [] {}, "C:\\PARCHLY\\", DosError::AccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("c/PARCHLY"));
    fs::create_directories(Host("c/PARCHLY"));
    c.layOut();
    const auto entries = support::EntriesOf(Host("c/PARCHLY"));
    auto handle = dos_->CreateReplacement(*dos_->Resolve(c.dosName));
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(doubles::DosErrorName(handle.error()), doubles::DosErrorName(c.error));
    EXPECT_EQ(support::EntriesOf(Host("c/PARCHLY")), entries) << "something was left behind";
  }
}

// A directory that refuses new files refuses the replacement, unless what
// stands there is the user's own writable $QX7.txt, a regular file with one
// link: that is written in place, as the program always did. Root may write
// into any directory: run as root, the replacement is made by a child that
// has given root up for the unprivileged user nobody (65534).
TEST_F(ReplacementTest, ADirectoryThatRefusesWritingRefusesTheReplacement) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  enum class Standing { Nothing, OwnFile, OwnFileLinkedTwice, LinkToOwnFile, OthersFile };
  struct Case {
    const char* name;
    Standing standing;
    std::optional<DosError> refusal;  // none: written in place
  };
  const Case cases[] = {
      {"nothing", Standing::Nothing, DosError::AccessDenied},
      {"the user's own writable file", Standing::OwnFile, std::nullopt},
      {"the user's own file with a second link", Standing::OwnFileLinkedTwice, DosError::AccessDenied},
      {"a symbolic link to the user's own file", Standing::LinkToOwnFile, DosError::AccessDenied},
      {"another user's file that the user may write", Standing::OthersFile, DosError::AccessDenied},
  };
  ::chmod(base_.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("c/PARCHLY"));
    fs::create_directories(Host("c/PARCHLY"));
    const std::string output = Host("c/PARCHLY/$QX7.txt");
    const std::string own = Host("c/PARCHLY/own.txt");
    if (c.standing != Standing::Nothing) {
      support::WriteAll(c.standing == Standing::LinkToOwnFile ? own : output, Old);
    }
    if (c.standing == Standing::LinkToOwnFile) fs::create_symlink(own, output);
    if (c.standing == Standing::OwnFileLinkedTwice) fs::create_hard_link(output, own);
    const std::string file = c.standing == Standing::LinkToOwnFile ? own : output;
    if (c.standing != Standing::Nothing) {
      ::chmod(file.c_str(), 0666);
      if (c.standing != Standing::OthersFile) {
        ASSERT_EQ(::chown(file.c_str(), user, static_cast<gid_t>(-1)), 0);
      } else if (!root) {
        continue;  // only root can make a file another user's
      }
    }
    ::chmod(Host("c/PARCHLY").c_str(), 0555);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    if (child == 0) {
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
        ::_exit(126);
      }
      auto made = dos_->CreateReplacement(Output());
      if (!made) ::_exit(1 + static_cast<int>(made.error()));
      const bool written = (*made)->Write(std::string_view(New)) == std::strlen(New) &&
                           (*made)->Close().has_value() && dos_->CommitAll().has_value() &&
                           dos_->PutReplacementsInPlace().has_value();
      ::_exit(written ? 0 : 125);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(Host("c/PARCHLY").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), 126) << "the child could not become nobody";
    ASSERT_NE(WEXITSTATUS(status), 125) << "the file could not be written";
    std::optional<DosError> refusal;
    if (WEXITSTATUS(status) != 0) refusal = static_cast<DosError>(WEXITSTATUS(status) - 1);
    EXPECT_EQ(refusal, c.refusal);
    if (c.standing != Standing::Nothing) {
      EXPECT_EQ(support::ReadAll(file), c.refusal ? Old : New);
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(output)), c.standing == Standing::LinkToOwnFile);
    }
  }
}

TEST_F(ReplacementTest, AFileAnotherProgramHasOpenIsASharingViolation) {
  support::WriteAll(Host("c/PARCHLY/$QX7.txt"), Old);
  PosixDos other({{'C', Host("c"), {}}}, 'C');
  auto reader = other.OpenRead(*other.Resolve("C:\\PARCHLY\\$QX7.TXT"));
  ASSERT_TRUE(reader.has_value());
  auto handle = dos_->CreateReplacement(Output());
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), DosError::SharingViolation);
  ASSERT_TRUE((*reader)->Close().has_value());
}

// The new file is always writable by its owner, whatever the umask, so that
// the next run can replace it; a file it replaces passes on its other bits.
TEST_F(ReplacementTest, TheNewFileKeepsItsOwnersWriteBit) {
  struct Case {
    const char* name;
    std::optional<mode_t> earlier;
    mode_t umask;
    mode_t expected;
    bool othersFile = false;
  };
  const Case cases[] = {
      {"no earlier file, umask 022", std::nullopt, 022, 0644},
      {"no earlier file, umask 0277", std::nullopt, 0277, 0600},
      {"an earlier file of mode 0640", 0640, 022, 0640},
      {"an earlier file of mode 0604, umask 0777", 0604, 0777, 0604},
      // Planted by another user in a shared directory: its bits are his.
      {"another user's file of mode 0777, umask 077", 0777, 077, 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("c/PARCHLY"));
    fs::create_directories(Host("c/PARCHLY"));
    if (c.earlier) {
      support::WriteAll(Host("c/PARCHLY/$QX7.txt"), Old);
      ::chmod(Host("c/PARCHLY/$QX7.txt").c_str(), *c.earlier);
    }
    if (c.othersFile && ::chown(Host("c/PARCHLY/$QX7.txt").c_str(), ::geteuid() + 1, -1) != 0) {
      continue;  // only root can give a file away
    }
    const mode_t saved = ::umask(c.umask);
    WriteReplacement(New);
    ::umask(saved);
    ASSERT_TRUE(dos_->CommitAll().has_value());
    ASSERT_TRUE(dos_->PutReplacementsInPlace().has_value());
    struct stat st;
    ASSERT_EQ(::stat(Host("c/PARCHLY/$QX7.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
  }
}

// Where the file system has no unnamed files, the new file has a temporary
// name of its own beside the target: gone when it is put in place or
// discarded, and removed by the next replacement when a killed run left it;
// only the user's own of exactly that pattern and that no run holds.
TEST_F(ReplacementTest, ANamedTemporaryLeavesNothingBehind) {
  const std::string directory = Host("c/PARCHLY");
  support::WriteAll(Host("c/PARCHLY/$QX7.txt"), Old);
  // One left by a killed run; one that a run still writing holds for
  // sharing, one that a live run marks as its own; names that only look so.
  support::WriteAll(Host("c/PARCHLY/$QX7.txt.talvero-0a0b0c"), "left");
  const std::vector<std::string> kept = {"$QX7.txt.talvero-1a1b1c", "$QX7.txt.talvero-2a2b2c",
                                         "$QX7.txt.talvero-0a0b0c.mine", "$QX7.txt.talvero-0A0B0C",
                                         "$QX7.txt.talvero-0a0b0"};
  for (const std::string& name : kept) support::WriteAll(Host("c/PARCHLY/" + name), "kept");
  const int inUse = ::open(Host("c/PARCHLY/" + kept[0]).c_str(), O_RDWR);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(inUse, F_OFD_SETLK, &lock), 0);
  const int marked = ::open(Host("c/PARCHLY/" + kept[1]).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(marked, LOCK_EX), 0);

  for (const bool put : {false, true}) {
    SCOPED_TRACE(put ? "put in place" : "discarded");
    auto created = ReplacementFile::Create(directory, "$QX7.txt", ReplacementFile::Naming::Temporary);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(support::EntriesOf(directory).size(), 2 + kept.size())
        << "the new file has a name of its own, and the left one is gone";
    EXPECT_FALSE(fs::exists(Host("c/PARCHLY/$QX7.txt.talvero-0a0b0c")));
    ASSERT_EQ(::write(created->fd, New, std::strlen(New)), static_cast<ssize_t>(std::strlen(New)));
    ::close(created->fd);
    if (put) {
      ASSERT_TRUE(created->file->PutInPlace().has_value());
    } else {
      created->file->Discard();
    }
    std::vector<std::string> expected = kept;
    expected.push_back("$QX7.txt");
    std::ranges::sort(expected);
    EXPECT_EQ(support::EntriesOf(directory), expected);
    EXPECT_EQ(support::ReadAll(Host("c/PARCHLY/$QX7.txt")), put ? New : Old);
  }
  ::close(inUse);
  ::close(marked);
}

// Two runs into one directory: the second one's clean-up never takes the
// first one's temporary for a left one, while the first writes it, after it
// has closed it, and while it takes its name, named or unnamed.
TEST_F(ReplacementTest, ARunsTemporaryIsNeverAnotherRunsToRemove) {
  const std::string directory = Host("c/PARCHLY");
  for (const auto naming : {ReplacementFile::Naming::Temporary,
                            ReplacementFile::Naming::UnnamedWherePossible}) {
    SCOPED_TRACE(naming == ReplacementFile::Naming::Temporary ? "named" : "unnamed");
    auto first = ReplacementFile::Create(directory, "$QX7.txt", naming);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(::write(first->fd, New, std::strlen(New)), static_cast<ssize_t>(std::strlen(New)));
    ::close(first->fd);
    auto second = ReplacementFile::Create(directory, "$QX7.txt", naming);
    ASSERT_TRUE(second.has_value());
    ::close(second->fd);
    second->file->Discard();
    ASSERT_TRUE(first->file->PutInPlace().has_value());
    EXPECT_EQ(support::ReadAll(Host("c/PARCHLY/$QX7.txt")), New);
    EXPECT_EQ(support::EntriesOf(directory), std::vector<std::string>{"$QX7.txt"});
  }
}

// A failure of a write-back the host was asked to start, kept until the
// commit: the commit reports it, through the open file and through one
// closed before it.
int FailingWriteBack(int, off_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(ReplacementTest, AFailedWriteBackIsReportedByTheCommit) {
  HostFile::SetWriteBackCall(FailingWriteBack);
  const std::string block(64 * 1024, 'b');
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed before the commit" : "open at the commit");
    auto handle = dos_->CreateReplacement(Output());
    ASSERT_TRUE(handle.has_value());
    for (off_t written = 0; written <= HostFile::StartWriteBackEvery + 1024 * 1024;
         written += static_cast<off_t>(block.size())) {
      ASSERT_EQ((*handle)->Write(block), block.size());
    }
    if (closed) {
      ASSERT_TRUE((*handle)->Close().has_value());
    }
    const auto committed = dos_->CommitAll();
    ASSERT_FALSE(committed.has_value()) << "the failed write-back was lost";
    EXPECT_EQ(committed.error(), DosError::DiskFull);
    EXPECT_TRUE(dos_->CommitAll().has_value()) << "the failure is reported once";
    if (!closed) {
      ASSERT_TRUE((*handle)->Close().has_value());
    }
    dos_->DiscardReplacements();
    EXPECT_EQ(support::EntriesOf(Host("c/PARCHLY")), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace platform
