// The built program among other programs, end to end: each case pauses the
// run at a rename (the preload library's hook) and lets another program act
// there, at exactly that step: a source changed before or after its rename,
// a file put under the new output's name before or after it takes it. The
// run must tell the truth about it: never status 0, what changed named, and
// no messages lost without a word. And locks that another program holds:
// waited for a few seconds, never for ever, named as that program's, and a
// signal ends the wait at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
using doubles::MakeMessages;
using doubles::Messages;
using support::ReadAll;
using support::WriteAll;

const std::string Earlier = "the earlier output\r\n";

// Runs the built program in `dir` in a session of its own and with no
// terminal, the preload library's hook set by `environment`; the status.
int RunWith(const fs::path& dir, const std::vector<std::string>& environment) {
  std::string command = "cd '" + dir.string() + "' && setsid -w env -i PATH=/usr/bin:/bin " +
                        "'LD_PRELOAD=" WRITE_FAULTS_LIBRARY "' ASAN_OPTIONS=verify_asan_link_order=0";
  for (std::string entry : environment) {
    for (auto at = entry.find('\''); at != std::string::npos; at = entry.find('\'', at + 4)) {
      entry.replace(at, 1, "'\\''");
    }
    command += " '" + entry + "'";
  }
  command += " '" + std::string(TALVERO_BINARY) + "' </dev/null >out 2>err";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What another program does at one step of the run: while the interpreter
// erases the older backup (between the run's two looks at the source), or
// just before or after a rename whose new name ends in `renameTo`. "{dir}"
// in a command is the run's directory.
struct Case {
  const char* name;
  const char* whileErasing;
  const char* renameTo;
  const char* beforeRename;
  const char* afterRename;
  int status;
  const char* said;  // a part of the line on standard error
  bool sourceKeepsName;
  bool outputIsNew;
};

const Case Cases[] = {
    {"the source cut while the older backup is erased", "truncate -s -100 {dir}/MAIL/SAVED.TXT",
     "", "", "", 3,
     "the file to convert was cut by 100 bytes, changed by another program during the run; it "
     "keeps its name",
     true, true},
    {"the source rewritten to the same size while the older backup is erased",
     "cp {dir}/MAIL/SAVED.TXT {dir}/copy && : >{dir}/MAIL/SAVED.TXT && "
     "cat {dir}/copy >{dir}/MAIL/SAVED.TXT && touch -d 2001-01-01 {dir}/MAIL/SAVED.TXT",
     "", "", "", 3, "the file to convert was rewritten (to the same size), changed by another program",
     true, true},
    // Between the last look and the rename, the moment no look can close.
    {"the source cut just before its rename", "", "TALVERO.BAK",
     "truncate -s -100 {dir}/MAIL/SAVED.TXT", "", 5,
     "talvero: the converted file was cut by 100 bytes after its conversion", false, true},
    {"the source grown after its rename", "", "TALVERO.BAK", "",
     "printf 'saved late\\r\\n' >>{dir}/MAIL/TALVERO.BAK", 5,
     "talvero: the converted file grew by 12 bytes after its conversion", false, true},
    {"the source rewritten to the same size after its rename", "", "TALVERO.BAK", "",
     "printf X | dd of={dir}/MAIL/TALVERO.BAK conv=notrunc status=none && "
     "touch -d 2001-01-01 {dir}/MAIL/TALVERO.BAK",
     5, "talvero: the converted file was rewritten (to the same size) after its conversion", false,
     true},
    // A shared directory that is not sticky: another user's program renames
    // a file of its own over the run's temporary, or over $QX7.txt.
    // (After the run's look at the temporary, the rename itself takes his
    // file: what the name holds then is not what was written.)
    {"a file put under the temporary name just before its rename", "", "$QX7.txt",
     "cd {dir}/PARCHLY && for f in *.talvero-*; do printf 'his\\r\\n' >../his && mv ../his \"$f\"; done",
     "", 3, "another program replaced $QX7.txt after it was written", true, false},
    {"a file put under $QX7.txt after it took its name", "", "$QX7.txt", "",
     "printf 'his\\r\\n' >{dir}/his && mv {dir}/his '{dir}/PARCHLY/$QX7.txt'", 3,
     "another program replaced $QX7.txt after it was written", true, false},
};

// The command with "{dir}" made the directory.
std::string In(std::string command, const fs::path& dir) {
  for (auto at = command.find("{dir}"); at != std::string::npos; at = command.find("{dir}")) {
    command.replace(at, 5, dir.string());
  }
  return command;
}

TEST(OtherPrograms, WhatAnotherProgramDoesAtAStepIsSeenAndSaid) {
  const support::TempDirectory scratch("talvero-others");
  const Messages messages = MakeMessages(16 * 1024);
  int number = 0;
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::canonical(scratch.path()) / ("run" + std::to_string(number++));
    support::LayOutRun(dir, messages.source);
    WriteAll(dir / "PARCHLY" / "$QX7.txt", Earlier);
    std::vector<std::string> environment = {
        std::string("TALVERO_HOOK_RENAME_TO=") + c.renameTo,
        "TALVERO_HOOK_BEFORE=" + In(c.beforeRename, dir),
        "TALVERO_HOOK_AFTER=" + In(c.afterRename, dir)};
    if (*c.whileErasing != '\0') {
      // The interpreter that COMSPEC names does it, then erases.
      WriteAll(dir / "erase.sh", "#!/bin/sh\n" + In(c.whileErasing, dir) + "\nexec '" +
                                     std::string(TALVERO_COMMAND_BINARY) + "' \"$@\"\n");
      fs::permissions(dir / "erase.sh", fs::perms::owner_all);
      environment.push_back("COMSPEC=" + support::Dos(dir / "erase.sh"));
    }
    EXPECT_EQ(RunWith(dir, environment), c.status);
    const std::string errors = ReadAll(dir / "err");
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    EXPECT_EQ(fs::exists(dir / "MAIL" / "SAVED.TXT"), c.sourceKeepsName);
    EXPECT_EQ(fs::exists(dir / "MAIL" / "TALVERO.BAK"), !c.sourceKeepsName);
    if (c.outputIsNew) {
      EXPECT_TRUE(ReadAll(dir / "PARCHLY" / "$QX7.txt") == messages.converted);
    }
  }
}

