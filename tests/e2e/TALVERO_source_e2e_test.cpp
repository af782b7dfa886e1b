// The user's only copy of the messages, against what a hostile or an unlucky
// user does to the built program: two runs at once, closed standard
// descriptors, a closed output pipe, a source that grows, an interrupt, host
// directories whose names a DOS name cannot spell, a current directory too
// long for the host. Whatever happens, the source is SAVED.TXT or
// TALVERO.BAK, byte for byte, and $QX7.txt holds whole lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
using Clock = std::chrono::steady_clock;

const std::string OlderBackup = "an older backup\r\n";


// A script at `path` that the runs can name in COMSPEC.
void WriteScript(const fs::path& path, const std::string& body) {
  WriteAll(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The bundled interpreter behind a script that first does `before`.
std::string InterpreterAfter(const fs::path& script, const std::string& before) {
  WriteScript(script, before + "\nexec '" + std::string(TALVERO_COMMAND_BINARY) + "' \"$@\"\n");
  return "COMSPEC=" + Dos(script);
}

class SourceTest : public ::testing::Test {
 protected:
  const support::TempDirectory scratch_{"talvero-source"};
  const fs::path base_ = scratch_.path();
};

// Pairs of runs of one configuration, the second started 0 to 10 ms after the
// first, each with an interpreter that takes 0.3 s: the source is never lost,
// and never do both claim success.
TEST_F(SourceTest, TwoRunsAtOnceNeverLoseTheSource) {
  const Messages messages = MakeMessages(64 * 1024);
  const std::string comspec = InterpreterAfter(base_ / "slow-erase.sh", "sleep 0.3");
  struct Pair {
    fs::path dir;
    int offset;
    pid_t first = -1, second = -1;
  };
  std::vector<Pair> pairs;
  for (int offset = 0; offset <= 10; ++offset) {
    pairs.push_back({base_ / ("offset" + std::to_string(offset)), offset});
    support::LayOutRun(pairs.back().dir, messages.source, OlderBackup);
  }
  for (Pair& pair : pairs) {
    const auto start = Clock::now();
    ASSERT_EQ(support::Spawn(pair.dir, pair.dir / "out.1", pair.dir / "err.1", pair.first,
                             {comspec}),
              0);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(pair.offset));
    ASSERT_EQ(support::Spawn(pair.dir, pair.dir / "out.2", pair.dir / "err.2", pair.second,
                             {comspec}),
              0);
  }
  for (Pair& pair : pairs) {
    const int first = support::WaitForStatus(pair.first);
    const int second = support::WaitForStatus(pair.second);
    SCOPED_TRACE(std::to_string(pair.offset) + " ms apart: statuses " + std::to_string(first) +
                 " and " + std::to_string(second));
    EXPECT_FALSE(first == 0 && second == 0) << "both claim success";
    const fs::path source = pair.dir / "MAIL" / "SAVED.TXT";
    const fs::path backup = pair.dir / "MAIL" / "TALVERO.BAK";
    EXPECT_TRUE(ReadAll(source) == messages.source || ReadAll(backup) == messages.source)
        << "the source is lost";
    if (first == 0 || second == 0) {
      EXPECT_TRUE(ReadAll(backup) == messages.source);
      EXPECT_TRUE(ReadAll(pair.dir / "PARCHLY" / "$QX7.txt") == messages.converted);
    }
  }
}

// Started with standard input, output and error closed and no terminal: no
// file of the run becomes a standard descriptor, so no printed line gets
// into $QX7.txt.
TEST_F(SourceTest, ClosedStandardDescriptorsKeepPrintedLinesOutOfTheFiles) {
  const Messages messages = MakeMessages(16 * 1024);
  support::LayOutRun(base_, messages.source, OlderBackup);
  EXPECT_EQ(support::RunInShell(base_, "<&- >&- 2>&-"), 0);
  EXPECT_TRUE(ReadAll(base_ / "PARCHLY" / "$QX7.txt") == messages.converted);
  EXPECT_TRUE(ReadAll(base_ / "MAIL" / "TALVERO.BAK") == messages.source);
}

// A reader of the printed lines that goes away early costs the lines, never
// the run: it converts fully and ends with status 0.
TEST_F(SourceTest, AClosedOutputPipeEndsNothing) {
  const Messages messages = MakeMessages(1024 * 1024);
  support::LayOutRun(base_, messages.source, OlderBackup);
  const std::string command = "cd '" + base_.string() + "' && { env -i PATH=/usr/bin:/bin '" +
                              TALVERO_BINARY + "' </dev/null; echo $? >status; } | head -c 10 "
                              ">/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadAll(base_ / "status"), "0\n");
  EXPECT_TRUE(ReadAll(base_ / "PARCHLY" / "$QX7.txt") == messages.converted);
  EXPECT_TRUE(ReadAll(base_ / "MAIL" / "TALVERO.BAK") == messages.source);
  EXPECT_FALSE(fs::exists(base_ / "MAIL" / "SAVED.TXT"));
}

// Messages saved into the source while it is converted (here by the time the
// interpreter runs): the source keeps its name, whole, so that the next run
// converts all of it; the run ends on the output stage.
TEST_F(SourceTest, ASourceThatGrowsDuringTheRunKeepsItsName) {
  const Messages messages = MakeMessages(16 * 1024);
  support::LayOutRun(base_, messages.source, OlderBackup);
  const std::string late = std::string(73, '=') + "\r\nSaved from LATE\r\n";
  const std::string comspec =
      InterpreterAfter(base_ / "save-more.sh", "printf '" + std::string(73, '=') +
                                                   "\\r\\nSaved from LATE\\r\\n' >> SAVED.TXT");
  pid_t pid = -1;
  ASSERT_EQ(support::Spawn(base_, base_ / "out", base_ / "err", pid, {comspec}), 0);
  EXPECT_EQ(support::WaitForStatus(pid), 3) << ReadAll(base_ / "out");
  EXPECT_EQ(ReadAll(base_ / "MAIL" / "SAVED.TXT"), messages.source + late);
  EXPECT_TRUE(ReadAll(base_ / "PARCHLY" / "$QX7.txt") == messages.converted);
  EXPECT_THAT(ReadAll(base_ / "err"),
              testing::StartsWith("talvero: output stage: Permission denied: C:\\"));
  EXPECT_THAT(ReadAll(base_ / "err"), testing::HasSubstr("changed by another program"));
}

// SIGINT, SIGTERM and SIGHUP in the middle of converting 50 MB, and SIGTERM
// while the interpreter runs: the run ends by the signal, $QX7.txt is none
// (the conversion was not complete) or the whole conversion (it was, and took
// its name before the erase), and the source keeps its name.
TEST_F(SourceTest, AnInterruptEndsTheRunBetweenLines) {
  const Messages messages = MakeMessages(50 * 1024 * 1024);
  struct Case {
    const char* name;
    int signal;
    bool duringInterpreter;
  };
  const Case cases[] = {
      {"SIGINT while converting", SIGINT, false},
      {"SIGTERM while converting", SIGTERM, false},
      {"SIGHUP while converting", SIGHUP, false},
      {"SIGTERM while the interpreter runs", SIGTERM, true},
  };
  struct Run {
    fs::path dir;
    pid_t pid = -1;
  };
  std::vector<Run> runs;
  // The runs have a keyboard, so that they wait their pauses as at a
  // terminal, and the banner's pause covers laying out the next runs.
  const support::IdleKeyboard keyboard;
  for (const Case& c : cases) {
    Run run{base_ / ("case" + std::to_string(runs.size()))};
    support::LayOutRun(run.dir, messages.source, OlderBackup);
    std::vector<std::string> environment;
    if (c.duringInterpreter) {
      environment.push_back(
          InterpreterAfter(run.dir / "slow.sh", "touch '" + (run.dir / "erasing").string() +
                                                    "'\nsleep 0.5"));
    }
    ASSERT_EQ(support::Spawn(run.dir, run.dir / "out", run.dir / "err", run.pid, environment,
                             keyboard.path()),
              0);
    runs.push_back(run);
  }
  // One watcher for all runs, so that each is signalled as soon as it is
  // where its case wants it.
  std::vector<bool> signalled(runs.size(), false);
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  for (std::size_t left = runs.size(); left > 0 && Clock::now() < giveUp;) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (signalled[i]) continue;
      const bool reached = cases[i].duringInterpreter
                               ? fs::exists(runs[i].dir / "erasing")
                               : support::SizeWrittenIn(runs[i].pid, runs[i].dir / "PARCHLY") >
                                     1024 * 1024;
      if (!reached) continue;
      ASSERT_EQ(support::SignalChild(runs[i].pid, cases[i].signal), 0);
      signalled[i] = true;
      --left;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const Run& run = runs[i];
    SCOPED_TRACE(c.name);
    if (!signalled[i]) support::SignalChild(run.pid, SIGKILL);
    EXPECT_TRUE(signalled[i]) << "never reached the point of the signal";
    EXPECT_EQ(support::WaitForStatus(run.pid), 128 + c.signal);
    // The output takes its name only once it is complete, before the erase:
    // a run stopped in the conversion leaves none, and nothing else either.
    if (c.duringInterpreter) {
      EXPECT_TRUE(ReadAll(run.dir / "PARCHLY" / "$QX7.txt") == messages.converted)
          << "the output was complete";
    } else {
      EXPECT_EQ(support::EntriesOf(run.dir / "PARCHLY"), std::vector<std::string>{})
          << "the conversion was stopped before the output was complete";
    }
    EXPECT_TRUE(ReadAll(run.dir / "MAIL" / "SAVED.TXT") == messages.source)
        << "the source does not keep its name";
  }
}

