// Two programs at the same files: the built program beside a second run with
// the same configuration, or beside another program that holds one of its
// files open. A run owns its source until it ends, so a second run of the
// same configuration ends on the source stage; files are shared otherwise as
// a compatibility-mode open shares them (readers together, a writer alone),
// so the program that comes second is refused its opening as a sharing
// conflict and ends on its stage's failure screen, while $QX7.txt and the
// source stay sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/host_dos.h"
#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::Dos;
using doubles::MakeMessages;
using doubles::Messages;
using support::ReadAll;
using support::WriteAll;

const std::string OlderBackup = "an older backup\r\n";
const std::string SourceMessage =
    "\r\n Either this file has already been converted or your TALVERO.CFG file is wrong.\r\n";
const std::string OutputMessage =
    "\r\n The path to your Parchly Directory is invalid!\r\n Please correct your TALVERO.CFG file.\r\n";

// One scratch directory laid out for the program: TALVERO.cfg naming
// PARCHLY and MAIL\SAVED.TXT below it, an older backup beside the source.
class Scratch {
 public:
  Scratch(const fs::path& dir, const Messages& messages) : dir_(dir) {
    support::LayOutRun(dir_, messages.source, OlderBackup);
  }

  fs::path Source() const { return dir_ / "MAIL" / "SAVED.TXT"; }
  fs::path Backup() const { return dir_ / "MAIL" / "TALVERO.BAK"; }
  fs::path Output() const { return dir_ / "PARCHLY" / "$QX7.txt"; }

  // Starts the built program here, with a bare environment, no terminal and
  // its output in a file of its own.
  pid_t Start(const std::string& tag) const {
    pid_t pid = -1;
    const int spawned = support::Spawn(dir_, dir_ / ("out." + tag), dir_ / ("err." + tag), pid);
    EXPECT_EQ(spawned, 0);
    return pid;
  }

  std::string Said(const std::string& tag) const { return ReadAll(dir_ / ("out." + tag)); }

 private:
  fs::path dir_;
};

// The exit status of a run, or -1 when a signal ended it.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharingTest : public ::testing::Test {
 protected:
  const support::TempDirectory scratch_{"talvero-sharing"};
  const fs::path base_ = scratch_.path();
};

