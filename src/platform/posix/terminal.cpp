#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/posix/retry.h"
#include "platform/interrupts.h"
#include "platform/posix/terminal_restore.h"

namespace platform {

namespace {

// Written by the running program, read by a signal handler: the descriptors
// are published last, after the data they guard, and cleared first.
volatile std::sig_atomic_t displayFd = -1;
volatile std::sig_atomic_t keyboardFd = -1;
// Set when the stopped job is continued, and when the terminal is resized:
// the display draws its whole screen again at its next frame.
volatile std::sig_atomic_t continued = 0;
volatile std::sig_atomic_t resized = 0;
termios keyboardSaved{};
termios keyboardRun{};

constexpr char EndingBytes[] = "\x1b[0m\x1b[?25h";
constexpr char HiddenCursorBytes[] = "\x1b[?25l";

constexpr int RestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void GiveBackAndRaise(int signalNumber) {
  const int savedErrno = errno;
  if (HoldBack(signalNumber)) {
    // The run ends at its next safe point (see interrupts.h); until then this
    // handler stays, since SA_RESETHAND has just taken it away.
    struct sigaction again {};
    again.sa_handler = GiveBackAndRaise;
    sigemptyset(&again.sa_mask);
    again.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signalNumber, &again, nullptr);
    errno = savedErrno;
    return;
  }
  RestoreTerminalNow();
  errno = savedErrno;
  // The handler was installed with SA_RESETHAND and SA_NODEFER: the action is
  // the default again and the signal is not blocked, so this ends the run.
  raise(signalNumber);
}

void WriteBytes(int fd, const char* bytes, std::size_t count) noexcept {
  (void)Retry([&]() noexcept { return write(fd, bytes, count); });
}

// Takes the terminal again when the stopped job is continued: the run's
// modes, and the cursor hidden, as they were when it stopped. While the
// interpreter has the console the keyboard is not remembered, and the
// terminal stays as the interpreter has it.
void TakeTerminalAgain() noexcept {
  const int keyboard = keyboardFd;
  if (keyboard < 0) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tcsetattr(keyboard, TCSANOW, &keyboardRun);
  const int display = displayFd;
  if (display >= 0) WriteBytes(display, HiddenCursorBytes, sizeof HiddenCursorBytes - 1);
}

// Ctrl-Z: the shell gets the terminal as it gave it (cursor shown, its modes),
// the run stops as by the default action, and goes on in its own modes when
// it is continued.
extern "C" void GiveBackAndStop(int signalNumber) {
  const int savedErrno = errno;
  RestoreTerminalNow();
  struct sigaction stop {}, ours {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signalNumber, &stop, &ours);
  sigset_t justThis;
  sigemptyset(&justThis);
  sigaddset(&justThis, signalNumber);
  sigprocmask(SIG_UNBLOCK, &justThis, nullptr);
  raise(signalNumber);
  // Continued.
  sigaction(signalNumber, &ours, nullptr);
  TakeTerminalAgain();
  errno = savedErrno;
}

// A continued job finds the shell's lines on the terminal (its "Stopped", the
// "fg" typed), whether it was stopped by Ctrl-Z or by SIGSTOP: the display
// draws its screen again at its next chance.
extern "C" void NoteContinued(int) { continued = 1; }

// A resized terminal may have moved anything anywhere (tmux rewraps its lines,
// xterm keeps them where they were): the display draws its screen again.
extern "C" void NoteResized(int) { resized = 1; }

int OpenTerminal(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = Retry([&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (fd >= 0 && !isatty(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The device of the terminal a descriptor is open on: for /dev/tty (and
// /dev/console) the terminal behind it, which is what the kernel says when
// asked (TIOCGDEV); the descriptor's own device number names only /dev/tty.
bool TerminalDevice(int fd, dev_t& device) {
#ifdef TIOCGDEV
  unsigned int number = 0;
  if (ioctl(fd, TIOCGDEV, &number) == 0) {
    device = static_cast<dev_t>(number);
    return true;
  }
#endif
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  device = status.st_rdev;
  return true;
}

// Whether two descriptors are open on the same terminal, whichever way each
// was opened.
bool SameTerminal(int a, int b) {
  dev_t first = 0, second = 0;
  return TerminalDevice(a, first) && TerminalDevice(b, second) && first == second;
}

}  // namespace

bool CursorOfTmuxPane(const std::string& pane, int terminal, Position& where) {
  if (pane.empty() || pane.find('\'') != std::string::npos || terminal < 0) return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string target = pane;
  char program[] = "tmux";
  char command[] = "display-message";
  char print[] = "-p";
  char targetFlag[] = "-t";
  char format[] = "#{pane_tty} #{cursor_y} #{cursor_x}";
  char* arguments[] = {program, command, print, targetFlag, target.data(), format, nullptr};
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string answer;
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd wait{out[0], POLLIN, 0};
      if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) break;
      char bytes[512];
      const ssize_t got = read(out[0], bytes, sizeof bytes);
      if (got <= 0) break;
      answer.append(bytes, static_cast<std::size_t>(got));
    }
    kill(child, SIGKILL);
    (void)Retry([&] { return waitpid(child, nullptr, 0); });
  }
  close(out[0]);
  // "/dev/pts/N y x": the pane's terminal, and its cursor from 0.
  char path[256] = {};
  int y = -1, x = -1;
  if (std::sscanf(answer.c_str(), "%255s %d %d", path, &y, &x) != 3 || y < 0 || x < 0) return false;
  struct stat paneTerminal {};
  dev_t device = 0;
  if (stat(path, &paneTerminal) != 0 || !TerminalDevice(terminal, device) ||
      paneTerminal.st_rdev != device) {
    return false;
  }
  where = {y + 1, x + 1};
  return true;
}

namespace terminal_restore {

void RememberDisplay(int fd) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  displayFd = fd;
}

void ForgetDisplay() noexcept { displayFd = -1; }

void RememberKeyboard(int fd, const termios& saved, const termios& run) noexcept {
  keyboardFd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  keyboardSaved = saved;
  keyboardRun = run;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  keyboardFd = fd;
}

void ForgetKeyboard() noexcept { keyboardFd = -1; }

bool TakeContinued() noexcept {
  if (continued == 0) return false;
  continued = 0;
  return true;
}

bool TakeResized() noexcept {
  if (resized == 0) return false;
  resized = 0;
  return true;
}

bool RepaintNoted() noexcept { return continued != 0 || resized != 0; }

}  // namespace terminal_restore

void RestoreTerminalNow() noexcept {
  const int display = displayFd;
  if (display >= 0) WriteBytes(display, EndingBytes, sizeof EndingBytes - 1);
  const int keyboard = keyboardFd;
  if (keyboard >= 0) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tcsetattr(keyboard, TCSANOW, &keyboardSaved);
  }
}

void InstallTerminalSignalHandlers() {
  for (const int signalNumber : RestoredSignals) {
    struct sigaction old {};
    if (sigaction(signalNumber, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = GiveBackAndRaise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signalNumber, &action, nullptr);
  }
  struct sigaction old {};
  if (sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
    struct sigaction action {};
    action.sa_handler = GiveBackAndStop;
    // When the run is started by a script, the shell takes the terminal back
    // as soon as the script has stopped, maybe before this handler has given
    // it back; with SIGTTOU blocked the handler still can, instead of being
    // stopped halfway and then again, for good, after fg.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTTOU);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
  }
  struct sigaction onContinue {};
  onContinue.sa_handler = NoteContinued;
  sigemptyset(&onContinue.sa_mask);
  onContinue.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &onContinue, nullptr);
  struct sigaction onResize {};
  onResize.sa_handler = NoteResized;
  sigemptyset(&onResize.sa_mask);
  onResize.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &onResize, nullptr);
}