// Host directories whose names hold characters that no name the program is
// given may: a start directory with relative names in TALVERO.cfg, and an
// installation under a directory named c++ with the bundled interpreter
// beside the program.
TEST_F(SourceTest, HostDirectoriesWithCharactersDosNamesRefuseAreUsedAsTheyAre) {
  const Messages messages = MakeMessages(8 * 1024);
  const fs::path start = base_ / "w+rk, [mail];=";
  WriteAll(start / "MAIL" / "SAVED.TXT", messages.source);
  WriteAll(start / "MAIL" / "TALVERO.BAK", OlderBackup);
  fs::create_directories(start / "PARCHLY");
  WriteAll(start / "TALVERO.cfg", "PARCHLY\r\nMAIL\\SAVED.TXT\r\n");

  const fs::path bin = base_ / "opt" / "c++" / "bin";
  fs::create_directories(bin);
  fs::copy_file(TALVERO_BINARY, bin / "talvero");
  fs::copy_file(TALVERO_COMMAND_BINARY, bin / "talvero-command");

  const std::string command = "cd '" + start.string() + "' && env -i PATH=/usr/bin:/bin '" +
                              (bin / "talvero").string() + "' </dev/null >out 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(start / "out");
  EXPECT_TRUE(ReadAll(start / "PARCHLY" / "$QX7.txt") == messages.converted);
  EXPECT_TRUE(ReadAll(start / "MAIL" / "TALVERO.BAK") == messages.source);
  EXPECT_FALSE(fs::exists(start / "MAIL" / "SAVED.TXT"));
}

