#include "console/CONSOLE.h"

#include <chrono>
#include <new>

#include "platform/display.h"
#include "platform/held_output.h"
#include "platform/interrupts.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"
#include "base/RUNERROR.h"

namespace talvero {

namespace {

// The fixed delay of the fatal report before it discards waiting keys.
constexpr std::chrono::milliseconds ShortDelayLength{100};

// Printed lines for a redirected standard output are written at most once a
// screen refresh (about 60 a second), as a person watching them could not
// see them sooner, or when this much waits, so that memory stays small.
constexpr std::chrono::steady_clock::duration HeldLinesInterval =
    std::chrono::microseconds(16'667);
constexpr std::size_t HeldLinesLimit = 64 * 1024;

// Ticks of the PC timer for a pause of n seconds: 18 per second and one more
// per five seconds, rounded to the nearest tick (a remainder of 3 or 4 rounds
// up). The sum is taken in 64 bits, so no count of seconds overflows it.
std::int64_t PauseTicks(std::int32_t seconds) {
  if (seconds <= 0) return 0;
  const std::int64_t n = seconds;
  return 18 * n + n / 5 + (n % 5 >= 3 ? 1 : 0);
}

}  // namespace

Console::Console(platform::Display& display, platform::Keyboard& keyboard, platform::Ticks& ticks)
    : display_(display),
      keyboard_(keyboard),
      ticks_(ticks),
      startColumns_(display.StartColumns()),
      screen_(display.StartColumns(), display.Rows()) {
  // As found: the console only records the start; the cells it cannot know are
  // taken as blank, and the cursor as the display has it.
  screen_.TakeCursor(display_.CursorPosition(), DefaultColour);
  platform::SetHeldOutputWriter([this] { WriteHeldLines(); });
}

Console::~Console() {
  platform::SetHeldOutputWriter({});
  WriteHeldLines();
  // Every ending calls RestoreConsole; this only guards an ending that did
  // not, so that the terminal is never left in the run's modes.
  if (state_ != State::Restored) {
    display_.Restore(screen_.Cursor());
    keyboard_.Restore();
  }
}

void Console::EnterUse() {
  if (state_ != State::AsFound) return;
  state_ = State::InUse;
  display_.HideCursor();
}

void Console::TakeCommandCursor() {
  if (state_ != State::Resumed) return;
  state_ = State::InUse;
  screen_.TakeCursor(display_.CursorPosition(), colour_);
  ShowScreen();
}

void Console::ShowScreen() { display_.Show(screen_.View()); }

void Console::WriteHeldLines() {
  if (heldLines_.empty()) return;
  display_.WriteOutput(heldLines_);
  heldLines_.clear();
  lastWrite_ = std::chrono::steady_clock::now();
}

void Console::SetWidth(int columns) {
  const AtWork setting;
  if (columns == screen_.Columns()) {
    // An equal width leaves the screen and the cursor as they are.
    EnterUse();
    return;
  }
  if (columns != 40 && columns != 80) Raise(Condition::IllegalFunctionCall, NoName);
  if (columns == 40 && display_.Class() == platform::DisplayClass::Monochrome) {
    Raise(Condition::IllegalFunctionCall, NoName);
  }
  EnterUse();
  // The mode change puts the cursor at row 1, column 1: where the command
  // left it no longer matters.
  if (state_ == State::Resumed) state_ = State::InUse;
  display_.SetMode(columns);
  screen_.SetMode(columns);
  ShowScreen();
}

void Console::SetColours(int foreground, int background, int border) {
  if (foreground < 0 || foreground > 31 || background < 0 || background > 15 || border < 0 ||
      border > 15) {
    Raise(Condition::IllegalFunctionCall, NoName);
  }
  EnterUse();
  colour_ = CellColour(foreground, background);
  // Only a display with a border of its own takes the border colour; on the
  // others the value is accepted and the border stays black.
  if (display_.Class() == platform::DisplayClass::ColourBordered) {
    border_ = border;
    display_.SetBorder(border);
  }
}

void Console::ClearScreen() {
  const AtWork clearing;
  EnterUse();
  // Clearing puts the cursor at row 1, column 1: where the command left it
  // no longer matters.
  if (state_ == State::Resumed) state_ = State::InUse;
  screen_.Clear(colour_);
  // Clearing writes every cell, also those a command printed on while it had
  // the display, which the screen model never knew.
  display_.ShowAll(screen_.View());
}

void Console::PrintLine(const Text& text) {
  const AtWork printing;
  EnterUse();
  if (display_.Lines() == platform::LineRoute::StandardOutput) {
    // With nothing held, a line whose refresh has come is written at once.
    try {
      heldLines_ += text;
      heldLines_ += "\r\n";
    } catch (const std::bad_alloc&) {
      // No memory to hold the line: what is held goes first, then the line.
      WriteHeldLines();
      display_.WriteOutput(text);
      display_.WriteOutput("\r\n");
      return;
    }
    if (heldLines_.size() >= HeldLinesLimit ||
        std::chrono::steady_clock::now() - lastWrite_ >= HeldLinesInterval) {
      WriteHeldLines();
    }
    return;
  }
  TakeCommandCursor();
  screen_.PrintLine(text, colour_);
  ShowScreen();
}

void Console::Beep() {
  EnterUse();
  WriteHeldLines();
  // The bell sounds over the latest picture; the display waits until that is
  // shown, and spaces bells in a row so that each is heard.
  display_.Refresh();
  display_.Bell();
}

void Console::KeepUp() { display_.KeepUp(); }

void Console::Pause(std::int32_t seconds) {
  const AtWork pausing;
  EnterUse();
  TakeCommandCursor();
  // With no terminal to show the screen and no keyboard to end the pause
  // (a job without a controlling terminal), nobody can see it: it does not
  // wait. The printed lines held back for a redirected output go out all the
  // same.
  if (!keyboard_.Present() && !display_.ReachesTerminal()) {
    WriteHeldLines();
    return;
  }
  // The user sees the latest picture for the whole pause: it is drawn first,
  // the pause counts from when the terminal shows it, and it is drawn again
  // should the terminal lose it meanwhile (Ctrl-Z and fg, a resize).
  display_.Refresh();
  display_.Drain();
  // Keys already waiting do not end the pause: only growth of the count does,
  // so a key typed before the pause, or during the bells before it, does not.
  // Should another reader take bytes meanwhile, the count it left is the new
  // base, so that the next key press is still noticed.
  std::size_t base = keyboard_.WaitingCount();
  // The printed lines held back for a redirected output go out once the
  // count is taken, so that a key pressed on seeing them, however quickly,
  // is a key pressed during the pause.
  WriteHeldLines();
  // A signal held back (the failure screen's pause holds them, so that the
  // line that says why still gets written) ends the pause as a key would.
  const platform::StopCheck keyPressed = [this, &base] {
    if (platform::HeldSignalNumber() != 0) return true;
    display_.KeepUp();
    const std::size_t waiting = keyboard_.WaitingCount();
    if (waiting < base) base = waiting;
    return waiting > base;
  };
  ticks_.WaitTicks(PauseTicks(seconds), keyPressed);
}

void Console::ReleaseConsole() {
  EnterUse();
  // The command interpreter writes to the same standard output.
  WriteHeldLines();
  TakeCommandCursor();
  display_.Refresh();
  state_ = State::Released;
  platform::Position cursor = screen_.Cursor();
  // A full line's cursor (width + 1) is shown on its last column.
  if (cursor.column > screen_.Columns()) cursor.column = screen_.Columns();
  display_.Release(cursor);
  keyboard_.Release();
}

void Console::ResumeConsole() {
  if (state_ != State::Released) return;
  // The keyboard first: a terminal answers a question about its cursor on the
  // keyboard's side, which must be in the run's modes to read it.
  keyboard_.Resume();
  display_.Resume();
  if (display_.CursorReporting() == platform::CursorReport::Asked) {
    // Asking the terminal costs a round trip, and an answer that comes late
    // would be taken for a key: it is asked only if a later screen depends
    // on where the command left the cursor (in the program's own run the
    // next screen is cleared or set to a new width first, so it never is).
    state_ = State::Resumed;
    display_.HideCursor();
    return;
  }
  state_ = State::InUse;
  screen_.TakeCursor(display_.CursorPosition(), colour_);
  display_.HideCursor();
  ShowScreen();
}

void Console::RestoreConsole(AtEnd screen) {
  WriteHeldLines();
  if (screen == AtEnd::StartMode && screen_.Columns() != startColumns_) {
    if (state_ == State::Resumed) state_ = State::InUse;
    display_.SetMode(startColumns_);
    screen_.SetMode(startColumns_);
    ShowScreen();
  }
  TakeCommandCursor();
  display_.Refresh();
  display_.Restore(screen_.Cursor());
  keyboard_.Restore();
  state_ = State::Restored;
}

bool Console::KeyboardAndScreenAreConsole() const {
  return keyboard_.Present() && keyboard_.InputIsTerminal() && display_.OutputIsTerminal();
}

void Console::ShortDelay() {
  WriteHeldLines();
  display_.Refresh();
  ticks_.Delay(ShortDelayLength);
}

void Console::DiscardWaitingKeys() { keyboard_.DiscardWaiting(); }

void Console::WaitForKey() {
  WriteHeldLines();
  display_.Refresh();
  // As during the failure screen's pause, the picture is kept up (drawn
  // again after Ctrl-Z and fg, or a resize), and a signal held back ends the
  // wait as a key would, so that the line that says why is still written.
  keyboard_.ReadKey([this] {
    if (platform::HeldSignalNumber() != 0) return true;
    display_.KeepUp();
    return false;
  });
}

}  // namespace talvero
