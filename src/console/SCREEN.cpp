#include "console/SCREEN.h"

#include <algorithm>

namespace talvero {

std::uint8_t CellColour(int foreground, int background) {
  const int blink = foreground >= 16 ? 1 : 0;
  return static_cast<std::uint8_t>(blink * 128 + (background % 8) * 16 + foreground % 16);
}

Screen::Screen(int columns, int rows)
    : columns_(columns),
      rows_(std::max(rows, 2)),
      cells_(static_cast<std::size_t>(columns_ * rows_)) {}

const platform::Cell& Screen::At(int row, int column) const {
  return cells_[static_cast<std::size_t>((row - 1) * columns_ + (column - 1))];
}

platform::Cell& Screen::CellAt(int row, int column) {
  return cells_[static_cast<std::size_t>((row - 1) * columns_ + (column - 1))];
}

std::string Screen::RowText(int row) const {
  std::string text;
  text.reserve(static_cast<std::size_t>(columns_));
  for (int column = 1; column <= columns_; ++column) {
    text.push_back(static_cast<char>(At(row, column).character));
  }
  return text;
}

void Screen::SetMode(int columns) {
  columns_ = columns;
  cells_.assign(static_cast<std::size_t>(columns_ * rows_), platform::Cell{});
  cursor_ = {1, 1};
}

void Screen::BlankRow(int row, std::uint8_t colour) {
  for (int column = 1; column <= columns_; ++column) CellAt(row, column) = {' ', colour};
}

void Screen::Clear(std::uint8_t colour) {
  // The printing area first, then the last row: the same colours everywhere.
  for (int row = 1; row < rows_; ++row) BlankRow(row, colour);
  BlankRow(rows_, colour);
  cursor_ = {1, 1};
}

void Screen::LineEnd(std::uint8_t colour) {
  const int last = rows_ - 1;
  if (cursor_.row < last) {
    cursor_ = {cursor_.row + 1, 1};
    return;
  }
  // Scroll the printing area only; the last screen row never moves.
  const auto width = static_cast<std::ptrdiff_t>(columns_);
  std::copy(cells_.begin() + width, cells_.begin() + width * last, cells_.begin());
  BlankRow(last, colour);
  cursor_ = {last, 1};
}

void Screen::PrintLine(const Text& text, std::uint8_t colour) {
  const auto room = static_cast<std::size_t>(columns_ - cursor_.column + 1);
  if (text.size() > room && cursor_.column != 1) LineEnd(colour);
  for (const char ch : text) {
    if (cursor_.column > columns_) LineEnd(colour);
    CellAt(cursor_.row, cursor_.column) = {static_cast<std::uint8_t>(ch), colour};
    ++cursor_.column;
  }
  // A line filled to the last column leaves the cursor at width + 1, and this
  // line end simply moves to the next row: the full line takes one row.
  LineEnd(colour);
}

void Screen::TakeCursor(platform::Position where, std::uint8_t colour) {
  const int row = std::clamp(where.row, 1, rows_);
  const int column = std::clamp(where.column, 1, columns_ + 1);
  if (row == rows_) {
    cursor_ = {rows_ - 1, column};
    LineEnd(colour);
  } else {
    cursor_ = {row, column};
  }
}

platform::ScreenView Screen::View() const {
  return {columns_, rows_, std::span<const platform::Cell>(cells_), cursor_};
}

}  // namespace talvero