// A current directory whose path is longer than the host can name: the run
// never looks for TALVERO.cfg anywhere else, and ends on the configuration
// stage with nothing touched.
TEST_F(SourceTest, ACurrentDirectoryTooLongToNameEndsOnTheConfigurationStage) {
  const Messages messages = MakeMessages(8 * 1024);
  // A configuration that would convert, were it read.
  WriteAll(base_ / "MAIL" / "SAVED.TXT", messages.source);
  fs::create_directories(base_ / "PARCHLY");
  WriteAll(base_ / "TALVERO.cfg",
           Dos(base_ / "PARCHLY") + "\r\n" + Dos(base_ / "MAIL" / "SAVED.TXT") + "\r\n");
  // bash, not sh: it enters each directory by its own name, and so can go
  // deeper than a path the host can name.
  std::string script = "set -e\ncd '" + base_.string() + "'\nmkdir deep\ncd deep\n";
  for (int i = 0; i < 24; ++i) {
    const std::string name(200, static_cast<char>('a' + i));
    script += "mkdir " + name + "\ncd " + name + "\n";
  }
  script += "cp '" + (base_ / "TALVERO.cfg").string() + "' .\nenv -i PATH=/usr/bin:/bin '" +
            TALVERO_BINARY + "' </dev/null >'" + (base_ / "out").string() + "' 2>&1\n";
  WriteScript(base_ / "deep.sh", script);
  const int status = std::system(("bash '" + (base_ / "deep.sh").string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << ReadAll(base_ / "out");
  EXPECT_THAT(ReadAll(base_ / "out"),
              testing::HasSubstr("talvero: configuration stage: Path not found: TALVERO.cfg; "
                                 "the directory talvero was started in cannot be named"));
  EXPECT_EQ(ReadAll(base_ / "MAIL" / "SAVED.TXT"), messages.source);
  EXPECT_FALSE(fs::exists(base_ / "PARCHLY" / "$QX7.txt"));
  // Deeper than the host names paths, so removed by a tool that walks it.
  EXPECT_EQ(std::system(("rm -rf '" + (base_ / "deep").string() + "'").c_str()), 0);
}

}  // namespace
