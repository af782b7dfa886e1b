// The console's display and keyboard in a Windows console.
//
// The display draws the PC text screen straight into the console's cells
// (WriteConsoleOutputW): the colour byte is the cell attribute, which has the
// PC's layout, and the code page 437 characters are written as Unicode. For
// the run the console's buffer and window are set to the width of the mode
// (40 or 80 columns) and the screen's rows, when the console allows it; when
// it does not (a console that a terminal emulates), the screen is drawn at
// the window's top-left. The display is standard output when that is a
// console, else the console of the process (CONOUT$) when there is one;
// printed lines go to standard output, in binary with CR LF, whenever it is
// not the console.
//
// The keyboard is the console's input, without line input and echo for the
// run. A key press shows as growth of the count of key-down events waiting in
// the input queue (PeekConsoleInputW); a pause never reads them, so the key
// is there for the command interpreter afterwards.
//
// The display draws only what changed, at most one frame per screen refresh
// (the latest picture always comes, at the next Show or Refresh), and spaces
// bells in a row so that each sounds, as the terminal display does. The
// console holds its cells itself: what was drawn is shown when the call
// returns (nothing to drain before a pause), and a resize of the window
// loses nothing that would have to be drawn again.
//
// The console is always given back (buffer size, window, attributes, cursor,
// modes, and what it showed before the run, with the run's last screen
// below it): Restore does it, the destructors do it, and the console control
// handler does it for Ctrl-C, Ctrl-Break, the closing of the window, logoff
// and shutdown before the process ends with 128 + the number of the signal a
// POSIX host would have sent (Ctrl-C 130, Ctrl-Break 131 as Ctrl-\ on a
// terminal, closing 129 as a hangup, logoff and shutdown 143 as SIGTERM).
// The control handler is the Windows form of the POSIX signal handlers: while
// the run holds ending signals back (platform/interrupts.h), Ctrl-C and the
// closing of the window, logoff and shutdown are only recorded, and the run
// ends by them at its next safe point with whole lines in its output; the
// handler of a closing waits for that, since the host ends the process as
// soon as the handler returns. Ctrl-Break, like SIGQUIT, ends the run at once.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/code_page_437.h"
#include "platform/display.h"
#include "platform/host.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace platform {

// The console attribute of a PC colour byte: the same bits, except the blink
// bit, which a console would show as a bright background.
WORD AttributeOf(std::uint8_t colour);

// The POSIX signal a console control event stands for, and the exit status
// of an ending by it, 128 + that signal (see above).
int ControlEventSignal(DWORD event);
int ControlEventStatus(DWORD event);

// Gives the console back as the control handler does and ends the process
// with the status; callable from any thread.
[[noreturn]] void GiveBackConsoleAndExit(int status);

class ConsoleDisplay final : public Display {
 public:
  // output: the console screen buffer to draw on, or INVALID_HANDLE_VALUE for
  // none; owned when owns. lines: where printed lines go; standardOutput:
  // the run's standard output.
  ConsoleDisplay(HANDLE output, bool owns, LineRoute lines, HANDLE standardOutput,
                 bool outputIsConsole);
  ~ConsoleDisplay() override;
  ConsoleDisplay(const ConsoleDisplay&) = delete;
  ConsoleDisplay& operator=(const ConsoleDisplay&) = delete;

  DisplayClass Class() const override { return DisplayClass::Colour; }
  int StartColumns() const override { return 80; }
  int Rows() const override { return rows_; }
  LineRoute Lines() const override { return lines_; }
  bool OutputIsTerminal() const override { return outputIsConsole_; }
  int VisibleColumns() const override;
  void SetMode(int columns) override;
  void Show(const ScreenView& screen) override;
  void ShowAll(const ScreenView& screen) override;
  void Refresh() override;
  void SetBorder(int) override {}
  void Bell() override;
  void HideCursor() override;
  void ShowCursor(Position where) override;
  Position CursorPosition() override;
  void Release(Position cursor) override;
  void Resume() override;
  void Restore(Position cursor) override;
  void WriteOutput(std::string_view bytes) override;

