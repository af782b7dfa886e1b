// The console's display, keyboard and timer on a POSIX terminal.
//
// The display draws the PC text screen at the terminal's top-left from a
// shadow buffer, with absolute cursor addressing, and writes nothing outside
// it. It is the terminal on standard output when that is one; otherwise
// /dev/tty when it opens; otherwise there is no display. TERM unset or "dumb"
// means no display. Printed lines go to standard output, with CR LF, whenever
// they are not drawn on a display on standard output.
//
// The keyboard is standard input when that is a terminal, else /dev/tty. It is
// put into non-canonical, no-echo mode for the whole run and restored with
// TCSANOW, so typed keys are never flushed. Key presses show as growth of the
// waiting count (FIONREAD) and are never read by a pause.
//
// The terminal is always given back: RestoreConsole does it, the destructors
// do it, and SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE do it with
// async-signal-safe calls before the signal is raised again with its default
// action, so that the run ends by the signal (a shell reports 128 + n).
// SIGTSTP (Ctrl-Z) gives it back the same way and stops the run; when the job
// is continued, the run takes it again in its own modes.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/monotonic_ticks.h"
#include "platform/ticks.h"

namespace platform {

enum class ColourMode {
  Palette16,   // SGR 30-37, 90-97 and 40-47
  TrueColour,  // the exact CGA RGB values (COLORTERM truecolor or 24bit)
  NoColour,    // no colour at all (NO_COLOR set and not empty)
};

// The SGR sequence that sets a colour byte's colours and blink, from a reset.
std::string ColourSequence(std::uint8_t colour, ColourMode mode);

// The UTF-8 text of a code page 437 character as a terminal shows it.
std::string_view GlyphOf(std::uint8_t character);

// What the host offers: the descriptors of standard input and output, the
// controlling terminal to fall back on, and the environment's TERM, COLORTERM
// and NO_COLOR.
struct TerminalSetup {
  int input_fd = 0;
  int output_fd = 1;
  std::string controlling_terminal = "/dev/tty";  // empty: none
  std::string term;                               // empty: TERM unset
  ColourMode colours = ColourMode::Palette16;
};

// The setup of this process: standard input and output, /dev/tty and the
// environment.
TerminalSetup SetupFromEnvironment();

// The display rows for a terminal of this height: 50 or 43 when it has at
// least that many, else 25.
int DisplayRowsFor(int terminal_rows);

class TerminalDisplay final : public Display {
 public:
  // fd: the terminal to draw on, or -1 for no display; owned when owns_fd.
  // lines: where printed lines go; output_fd: the run's standard output.
  TerminalDisplay(int fd, bool owns_fd, LineRoute lines, int output_fd, bool output_is_terminal,
                  ColourMode colours);
  ~TerminalDisplay() override;
  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  // The terminal side on which the terminal answers a cursor position report:
  // the keyboard's descriptor when it is the same terminal, else -1.
  void SetReplyInput(int fd) { reply_fd_ = fd; }

  DisplayClass Class() const override { return DisplayClass::Colour; }
  int StartColumns() const override { return 80; }
  int Rows() const override { return rows_; }
  LineRoute Lines() const override { return lines_; }
  bool OutputIsTerminal() const override { return output_is_terminal_; }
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

 private:
  void Write(std::string_view bytes);
  void EnterUse();
  std::string MoveTo(Position where) const;
  bool AskCursorPosition(Position& where);

  int fd_;
  bool owns_fd_;
  LineRoute lines_;
  int output_fd_;
  bool output_is_terminal_;
  ColourMode colours_;
  int rows_ = 25;
  int reply_fd_ = -1;
  bool in_use_ = false;
  bool released_ = false;
  Position parked_{1, 1};
  // What the terminal shows of the virtual screen, and the terminal's size
  // when it was drawn; an empty shadow means nothing is known.
  std::vector<Cell> shadow_;
  int shadow_columns_ = 0;
  int drawn_terminal_rows_ = 0;
  int drawn_terminal_columns_ = 0;
};

class TerminalKeyboard final : public Keyboard {
 public:
  // fd: the keyboard terminal, or -1 for none; owned when owns_fd. The
  // terminal goes into the run's modes at once.
  TerminalKeyboard(int fd, bool owns_fd, bool input_is_terminal);
  ~TerminalKeyboard() override;
  TerminalKeyboard(const TerminalKeyboard&) = delete;
  TerminalKeyboard& operator=(const TerminalKeyboard&) = delete;

  int fd() const { return fd_; }

  bool Present() const override { return fd_ >= 0; }
  bool InputIsTerminal() const override { return fd_ >= 0 && input_is_terminal_; }
  std::size_t WaitingCount() override;
  void DiscardWaiting() override;
  void ReadKey() override;
  void Release() override;
  void Resume() override;
  void Restore() override;

 private:
  int fd_;
  bool owns_fd_;
  bool input_is_terminal_;
  bool modes_set_ = false;
  termios saved_{};
  termios run_{};
};

// The host's console: display, keyboard and ticks over the terminal.
struct HostConsole {
  std::unique_ptr<Display> display;
  std::unique_ptr<Keyboard> keyboard;
  std::unique_ptr<Ticks> ticks;
};

// Builds the display, keyboard and ticks for a setup, after installing the
// signal handlers that give the terminal back. Never fails: what cannot be
// opened is simply absent.
HostConsole OpenHostConsole(const TerminalSetup& setup = SetupFromEnvironment());

// Installs the handlers of SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE that
// give the terminal back and end the run by the signal, and of SIGTSTP, which
// gives it back while the run is stopped. A signal that was ignored when the
// run began stays ignored.
void InstallTerminalSignalHandlers();

// Gives the terminal back at once: attributes reset, cursor shown, termios
// restored. Async-signal-safe; does nothing when nothing is to be restored.
void RestoreTerminalNow() noexcept;

}  // namespace platform