int DisplayRowsFor(int terminalRows) {
  if (terminalRows >= 50) return 50;
  if (terminalRows >= 43) return 43;
  return 25;
}

TerminalSetup SetupFromEnvironment() {
  TerminalSetup setup;
  if (const char* term = std::getenv("TERM")) setup.term = term;
  setup.abilities = AbilitiesOf(setup.term);
  const char* tmux = std::getenv("TMUX");
  const char* pane = std::getenv("TMUX_PANE");
  if (tmux != nullptr && tmux[0] != '\0' && pane != nullptr) setup.tmuxPane = pane;
  const char* noColour = std::getenv("NO_COLOR");
  const char* colourTerm = std::getenv("COLORTERM");
  if (noColour != nullptr && noColour[0] != '\0') {
    setup.colours = ColourMode::NoColour;
  } else if (colourTerm != nullptr &&
             (std::strcmp(colourTerm, "truecolor") == 0 || std::strcmp(colourTerm, "24bit") == 0)) {
    setup.colours = ColourMode::TrueColour;
  }
  return setup;
}

HostConsole OpenHostConsole() { return OpenHostConsole(SetupFromEnvironment()); }

HostConsole OpenHostConsole(const TerminalSetup& setup) {
  InstallTerminalSignalHandlers();

  const StandardStream output =
      isatty(setup.outputFd) == 1 ? StandardStream::Terminal : StandardStream::Redirected;
  const bool termUsable = !setup.term.empty() && setup.term != "dumb";
  TerminalFd screen;
  if (termUsable) {
    if (output == StandardStream::Terminal) {
      screen = {setup.outputFd, Ownership::Borrowed};
    } else {
      screen = {OpenTerminal(setup.controllingTerminal), Ownership::Owned};
    }
  }
  // Lines are drawn only on a display that is standard output itself.
  const LineRoute lines = screen.fd >= 0 && screen.fd == setup.outputFd
                              ? LineRoute::Screen
                              : LineRoute::StandardOutput;

  const StandardStream input =
      isatty(setup.inputFd) == 1 ? StandardStream::Terminal : StandardStream::Redirected;
  const TerminalFd keyboardTerminal =
      input == StandardStream::Terminal
          ? TerminalFd{setup.inputFd, Ownership::Borrowed}
          : TerminalFd{OpenTerminal(setup.controllingTerminal), Ownership::Owned};

  auto display = std::make_unique<TerminalDisplay>(screen, lines, setup.outputFd, output,
                                                   setup.colours, setup.abilities);
  auto keyboard = std::make_unique<TerminalKeyboard>(keyboardTerminal, input);
  if (setup.abilities.reportsCursor && screen.fd >= 0 && keyboard->fd() >= 0 &&
      SameTerminal(screen.fd, keyboard->fd())) {
    display->SetReplyKeyboard(keyboard.get());
  }
  display->SetTmuxPane(setup.tmuxPane);
  return {std::move(display), std::move(keyboard), std::make_unique<MonotonicTicks>()};
}

}  // namespace platform
