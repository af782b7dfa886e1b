// A pseudo-terminal (doubles::Pty) read back through libvterm: the one
// terminal of the console's tests (with a forked child that runs the real
// terminal console on it, doubles/pty_child.h) and of the benchmark of whole
// runs.
//
// The harness keeps the slave side open all the time, so keys written to the
// master stay in the terminal's queue after the child has ended and can be read
// back. Everything the child writes to the terminal is fed to a libvterm
// screen whose cells, colours and cursor state the tests read; libvterm's
// answers (a cursor position report) go back to the child as typed input.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <vterm.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doubles/pty.h"

namespace doubles {

// What a terminal cell shows.
struct ShownCell {
  char32_t character = ' ';
  VTermColor foreground{};
  VTermColor background{};
  bool blink = false;
};

class PtyTerminal {
 public:
  // What the terminal does with the bytes written to it: shows them exactly
  // as written (no LF made CR LF), or processes them as a terminal's line
  // discipline does by default.
  enum class Output { AsWritten, Processed };

  PtyTerminal(int rows, int columns, Output output = Output::AsWritten);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  // The pair under the screen, on which a child is started.
  Pty& pty() { return pty_; }
  int slave() const { return pty_.slave(); }
  const std::string& slavePath() const { return pty_.slavePath(); }

  // Puts bytes on the terminal as if an earlier program had written them.
  void Preload(std::string_view bytes);
  // Fills the whole terminal with '#' on magenta, so that any cell the console
  // writes outside its screen shows.
  void FillWithMarks();

  // Reads what the slave side wrote into the terminal for a while.
  void Pump(std::chrono::milliseconds duration);

  // Shows bytes as if the slave side had written them, for output that
  // reaches the harness another way (a tmux control client's report of a
  // pane).
  void Feed(const char* bytes, std::size_t length);

  // Resizes the terminal (the pty's size and libvterm's), as a user who
  // drags the window does; the child is told by SIGWINCH.
  void Resize(int rows, int columns);

  // Reads no more than this many bytes a second from the slave side, as a
  // slow line does (0: as fast as they come).
  void Throttle(int bytesPerSecond) { bytesPerSecond_ = bytesPerSecond; }

  // When the byte at an offset of Received() arrived (MonotonicNow).
  std::int64_t ArrivalOf(std::size_t offset) const;

  // How the terminal answers what it is asked (its cursor position, its
  // device attributes): as libvterm does, at once; after a delay, as over a
  // slow or remote link; a byte at a time, 20 ms apart, as over a slow line;
  // never, as a serial console or an editor's terminal; only the cursor
  // position, never the attributes.
  enum class Answers { AtOnce, Late, InPieces, Never, CursorOnly };
  void AnswerWith(Answers answers, std::chrono::milliseconds delay = {}) {
    answers_ = answers;
    answerDelay_ = delay;
  }
  void DelayAnswers(std::chrono::milliseconds delay) { AnswerWith(Answers::Late, delay); }
  // Keys the user types while the terminal answers: `before` just before
  // the first answer, `after` just after it, as if typed in that moment.
  void TypeAroundAnswers(std::string before, std::string after) {
    keysBefore_ = std::move(before);
    keysAfter_ = std::move(after);
  }
  // Whether every answer the terminal had to give has been typed.
  bool AnswersSent() const { return due_.empty(); }
  // Every byte the terminal typed as its answers.
  const std::string& Answered() const { return answered_; }

  // Types bytes on the keyboard (writes them to the master side).
  void Type(std::string_view keys);

  // What the terminal shows: a cell (1-based), a row's text from one column to
  // another, whether the cursor is visible, how many bells sounded, every
  // byte received.
  ShownCell At(int row, int column) const;
  std::string Text(int row, int from, int to) const;
  // Whether a row shows the text anywhere.
  bool Shows(std::string_view text) const;
  bool CursorVisible() const { return cursorVisible_; }
  int Bells() const { return bells_; }
  // When each bell arrived (MonotonicNow), and the lines that scrolled off the
  // top into the scrollback, oldest first.
  const std::vector<std::int64_t>& BellTimes() const { return bellTimes_; }
  const std::vector<std::string>& Scrollback() const { return scrollback_; }
  const std::string& Received() const { return received_; }
  // Whether the pen is reset (default colours, no blink).
  bool PenIsPlain() const;

  // The slave's current modes; reading the keys waiting on the slave side.
  termios Modes() const;
  std::string ReadWaitingKeys();

 private:
  static int OnTermProp(VTermProp prop, VTermValue* value, void* user);
  static int OnBell(void* user);
  static int OnPushLine(int columns, const VTermScreenCell* cells, void* user);
  static void OnAnswer(const char* bytes, std::size_t length, void* user);
  void SendDueAnswers();

  Pty pty_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursorVisible_ = true;
  int bells_ = 0;
  std::vector<std::int64_t> bellTimes_;
  std::vector<std::string> scrollback_;
  std::string received_;
  Answers answers_ = Answers::AtOnce;
  std::chrono::milliseconds answerDelay_{0};
  std::string keysBefore_, keysAfter_;
  std::string answered_;
  int bytesPerSecond_ = 0;
  std::int64_t throttleStart_ = 0;
  std::size_t throttled_ = 0;  // bytes read since throttleStart_
  // Where each read began in received_, and when it arrived.
  std::vector<std::pair<std::size_t, std::int64_t>> arrivals_;
  // Bytes not typed yet, each with the time it is due.
  std::vector<std::pair<std::int64_t, std::string>> due_;
};

// The modes compared field by field.
bool SameModes(const termios& a, const termios& b);

// Monotonic nanoseconds, the same clock in every process.
std::int64_t MonotonicNow();

}  // namespace doubles
