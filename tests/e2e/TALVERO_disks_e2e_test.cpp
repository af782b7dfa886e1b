// The built program on the disks users have, end to end: a disk that refuses
// a sync (gone read-only, a failed write-back, no room for delayed blocks) at
// any sync of the run, one without room for a directory's new entry, and a
// FAT stick. Every sync error fails the run with the source keeping its name
// when the sync came before its rename; no room is "Disk full" wherever it
// is met; a FAT file system converts exactly as ext4 does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using doubles::MakeMessages;
using doubles::Messages;
using support::EntriesOf;
using support::ReadAll;
using support::WriteAll;

const std::string Earlier = "the earlier output\r\n";
const std::string OlderBackup = "an older backup\r\n";

// Runs the built program in `dir` in a session of its own, with no terminal
// (so that its pauses do not wait), with `environment` added to a bare one;
// the exit status.
int RunWith(const fs::path& dir, const std::vector<std::string>& environment) {
  std::string command = "cd '" + dir.string() + "' && setsid -w env -i PATH=/usr/bin:/bin";
  for (const std::string& entry : environment) command += " '" + entry + "'";
  command += " '" + std::string(TALVERO_BINARY) + "' </dev/null >out 2>err";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each sync of a run in turn fails with each errno a disk gives there: the
// run never ends with status 0, the source keeps its name unless the sync
// that failed came after its rename (the source's own directory), and
// $QX7.txt is the earlier one or the whole conversion.
TEST(SyncFaults, EverySyncErrorFailsTheRunBeforeTheSourceIsRenamed) {
  const support::TempDirectory scratch("talvero-sync-faults");
  const Messages messages = MakeMessages(16 * 1024);
  // What the line on standard error says of each: the condition, and the
  // cause beyond it.
  const std::map<std::string, std::pair<std::string, std::string>> says = {
      {"EROFS", {"Permission denied", "; the disk has become read-only"}},
      {"EIO", {"Device fault", ""}},
      {"ENOSPC", {"Disk full", "; blocks already written found no room on the disk"}},
      {"EDQUOT", {"Disk full", "; blocks already written found no room on the disk"}}};
  for (const char* error : {"EROFS", "EIO", "ENOSPC", "EDQUOT"}) {
    for (int nth = 1;; ++nth) {
      const std::string name = std::string(error) + " at sync " + std::to_string(nth);
      SCOPED_TRACE(name);
      const fs::path dir = scratch.path() / (std::string(error) + std::to_string(nth));
      support::LayOutRun(dir, messages.source, OlderBackup);
      WriteAll(dir / "PARCHLY" / "$QX7.txt", Earlier);
      const fs::path fired = dir / "fired";
      const int status = RunWith(dir, {"LD_PRELOAD=" WRITE_FAULTS_LIBRARY,
                                       "TALVERO_FAIL_SYNC=" + std::string(error) + ":" +
                                           std::to_string(nth),
                                       "TALVERO_FAIL_SYNC_FIRED=" + fired.string(),
                                       "ASAN_OPTIONS=verify_asan_link_order=0"});
      if (!fs::exists(fired)) {
        // Past the run's last sync: the run is as any other.
        EXPECT_EQ(status, 0) << ReadAll(dir / "err");
        EXPECT_GT(nth, 3) << "a run syncs its output, Parchly's directory and the source's";
        break;
      }
      const std::string synced = ReadAll(fired);
      SCOPED_TRACE("the sync of " + synced);
      EXPECT_EQ(status, 3) << ReadAll(dir / "err");
      const std::string output = ReadAll(dir / "PARCHLY" / "$QX7.txt");
      EXPECT_TRUE(output == Earlier || output == messages.converted);
      EXPECT_EQ(EntriesOf(dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
      const bool afterRename = synced.starts_with(fs::canonical(dir / "MAIL").string() + "\n");
      if (afterRename) {
        EXPECT_TRUE(output == messages.converted);
        EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
      } else {
        EXPECT_TRUE(ReadAll(dir / "MAIL" / "SAVED.TXT") == messages.source);
        EXPECT_EQ(ReadAll(dir / "MAIL" / "TALVERO.BAK"), OlderBackup);
      }
      const auto& [condition, cause] = says.at(error);
      EXPECT_TRUE(ReadAll(dir / "err").starts_with("talvero: output stage: " + condition))
          << ReadAll(dir / "err");
      EXPECT_NE(ReadAll(dir / "err").find(cause), std::string::npos) << ReadAll(dir / "err");
      if (nth > 10) break;
    }
  }
}

// A disk with no room left for a new entry of a directory (the link that
// names the new $QX7.txt, its rename, the source's rename) or that refuses
// an opening of a directory for it: each such call of a run in turn fails.
// The run ends with "Disk full" as its condition, never a device's fault or
// an error the program has no words for; a run that could do without the
// call (a look whose answer it can go without) succeeds with nothing on
// standard error; the files are as every failure leaves them.
TEST(NoRoom, EveryNewEntryOrDirectoryOpeningWithoutRoomIsADiskFull) {
  const support::TempDirectory scratch("talvero-no-room");
  const Messages messages = MakeMessages(4 * 1024);
  struct Case {
    const char* call;  // the preload library's variable
    const char* error;
  };
  for (const Case c : {Case{"TALVERO_FAIL_ENTRY", "ENOSPC"}, Case{"TALVERO_FAIL_ENTRY", "EDQUOT"},
                       Case{"TALVERO_FAIL_OPENDIR", "ENOSPC"}}) {
    for (int nth = 1;; ++nth) {
      const std::string name = std::string(c.call) + "=" + c.error + ":" + std::to_string(nth);
      SCOPED_TRACE(name);
      ASSERT_LT(nth, 200) << "the fault never stopped firing";
      const fs::path dir = scratch.path() / "run";
      fs::remove_all(dir);
      support::LayOutRun(dir, messages.source, OlderBackup);
      WriteAll(dir / "PARCHLY" / "$QX7.txt", Earlier);
      const fs::path fired = dir / "fired";
      const int status = RunWith(dir, {"LD_PRELOAD=" WRITE_FAULTS_LIBRARY, name,
                                       "TALVERO_FAIL_FIRED=" + fired.string(),
                                       "ASAN_OPTIONS=verify_asan_link_order=0"});
      const std::string errors = ReadAll(dir / "err");
      const std::string output = ReadAll(dir / "PARCHLY" / "$QX7.txt");
      if (!fs::exists(fired)) {
        EXPECT_EQ(status, 0) << errors;
        EXPECT_GT(nth, 1) << "the run made no such call";
        break;
      }
      SCOPED_TRACE("failed: " + ReadAll(fired));
      EXPECT_EQ(errors.find("unexpected host error"), std::string::npos) << errors;
      EXPECT_EQ(EntriesOf(dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
      if (status == 0) {
        EXPECT_EQ(errors, "");
        EXPECT_TRUE(output == messages.converted);
        EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
        continue;
      }
      EXPECT_TRUE(status >= 1 && status <= 3) << status << ": " << errors;
      EXPECT_NE(errors.find(": Disk full"), std::string::npos) << errors;
      EXPECT_TRUE(output == Earlier || output == messages.converted);
      if (fs::exists(dir / "MAIL" / "SAVED.TXT")) {
        EXPECT_TRUE(ReadAll(dir / "MAIL" / "SAVED.TXT") == messages.source);
      } else {
        EXPECT_TRUE(output == messages.converted);
        EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
        EXPECT_NE(errors.find("after the file to convert was renamed"), std::string::npos) << errors;
      }
      if (HasFailure()) break;  // the first broken run tells the story
    }
  }
}

// A FAT file system of its own, made with mkfs.fat and mounted through
// fusefat: no RENAME_NOREPLACE (EINVAL), no hard links (EPERM), no O_TMPFILE.
class FatStick : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) Shell("fusermount -u '" + mount_.string() + "' || umount -l '" + mount_.string() + "'");
  }

  static bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Mounts the stick; the reason when it cannot.
  std::string Mount() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to be had here";
    for (const char* tool : {"mkfs.fat", "fusefat", "fusermount"}) {
      if (!Shell(std::string("command -v ") + tool)) {
        return std::string(tool) + " is missing (dosfstools, fusefat)";
      }
    }
    const fs::path image = scratch_.path() / "stick.img";
    fs::create_directories(mount_);
    if (!Shell("truncate -s 32M '" + image.string() + "' && mkfs.fat -F 16 '" + image.string() + "'")) {
      return "cannot make a FAT file system (mkfs.fat)";
    }
    if (!Shell("fusefat -o rw+ '" + image.string() + "' '" + mount_.string() + "'")) {
      return "cannot mount the FAT image through fusefat";
    }
    mounted_ = true;
    return {};
  }

  const support::TempDirectory scratch_{"talvero-fat"};
  const fs::path mount_ = scratch_.path() / "stick";
  bool mounted_ = false;
};

// Converts on the stick as on any disk: with and without an earlier
// $QX7.txt and an older backup, and the next run finds the backup.
TEST_F(FatStick, ConvertsAndPutsTheSourceAsideAsOnAnyDisk) {
  if (const std::string why = Mount(); !why.empty()) GTEST_SKIP() << why;
  const Messages messages = MakeMessages(64 * 1024);
  struct Case {
    const char* name;
    bool earlier;
  };
  for (const Case c : {Case{"a first run", false}, Case{"a run over earlier files", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = mount_ / (c.earlier ? "over" : "first");
    support::LayOutRun(dir, messages.source, c.earlier ? OlderBackup : "");
    if (c.earlier) WriteAll(dir / "PARCHLY" / "$QX7.txt", Earlier);
    // A source copied with its times (cp -p): the stick gives the renamed
    // file the time of the rename as its modification time, which the run
    // must not take for another program's rewriting.
    ASSERT_TRUE(Shell("touch -d '2020-01-01 10:00:00' '" + (dir / "MAIL" / "SAVED.TXT").string() + "'"));
    EXPECT_EQ(RunWith(dir, {}), 0) << ReadAll(dir / "err");
    EXPECT_TRUE(ReadAll(dir / "PARCHLY" / "$QX7.txt") == messages.converted);
    EXPECT_EQ(EntriesOf(dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
    EXPECT_EQ(EntriesOf(dir / "MAIL"), std::vector<std::string>{"TALVERO.BAK"});
    EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
    EXPECT_EQ(ReadAll(dir / "err"), "");
    EXPECT_EQ(RunWith(dir, {}), 2) << "the next run finds only the backup";
    EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
  }
}

}  // namespace
