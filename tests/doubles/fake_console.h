// Fake display, keyboard and timer for tests of the console and of whole runs.
//
// All three write to one shared event log, so that a test can assert the order
// of what a user would see and hear:
//   "mode 40x25"                      a text mode was set
//   "screen: <rows>"                  the screen was shown: the row texts without
//                                     trailing blanks, joined by "|", trailing
//                                     empty rows left out ("screen: " is blank)
//   "border 3"                        a bordered display took a border colour
//   "bell"
//   "cursor hidden", "cursor shown at 3,1" (row, column)
//   "display released", "display resumed", "display restored"
//   "stdout: <text>"                  bytes written to a redirected standard
//                                     output, a trailing CR LF left out
//   "pause 36 ticks", "pause ended by key after 3 ticks"
//   "delay 100 ms"
//   "key read", "key read: none", "keys discarded: 2"
//   "keyboard released", "keyboard resumed", "keyboard restored"
// Time is virtual: a wait advances the fake clock at once, so a whole run with
// three 5-second pauses takes microseconds.
//
// A fuzz target or a benchmark that runs the program many times over wants a
// console that shows nothing and keeps nothing it does not look at: the
// display then records only what was printed (Record::Output), or only how
// many bytes (Record::CountOnly), and logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace doubles {

using EventLog = std::vector<std::string>;

class FakeTicks final : public platform::Ticks {
 public:
  explicit FakeTicks(EventLog& log) : log_(log) {}

  std::int64_t WaitTicks(std::int64_t count, const platform::StopCheck& stop) override;
  void Delay(std::chrono::milliseconds duration) override;

  // The virtual tick count, starting at 0, and the ticks that waits took.
  std::int64_t Now() const { return now_; }
  std::int64_t TicksWaited() const { return waited_; }
  void AdvanceTo(std::int64_t tick);

 private:
  EventLog& log_;
  std::int64_t now_ = 0;
  std::int64_t waited_ = 0;
};

class FakeKeyboard final : public platform::Keyboard {
 public:
  FakeKeyboard(EventLog& log, FakeTicks& ticks) : log_(log), ticks_(ticks) {}

  // A key pressed when the virtual clock reaches a tick, or one that is
  // already waiting (typed before whatever comes next).
  void PressKeyAt(std::int64_t tick, char key = 'x');
  void PressKeyNow(char key = 'x') { PressKeyAt(ticks_.Now(), key); }

  // No keyboard at all, or a keyboard that is not the standard input.
  void SetAbsent() { present_ = false; }
  void SetInputRedirected() { inputIsTerminal_ = false; }

  // The keys pressed so far and not read or discarded, in order.
  std::string Unread() const;

  bool Present() const override { return present_; }
  bool InputIsTerminal() const override { return present_ && inputIsTerminal_; }
  std::size_t WaitingCount() override;
  void DiscardWaiting() override;
  void ReadKey(const platform::StopCheck& meanwhile) override;
  void Release() override { log_.push_back("keyboard released"); }
  void Resume() override { log_.push_back("keyboard resumed"); }
  void Restore() override { log_.push_back("keyboard restored"); }

 private:
  struct Key {
    std::int64_t tick;
    char key;
  };

  EventLog& log_;
  FakeTicks& ticks_;
  std::vector<Key> keys_;  // in the order they are pressed
  bool present_ = true;
  bool inputIsTerminal_ = true;
};

class FakeDisplay final : public platform::Display {
 public:
  // What the display keeps: every event in the log and every printed byte,
  // only the printed bytes, or only their count.
  enum class Record { Everything, Output, CountOnly };

  struct Options {
    platform::DisplayClass displayClass = platform::DisplayClass::Colour;
    int startColumns = 80;
    int rows = 25;
    // StandardOutput simulates a redirected standard output.
    platform::LineRoute lines = platform::LineRoute::Screen;
    platform::Position startCursor{1, 1};
    Record record = Record::Everything;
  };

  explicit FakeDisplay(EventLog& log) : FakeDisplay(log, Options{}) {}
  FakeDisplay(EventLog& log, Options options);

  // Where the cursor stands after the next Release, as if the program that
  // ran meanwhile had moved it.
  void SetCursorAfterRelease(platform::Position where) { afterRelease_ = where; }

  // What was last shown: width, row texts, colour bytes, cursor.
  int Columns() const { return shownColumns_; }
  int ModeColumns() const { return modeColumns_; }
  int ShownRows() const { return options_.rows; }
  std::string RowText(int row) const;
  std::uint8_t ColourAt(int row, int column) const;
  platform::Position Cursor() const { return cursor_; }
  bool CursorVisible() const { return cursorVisible_; }
  int Bells() const { return bells_; }
  int Shows() const { return shows_; }
  int Border() const { return border_; }
  // Every byte written to the redirected standard output (nothing with
  // Record::CountOnly), and how many bytes were written.
  const std::string& Output() const { return output_; }
  std::size_t OutputBytes() const { return outputBytes_; }

  platform::DisplayClass Class() const override { return options_.displayClass; }
  int StartColumns() const override { return options_.startColumns; }
  int Rows() const override { return options_.rows; }
  platform::LineRoute Lines() const override { return options_.lines; }
  bool OutputIsTerminal() const override {
    return options_.lines == platform::LineRoute::Screen;
  }
  void SetMode(int columns) override;
  void Show(const platform::ScreenView& screen) override;
  void SetBorder(int colour) override;
  void Bell() override;
  void HideCursor() override;
  void ShowCursor(platform::Position where) override;
  platform::Position CursorPosition() override { return cursor_; }
  void Release(platform::Position cursor) override;
  void Resume() override;
  void Restore(platform::Position cursor) override;
  void WriteOutput(std::string_view bytes) override;

  // Called after every write to standard output, as a person or a script
  // watching it would react to what they see.
  void OnOutput(std::function<void()> seen) { onOutput_ = std::move(seen); }

 private:
  // Adds an event to the log when the display records everything.
  void Log(std::string entry);

  EventLog& log_;
  Options options_;
  int modeColumns_;
  int shownColumns_;
  std::vector<platform::Cell> cells_;
  platform::Position cursor_;
  bool cursorVisible_ = true;
  std::optional<platform::Position> afterRelease_;
  int bells_ = 0;
  int shows_ = 0;
  int border_ = 0;
  std::string output_;
  std::size_t outputBytes_ = 0;
  std::function<void()> onOutput_;
};

// The three fakes over one log, ready to hand to a Console.
struct FakeConsole {
  explicit FakeConsole(FakeDisplay::Options options = {}) : display(log, options) {}

  // The display's options for a console of many runs: printed lines
  // redirected to standard output and kept as `record` says, nothing logged
  // by the display. (keyboard.SetAbsent() takes the keyboard away as well.)
  static FakeDisplay::Options Quiet(FakeDisplay::Record record) {
    return {.lines = platform::LineRoute::StandardOutput, .record = record};
  }

  EventLog log;
  FakeTicks ticks{log};
  FakeKeyboard keyboard{log, ticks};
  FakeDisplay display;
};

}  // namespace doubles
