// A disk whose write-back fails for a moment, for real: ext4 on a loop device
// whose image lies on a small tmpfs, which a filler file fills up while the
// built program converts; the filler is removed as soon as the tmpfs is full,
// so that the disk works again for the rest of the run. The write-back that
// failed meanwhile must still end the run on the output stage, with the
// source keeping its name and the earlier $QX7.txt as it was. It needs root
// (for the mounts and the loop device) and skips, saying why, without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::ReadAll;
using support::WriteAll;
using Clock = std::chrono::steady_clock;

const std::string Earlier = "the earlier output\r\n";
const std::string OlderBackup = "an older backup\r\n";

// Runs a shell command quietly; true when it succeeds.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The output of a shell command, without its last line end.
std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::uint64_t FreeBytes(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

class FailingDisk : public ::testing::Test {
 protected:
  void TearDown() override {
    if (diskMounted_) Shell("umount -l '" + disk_.string() + "'");
    if (!loop_.empty()) Shell("losetup -d " + loop_);
    if (backingMounted_) Shell("umount -l '" + backing_.string() + "'");
  }

  // Mounts the tmpfs and the ext4 over it; the reason when it cannot.
  std::string MakeDisk() {
    fs::create_directories(backing_);
    fs::create_directories(disk_);
    if (!Shell("mount -t tmpfs -o size=40m tmpfs '" + backing_.string() + "'")) {
      return "cannot mount a tmpfs here";
    }
    backingMounted_ = true;
    const std::string image = (backing_ / "image").string();
    if (!Shell("truncate -s 96M '" + image + "'") || !Shell("mkfs.ext4 -q -F '" + image + "'")) {
      return "cannot make an ext4 file system (mkfs.ext4 from e2fsprogs)";
    }
    loop_ = ShellOutput("losetup -f --show '" + image + "' 2>/dev/null");
    if (loop_.empty()) return "no loop device to be had (losetup -f)";
    if (!Shell("mount " + loop_ + " '" + disk_.string() + "'")) return "cannot mount the loop device";
    diskMounted_ = true;
    return {};
  }

  const support::TempDirectory scratch_{"talvero-failing-disk"};
  const fs::path base_ = scratch_.path();
  const fs::path backing_ = base_ / "backing";
  const fs::path disk_ = base_ / "disk";
  std::string loop_;
  bool backingMounted_ = false;
  bool diskMounted_ = false;
};

TEST_F(FailingDisk, AWriteBackThatFailedForAMomentEndsOnTheOutputStage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a tmpfs and a loop device";
  if (const std::string reason = MakeDisk(); !reason.empty()) GTEST_SKIP() << reason;

  const doubles::Messages messages = doubles::MakeMessages(30 * 1024 * 1024);
  support::LayOutRun(disk_, messages.source, OlderBackup);
  WriteAll(disk_ / "PARCHLY" / "$QX7.txt", Earlier);
  ASSERT_TRUE(Shell("sync"));
  // All but 2 MiB of the tmpfs: the image cannot take the run's output.
  const fs::path filler = backing_ / "filler";
  const std::uint64_t free = FreeBytes(backing_);
  ASSERT_GT(free, 4u << 20);
  ASSERT_TRUE(Shell("fallocate -l " + std::to_string(free - (2u << 20)) + " '" + filler.string() + "'"));

  pid_t pid = -1;
  ASSERT_EQ(support::Spawn(disk_, base_ / "out", base_ / "err", pid), 0);
  bool filled = false;
  int status = 0;
  bool ended = false;
  const auto giveUp = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < giveUp) {
    if (!filled && FreeBytes(backing_) < 64 * 1024) {
      filled = true;
      fs::remove(filler);
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    support::SignalChild(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the run did not end within 90 seconds";
  ASSERT_TRUE(filled) << "the disk never failed: the test proves nothing";

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << ReadAll(base_ / "err");
  EXPECT_TRUE(ReadAll(base_ / "err").starts_with("talvero: output stage: "))
      << ReadAll(base_ / "err");
  EXPECT_TRUE(fs::exists(disk_ / "MAIL" / "SAVED.TXT")) << "the source was put aside";
  EXPECT_EQ(ReadAll(disk_ / "MAIL" / "TALVERO.BAK"), OlderBackup);
  EXPECT_EQ(ReadAll(disk_ / "PARCHLY" / "$QX7.txt"), Earlier);
  EXPECT_EQ(support::EntriesOf(disk_ / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
}

}  // namespace