  // Gives the console back from the control handler's thread; the display
  // draws nothing afterwards.
  void RestoreFromHandler();

 private:
  using Clock = std::chrono::steady_clock;

  void EnterUse();
  void Fit(int columns, int rows);
  void Take(const ScreenView& screen, bool all);
  void Draw();
  COORD Origin() const { return origin_; }
  // The console's cursor shown at a screen position.
  void PutCursor(Position where);
  // Gives the console back as it was at the start, the last picture's rows
  // above `cursor` kept below the old rows; once.
  void RestoreLocked(Position cursor);
  // The start's buffer and window sizes, when the run changed them.
  void RestoreSize();
  // The start's rows (`oldRows` of them) and the picture's, the oldest
  // dropped when they do not fit; the count of rows kept.
  int RestoreCells(int oldRows, int pictureRows);
  // The cursor at the screen's, or below the old rows when given; the
  // window moved only as far as the cursor needs to be seen.
  void PlaceCursor(Position cursor, int keptRows, std::optional<int> belowOldRows);

  std::mutex mutex_;
  HANDLE output_;
  bool owns_;
  LineRoute lines_;
  HANDLE standardOutput_;
  bool outputIsConsole_;
  int rows_ = 25;
  // The console's life, one state at a time.
  enum class State {
    AsFound,   // nothing drawn yet: the console shows what it showed
    InUse,     // the screen drawn, the run's modes set
    Released,  // the command interpreter has the console
    Restored,  // given back at the end of the run
  };
  State state_ = State::AsFound;
  bool InUse() const { return state_ != State::AsFound; }
  // Whether the buffer and window are the screen's own size, or the screen
  // is drawn at the window's top-left.
  bool fitted_ = false;
  COORD fittedFor_{0, 0};  // the size last asked for, fitted or not
  COORD origin_{0, 0};
  Position parked_{1, 1};
  Position drawnCursor_{0, 0};  // where the last frame left the cursor
  // The start record: the buffer, its window, attributes, cursor and mode,
  // and the buffer's cells down to the cursor's row.
  bool known_ = false;
  CONSOLE_SCREEN_BUFFER_INFO start_{};
  CONSOLE_CURSOR_INFO startCursor_{};
  DWORD startMode_ = 0;
  std::vector<CHAR_INFO> startCells_;
  // The latest picture the display was shown, whether it still waits to be
  // drawn, and whether every cell of it must be drawn.
  std::vector<Cell> picture_;
  int pictureColumns_ = 0;
  int pictureRows_ = 0;
  bool pictureWaiting_ = false;
  bool drawAll_ = false;
  Clock::time_point lastFrame_{};
  // The screen as last drawn.
  std::vector<Cell> shadow_;
  int shadowColumns_ = 0;
  int shadowRows_ = 0;
  // When the last bell sounded.
  Clock::time_point lastBell_{};
};

class ConsoleKeyboard final : public Keyboard {
 public:
  // input: the console input buffer, or INVALID_HANDLE_VALUE for none; owned
  // when owns. It goes into the run's modes at once.
  ConsoleKeyboard(HANDLE input, bool owns, bool inputIsConsole);
  ~ConsoleKeyboard() override;
  ConsoleKeyboard(const ConsoleKeyboard&) = delete;
  ConsoleKeyboard& operator=(const ConsoleKeyboard&) = delete;

  bool Present() const override { return input_ != INVALID_HANDLE_VALUE; }
  bool InputIsTerminal() const override { return Present() && inputIsConsole_; }
  std::size_t WaitingCount() override;
  void DiscardWaiting() override;
  void ReadKey(const StopCheck& meanwhile) override;
  void Release() override;
  void Resume() override;
  void Restore() override;

 private:
  HANDLE input_;
  bool owns_;
  bool inputIsConsole_;
  bool modesSet_ = false;
  DWORD saved_ = 0;
  DWORD run_ = 0;
};

}  // namespace platform
