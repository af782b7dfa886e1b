// The console's display, keyboard and timer on a POSIX terminal.
//
// The display draws the PC text screen at the terminal's top-left from a
// shadow buffer, with absolute cursor addressing, and writes nothing outside
// it but blanks in the terminal's own colours. Before its first drawing it
// scrolls the rows the terminal has in use (down to its cursor) into the
// terminal's scrollback, so nothing of them stands beside or below the screen
// and the user can still scroll back to them. It draws only what changed, and
// nothing when nothing changed; during the run at most one frame per screen
// refresh, one write each, and always the latest picture before a pause, a
// bell, a release and the end. After a stop and continue, or a resize, the
// next frame draws everything, within a refresh interval whether the run
// converts or pauses, and never more than one such frame per interval. A
// pause waits until the output has gone out (tcdrain), and so does a bell;
// the terminal is never asked whether it has shown it. Blanks are erased
// where an erase gives the same picture. The one question asked is where
// the cursor stands, before the first frame, for the rows to scroll away
// (see TerminalKeyboard::AskCursor); in tmux, when it cannot be asked, tmux
// says. It is the
// terminal on standard output when that is one; otherwise /dev/tty when it
// opens; otherwise there is no display. TERM unset or "dumb" means no
// display, but the bell still goes to a standard output that is a terminal.
// Printed lines go to standard output, with CR LF, whenever they are not drawn
// on a display on standard output (with LF alone to a terminal that makes
// each LF a CR LF itself). The PC's default colours (light grey on black)
// are drawn in the terminal's own.
//
// The keyboard is standard input when that is a terminal, else /dev/tty. It is
// put into non-canonical, no-echo mode for the whole run and restored with
// TCSANOW, so typed keys are never flushed. Key presses show as growth of the
// waiting count (FIONREAD) and are never read by a pause. It is the
// terminal's one reader: while a question's answers may still come it reads
// what arrives, drops the answers and keeps the keys, in order, as keys the
// program has read; nothing is ever put back into the terminal's input.

// The terminal is always given back: RestoreConsole does it, the destructors
// do it, and SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE do it with
// async-signal-safe calls before the signal is raised again with its default
// action, so that the run ends by the signal (a shell reports 128 + n).
// SIGTSTP (Ctrl-Z) gives it back the same way and stops the run; when the job
// is continued, the run takes it again in its own modes and draws its whole
// screen again over what the shell wrote meanwhile.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/host.h"
#include "platform/keyboard.h"
#include "platform/monotonic_ticks.h"
#include "platform/posix/terminfo.h"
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
  int inputFd = 0;
  int outputFd = 1;
  std::string controllingTerminal = "/dev/tty";  // empty: none
  std::string term;                               // empty: TERM unset
  ColourMode colours = ColourMode::Palette16;
  TerminalAbilities abilities;                    // what TERM's entry says
  std::string tmuxPane;  // the tmux pane the run is in (TMUX_PANE), or empty
};

// Where the cursor of a tmux pane stands, as tmux says (it is asked with
// `tmux display-message`, for a tenth of a second at most), when the pane's
// terminal is the one open on `terminal`.
bool CursorOfTmuxPane(const std::string& pane, int terminal, Position& where);

// The setup of this process: standard input and output, /dev/tty and the
// environment.
TerminalSetup SetupFromEnvironment();

// The display rows for a terminal of this height: 50 or 43 when it has at
// least that many, else 25.
int DisplayRowsFor(int terminalRows);

// Whether an object closes the descriptor it is handed.
enum class Ownership {
  Borrowed,  // the descriptor belongs to the process (standard input or output)
  Owned,     // opened for this object (/dev/tty), closed with it
};

// A terminal descriptor, or -1 for none.
struct TerminalFd {
  int fd = -1;
  Ownership ownership = Ownership::Borrowed;
};

// Whether one of the run's standard streams is the terminal the user looks at.
enum class StandardStream {
  Terminal,
  Redirected,  // a file, a pipe, /dev/null
};