// Two runs of one user into one Parchly directory: the second runs whole
// while the first is paused just before its new $QX7.txt takes its name.
// The second's clean-up of temporaries that killed runs left must not take
// the first one's, which is linked into the directory by then.
TEST(OtherPrograms, ASecondRunLeavesTheFirstRunsTemporaryAlone) {
  const support::TempDirectory scratch("talvero-two-runs");
  const fs::path first = fs::canonical(scratch.path()) / "first";
  const fs::path second = fs::canonical(scratch.path()) / "second";
  const Messages one = MakeMessages(16 * 1024);
  const Messages two = MakeMessages(20 * 1024);
  support::LayOutRun(first, one.source);
  support::LayOutRun(second, two.source);
  WriteAll(second / "TALVERO.cfg",
           support::Dos(first / "PARCHLY") + "\r\n" + support::Dos(second / "MAIL" / "SAVED.TXT") + "\r\n");
  EXPECT_EQ(RunWith(first, {"TALVERO_HOOK_RENAME_TO=$QX7.txt",
                            "TALVERO_HOOK_BEFORE=cd '" + second.string() + "' && '" +
                                TALVERO_BINARY + "' </dev/null >out 2>err; echo $? >status"}),
            0)
      << ReadAll(first / "err");
  EXPECT_EQ(ReadAll(second / "status"), "0\n") << ReadAll(second / "err");
  EXPECT_TRUE(ReadAll(first / "MAIL" / "TALVERO.BAK") == one.source);
  EXPECT_TRUE(ReadAll(second / "MAIL" / "TALVERO.BAK") == two.source);
  // The first run's output took its name last.
  EXPECT_TRUE(ReadAll(first / "PARCHLY" / "$QX7.txt") == one.converted);
  EXPECT_EQ(support::EntriesOf(first / "PARCHLY"), std::vector<std::string>{"$QX7.txt"});
}

