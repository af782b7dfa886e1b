// Display: the PC text screen as the platform shows it.
//
// The console keeps the screen itself (cells of character and colour byte, the
// cursor, the width); a display only shows what it is handed and reports what
// it is. A terminal draws the cells at its top-left; a test display records
// them. The display also owns the run's standard output, because printed lines
// go there instead of the screen when standard output is redirected.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// One character cell: a byte of the PC code page and its colour byte
// (blink * 128 + background * 16 + foreground).
struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t colour = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A place on the screen, 1-based.
struct Position {
  int row = 1;
  int column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

// The whole screen as the console holds it: rows * columns cells, row by row.
struct ScreenView {
  int columns = 80;
  int rows = 25;
  std::span<const Cell> cells;
  Position cursor;
};

enum class DisplayClass {
  Colour,          // a colour display whose border is part of the palette (VGA class)
  ColourBordered,  // a colour display with a border of its own (CGA class)
  Monochrome,      // 80 columns only
};

// Where PrintLine's lines go.
enum class LineRoute {
  Screen,          // into the cells of the screen
  StandardOutput,  // as bytes with CR LF to the run's standard output
};

// How a display learns where another program left the cursor after Release.
enum class CursorReport {
  Known,  // at once and for free: CursorPosition just answers
  Asked,  // by asking the terminal, which costs a round trip and may be
          // answered late; the console asks only when a later screen needs it
};

class Display {
 public:
  virtual ~Display() = default;

  // What the display is, and the width and rows it had when the run began.
  virtual DisplayClass Class() const = 0;
  virtual int StartColumns() const = 0;
  virtual int Rows() const = 0;

  // Where printed lines go, and whether standard output is the terminal the
  // user looks at (not redirected).
  virtual LineRoute Lines() const = 0;
  virtual bool OutputIsTerminal() const = 0;

  // The columns of the terminal the screen is drawn on, as it is now; 0 when
  // there is no such terminal or its size cannot be known.
  virtual int VisibleColumns() const { return 0; }

  // Sets the text mode of the given width (40 or 80) with the same rows. The
  // mode change blanks the screen; the console shows the blank screen next.
  virtual void SetMode(int columns) = 0;

  // Shows the screen. A display draws only what changed since it last drew,
  // and nothing when nothing changed; it may hold a picture back for a short
  // while (a terminal draws at most one frame per screen refresh), but always
  // draws the latest one it was shown.
  virtual void Show(const ScreenView& screen) = 0;

  // Shows the screen with every cell drawn again, whatever the display takes
  // itself to show: for an operation that writes every cell (clearing the
  // screen), since another program may have written over the display since
  // the last call. A display that keeps no picture of its own just shows.
  virtual void ShowAll(const ScreenView& screen) { Show(screen); }

  // Draws now whatever the display still holds back, and the whole picture
  // again when the terminal lost it (the job was stopped and continued, the
  // terminal was resized). The console calls it before every pause, bell,
  // release and ending, and while a pause waits. A display that draws every
  // Show at once has nothing to do.
  virtual void Refresh() {}

  // Keeps the picture up while a pause or a bell waits: what Refresh does,
  // but at most one frame per screen refresh, so that a storm of resizes
  // costs no more than the screen can show. The console calls it often.
  virtual void KeepUp() { Refresh(); }

  // Waits until the terminal shows what the display wrote, so that a pause
  // counts from the moment the picture can be seen. A display that shows at
  // once has nothing to wait for.
  virtual void Drain() {}

  // Whether what the display shows or sounds reaches a terminal at all. With
  // no terminal and no keyboard, nobody can see a pause or end it, and it
  // does not wait.
  virtual bool ReachesTerminal() const { return true; }

  // Sets the border colour; only a bordered display has one.
  virtual void SetBorder(int colour) = 0;

  // Sounds the bell once, after the picture before it has gone out; bells in
  // a row are spaced so that each sounds (the call waits for its turn). The
  // bell goes to the terminal the user looks at, never into redirected
  // output; without one nothing happens.
  virtual void Bell() = 0;

  // Hides the cursor for the run, or shows it at a position.
  virtual void HideCursor() = 0;
  virtual void ShowCursor(Position where) = 0;

  // Where the display's cursor stands now: where the display last put it, or,
  // after Release, where the program that ran in the meantime left it when the
  // display can find out.
  virtual Position CursorPosition() = 0;
  virtual CursorReport CursorReporting() const { return CursorReport::Known; }

  // The console's ReleaseConsole, ResumeConsole and RestoreConsole, as the
  // display does them. Release gives the display to another program with the
  // cursor shown at a position and plain attributes; Resume takes it back.
  virtual void Release(Position cursor) = 0;
  virtual void Resume() = 0;

  // Gives the display back at the end of the run: attributes reset, cursor
  // shown at the position. Safe to call more than once.
  virtual void Restore(Position cursor) = 0;

  // Writes bytes to the run's standard output, all of them or as many as the
  // output takes; a failing output is not reported.
  virtual void WriteOutput(std::string_view bytes) = 0;
};

}  // namespace platform
