// The output of the built program, end to end: $QX7.txt is replaced whole,
// never written in place and never through a link planted under its name;
// every ending that is no success leaves the earlier $QX7.txt as it was
// (bytes and spelling) and nothing else in Parchly's directory; a write that
// the host refuses leaves no zero bytes anywhere. The runs of a test start
// together and are waited for together, since each waits on its screens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::EntriesOf;
using doubles::MakeMessages;
using doubles::Messages;
using support::ReadAll;
using support::WriteAll;
using Clock = std::chrono::steady_clock;

const std::string Earlier = "the earlier output, not yet printed\r\n";
const std::string OlderBackup = "an older backup\r\n";
const std::string Outside = "alice's thesis\r\n";


// Every regular file below the directory that holds a zero byte.
std::vector<std::string> FilesWithZeroBytes(const fs::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    if (ReadAll(entry.path()).find('\0') != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// One run of the built program in a directory of its own.
struct Started {
  std::string name;
  fs::path dir;
  pid_t pid = -1;
  // A keyboard of its own: runs that share a terminal change each other's
  // modes, and a run that has put the terminal back into line mode leaves
  // another run's pause no key to see.
  std::shared_ptr<support::TypingKeyboard> keyboard = nullptr;
};

class OutputTest : public ::testing::Test {
 protected:
  // How long the screens of a run stand: in full, as at a user's terminal
  // nobody types on (the farewell's second is where a writer after the
  // rename comes in), or ended at once by a user who keeps pressing a key,
  // for runs whose pauses are not what the test looks at.
  enum class Pauses { InFull, EndedByKeys };

  // Lays out a run in a new directory and starts it with the environment.
  // Its standard input is a terminal, so that it has a keyboard to wait on.
  Started Start(const std::string& name, const std::string& source,
                const std::function<void(const fs::path&)>& layOut,
                const std::vector<std::string>& environment = {},
                Pauses pauses = Pauses::EndedByKeys) {
    Started run{name, base_ / ("run" + std::to_string(runs_++))};
    support::LayOutRun(run.dir, source, OlderBackup);
    layOut(run.dir);
    if (pauses == Pauses::EndedByKeys) run.keyboard = std::make_shared<support::TypingKeyboard>();
    const std::string& keyboard =
        pauses == Pauses::InFull ? idleKeyboard_.path() : run.keyboard->path();
    EXPECT_EQ(support::Spawn(run.dir, run.dir / "out", run.dir / "err", run.pid, environment,
                             keyboard),
              0);
    return run;
  }

  const support::TempDirectory scratch_{"talvero-output"};
  const fs::path base_ = scratch_.path();
  const support::IdleKeyboard idleKeyboard_;
  int runs_ = 0;
};

// A link named $QX7.txt that another user planted (a shared directory): the
// run replaces the link as a name, and the file it leads to is never opened
// for writing; a dangling link creates nothing where it points.
TEST_F(OutputTest, ALinkNamedLikeTheOutputIsReplacedNeverWrittenThrough) {
  const Messages messages = MakeMessages(64 * 1024);
  enum class Link { Symbolic, Hard, Dangling };
  struct Case {
    const char* name;
    Link link;
  };
  const Case cases[] = {
      {"a symbolic link to a file outside", Link::Symbolic},
      {"a hard link to a file outside", Link::Hard},
      {"a dangling symbolic link", Link::Dangling},
  };
  std::vector<Started> runs;
  for (const Case& c : cases) {
    runs.push_back(Start(c.name, messages.source, [&](const fs::path& dir) {
      WriteAll(dir / "home" / "thesis.txt", Outside);
      const fs::path output = dir / "PARCHLY" / "$QX7.txt";
      switch (c.link) {
        case Link::Symbolic: fs::create_symlink(dir / "home" / "thesis.txt", output); break;
        case Link::Hard: fs::create_hard_link(dir / "home" / "thesis.txt", output); break;
        case Link::Dangling: fs::create_symlink(dir / "home" / "planted.txt", output); break;
      }
    }));
  }
  for (const Started& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_EQ(support::WaitForStatus(run.pid), 0) << ReadAll(run.dir / "err");
    EXPECT_EQ(ReadAll(run.dir / "home" / "thesis.txt"), Outside) << "written through the link";
    EXPECT_FALSE(fs::exists(run.dir / "home" / "planted.txt")) << "the dangling link's file made";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run.dir / "PARCHLY" / "$QX7.txt")));
    EXPECT_TRUE(ReadAll(run.dir / "PARCHLY" / "$QX7.txt") == messages.converted);
    EXPECT_EQ(EntriesOf(run.dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
    EXPECT_TRUE(ReadAll(run.dir / "MAIL" / "TALVERO.BAK") == messages.source);
  }
}

// The earlier $QX7.txt (spelt "$qx7.TXT") after runs that do not succeed: one
// whose third message is cut short inside its header, one that finds the disk
// full (a limit on file sizes), one killed in the middle of the conversion.
// Each leaves it as it was, and nothing else; the killed run's second run
// then succeeds and leaves only the new one, spelt as the earlier one was.
TEST_F(OutputTest, ARunThatFailsOrIsKilledLeavesTheEarlierOutputAsItWas) {
  const Messages messages = MakeMessages(8 * 1024 * 1024);
  const Messages two = MakeMessages(1);  // one message
  const std::string third = two.source + two.source + std::string(73, '=') + "\r\nSaved from X\r\n";
  auto earlier = [](const fs::path& dir) { WriteAll(dir / "PARCHLY" / "$qx7.TXT", Earlier); };

  Started header = Start("the third message cut short", third, earlier);
  // The limit is in blocks of 512 bytes and counts for every file the run
  // writes, so the environment says it through a shell.
  Started full{"a full disk", base_ / "full"};
  support::LayOutRun(full.dir, messages.source, OlderBackup);
  earlier(full.dir);
  const int limited = support::RunInShell(
      full.dir, ">'" + (full.dir / "out").string() + "' 2>'" + (full.dir / "err").string() + "'",
      "ulimit -f 2048");
  Started killed = Start("killed mid-conversion", messages.source, earlier);

  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  while (support::SizeWrittenIn(killed.pid, killed.dir / "PARCHLY") < 1024 * 1024 &&
         Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(support::SignalChild(killed.pid, SIGKILL), 0);

  EXPECT_EQ(support::WaitForStatus(header.pid), 3) << ReadAll(header.dir / "err");
  ASSERT_TRUE(WIFEXITED(limited));
  EXPECT_EQ(WEXITSTATUS(limited), 3) << ReadAll(full.dir / "err");
  EXPECT_TRUE(ReadAll(full.dir / "err").starts_with("talvero: output stage: Disk full: "))
      << ReadAll(full.dir / "err");
  EXPECT_EQ(support::WaitForStatus(killed.pid), 128 + SIGKILL);
  for (const Started* run : {&header, &full, &killed}) {
    SCOPED_TRACE(run->name);
    EXPECT_EQ(EntriesOf(run->dir / "PARCHLY"), std::vector<std::string>{"$qx7.TXT"});
    EXPECT_EQ(ReadAll(run->dir / "PARCHLY" / "$qx7.TXT"), Earlier);
    EXPECT_TRUE(fs::exists(run->dir / "MAIL" / "SAVED.TXT")) << "the source lost its name";
    EXPECT_EQ(ReadAll(run->dir / "MAIL" / "TALVERO.BAK"), OlderBackup);
  }

  // The next run after the killed one.
  pid_t again = -1;
  ASSERT_EQ(support::Spawn(killed.dir, killed.dir / "out", killed.dir / "err", again), 0);
  EXPECT_EQ(support::WaitForStatus(again), 0) << ReadAll(killed.dir / "err");
  EXPECT_EQ(EntriesOf(killed.dir / "PARCHLY"), std::vector<std::string>{"$qx7.TXT"});
  EXPECT_TRUE(ReadAll(killed.dir / "PARCHLY" / "$qx7.TXT") == messages.converted);
}

// The host refuses the first or the second write-out of the output (256 KiB
// each) with EIO, ENOSPC, EFBIG or EAGAIN, as a failing disk does: the run
// ends on the output stage, the earlier $QX7.txt is as it was, and no file
// anywhere holds a zero byte where the lost bytes were.
TEST_F(OutputTest, ARefusedWriteLeavesNoZeroBytesAndTheEarlierOutput) {
  const Messages messages = MakeMessages(1024 * 1024);
  std::vector<Started> runs;
  for (const char* error : {"EIO", "ENOSPC", "EFBIG", "EAGAIN"}) {
    for (const int nth : {1, 2}) {
      const std::string name = std::string(error) + " at write-out " + std::to_string(nth);
      const fs::path dir = base_ / ("run" + std::to_string(runs_));
      runs.push_back(Start(name, messages.source,
                           [](const fs::path& d) { WriteAll(d / "PARCHLY" / "$QX7.txt", Earlier); },
                           {"LD_PRELOAD=" WRITE_FAULTS_LIBRARY,
                            "TALVERO_FAIL_WRITE_DIR=" + fs::canonical(base_).string() + "/" +
                                dir.filename().string() + "/PARCHLY",
                            "TALVERO_FAIL_WRITE=" + std::string(error) + ":" + std::to_string(nth),
                            "ASAN_OPTIONS=verify_asan_link_order=0"}));
    }
  }
  for (const Started& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_EQ(support::WaitForStatus(run.pid), 3) << ReadAll(run.dir / "err");
    // An errno that has no DOS code (EAGAIN) is named on a line of its own
    // first.
    const std::string errors = ReadAll(run.dir / "err");
    EXPECT_TRUE(errors.starts_with("talvero: output stage: ") ||
                errors.find("\ntalvero: output stage: ") != std::string::npos)
        << errors;
    EXPECT_EQ(FilesWithZeroBytes(run.dir), std::vector<std::string>{});
    EXPECT_EQ(EntriesOf(run.dir / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
    EXPECT_EQ(ReadAll(run.dir / "PARCHLY" / "$QX7.txt"), Earlier);
    EXPECT_TRUE(ReadAll(run.dir / "MAIL" / "SAVED.TXT") == messages.source);
  }
}

}  // namespace

// Two directories MAIL and mail side by side (another user made one of them
// in a shared directory): whichever spelling the configuration writes, the
// run takes neither, converts nothing, writes nothing and names both.
TEST_F(OutputTest, TwoEntriesThatDifferOnlyInCaseAreNeverTaken) {
  const Messages messages = MakeMessages(16 * 1024);
  const std::string other = MakeMessages(1).source;
  struct Case {
    const char* name;
    const char* sourceDirectory;  // as the configuration writes it
  };
  const Case cases[] = {{"the configuration says MAIL", "MAIL"},
                        {"the configuration says mail", "mail"}};
  std::vector<Started> runs;
  for (const Case& c : cases) {
    runs.push_back(Start(c.name, messages.source, [&](const fs::path& dir) {
      WriteAll(dir / "mail" / "SAVED.TXT", other);
      WriteAll(dir / "TALVERO.cfg", support::Dos(dir / "PARCHLY") + "\r\n" +
                                        support::Dos(dir / c.sourceDirectory / "SAVED.TXT") +
                                        "\r\n");
    }));
  }
  for (const Started& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_EQ(support::WaitForStatus(run.pid), 2);
    const std::string errors = ReadAll(run.dir / "err");
    const std::string dir = fs::canonical(run.dir).string();
    EXPECT_TRUE(errors.starts_with("talvero: source stage: Path not found: ")) << errors;
    EXPECT_NE(errors.find(dir + "/MAIL and " + dir + "/mail"), std::string::npos) << errors;
    EXPECT_TRUE(ReadAll(run.dir / "MAIL" / "SAVED.TXT") == messages.source);
    EXPECT_EQ(ReadAll(run.dir / "mail" / "SAVED.TXT"), other);
    EXPECT_EQ(ReadAll(run.dir / "MAIL" / "TALVERO.BAK"), OlderBackup);
    EXPECT_FALSE(fs::exists(run.dir / "mail" / "TALVERO.BAK"));
    EXPECT_EQ(EntriesOf(run.dir / "PARCHLY"), std::vector<std::string>{});
  }
}

// A script for COMSPEC that does `before` and then runs the bundled
// interpreter on the run's command.
std::string InterpreterAfter(const fs::path& script, const std::string& before) {
  WriteAll(script, "#!/bin/sh\n" + before + "\nexec '" + std::string(TALVERO_COMMAND_BINARY) +
                       "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return "COMSPEC=" + support::Dos(script);
}

// A program that holds the source open and writes into it after the rename
// (during the farewell): the run ends with status 5 and says how much was
// added and where it is. A failure after the rename (Parchly's directory
// taken away while the interpreter runs) is status 3, and says that it came
// after the rename.
TEST_F(OutputTest, WhatHappensAfterTheRenameIsTold) {
  const Messages messages = MakeMessages(64 * 1024);
  const std::string late = "saved late\r\n";
  Started grew = Start("a writer appends after the rename", messages.source, [](const fs::path&) {},
                       {InterpreterAfter(base_ / "late.sh",
                                         "exec 3>>SAVED.TXT\n(sleep 0.3; printf 'saved late\\r\\n' >&3) &")},
                       Pauses::InFull);
  Started moved = Start("Parchly's directory moved away", messages.source, [](const fs::path&) {},
                        {InterpreterAfter(base_ / "move.sh",
                                          "mv '" + (base_ / "run1" / "PARCHLY").string() + "' '" +
                                              (base_ / "run1" / "PARCHLY.gone").string() + "'")});
  EXPECT_EQ(support::WaitForStatus(grew.pid), 5) << ReadAll(grew.dir / "err");
  std::string backup = support::Dos(fs::canonical(grew.dir) / "MAIL" / "TALVERO.BAK");
  std::ranges::transform(backup, backup.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  EXPECT_EQ(ReadAll(grew.dir / "err"),
            "talvero: the converted file grew by 12 bytes after its conversion, by a program that "
            "still had it open; " +
                backup +
                " holds text that is not in $QX7.txt: convert a copy of it before the next run, "
                "which erases TALVERO.BAK\n");
  EXPECT_TRUE(ReadAll(grew.dir / "MAIL" / "TALVERO.BAK") == messages.source + late);
  EXPECT_TRUE(ReadAll(grew.dir / "PARCHLY" / "$QX7.txt") == messages.converted);

  EXPECT_EQ(support::WaitForStatus(moved.pid), 3);
  const std::string errors = ReadAll(moved.dir / "err");
  EXPECT_TRUE(errors.starts_with("talvero: output stage: Path not found: ")) << errors;
  EXPECT_NE(errors.find("; this came after the file to convert was renamed TALVERO.BAK, and "
                        "$QX7.txt is complete"),
            std::string::npos)
      << errors;
  EXPECT_TRUE(ReadAll(moved.dir / "PARCHLY.gone" / "$QX7.txt") == messages.converted);
  EXPECT_TRUE(ReadAll(moved.dir / "MAIL" / "TALVERO.BAK") == messages.source);
}

// Too few file handles (ulimit -n) is said as it is, at the source stage and
// at the output stage, and never taken for a source converted already.
TEST_F(OutputTest, TooFewFileHandlesAreToldAsSuch) {
#ifdef TALVERO_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime in this build needs file handles of its own; the "
                  "plain build runs this test";
#endif
  const Messages messages = MakeMessages(16 * 1024);
  struct Case {
    int handles;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {4, 2, "talvero: source stage: Too many files: "},
      {5, 3, "talvero: output stage: Too many files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ulimit -n " + std::to_string(c.handles));
    const fs::path dir = base_ / ("handles" + std::to_string(c.handles));
    support::LayOutRun(dir, messages.source, OlderBackup);
    // The run starts with standard input, output and error and nothing else
    // open, under the limit.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close_range(3, ~0U, 0);
      const rlimit limit{static_cast<rlim_t>(c.handles), static_cast<rlim_t>(c.handles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      char* const argv[] = {const_cast<char*>(TALVERO_BINARY), nullptr};
      char path[] = "PATH=/usr/bin:/bin";
      char* const envp[] = {path, nullptr};
      ::execve(TALVERO_BINARY, argv, envp);
      ::_exit(121);
    }
    EXPECT_EQ(support::WaitForStatus(pid), c.status) << ReadAll(dir / "err");
    const std::string errors = ReadAll(dir / "err");
    EXPECT_TRUE(errors.starts_with(c.line)) << errors;
    EXPECT_NE(errors.find("see ulimit -n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("converted already"), std::string::npos) << errors;
    EXPECT_TRUE(ReadAll(dir / "MAIL" / "SAVED.TXT") == messages.source);
    EXPECT_EQ(EntriesOf(dir / "PARCHLY"), std::vector<std::string>{});
  }
}
