#include "console/SCREEN.h"

#include <gtest/gtest.h>

#include <string>

namespace talvero {
namespace {

constexpr std::uint8_t Cyan = 0x30;      // black on cyan
constexpr std::uint8_t BlueBack = 0x1F;  // white on blue

// The colour bytes of a row, each as two hex digits.
std::string RowColours(const Screen& screen, int row) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (int column = 1; column <= screen.Columns(); ++column) {
    const std::uint8_t c = screen.At(row, column).colour;
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

std::string Blank(int width) { return Repeat(' ', width); }

// A row's text: the text and blanks up to the width.
std::string Padded(const std::string& text, int width) {
  return text + Blank(width - static_cast<int>(text.size()));
}

// A row of n cells of one colour byte, as RowColours shows it.
std::string Colours(const char* hex, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += hex;
  return text;
}

struct CellColourCase {
  int foreground;
  int background;
  std::uint8_t expected;
};

TEST(CellColour, FollowsForegroundBackgroundAndBlink) {
  const CellColourCase cases[] = {
      {0, 3, 0x30},    // the program's colours: black on cyan
      {7, 0, 0x07},    // the default light grey on black
      {15, 1, 0x1F},   // bright foreground keeps bit 3
      {16, 3, 0xB0},   // 16 and more blink: black blinking on cyan
      {19, 3, 0xB3},   // a blinking cyan foreground
      {31, 7, 0xFF},   // blinking bright white on light grey
      {0, 11, 0x30},   // background 8 to 15 are taken mod 8
      {23, 15, 0xF7},  // blink with a background taken mod 8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CellColour(c.foreground, c.background), c.expected)
        << "foreground " << c.foreground << ", background " << c.background;
  }
}

TEST(Screen, StartsBlankInDefaultColoursWithCursorHome) {
  const Screen screen(80, 25);
  EXPECT_EQ(screen.Columns(), 80);
  EXPECT_EQ(screen.Rows(), 25);
  EXPECT_EQ(screen.Cursor(), (platform::Position{1, 1}));
  EXPECT_EQ(screen.RowText(25), Blank(80));
  EXPECT_EQ(RowColours(screen, 25), Colours("07", 80));
}

// One PrintLine from a given cursor: where its first and last character go and
// where the cursor stands after it.
struct PrintCase {
  const char* name;
  int columns;
  platform::Position start;
  int length;
  platform::Position first;   // place of the first character (when length > 0)
  platform::Position last;    // place of the last character
  platform::Position cursor;  // after the line
};

TEST(ScreenPrintLine, LineEndsAndWrapping) {
  const PrintCase cases[] = {
      {"exactly the width takes one row", 40, {1, 1}, 40, {1, 1}, {1, 40}, {2, 1}},
      {"one more than the width wraps", 40, {1, 1}, 41, {1, 1}, {2, 1}, {3, 1}},
      {"twice the width takes two rows", 40, {1, 1}, 80, {1, 1}, {2, 40}, {3, 1}},
      {"long text wraps from column 1", 40, {1, 1}, 100, {1, 1}, {3, 20}, {4, 1}},
      {"the empty text is a line end", 40, {3, 1}, 0, {}, {}, {4, 1}},
      {"fits the rest of the line", 40, {1, 30}, 11, {1, 30}, {1, 40}, {2, 1}},
      {"too long for the rest starts a new line", 40, {1, 30}, 12, {2, 1}, {2, 12}, {3, 1}},
      {"full line: empty text ends it only", 40, {1, 41}, 0, {}, {}, {2, 1}},
      {"full line: a character starts a new line", 40, {1, 41}, 1, {2, 1}, {2, 1}, {3, 1}},
      {"79 characters at 80 columns", 80, {1, 1}, 79, {1, 1}, {1, 79}, {2, 1}},
      {"38 characters at 40 columns", 40, {1, 1}, 38, {1, 1}, {1, 38}, {2, 1}},
      {"in column 1 no line end comes first", 40, {5, 1}, 45, {5, 1}, {6, 5}, {7, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.columns, 25);
    screen.TakeCursor(c.start, Cyan);
    std::string text;
    for (int i = 0; i < c.length; ++i) text.push_back(static_cast<char>('A' + i % 26));
    screen.PrintLine(text, Cyan);
    EXPECT_EQ(screen.Cursor(), c.cursor);
    if (c.length == 0) continue;
    EXPECT_EQ(screen.At(c.first.row, c.first.column).character, 'A');
    EXPECT_EQ(screen.At(c.first.row, c.first.column).colour, Cyan);
    EXPECT_EQ(screen.At(c.last.row, c.last.column).character, text.back());
    EXPECT_EQ(screen.At(c.last.row, c.last.column).colour, Cyan);
  }
}

TEST(ScreenPrintLine, FullRowIsFollowedDirectlyByTheNextText) {
  Screen screen(40, 25);
  screen.PrintLine(Repeat('=', 40), Cyan);
  screen.PrintLine("next", Cyan);
  EXPECT_EQ(screen.RowText(1), Repeat('=', 40));
  EXPECT_EQ(screen.RowText(2), Padded("next", 40));
  EXPECT_EQ(screen.Cursor(), (platform::Position{3, 1}));
}

TEST(ScreenPrintLine, WritesOnlyTheCellsOfTheText) {
  Screen screen(40, 25);
  screen.PrintLine("banner", Cyan);
  EXPECT_EQ(RowColours(screen, 1), Colours("30", 6) + Colours("07", 34));
}

// Filling the printing area of a cleared screen: once the cursor stands on the
// last row of the area, every line end scrolls the area and leaves the last
// screen row as the clearing left it.
class ScreenScroll : public ::testing::TestWithParam<int> {};

TEST_P(ScreenScroll, ScrollsThePrintingAreaOnlyFromItsLastRow) {
  const int rows = GetParam();
  Screen screen(40, rows);
  screen.Clear(Cyan);
  for (int k = 1; k <= rows - 2; ++k) screen.PrintLine("L" + std::to_string(k), BlueBack);
  ASSERT_EQ(screen.Cursor(), (platform::Position{rows - 1, 1}));
  // From the area's last row: this line is printed there, then the area scrolls.
  screen.PrintLine("L" + std::to_string(rows - 1), BlueBack);
  EXPECT_EQ(screen.Cursor(), (platform::Position{rows - 1, 1}));
  EXPECT_EQ(screen.RowText(1), Padded("L2", 40)) << "the top line is lost";
  EXPECT_EQ(screen.RowText(rows - 2), Padded("L" + std::to_string(rows - 1), 40));
  EXPECT_EQ(screen.RowText(rows - 1), Blank(40));
  const std::string cyan = Colours("30", 40);
  EXPECT_EQ(RowColours(screen, rows - 1), Colours("1F", 40))
      << "the new bottom line has the printing colours";
  EXPECT_EQ(screen.RowText(rows), Blank(40));
  EXPECT_EQ(RowColours(screen, rows), cyan) << "the last screen row never scrolls";

  // A blank line on the last row scrolls again.
  screen.PrintLine("", BlueBack);
  EXPECT_EQ(screen.RowText(1), Padded("L3", 40));
  EXPECT_EQ(RowColours(screen, rows), cyan);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScreenScroll, ::testing::Values(25, 43, 50),
                         [](const auto& rows) { return std::to_string(rows.param) + "Rows"; });

TEST(ScreenScroll, FromRow24Of25TheGreetingMovesOffTheTop) {
  Screen screen(40, 25);
  screen.Clear(Cyan);
  screen.PrintLine("", Cyan);
  screen.PrintLine(" Hi ya!   :)", Cyan);
  for (int k = 0; k < 21; ++k) screen.PrintLine("", Cyan);
  ASSERT_EQ(screen.Cursor(), (platform::Position{24, 1}));
  ASSERT_EQ(screen.RowText(2), Padded(" Hi ya!   :)", 40));
  screen.PrintLine("", Cyan);
  EXPECT_EQ(screen.RowText(1), Padded(" Hi ya!   :)", 40));
  screen.PrintLine("", Cyan);
  EXPECT_EQ(screen.RowText(1), Blank(40));
  EXPECT_EQ(screen.Cursor(), (platform::Position{24, 1}));
}

TEST(Screen, ClearBlanksEverythingInTheColourAndHomesTheCursor) {
  Screen screen(40, 25);
  screen.PrintLine("text", DefaultColour);
  screen.Clear(Cyan);
  const std::string cyan = Colours("30", 40);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(screen.RowText(row), Blank(40)) << "row " << row;
    EXPECT_EQ(RowColours(screen, row), cyan) << "row " << row;
  }
  EXPECT_EQ(screen.Cursor(), (platform::Position{1, 1}));
}

TEST(Screen, SetModeBlanksInDefaultColoursAndKeepsTheRows) {
  Screen screen(80, 43);
  screen.Clear(Cyan);
  screen.PrintLine("text", Cyan);
  screen.SetMode(40);
  EXPECT_EQ(screen.Columns(), 40);
  EXPECT_EQ(screen.Rows(), 43);
  EXPECT_EQ(screen.Cursor(), (platform::Position{1, 1}));
  EXPECT_EQ(RowColours(screen, 1), Colours("07", 40));
  EXPECT_EQ(RowColours(screen, 43), Colours("07", 40));
  EXPECT_EQ(screen.RowText(1), Blank(40));
}

struct TakeCursorCase {
  platform::Position reported;
  platform::Position cursor;
  bool scrolled;
};

TEST(Screen, TakeCursorKeepsTheCursorInThePrintingArea) {
  const TakeCursorCase cases[] = {
      {{5, 1}, {5, 1}, false},
      {{24, 17}, {24, 17}, false},
      {{25, 1}, {24, 1}, true},   // the last screen row: a line end scrolls
      {{30, 9}, {24, 1}, true},   // below the screen counts as the last row
      {{3, 60}, {3, 41}, false},  // past the width: the line is full
      {{0, 0}, {1, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reported " << c.reported.row << "," << c.reported.column);
    Screen screen(40, 25);
    screen.Clear(Cyan);
    screen.PrintLine("top", Cyan);
    screen.TakeCursor(c.reported, BlueBack);
    EXPECT_EQ(screen.Cursor(), c.cursor);
    EXPECT_EQ(screen.RowText(1), c.scrolled ? Blank(40) : Padded("top", 40));
    EXPECT_EQ(screen.At(25, 1).colour, Cyan);
  }
}

}  // namespace
}  // namespace talvero
