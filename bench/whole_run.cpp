#include "whole_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "doubles/pty_terminal.h"

extern char** environ;

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr int Rows = 25;
constexpr int Columns = 80;

// What the program shows when it waits for a key: the banner, then the
// farewell.
constexpr std::array<std::string_view, 2> Cues = {"TALVERO.EXE - DYX file converter v1.00",
                                                  "Thanks for using Parchly!"};

// However slow the machine, no run of the benchmark takes this long.
constexpr double Deadline = 900;

// How often, at most, the screen is searched for a cue while output streams
// in; it is searched at once whenever the output pauses.
constexpr double LookEvery = 0.002;

// How long after a cue shows its key is pressed: a person needs far longer,
// and a key that comes within microseconds of the picture may come before
// the pause has taken its count of waiting keys, and so not end it.
constexpr double ReactionTime = 0.010;

// How long the tmux run waits for more of the pane's output before it looks
// at the screen again (and presses a key that is due).
constexpr int IdleWaitMilliseconds = 2;

double Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Follows the screen and presses a key (through `press`) as each cue shows.
template <typename Press>
class Cuer {
 public:
  explicit Cuer(Press press) : press_(press) {}

  // Called after output arrived; idle when no more is waiting right now.
  // The screen is anything that says whether it Shows a text.
  template <typename Screen>
  void Look(const Screen& screen, bool idle) {
    if (next_ == Cues.size()) return;
    const double now = Now();
    if (!idle && now - lastLook_ < LookEvery) return;
    lastLook_ = now;
    if (seen_[next_] == 0) {
      if (!screen.Shows(Cues[next_])) return;
      seen_[next_] = now;
    }
    if (now - seen_[next_] < ReactionTime) return;
    press_();
    pressed_[next_] = Now();
    ++next_;
  }

  bool AllSeen() const { return next_ == Cues.size(); }
  double BannerSeen() const { return seen_[0]; }
  double LastPressed() const { return pressed_[Cues.size() - 1]; }

 private:
  Press press_;
  std::size_t next_ = 0;
  double lastLook_ = 0;
  std::array<double, Cues.size()> seen_{};
  std::array<double, Cues.size()> pressed_{};
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs a program to its end, its standard streams on /dev/null; its success.
bool RunQuietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t child = -1;
  const int error = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The lines a program printed into a file, as a screen of cues: with its
// standard output redirected, the program prints its banner and farewell
// there, and the terminal shows only the screen's clearing and colours.
class PrintedLines {
 public:
  explicit PrintedLines(fs::path file) : file_(std::move(file)) {}
  ~PrintedLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrintedLines(const PrintedLines&) = delete;
  PrintedLines& operator=(const PrintedLines&) = delete;

  bool Shows(std::string_view text) const {
    if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    std::array<char, 1 << 16> bytes{};
    ssize_t got = 0;
    while (fd_ >= 0 && (got = ::read(fd_, bytes.data(), bytes.size())) > 0) {
      printed_.append(bytes.data(), static_cast<std::size_t>(got));
    }
    return printed_.find(text) != std::string::npos;
  }

