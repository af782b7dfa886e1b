#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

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

// How long bytes that may begin an answer are held before they are taken for
// keys (ESC on its own is the Escape key), and how long after it was asked
// a question's answers are looked for: an answer later than that (beyond any
// round trip) is not waited for at the end, and keys typed later are left
// for the shell.
constexpr std::chrono::milliseconds PieceLimit{300};
constexpr std::chrono::milliseconds QuestionLife{2000};

// How often a wait for a key looks up from it.
constexpr std::chrono::milliseconds ReadKeyPoll{10};

// Writes all bytes, retrying after EINTR; stops quietly when the descriptor
// fails.
void WriteRequest(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = Retry([&] { return write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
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

bool TerminalKeyboard::AskCursor(int display, std::chrono::milliseconds limit, Position& where) {
  if (fd_ < 0 || modes_ != Modes::Run || QuestionOpen() || !keys_.empty()) return false;
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting != 0) return false;
  cursorAwaited_ = true;
  attributesAwaited_ = true;
  cursorGiven_ = false;
  asked_ = Clock::now();
  // ESC [ 6 n: where is the cursor; ESC [ c: what are you (the sentinel).
  WriteRequest(display, "\x1b[6n\x1b[c");
  const auto deadline = asked_ + limit;
  while (cursorAwaited_ || (attributesAwaited_ && !cursorGiven_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    Take();
  }
  if (!cursorGiven_) return false;
  where = cursor_;
  return true;
}

void TerminalKeyboard::Take() {
  if (fd_ < 0) return;
  if ((cursorAwaited_ || attributesAwaited_) && Clock::now() - asked_ >= QuestionLife) {
    cursorAwaited_ = false;
    attributesAwaited_ = false;
  }
  // A byte at a time, and no further than the last answer: what was typed
  // after it stays in the terminal, for the pauses to notice and the shell to
  // read.
  while (QuestionOpen()) {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    char byte = 0;
    if (Retry([&] { return read(fd_, &byte, 1); }) != 1) break;
    Sort(byte);
    pendingSince_ = Clock::now();
  }
  // The Escape key, or a key whose bytes only begin like an answer's.
  if (!pending_.empty() && Clock::now() - pendingSince_ >= PieceLimit) {
    keys_ += pending_;
    pending_.clear();
  }
}

// The answers are ESC [ row ; column R (the cursor) and ESC [ ? parameters c
// (the device attributes, which come last). Each is dropped once; anything
// else is keys, in the order it came. Once the attributes have come, nothing
// more is awaited: a later ESC [ 1 ; 2 R is Shift-F3.
void TerminalKeyboard::Sort(char byte) {
  if (pending_.empty()) {
    if (byte == '\x1b') {
      pending_.push_back(byte);
    } else {
      keys_.push_back(byte);
    }
    return;
  }
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  pending_.push_back(byte);
  const std::size_t n = pending_.size();
  bool fits = false;
  if (n == 2) {
    fits = byte == '[';
  } else if (pending_[2] == '?') {
    // The device attributes: ESC [ ? digits and semicolons, c.
    if (!attributesAwaited_) {
      fits = false;
    } else if (n == 3 || isDigit(byte) || byte == ';') {
      fits = n < 64;
    } else if (byte == 'c' && n > 3) {
      pending_.clear();
      attributesAwaited_ = false;
      // Nothing comes after it: a terminal that has not reported its cursor
      // by now does not.
      cursorAwaited_ = false;
      return;
    }
  } else if (cursorAwaited_) {
    // The cursor: ESC [ row ; column R.
    if (isDigit(byte) || (byte == ';' && pending_.find(';') == n - 1 && isDigit(pending_[n - 2]))) {
      fits = n < 32;
    } else if (byte == 'R' && pending_.find(';') != std::string::npos && isDigit(pending_[n - 2])) {
      int row = 0, column = 0;
      bool inColumn = false;
      for (std::size_t i = 2; i + 1 < n; ++i) {
        if (pending_[i] == ';') {
          inColumn = true;
        } else {
          int& value = inColumn ? column : row;
          value = std::min(value * 10 + (pending_[i] - '0'), 100000);
        }
      }
      pending_.clear();
      cursorAwaited_ = false;
      if (row >= 1 && column >= 1) {
        cursor_ = {row, column};
        cursorGiven_ = true;
      }
      return;
    }
  }
  if (fits) return;
  // Not an answer: keys, the last byte perhaps the start of another.
  pending_.pop_back();
  keys_ += pending_;
  pending_.clear();
  Sort(byte);
}

void TerminalKeyboard::Settle() {
  if (fd_ < 0) return;
  const auto giveUp = std::max(asked_ + QuestionLife, pendingSince_ + PieceLimit);
  while (QuestionOpen()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd_, POLLIN, 0};
    const int timeout = static_cast<int>(std::min<long long>(left, PieceLimit.count()));
    if (poll(&wait, 1, timeout) < 0 && errno != EINTR) break;
    Take();
  }
  // Given up: what may still come of it is no longer looked for.
  cursorAwaited_ = false;
  attributesAwaited_ = false;
  if (!pending_.empty()) {
    keys_ += pending_;
    pending_.clear();
  }
}

std::size_t TerminalKeyboard::WaitingCount() {
  if (fd_ < 0) return 0;
  if (QuestionOpen()) {
    Take();
    // Still open: whatever waits now arrived after Take's last look (the
    // next piece of an answer, the attributes behind the cursor report) and
    // may be an answer; it is sorted on the next look, and until then only
    // the keys already read count, so that an answer never counts as a key.
    if (QuestionOpen()) return keys_.size();
  }
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  return keys_.size() + static_cast<std::size_t>(waiting);
}

void TerminalKeyboard::DiscardWaiting() {
  if (fd_ < 0) return;
  // The answers among the waiting bytes are read first, so that what is
  // thrown away cannot cut one in two.
  if (QuestionOpen()) Take();
  keys_.clear();
  tcflush(fd_, TCIFLUSH);
}

void TerminalKeyboard::ReadKey(const StopCheck& meanwhile) {
  if (fd_ < 0) return;
  while (keys_.empty()) {
    if (meanwhile()) return;
    pollfd wait{fd_, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(ReadKeyPoll.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      if (QuestionOpen()) Take();
      continue;
    }
    if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (QuestionOpen()) {
      Take();
      continue;
    }
    // The bytes of one key (an escape sequence, a UTF-8 character) arrive
    // together; one read takes them.
    char key[16];
    const ssize_t got = Retry([&] { return read(fd_, key, sizeof key); });
    if (got < 0 && errno == EAGAIN) continue;
    return;
  }
  // The keys read meanwhile came together or in a row: all of them are the
  // key.
  keys_.clear();
}

void TerminalKeyboard::Release() {
  if (modes_ != Modes::Run) return;
  // The next reader must not get an answer meant for the run.
  Settle();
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
