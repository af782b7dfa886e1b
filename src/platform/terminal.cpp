#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/interrupts.h"
#include "platform/terminal_restore.h"

namespace platform {

namespace {

// Written by the running program, read by a signal handler: the descriptors
// are published last, after the data they guard, and cleared first.
volatile std::sig_atomic_t display_fd = -1;
volatile std::sig_atomic_t keyboard_fd = -1;
// Set when the stopped job is continued: the display draws its screen again.
volatile std::sig_atomic_t continued = 0;
termios keyboard_saved{};
termios keyboard_run{};

constexpr char EndingBytes[] = "\x1b[0m\x1b[?25h";
constexpr char HiddenCursorBytes[] = "\x1b[?25l";

constexpr int RestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void GiveBackAndRaise(int signal_number) {
  const int saved_errno = errno;
  if (HoldBack(signal_number)) {
    // The run ends at its next safe point (see interrupts.h); until then this
    // handler stays, since SA_RESETHAND has just taken it away.
    struct sigaction again {};
    again.sa_handler = GiveBackAndRaise;
    sigemptyset(&again.sa_mask);
    again.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal_number, &again, nullptr);
    errno = saved_errno;
    return;
  }
  RestoreTerminalNow();
  errno = saved_errno;
  // The handler was installed with SA_RESETHAND and SA_NODEFER: the action is
  // the default again and the signal is not blocked, so this ends the run.
  raise(signal_number);
}

void WriteBytes(int fd, const char* bytes, std::size_t count) noexcept {
  ssize_t written;
  do {
    written = write(fd, bytes, count);
  } while (written < 0 && errno == EINTR);
}

// Takes the terminal again when the stopped job is continued: the run's
// modes, and the cursor hidden, as they were when it stopped. While the
// interpreter has the console the keyboard is not remembered, and the
// terminal stays as the interpreter has it.
void TakeTerminalAgain() noexcept {
  const int keyboard = keyboard_fd;
  if (keyboard < 0) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tcsetattr(keyboard, TCSANOW, &keyboard_run);
  const int display = display_fd;
  if (display >= 0) WriteBytes(display, HiddenCursorBytes, sizeof HiddenCursorBytes - 1);
}

// Ctrl-Z: the shell gets the terminal as it gave it (cursor shown, its modes),
// the run stops as by the default action, and goes on in its own modes when
// it is continued.
extern "C" void GiveBackAndStop(int signal_number) {
  const int saved_errno = errno;
  RestoreTerminalNow();
  struct sigaction stop {}, ours {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signal_number, &stop, &ours);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  // Continued.
  sigaction(signal_number, &ours, nullptr);
  TakeTerminalAgain();
  errno = saved_errno;
}

// A continued job finds the shell's lines on the terminal (its "Stopped", the
// "fg" typed), whether it was stopped by Ctrl-Z or by SIGSTOP: the display
// draws its screen again at its next chance.
extern "C" void NoteContinued(int) { continued = 1; }

int OpenTerminal(const std::string& path) {
  if (path.empty()) return -1;
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && !isatty(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SameTerminal(int a, int b) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

namespace terminal_restore {

void RememberDisplay(int fd) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  display_fd = fd;
}

void ForgetDisplay() noexcept { display_fd = -1; }

void RememberKeyboard(int fd, const termios& saved, const termios& run) noexcept {
  keyboard_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  keyboard_saved = saved;
  keyboard_run = run;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  keyboard_fd = fd;
}

void ForgetKeyboard() noexcept { keyboard_fd = -1; }

bool TakeContinued() noexcept {
  if (continued == 0) return false;
  continued = 0;
  return true;
}

}  // namespace terminal_restore

void RestoreTerminalNow() noexcept {
  const int display = display_fd;
  if (display >= 0) WriteBytes(display, EndingBytes, sizeof EndingBytes - 1);
  const int keyboard = keyboard_fd;
  if (keyboard >= 0) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tcsetattr(keyboard, TCSANOW, &keyboard_saved);
  }
}

void InstallTerminalSignalHandlers() {
  for (const int signal_number : RestoredSignals) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = GiveBackAndRaise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal_number, &action, nullptr);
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
  struct sigaction on_continue {};
  on_continue.sa_handler = NoteContinued;
  sigemptyset(&on_continue.sa_mask);
  on_continue.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &on_continue, nullptr);
}

int DisplayRowsFor(int terminal_rows) {
  if (terminal_rows >= 50) return 50;
  if (terminal_rows >= 43) return 43;
  return 25;
}

TerminalSetup SetupFromEnvironment() {
  TerminalSetup setup;
  if (const char* term = std::getenv("TERM")) setup.term = term;
  const char* no_colour = std::getenv("NO_COLOR");
  const char* colour_term = std::getenv("COLORTERM");
  if (no_colour != nullptr && no_colour[0] != '\0') {
    setup.colours = ColourMode::NoColour;
  } else if (colour_term != nullptr &&
             (std::strcmp(colour_term, "truecolor") == 0 || std::strcmp(colour_term, "24bit") == 0)) {
    setup.colours = ColourMode::TrueColour;
  }
  return setup;
}

HostConsole OpenHostConsole(const TerminalSetup& setup) {
  InstallTerminalSignalHandlers();

  const StandardStream output =
      isatty(setup.output_fd) == 1 ? StandardStream::Terminal : StandardStream::Redirected;
  const bool term_usable = !setup.term.empty() && setup.term != "dumb";
  TerminalFd screen;
  if (term_usable) {
    if (output == StandardStream::Terminal) {
      screen = {setup.output_fd, Ownership::Borrowed};
    } else {
      screen = {OpenTerminal(setup.controlling_terminal), Ownership::Owned};
    }
  }
  // Lines are drawn only on a display that is standard output itself.
  const LineRoute lines = screen.fd >= 0 && screen.fd == setup.output_fd
                              ? LineRoute::Screen
                              : LineRoute::StandardOutput;

  const StandardStream input =
      isatty(setup.input_fd) == 1 ? StandardStream::Terminal : StandardStream::Redirected;
  const TerminalFd keyboard_terminal =
      input == StandardStream::Terminal
          ? TerminalFd{setup.input_fd, Ownership::Borrowed}
          : TerminalFd{OpenTerminal(setup.controlling_terminal), Ownership::Owned};

  auto display =
      std::make_unique<TerminalDisplay>(screen, lines, setup.output_fd, output, setup.colours);
  auto keyboard = std::make_unique<TerminalKeyboard>(keyboard_terminal, input);
  if (screen.fd >= 0 && keyboard->fd() >= 0 && SameTerminal(screen.fd, keyboard->fd())) {
    display->SetReplyInput(keyboard->fd());
  }
  return {std::move(display), std::move(keyboard), std::make_unique<MonotonicTicks>()};
}

}  // namespace platform