 private:
  fs::path file_;
  mutable int fd_ = -1;
  mutable std::string printed_;
};

WholeRun RunInPty(const std::vector<std::string>& argv, const fs::path& directory,
                  const fs::path& standardOutput) {
  WholeRun run;
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  // The terminal's output processed as a terminal's line discipline does by
  // default, as the program meets it where users run it.
  doubles::PtyTerminal terminal(Rows, Columns, doubles::PtyTerminal::Output::Processed);
  // A file left from an earlier run must not be taken for this one's.
  std::error_code ignored;
  if (!standardOutput.empty()) fs::remove(standardOutput, ignored);
  const double start = Now();
  doubles::Pty& pty = terminal.pty();
  try {
    // The pseudo-terminal is the program's controlling terminal and its
    // standard streams.
    pty.Start([&] {
      if (!standardOutput.empty()) {
        const int out =
            ::open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
      }
      if (::chdir(directory.c_str()) != 0) ::_exit(126);
      ::setenv("TERM", "xterm", 1);
      ::unsetenv("COMSPEC");
      ::execv(args[0], args.data());
      ::_exit(127);
    });
  } catch (const std::exception& error) {
    run.trouble = error.what();
    return run;
  }

  Cuer cuer([&terminal] { terminal.Type(" "); });
  const PrintedLines printed(standardOutput);
  int status = 0;
  rusage usage{};
  // The harness keeps the slave side open, so the end is the program's exit,
  // looked for between short reads of the terminal.
  while (true) {
    terminal.Pump(std::chrono::milliseconds(1));
    if (standardOutput.empty()) {
      cuer.Look(terminal, true);
    } else {
      cuer.Look(printed, true);
    }
    if (pty.Reaped(status, &usage)) break;
    if (Now() - start > Deadline) {
      pty.Signal(SIGKILL);
      run.trouble = "no end in sight";
      status = pty.Reap(&usage);
      break;
    }
  }
  const double end = Now();
  run.cpuSeconds = CpuSeconds(usage);
  run.seconds = end - start;
  run.toBanner = cuer.BannerSeen() - start;
  run.lastKeyToExit = end - cuer.LastPressed();
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (run.trouble.empty() && !exited) run.trouble = "exit status " + std::to_string(status);
  if (run.trouble.empty() && !cuer.AllSeen())
    run.trouble = "the banner or the farewell never showed";
  run.ok = run.trouble.empty();
  return run;
}

namespace {

// A tmux control-mode client's report of pane output, "%output %ID bytes", with
// bytes below 20h and the backslash written as three octal digits.
bool DecodeOutput(std::string_view line, std::string& bytes) {
  constexpr std::string_view Tag = "%output ";
  if (!line.starts_with(Tag)) return false;
  line.remove_prefix(Tag.size());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  line.remove_prefix(space + 1);
  bytes.clear();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 3 < line.size()) {
      bytes += static_cast<char>(((line[i + 1] - '0') << 6) | ((line[i + 2] - '0') << 3) |
                                 (line[i + 3] - '0'));
      i += 3;
    } else {
      bytes += line[i];
    }
  }
  return true;
}

}  // namespace