class TerminalKeyboard;

class TerminalDisplay final : public Display {
 public:
  // screen: the terminal to draw on, or fd -1 for no display; lines: where
  // printed lines go; outputFd and output: the run's standard output. Without
  // a display a bell still goes to standard output when that is a terminal.
  TerminalDisplay(TerminalFd screen, LineRoute lines, int outputFd, StandardStream output,
                  ColourMode colours, TerminalAbilities abilities = {});
  ~TerminalDisplay() override;
  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  // The keyboard on which the terminal answers a question, when it is the
  // same terminal and its entry says it reports its cursor; else none.
  void SetReplyKeyboard(TerminalKeyboard* keyboard) { reply_ = keyboard; }
  // The tmux pane the display is, which can say where its cursor stands
  // when the terminal cannot be asked.
  void SetTmuxPane(std::string pane) { tmuxPane_ = std::move(pane); }

  DisplayClass Class() const override { return DisplayClass::Colour; }
  int StartColumns() const override { return 80; }
  int Rows() const override { return rows_; }
  LineRoute Lines() const override { return lines_; }
  bool OutputIsTerminal() const override { return output_ == StandardStream::Terminal; }
  int VisibleColumns() const override;
  void SetMode(int columns) override;
  void Show(const ScreenView& screen) override;
  void ShowAll(const ScreenView& screen) override;
  void Refresh() override;
  void KeepUp() override;
  void Drain() override;
  bool ReachesTerminal() const override;
  void SetBorder(int) override {}
  void Bell() override;
  void HideCursor() override;
  void ShowCursor(Position where) override;
  Position CursorPosition() override;
  CursorReport CursorReporting() const override {
    return reply_ != nullptr ? CursorReport::Asked : CursorReport::Known;
  }
  void Release(Position cursor) override;
  void Resume() override;
  void Restore(Position cursor) override;
  void WriteOutput(std::string_view bytes) override;

 private:
  // The terminal's life, one state at a time.
  enum class State {
    AsFound,   // nothing written yet: the terminal shows what it showed
    InUse,     // earlier content scrolled away, the screen drawn, cursor hidden
    Released,  // another program has the terminal
    Resumed,   // taken back; the cursor stands where that program left it
    Restored,  // given back at the end of the run
  };

  // What the next frame draws.
  enum class Frame {
    Changes,     // the rows that differ from the shadow
    Everything,  // every row, and the terminal beside and below blanked:
                 // another program wrote over it, the shell wrote on it while
                 // the job was stopped, or it was resized
  };

  using Clock = std::chrono::steady_clock;

  void Write(std::string_view bytes);
  void EnterUse();
  bool Drawable() const;
  void Draw();
  std::string MoveTo(Position where) const;
  bool AskCursorPosition(std::chrono::milliseconds limit, Position& where);
  // Appends a run of `count` blanks in the current colours (`colour`) that
  // starts at `column` (0-based) of a row of `columns` cells.
  void AppendBlanks(std::string& out, std::uint8_t colour, int column, int count, int columns,
                    int terminalColumns) const;

  int fd_;
  Ownership ownership_;
  LineRoute lines_;
  int outputFd_;
  StandardStream output_;
  ColourMode colours_;
  int bellFd_;
  int rows_ = 25;
  TerminalKeyboard* reply_ = nullptr;
  TerminalAbilities abilities_;
  // Lines written to a terminal that makes every LF a CR LF itself end in LF.
  bool outputAddsReturns_ = false;
  std::string tmuxPane_;
  State state_ = State::AsFound;
  Position parked_{1, 1};
  // The latest picture the display was shown, and whether it still waits to
  // be drawn (a frame comes at most once per refresh interval).
  std::vector<Cell> picture_;
  int pictureColumns_ = 0;
  int pictureRows_ = 0;
  bool pictureWaiting_ = false;
  // What the terminal shows of the virtual screen, the terminal's size and
  // the cursor when it was drawn (0 rows: nothing drawn yet).
  Frame nextFrame_ = Frame::Changes;
  bool erased_ = false;  // the terminal is blank: nothing drawn on it yet
  std::vector<Cell> shadow_;
  int shadowColumns_ = 0;
  int drawnTerminalRows_ = 0;
  int drawnTerminalColumns_ = 0;
  Position drawnCursor_{0, 0};
  Clock::time_point lastFrame_{};
  // Whether anything was written since the terminal last showed all of it.
  bool undrained_ = false;
  // When the last bell reached the terminal.
  Clock::time_point lastBell_{};
};

