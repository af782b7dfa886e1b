// The built program short of memory: under a limit on its memory (ulimit
// -v), at every limit from one the loader cannot start it under to one it
// converts under; and with each allocation of a run failing in turn. Each
// run ends as the program says (a stage's failure, the fatal report "Out of
// memory" with the place it arose, or success), never by the C++ runtime's
// abort, and leaves the files as every failure does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::ReadAll;
using support::WriteAll;

const std::string Earlier = "the earlier output\r\n";
const std::string OlderBackup = "an older backup\r\n";

// What every ending of a run short of memory must leave: the earlier
// $QX7.txt or the whole new one and nothing else in Parchly's directory, the
// source under its name or, after the new $QX7.txt is in place, as
// TALVERO.BAK; a fatal report that names where the memory ran out.
void ExpectSound(const fs::path& dir, int status, const doubles::Messages& messages) {
  const std::string report = ReadAll(dir / "err") + ReadAll(dir / "out");
  EXPECT_EQ(report.find("terminate called"), std::string::npos) << report;
  ASSERT_TRUE(status >= 0 && status <= 4) << "status " << status << ": " << report;
  if (status == 4) {
    EXPECT_NE(report.find("Out of memory in module "), std::string::npos) << report;
  }
  const std::string output = ReadAll(dir / "PARCHLY" / "$QX7.txt");
  EXPECT_EQ(support::EntriesOf(dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"}) << report;
  if (status == 0) {
    EXPECT_TRUE(output == messages.converted);
    EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
    return;
  }
  EXPECT_TRUE(output == Earlier || output == messages.converted) << output;
  if (fs::exists(dir / "MAIL" / "SAVED.TXT")) {
    EXPECT_TRUE(ReadAll(dir / "MAIL" / "SAVED.TXT") == messages.source);
  } else {
    EXPECT_TRUE(output == messages.converted);
    EXPECT_TRUE(ReadAll(dir / "MAIL" / "TALVERO.BAK") == messages.source);
  }
}

// The limits tried, in KiB of address space, and the step between them once
// the program starts: a step smaller than the memory the C++ runtime sets
// aside at its start, so that no band of limits in which it has none is
// stepped over. Below, where only the loader is refused, the step is larger.
constexpr int LowestLimit = 3 * 1024;
constexpr int HighestLimit = 64 * 1024;
constexpr int LimitStep = 8;
constexpr int LoaderStep = 128;

bool LoaderRefused(const std::string& errors) {
  return errors.find("error while loading shared libraries") != std::string::npos ||
         errors.find("cannot allocate TLS") != std::string::npos;
}

TEST(MemoryLimit, EveryLimitEndsTheRunAsTheProgramSays) {
#ifdef TALVERO_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs far more address space than any limit here";
#endif
  const support::TempDirectory scratch("talvero-memory");
  const doubles::Messages messages = doubles::MakeMessages(4 * 1024);
  int succeeded = 0;
  int ranOurs = 0;
  int step = LoaderStep;
  for (int limit = LowestLimit; limit <= HighestLimit && succeeded == 0; limit += step) {
    const std::string name = "ulimit -v " + std::to_string(limit);
    SCOPED_TRACE(name);
    const fs::path dir = scratch.path() / std::to_string(limit);
    support::LayOutRun(dir, messages.source);
    WriteAll(dir / "PARCHLY" / "$QX7.txt", Earlier);
    const int raw = support::RunInShell(
        dir, ">'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'", name);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw) << ": "
                                << ReadAll(dir / "err");
    const int status = WEXITSTATUS(raw);
    const std::string errors = ReadAll(dir / "err");
    if (status == 127 && LoaderRefused(errors)) {
      EXPECT_EQ(ranOurs, 0) << "the loader refused a limit above one the program ran under";
      fs::remove_all(dir);
      continue;
    }
    if (step == LoaderStep && limit > LowestLimit) {
      // The program started: from just above the last limit the loader
      // refused, in small steps.
      fs::remove_all(dir);
      limit -= LoaderStep;
      step = LimitStep;
      continue;
    }
    step = LimitStep;
    ++ranOurs;
    ExpectSound(dir, status, messages);
    if (status == 0) ++succeeded;
    if (HasFailure()) break;  // the first broken run tells the story
    fs::remove_all(dir);
  }
  EXPECT_GT(ranOurs, 0) << "no limit let the program start";
  EXPECT_EQ(succeeded, 1) << "no limit up to " << HighestLimit << " KiB let the run convert";
}

// Each allocation of a run in turn finds no memory (the allocation fault
// library's operator new), in shards that ctest runs side by side: allocation n of a
// run belongs to shard n % Shards. A run's count of allocations varies a
// little with what the directories it reads hold, so a shard ends only
// after many runs in a row whose fault never fired.
constexpr int Shards = 8;
constexpr int MissesToEnd = 20;

class EveryAllocation : public ::testing::TestWithParam<int> {};

TEST_P(EveryAllocation, FailingEndsTheRunAsTheProgramSays) {
#ifdef TALVERO_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime has an operator new of its own";
#endif
  const support::TempDirectory scratch("talvero-allocations");
  const doubles::Messages messages = doubles::MakeMessages(4 * 1024);
  // The runs of a shard go a few at a time, each in a directory of its own,
  // and are looked at in order of the allocation they fail.
  constexpr int RunsAtOnce = 4;
  struct Run {
    int nth = 0;
    fs::path dir;
    std::future<int> raw;
  };
  int fired = 0;
  int misses = 0;
  for (int next = GetParam() == 0 ? Shards : GetParam(); misses < MissesToEnd;) {
    std::vector<Run> runs;
    for (int slot = 0; slot < RunsAtOnce; ++slot, next += Shards) {
      Run run{next, scratch.path() / ("run" + std::to_string(slot)), {}};
      fs::remove_all(run.dir);
      support::LayOutRun(run.dir, messages.source, OlderBackup);
      WriteAll(run.dir / "PARCHLY" / "$QX7.txt", Earlier);
      // In a session of its own, with no terminal, so that its pauses do not
      // wait.
      const std::string command = "cd '" + run.dir.string() +
                                  "' && setsid -w env -i PATH=/usr/bin:/bin LD_PRELOAD='" +
                                  ALLOC_FAULTS_LIBRARY + "' TALVERO_FAIL_NEW=" +
                                  std::to_string(run.nth) + " TALVERO_FAIL_FIRED='" +
                                  (run.dir / "fired").string() + "' '" + TALVERO_BINARY +
                                  "' </dev/null >out 2>err";
      run.raw = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
      runs.push_back(std::move(run));
    }
    bool broken = false;
    for (Run& run : runs) {
      const int raw = run.raw.get();
      if (broken || misses >= MissesToEnd) continue;
      ASSERT_LT(run.nth, 100'000) << "the fault never stopped firing";
      SCOPED_TRACE("allocation " + std::to_string(run.nth));
      ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw) << ": "
                                  << ReadAll(run.dir / "err");
      if (!fs::exists(run.dir / "fired")) {
        ++misses;
        EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadAll(run.dir / "err");
        continue;
      }
      misses = 0;
      ++fired;
      ExpectSound(run.dir, WEXITSTATUS(raw), messages);
      broken = HasFailure();  // the first broken run tells the story
    }
    if (broken) break;
  }
  EXPECT_GT(fired, 50) << "too few allocations failed to have reached the end of a run";
}

INSTANTIATE_TEST_SUITE_P(Shards, EveryAllocation, ::testing::Range(0, Shards));

}  // namespace