// The first run is held still in the middle of its conversion, with its new
// $QX7.txt open for writing, while the second runs from start to end: the source is
// the first run's, so the second ends on the source stage, before anything
// is written.
TEST_F(SharingTest, ASecondRunIsRefusedTheSourceThatTheFirstIsConverting) {
  const Messages messages = MakeMessages(16 * 1024 * 1024);

  // The moment is missed now and then on a busy machine (the first run has
  // converted everything, or nothing yet, when it is stopped); each attempt
  // starts afresh in a directory of its own, and missing it every time fails.
  constexpr int Attempts = 5;
  std::optional<Scratch> caught;
  pid_t first = -1;
  std::uintmax_t held = 0;
  for (int attempt = 1; attempt <= Attempts && held == 0; ++attempt) {
    caught.emplace(base_ / ("attempt-" + std::to_string(attempt)), messages);
    first = caught->Start("first");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The new output has no name until it is complete: its size is read
    // through the first run's descriptor of it.
    const fs::path parchly = caught->Output().parent_path();
    while (support::SizeWrittenIn(first, parchly) == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_EQ(support::SignalChild(first, SIGSTOP), 0);
    // The stop takes effect once a write in progress has returned: the size
    // is taken only when the run has really stopped.
    int stopped = 0;
    ASSERT_EQ(::waitpid(first, &stopped, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    held = support::SizeWrittenIn(first, parchly);
    if (held == 0 || held >= messages.converted.size()) {
      support::SignalChild(first, SIGKILL);
      Wait(first);
      held = 0;
    }
  }
  ASSERT_NE(held, 0u) << "the first run was not caught in the middle of its conversion in "
                      << Attempts << " attempts";
  const Scratch& scratch = *caught;

  const pid_t second = scratch.Start("second");
  EXPECT_EQ(Wait(second), 2) << "the source stage's failure screen";
  EXPECT_TRUE(scratch.Said("second").ends_with(SourceMessage)) << scratch.Said("second");
  EXPECT_EQ(support::SizeWrittenIn(first, scratch.Output().parent_path()), held)
      << "the second run touched the first one's output";
  EXPECT_EQ(support::EntriesOf(scratch.Output().parent_path()), std::vector<std::string>{})
      << "the second run wrote into Parchly's directory";
  EXPECT_EQ(ReadAll(scratch.Source()), messages.source);
  EXPECT_EQ(ReadAll(scratch.Backup()), OlderBackup) << "the second run reached the finishing work";

  ASSERT_EQ(support::SignalChild(first, SIGCONT), 0);
  EXPECT_EQ(Wait(first), 0) << scratch.Said("first");
  EXPECT_TRUE(ReadAll(scratch.Output()) == messages.converted) << "$QX7.txt is not the conversion";
  EXPECT_TRUE(ReadAll(scratch.Backup()) == messages.source);
  EXPECT_FALSE(fs::exists(scratch.Source()));
}

// Pairs of runs started at the same moment: whichever wins, one converts and
// puts the source aside, the other is refused, and nothing is lost.
TEST_F(SharingTest, RunsStartedTogetherLeaveOneConversionAndTheSource) {
  const Messages messages = MakeMessages(4 * 1024 * 1024);
  struct Pair {
    std::unique_ptr<Scratch> scratch;
    pid_t one = -1, other = -1;
  };
  std::vector<Pair> pairs(3);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i].scratch = std::make_unique<Scratch>(base_ / std::to_string(i), messages);
  }
  for (Pair& pair : pairs) {
    pair.one = pair.scratch->Start("one");
    pair.other = pair.scratch->Start("other");
  }
  for (Pair& pair : pairs) {
    const int one = Wait(pair.one);
    const int other = Wait(pair.other);
    const Scratch& scratch = *pair.scratch;
    SCOPED_TRACE("statuses " + std::to_string(one) + " and " + std::to_string(other));
    EXPECT_TRUE((one == 0) != (other == 0)) << "exactly one run converts";
    for (int status : {one, other}) EXPECT_TRUE(status == 0 || status == 2 || status == 3);
    EXPECT_TRUE(ReadAll(scratch.Output()) == messages.converted) << "$QX7.txt is not the conversion";
    EXPECT_TRUE(ReadAll(scratch.Backup()) == messages.source) << "the source is not the backup";
    EXPECT_FALSE(fs::exists(scratch.Source()));
  }
}

// Another program holds one of the run's files open.
TEST_F(SharingTest, AFileHeldOpenElsewhereEndsTheRunOnItsStage) {
  const Messages messages = MakeMessages(64 * 1024);
  enum class Held { OutputForWriting, SourceForWriting, SourceForReading };
  struct Case {
    const char* name;
    Held held;
    int status;
    const std::string* message;
  };
  const Case cases[] = {
      {"$QX7.txt open for writing", Held::OutputForWriting, 3, &OutputMessage},
      {"the source open for writing", Held::SourceForWriting, 2, &SourceMessage},
      // Read together, converted, but not put aside while the other reads it.
      {"the source open for reading", Held::SourceForReading, 3, &OutputMessage},
  };
  const std::string staleOutput = "an earlier conversion\r\n";
  platform::PosixDos other({{'C', "/", {}}}, 'C');
  std::vector<std::unique_ptr<Scratch>> scratches;
  std::vector<std::unique_ptr<platform::DosFile>> handles;
  std::vector<pid_t> runs;
  for (const Case& c : cases) {
    scratches.push_back(
        std::make_unique<Scratch>(base_ / ("case" + std::to_string(scratches.size())), messages));
    const Scratch& scratch = *scratches.back();
    WriteAll(scratch.Output(), staleOutput);
    const auto name = other.Resolve(
        Dos(c.held == Held::OutputForWriting ? scratch.Output() : scratch.Source()));
    ASSERT_TRUE(name.has_value());
    auto handle =
        c.held == Held::SourceForReading ? other.OpenRead(*name) : other.OpenWrite(*name);
    ASSERT_TRUE(handle.has_value());
    handles.push_back(*std::move(handle));
    runs.push_back(scratch.Start("run"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Scratch& scratch = *scratches[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wait(runs[i]), c.status);
    EXPECT_TRUE(scratch.Said("run").ends_with(*c.message)) << scratch.Said("run");
    EXPECT_EQ(ReadAll(scratch.Source()), messages.source) << "the source keeps its name";
    if (c.held == Held::SourceForReading) {
      EXPECT_TRUE(ReadAll(scratch.Output()) == messages.converted);
    } else {
      EXPECT_EQ(ReadAll(scratch.Output()), staleOutput) << "$QX7.txt is untouched";
      EXPECT_EQ(ReadAll(scratch.Backup()), OlderBackup);
    }
    ASSERT_TRUE(handles[i]->Close().has_value());
  }
}

}  // namespace
