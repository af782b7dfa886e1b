// The whole program as a user runs it: in a terminal, with a key pressed when
// the banner and when the farewell appear.
//
// A run in a pseudo-terminal has this process for its terminal: everything the
// program writes is read back through libvterm, which also answers the
// program's questions (a cursor position request, ESC [ 6 n, is answered with
// ESC [ row ; column R, as a terminal does). A run in tmux has a tmux pane of
// 80 x 25 for its terminal; tmux answers the questions, and a control-mode
// client hands this process what the pane shows and takes its keys.
//
// Each run is timed from just before the program is started to its exit. The
// two marks in between say how long the start and the end take: from the start
// to the banner on the screen, and from the last key to the exit.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The user and system time in a resource usage, in seconds.
inline double CpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct WholeRun {
  double seconds = 0;        // start to exit
  double toBanner = 0;       // start to the banner on the screen
  double lastKeyToExit = 0;  // the key at the farewell to the exit
  double cpuSeconds = 0;     // user and system time of the program (pty only)
  bool ok = false;           // exit status 0, and both keys pressed on cue
  std::string trouble;       // what went wrong, when not ok
};

// Runs argv (argv[0] a path) in a new pseudo-terminal of 25 rows and 80
// columns, in the directory, with TERM=xterm and without COMSPEC. With a
// standardOutput, the program's standard output is that file (created
// anew), and the pseudo-terminal is its controlling terminal and its input.
WholeRun RunInPty(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                  const std::filesystem::path& standardOutput = {});

// Runs the program in a pane of 80 x 25 of a tmux server of its own. self is
// this benchmark program, which starts the program inside the pane (see
// Stopwatch), so that its start and exit are timed on the spot.
WholeRun RunInTmux(const std::string& self, const std::string& program,
                   const std::filesystem::path& directory);

// The timing inside the pane: waits until a byte can be read from the fifo
// `go`, starts the program, waits for it, and writes the start and the exit
// (CLOCK_MONOTONIC nanoseconds) and the exit status to `result`.
int Stopwatch(const std::string& result, const std::string& go, const std::string& program);

}  // namespace bench
