#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.h"
#include "platform/terminal_restore.h"

namespace platform {

namespace {

// Sets terminal modes, retrying after EINTR. TCSANOW: modes change without
// flushing, so keys typed meanwhile stay for the next reader.
void SetModes(int fd, const termios& modes) {
  while (tcsetattr(fd, TCSANOW, &modes) != 0 && errno == EINTR) {
  }
}

}  // namespace

TerminalKeyboard::TerminalKeyboard(int fd, bool owns_fd, bool input_is_terminal)
    : fd_(fd), owns_fd_(owns_fd), input_is_terminal_(input_is_terminal) {
  if (fd_ < 0) return;
  if (tcgetattr(fd_, &saved_) != 0) {
    if (owns_fd_) close(fd_);
    fd_ = -1;
    return;
  }
  // Non-canonical so that each key is counted as it is typed, not at the end
  // of a line; no echo so that keys do not write over the screen. Signals
  // from the keyboard stay on, so that Ctrl-C still ends the run.
  run_ = saved_;
  run_.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  run_.c_cc[VMIN] = 1;
  run_.c_cc[VTIME] = 0;
  Resume();
}

TerminalKeyboard::~TerminalKeyboard() {
  Restore();
  if (owns_fd_ && fd_ >= 0) close(fd_);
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
    const int ready = poll(&wait, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    // The bytes of one key (an escape sequence, a UTF-8 character) arrive
    // together; one read takes them.
    char key[16];
    const ssize_t got = read(fd_, key, sizeof key);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;
  }
}

void TerminalKeyboard::Release() {
  if (!modes_set_) return;
  SetModes(fd_, saved_);
  modes_set_ = false;
  terminal_restore::ForgetKeyboard();
}

void TerminalKeyboard::Resume() {
  if (fd_ < 0 || modes_set_) return;
  // Remembered first: a signal from here on gives the saved modes back.
  terminal_restore::RememberKeyboard(fd_, saved_, run_);
  SetModes(fd_, run_);
  modes_set_ = true;
}

void TerminalKeyboard::Restore() { Release(); }

}  // namespace platform