WholeRun RunInTmux(const std::string& self, const std::string& program, const fs::path& directory) {
  WholeRun run;
  // The server's socket lies with the run's other files, so that it goes
  // with them, unless its path would be too long for a socket.
  fs::path socket = directory / "tmux.sock";
  if (socket.string().size() >= 100) {
    socket = fs::temp_directory_path() / ("talvero-bench-" + std::to_string(::getpid()) + ".sock");
  }
  const fs::path go = directory / "tmux-go";
  const fs::path result = directory / "tmux-result";
  fs::remove(go);
  fs::remove(result);
  if (::mkfifo(go.c_str(), 0600) != 0) {
    run.trouble = std::string("mkfifo: ") + std::strerror(errno);
    return run;
  }
  auto tmux = [&socket](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket.string(), "-f", "/dev/null"});
    return args;
  };
  const std::string inside = "exec env -u COMSPEC " + Quoted(self) + " --stopwatch " +
                             Quoted(result.string()) + " " + Quoted(go.string()) + " " +
                             Quoted(program);
  if (!RunQuietly(tmux({"new-session", "-d", "-s", "bench", "-x", std::to_string(Columns), "-y",
                        std::to_string(Rows), "-c", directory.string(), inside}))) {
    run.trouble = "tmux new-session failed";
    fs::remove(go);
    return run;
  }

  // The control client: its standard input takes commands, its standard
  // output reports what the pane shows.
  int toClient[2];
  int fromClient[2];
  if (::pipe2(toClient, O_CLOEXEC) != 0 || ::pipe2(fromClient, O_CLOEXEC) != 0) {
    run.trouble = "pipe failed";
    RunQuietly(tmux({"kill-server"}));
    return run;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, toClient[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, fromClient[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> clientArgs = tmux({"-C", "attach-session", "-t", "bench"});
  std::vector<char*> args;
  for (auto& arg : clientArgs) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t client = -1;
  const int spawned = ::posix_spawnp(&client, "tmux", &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(toClient[0]);
  ::close(fromClient[1]);
  if (spawned != 0) {
    run.trouble = "tmux -C failed";
    ::close(toClient[1]);
    ::close(fromClient[0]);
    RunQuietly(tmux({"kill-server"}));
    return run;
  }
  const int commands = toClient[1];
  const int reports = fromClient[0];
  (void)WriteAll(
      commands, "refresh-client -C " + std::to_string(Columns) + "x" + std::to_string(Rows) + "\n");

  // The program starts when the stopwatch can read from the fifo.
  const int goFd = ::open(go.c_str(), O_WRONLY);
  const double released = Now();
  if (goFd >= 0) {
    (void)WriteAll(goFd, "g");
    ::close(goFd);
  }

  // A screen for what the pane shows; its pseudo-terminal is not used.
  doubles::PtyTerminal screen(Rows, Columns);
  Cuer cuer([commands] { (void)WriteAll(commands, "send-keys -t bench Space\n"); });
  std::string pending;
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  while (true) {
    pollfd wait{reports, POLLIN, 0};
    const int ready = ::poll(&wait, 1, IdleWaitMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (Now() - released > Deadline) {
      run.trouble = "no end in sight";
      break;
    }
    if (ready == 0) {
      cuer.Look(screen, true);
      continue;
    }
    const ssize_t got = ::read(reports, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the session ended, and the client with it
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t from = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      if (DecodeOutput(std::string_view(pending).substr(from, end - from), bytes)) {
        screen.Feed(bytes.data(), bytes.size());
      }
    }
    pending.erase(0, from);
    pollfd more{reports, POLLIN, 0};
    cuer.Look(screen, ::poll(&more, 1, 0) == 0);
  }
  ::close(commands);
  ::close(reports);
  int status = 0;
  while (::waitpid(client, &status, 0) < 0 && errno == EINTR) {
  }
  RunQuietly(tmux({"kill-server"}));
  fs::remove(go);
  std::error_code ignored;
  fs::remove(socket, ignored);

  long long started = 0;
  long long ended = 0;
  int exitStatus = -1;
  std::ifstream in(result);
  in >> started >> ended >> exitStatus;
  in.close();
  fs::remove(result);
  if (started != 0) {
    run.seconds = static_cast<double>(ended - started) * 1e-9;
    run.toBanner = cuer.BannerSeen() - static_cast<double>(started) * 1e-9;
    run.lastKeyToExit = static_cast<double>(ended) * 1e-9 - cuer.LastPressed();
  }
  if (run.trouble.empty() && started == 0)
    run.trouble = "the stopwatch in the pane reported nothing";
  if (run.trouble.empty() && exitStatus != 0)
    run.trouble = "exit status " + std::to_string(exitStatus);
  if (run.trouble.empty() && !cuer.AllSeen())
    run.trouble = "the banner or the farewell never showed";
  run.ok = run.trouble.empty();
  return run;
}

int Stopwatch(const std::string& result, const std::string& go, const std::string& program) {
  const int goFd = ::open(go.c_str(), O_RDONLY);
  if (goFd < 0) return 1;
  char byte = 0;
  while (::read(goFd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(goFd);
  std::string path = program;
  char* args[] = {path.data(), nullptr};
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = -1;
  const int error = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, args, environ);
  int status = -1;
  if (error == 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  std::ofstream out(result);
  out << start.tv_sec * 1'000'000'000LL + start.tv_nsec << ' '
      << end.tv_sec * 1'000'000'000LL + end.tv_nsec << ' '
      << (error == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 255) << '\n';
  return 0;
}

}  // namespace bench
