#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/terminal.h"
#include "platform/posix/retry.h"
#include "platform/posix/terminal_restore.h"

namespace platform {

namespace {

// Sets terminal modes, retrying after EINTR. TCSANOW: modes change without
// flushing, so keys typed meanwhile stay for the next reader.
void SetModes(int fd, const termios& modes) {
  (void)Retry([&] { return tcsetattr(fd, TCSANOW, &modes); });
}

// The run's modes, the one place they are made: the terminal's own modes
// with these changes, everything else as the user had it.
termios RunModes(const termios& saved) {
  termios run = saved;
  // ICANON off: each key is counted as it is typed, not at the end of a line.
  // ECHO off: typed keys do not write over the screen.
  run.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // VMIN 1, VTIME 0: a read returns as soon as one byte is there, and waits
  // for it without a timer (only a fatal report's key is ever read).
  run.c_cc[VMIN] = 1;
  run.c_cc[VTIME] = 0;
  // ISIG stays on, so that Ctrl-C, Ctrl-\ and Ctrl-Z still reach the run;
  // the output flags (OPOST, ONLCR) stay, so a command's lines end as usual.
  return run;
}

}  // namespace

TerminalKeyboard::TerminalKeyboard(TerminalFd keyboard, StandardStream input)
    : fd_(keyboard.fd), ownership_(keyboard.ownership), input_(input) {
  if (fd_ < 0) return;
  if (tcgetattr(fd_, &saved_) != 0) {
    if (ownership_ == Ownership::Owned) close(fd_);
    fd_ = -1;
    return;
  }
  run_ = RunModes(saved_);
  Resume();
}

TerminalKeyboard::~TerminalKeyboard() {
  Restore();
  if (ownership_ == Ownership::Owned && fd_ >= 0) close(fd_);
}

std::size_t TerminalKeyboard::WaitingCount() {
  if (fd_ < 0) return 0;
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

void TerminalKeyboard::DiscardWaiting() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

void TerminalKeyboard::ReadKey() {
  if (fd_ < 0) return;
  while (true) {
    pollfd wait{fd_, POLLIN, 0};
    const int ready = Retry([&] { return poll(&wait, 1, -1); });
    if (ready <= 0 || (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    // The bytes of one key (an escape sequence, a UTF-8 character) arrive
    // together; one read takes them.
    char key[16];
    const ssize_t got = Retry([&] { return read(fd_, key, sizeof key); });
    if (got < 0 && errno == EAGAIN) continue;
    return;
  }
}

void TerminalKeyboard::Release() {
  if (modes_ != Modes::Run) return;
  SetModes(fd_, saved_);
  modes_ = Modes::Saved;
  terminal_restore::ForgetKeyboard();
}

void TerminalKeyboard::Resume() {
  if (fd_ < 0 || modes_ == Modes::Run) return;
  // Remembered first: a signal from here on gives the saved modes back.
  terminal_restore::RememberKeyboard(fd_, saved_, run_);
  SetModes(fd_, run_);
  modes_ = Modes::Run;
}

// At the end of the run the keyboard gives back what it gives the command
// interpreter: the terminal's own modes.
void TerminalKeyboard::Restore() { Release(); }

}  // namespace platform
