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
// The console is always given back (buffer size, window, attributes, cursor,
// modes, and what it showed before the run, with the run's last screen
// below it): Restore does it, the destructors do it, and the console control
// handler does it for Ctrl-C, Ctrl-Break, the closing of the window, logoff
// and shutdown before the process ends with 128 + the number of the signal a
// POSIX host would have sent (Ctrl-C 130, Ctrl-Break 131 as Ctrl-\ on a
// terminal, closing 129 as a hangup, logoff and shutdown 143 as SIGTERM).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace platform {

// The Unicode character a code page 437 byte shows as, its graphic characters
// below 32 and at 127 included.
wchar_t UnicodeOf(std::uint8_t character);

// The console attribute of a PC colour byte: the same bits, except the blink
// bit, which a console would show as a bright background.
WORD AttributeOf(std::uint8_t colour);

// The exit status of an ending by a console control event (see above).
int ControlEventStatus(DWORD event);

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
  void SetMode(int columns) override;
  void Show(const ScreenView& screen) override;
  void ShowAll(const ScreenView& screen) override;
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
  void EnterUse();
  void Fit(int columns, int rows);
  void Draw(const ScreenView& screen, bool all);
  COORD Origin() const { return origin_; }
  void RestoreLocked(Position cursor);

  std::mutex mutex_;
  HANDLE output_;
  bool owns_;
  LineRoute lines_;
  HANDLE standardOutput_;
  bool outputIsConsole_;
  int rows_ = 25;
  bool inUse_ = false;
  bool finished_ = false;
  bool released_ = false;
  // Whether the buffer and window are the screen's own size, or the screen
  // is drawn at the window's top-left.
  bool fitted_ = false;
  COORD fittedFor_{0, 0};  // the size last asked for, fitted or not
  COORD origin_{0, 0};
  Position parked_{1, 1};
  // The start record: the buffer, its window, attributes, cursor and mode,
  // and the buffer's cells down to the cursor's row.
  bool known_ = false;
  CONSOLE_SCREEN_BUFFER_INFO start_{};
  CONSOLE_CURSOR_INFO startCursor_{};
  DWORD startMode_ = 0;
  std::vector<CHAR_INFO> startCells_;
  // The screen as last drawn.
  std::vector<Cell> shadow_;
  int shadowColumns_ = 0;
  int shadowRows_ = 0;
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
  void ReadKey() override;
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

// The host's console: display, keyboard and ticks, with the control handler
// that gives the console back installed first.
struct HostConsole {
  std::unique_ptr<ConsoleDisplay> display;
  std::unique_ptr<ConsoleKeyboard> keyboard;
  std::unique_ptr<Ticks> ticks;
};

HostConsole OpenHostConsole();

}  // namespace platform