// Starts the built program in `dir` in a session of its own, with no
// terminal, its output in `dir`/out and `dir`/err; its process.
pid_t Start(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    char* argv[] = {const_cast<char*>(TALVERO_BINARY), nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    ::execve(TALVERO_BINARY, argv, envp);
    ::_exit(127);
  }
  return pid;
}


// True when the run is asleep in the finishing work, in the source's
// directory: between two tries of a lock, as nothing else there sleeps.
bool WaitsForALock(pid_t pid, const fs::path& dir) {
  std::error_code error;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error) != dir / "MAIL") {
    return false;
  }
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Another program's flock(2) on the source (shared, as a reader's) or on its
// directory: the run waits a few seconds and then ends on the stage of the
// lock, naming the program; the source keeps its name. A run still waiting
// when SIGTERM comes ends at once.
TEST(OtherPrograms, ALockAnotherProgramHoldsIsWaitedForAFewSecondsAndNamed) {
  const support::TempDirectory scratch("talvero-locks");
  const Messages messages = MakeMessages(16 * 1024);
  struct LockCase {
    const char* name;
    const char* locked;  // below the run's directory
    int operation;
    bool terminated;
    int status;
    const char* said;
  };
  const LockCase cases[] = {
      {"a reader's lock on the source", "MAIL/SAVED.TXT", LOCK_SH, false, 2,
       "SAVED.TXT; another program (flock, process "},
      {"a lock on the source's directory", "MAIL", LOCK_EX, false, 3,
       "another program (flock, process "},
      {"a lock on the source's directory, and SIGTERM", "MAIL", LOCK_EX, true, 128 + SIGTERM, ""},
  };
  struct Running {
    const LockCase* c;
    fs::path dir;
    int lock;
    pid_t pid;
    int status = -1;
    // From the start, or from the signal, to the end.
    std::chrono::steady_clock::duration took{};
  };
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::vector<Running> runs;
  int number = 0;
  for (const LockCase& c : cases) {
    const fs::path dir = fs::canonical(scratch.path()) / ("run" + std::to_string(number++));
    support::LayOutRun(dir, messages.source);
    // This process is the other program: its locks are no run's.
    const int lock = ::open((dir / c.locked).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(lock, c.operation), 0);
    runs.push_back({&c, dir, lock, Start(dir)});
  }
  for (Running& run : runs) {
    if (!run.c->terminated) continue;
    while (!WaitsForALock(run.pid, run.dir) && Clock::now() - started < std::chrono::seconds(4)) {
      std::this_thread::yield();
    }
    const auto signalled = Clock::now();
    ASSERT_GT(run.pid, 0) << "the run did not start";
    support::SignalChild(run.pid, SIGTERM);
    run.status = support::WaitForStatus(run.pid);
    run.took = Clock::now() - signalled;
  }
  for (Running& run : runs) {
    if (run.c->terminated) continue;
    run.status = support::WaitForStatus(run.pid);
    run.took = Clock::now() - started;
  }
  for (const Running& run : runs) {
    SCOPED_TRACE(run.c->name);
    EXPECT_EQ(run.status, run.c->status) << ReadAll(run.dir / "err");
    EXPECT_LT(run.took, std::chrono::seconds(run.c->terminated ? 1 : 12)) << "a wait without end";
    const std::string errors = ReadAll(run.dir / "err");
    EXPECT_NE(errors.find(run.c->said), std::string::npos) << errors;
    EXPECT_EQ(errors.find("another run of talvero"), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(run.dir / "MAIL" / "SAVED.TXT"));
    ::close(run.lock);
  }
}

}  // namespace
