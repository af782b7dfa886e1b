// Screen: the console's text screen as a plain model.
//
// Cells of character and colour byte, a width of 40 or 80 columns, the rows
// found when the run began, and the cursor. The printing area is rows 1 to
// rows - 1 across the full width; the last row lies outside it, and only
// clearing the whole screen writes it. The cursor row stays within the printing
// area; its column may be width + 1, which means the line is full. The model
// draws nothing: a display is shown its cells.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/TEXTOPS.h"
#include "platform/display.h"

namespace talvero {

// Light grey on black: what a mode change blanks the screen in.
inline constexpr std::uint8_t DefaultColour = 0x07;

// The colour byte of cells written in these colours: blink * 128 +
// (background mod 8) * 16 + (foreground mod 16), blink being set by a
// foreground of 16 or more. The arguments must be in range (0..31, 0..15).
std::uint8_t CellColour(int foreground, int background);

class Screen {
 public:
  // A screen of this width and rows (at least 2), blank in the default colours,
  // the cursor at row 1, column 1.
  Screen(int columns, int rows);

  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  platform::Position Cursor() const { return cursor_; }

  // The cell at a 1-based row and column; the text of a row, one byte a cell.
  const platform::Cell& At(int row, int column) const;
  std::string RowText(int row) const;

  // Changes the width: the whole screen blanks in the default colours and the
  // cursor goes to row 1, column 1. The rows stay.
  void SetMode(int columns);

  // Blanks the printing area and then the last row in the colour byte; the
  // cursor goes to row 1, column 1.
  void Clear(std::uint8_t colour);

  // Prints a text as one line: on a new line first when it does not fit the
  // rest of the current one (unless the cursor is in column 1), wrapping at the
  // width, and a line end after the last character.
  void PrintLine(const Text& text, std::uint8_t colour);

  // Column 1 of the next row; on the last row of the printing area the area
  // scrolls up by one and its new bottom line is blank in the colour byte.
  void LineEnd(std::uint8_t colour);

  // Puts the cursor where another program left it: the row and column are
  // kept within the screen, and a cursor on the last screen row, outside the
  // printing area, gets a line end so that it stands on the area's last row.
  void TakeCursor(platform::Position where, std::uint8_t colour);

  // The cells and cursor, for a display.
  platform::ScreenView View() const;

 private:
  platform::Cell& CellAt(int row, int column);
  void BlankRow(int row, std::uint8_t colour);

  int columns_;
  int rows_;
  platform::Position cursor_;
  std::vector<platform::Cell> cells_;
};

}  // namespace talvero