class TerminalKeyboard final : public Keyboard {
 public:
  // keyboard: the keyboard terminal, or fd -1 for none; input: whether it is
  // the run's standard input. The terminal goes into the run's modes at once.
  TerminalKeyboard(TerminalFd keyboard, StandardStream input);
  ~TerminalKeyboard() override;
  TerminalKeyboard(const TerminalKeyboard&) = delete;
  TerminalKeyboard& operator=(const TerminalKeyboard&) = delete;

  int fd() const { return fd_; }

  // Asks the terminal where its cursor is: the question goes out on
  // `display` (the same terminal as the keyboard) with a device attributes
  // request behind it, which every terminal of the kind answers after the
  // cursor report, if it gives one; so a terminal that does not report its
  // cursor is known as soon as that answer comes. Waits up to `limit`. Not
  // asked while a key waits (reading it would take it from the shell) or an
  // earlier question is still open. The answers that come later are read
  // and dropped by the keyboard whenever they come.
  bool AskCursor(int display, std::chrono::milliseconds limit, Position& where);

  bool Present() const override { return fd_ >= 0; }
  bool InputIsTerminal() const override {
    return fd_ >= 0 && input_ == StandardStream::Terminal;
  }
  std::size_t WaitingCount() override;
  void DiscardWaiting() override;
  void ReadKey(const StopCheck& meanwhile) override;
  void Release() override;
  void Resume() override;
  void Restore() override;

 private:
  // Which modes the terminal is in.
  enum class Modes {
    Saved,  // its own, as found at the start (or no keyboard at all)
    Run,    // the run's: keys counted as typed, not echoed
  };

  using Clock = std::chrono::steady_clock;

  // Whether answers may still come: the keyboard then reads what arrives.
  bool QuestionOpen() const { return cursorAwaited_ || attributesAwaited_ || !pending_.empty(); }
  // Reads what waits, drops the answers in it and keeps the keys.
  void Take();
  void Sort(char byte);
  // Waits, for a bounded time, for the answers of a question still open,
  // before the terminal goes to another reader.
  void Settle();

  int fd_;
  Ownership ownership_;
  StandardStream input_;
  Modes modes_ = Modes::Saved;
  termios saved_{};
  termios run_{};
  // Keys the keyboard read while answers were awaited, in the order typed;
  // the bytes that may yet be the start of an answer, and when the last of
  // them came; which answers are still to come, and when they were asked.
  std::string keys_;
  std::string pending_;
  Clock::time_point pendingSince_{};
  bool cursorAwaited_ = false;
  bool attributesAwaited_ = false;
  Clock::time_point asked_{};
  bool cursorGiven_ = false;
  Position cursor_{};
};

// OpenHostConsole (platform/host.h) for a given setup instead of the one the
// environment describes: the display, keyboard and ticks over the terminal,
// after installing the signal handlers that give the terminal back.
HostConsole OpenHostConsole(const TerminalSetup& setup);

// Installs the handlers of SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE that
// give the terminal back and end the run by the signal, of SIGTSTP, which
// gives it back while the run is stopped, and of SIGCONT and SIGWINCH, which
// have the display draw its whole screen again. A signal that was ignored when the
// run began stays ignored.
void InstallTerminalSignalHandlers();

// Gives the terminal back at once: attributes reset, cursor shown, termios
// restored. Async-signal-safe; does nothing when nothing is to be restored.
void RestoreTerminalNow() noexcept;

}  // namespace platform
