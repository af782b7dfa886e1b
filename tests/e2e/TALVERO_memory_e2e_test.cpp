// The built program under a limit on its memory (ulimit -v), at every limit
// from one the loader cannot start it under to one it converts under: each
// run ends as the program says (a stage's failure, the fatal report "Out of
// memory" with the place it arose, or success), never by the C++ runtime's
// abort, and leaves the files as every failure does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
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
    EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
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
    ASSERT_TRUE(status >= 0 && status <= 4) << "status " << status << ": " << errors;
    if (status == 0) {
      ++succeeded;
      EXPECT_EQ(ReadAll(dir / "PARCHLY" / "$QX7.txt"), messages.converted);
      EXPECT_EQ(ReadAll(dir / "MAIL" / "TALVERO.BAK"), messages.source);
      continue;
    }
    // The fatal report names where the error arose; before the console is
    // made it is a line on standard error, after it a line on the screen.
    if (status == 4) {
      const std::string report = errors + ReadAll(dir / "out");
      EXPECT_NE(report.find("Out of memory in module "), std::string::npos) << report;
    }
    // The earlier $QX7.txt, or the whole new one once the finishing work
    // has put it in place; the source renamed only after that.
    const std::string output = ReadAll(dir / "PARCHLY" / "$QX7.txt");
    EXPECT_TRUE(output == Earlier || output == messages.converted) << output;
    EXPECT_EQ(support::EntriesOf(dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
    if (fs::exists(dir / "MAIL" / "SAVED.TXT")) {
      EXPECT_EQ(ReadAll(dir / "MAIL" / "SAVED.TXT"), messages.source);
    } else {
      EXPECT_EQ(output, messages.converted);
      EXPECT_EQ(ReadAll(dir / "MAIL" / "TALVERO.BAK"), messages.source);
    }
    if (HasFailure()) break;  // the first broken run tells the story
    fs::remove_all(dir);
  }
  EXPECT_GT(ranOurs, 0) << "no limit let the program start";
  EXPECT_EQ(succeeded, 1) << "no limit up to " << HighestLimit << " KiB let the run convert";
}

}  // namespace
