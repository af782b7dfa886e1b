// Running the built program in a scratch directory, as a user's batch job
// runs it: a bare environment (PATH only), no terminal, standard input from
// /dev/null.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "doubles/pty.h"

namespace support {

// The DOS name of a host path on drive C:, which is the host's root.
std::string Dos(const std::filesystem::path& path);

// Lays out a directory for the program: TALVERO.cfg naming PARCHLY (made
// empty) and MAIL\SAVED.TXT below it, the source holding `source`, and, when
// `olderBackup` is not empty, MAIL\TALVERO.BAK beside it holding those bytes.
void LayOutRun(const std::filesystem::path& dir, std::string_view source,
               std::string_view olderBackup = {});

// Runs the built program in `dir` through the shell and returns the raw
// status std::system gives. `redirections` ends the command line (">'out'
// 2>&1"); `before` is put in front of the program's start ("ulimit -f 8");
// `launcher` starts it ("setsid -w": in a session of its own, with no
// controlling terminal).
int RunInShell(const std::filesystem::path& dir, std::string_view redirections,
               std::string_view before = {}, std::string_view launcher = {});

// Starts the built program in `dir` with its standard output and error in
// the files `out` and `err`; returns what posix_spawn returns and sets `pid`.
// `environment` is added to the bare one ("COMSPEC=C:\\..."). Standard input
// is `input`: /dev/null, or an IdleKeyboard's terminal.
int Spawn(const std::filesystem::path& dir, const std::filesystem::path& out,
          const std::filesystem::path& err, pid_t& pid,
          const std::vector<std::string>& environment = {},
          const std::string& input = "/dev/null");

// Sends `signal` to the child `pid`, as kill does, but only to a child that
// was started: a pid of 0 or below (a start that failed left -1) would name
// the test's process group or, as root, every process on the machine.
// Returns -1 with ESRCH for such a pid, which the caller's check then fails.
int SignalChild(pid_t pid, int signal);

// Waits for the child `pid` and returns how it ended as a shell reports it:
// its exit status, or 128 + n when signal n ended it; -1 when it cannot be
// waited for.
int WaitForStatus(pid_t pid);

// A pseudo-terminal that nobody types on. As the standard input of a run
// whose output goes to files, it is a keyboard that could end a pause, so the
// run waits its pauses in full, as a user's run at a terminal does (a run
// with no terminal at all does not wait): tests that signal or kill a run at
// a point of its life get the time the pauses give.
class IdleKeyboard {
 public:

  const std::string& path() const { return pty_.slavePath(); }

 private:
  doubles::Pty pty_;
};

// A pseudo-terminal on which a key is pressed every 20 ms, as by a user who
// keeps tapping the space bar: every pause of a run that has it as its
// keyboard ends within a few ticks of its start (a key typed before a pause
// never ends it, the next one does). For the runs of a test that looks at
// files and endings, not at how long a screen stands. The keys stay unread
// (a pause does not read the key that ends it); writing stops when the
// terminal's input is full rather than waiting.
class TypingKeyboard {
 public:
  TypingKeyboard();

  const std::string& path() const { return pty_.slavePath(); }

 private:
  doubles::Pty pty_;
  std::jthread typist_;
};

// The size of the file that the process `pid` has open for writing in
// `directory` (by name or unnamed, as a new output is until it takes its
// name), the largest when there are several; 0 when it has none open there.
std::uintmax_t SizeWrittenIn(pid_t pid, const std::filesystem::path& directory);

}  // namespace support
