// The real terminal console on a pseudo-terminal, read back through libvterm.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console/CONSOLE.h"
#include "platform/posix/terminal.h"
#include "pty_child.h"

namespace {

using console_test::Child;
using console_test::ChildEnd;
using console_test::ChildLink;
using doubles::PtyTerminal;
using doubles::ShownCell;
using platform::ColourMode;

// The banner is 38 characters long, two short of the 40-column width. The tests that print it rely
// on this: it stays on one row, and columns 39 and 40 are left to show the colours of cells no
// text was written to.
const std::string Banner = "TALVERO.EXE - DYX to Parchly converter";

// ANSI colour indices as libvterm reports them.
constexpr int AnsiBlack = 0, AnsiCyan = 6, AnsiGrey = 7;

// The setup of a child whose standard input and output are the pty.
platform::TerminalSetup PtySetup(ColourMode colours = ColourMode::Palette16) {
  // Each call returns a fresh setup, so a test can change single fields without touching the
  // others. The tests for redirected output and for no terminal set another controlling terminal
  // path, and the dumb terminal test sets another terminal type.
  platform::TerminalSetup setup;
  setup.inputFd = 0;
  setup.outputFd = 1;
  setup.controllingTerminal = "";
  setup.term = "xterm-256color";
  setup.colours = colours;
  return setup;
}

// Runs console operations in the child on the real terminal console.
template <typename Operations>
void RunConsole(const platform::TerminalSetup& setup, Operations operations) {
  // The host is declared before the console because the console is built on the host's display,
  // keyboard and ticks. Locals are destroyed in reverse order, so the console goes first while
  // those parts still exist. Several tests end their operations without RestoreConsole, and then
  // these destructors are the last thing that runs on the terminal.
  platform::HostConsole host = platform::OpenHostConsole(setup);
  talvero::Console console(*host.display, *host.keyboard, *host.ticks);
  operations(console);
}

// VTermColor is a union, so its kind has to be tested before the index is read. Without that test
// an RGB colour whose first byte happened to equal the index would pass.
bool IsIndexed(const VTermColor& colour, int index) {
  return VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx == index;
}

// The components are bytes from 0 to 255. As in IsIndexed, the kind is tested first because the
// red, green and blue bytes mean something only in an RGB colour.
bool IsRgb(const VTermColor& colour, int red, int green, int blue) {
  return VTERM_COLOR_IS_RGB(&colour) && colour.rgb.red == red && colour.rgb.green == green &&
         colour.rgb.blue == blue;
}

// The shared checks of all terminal tests. The fixture holds no state: each test makes its own
// PtyTerminal and then the Child that runs on it, and the checks read what libvterm shows
// afterwards. Rows and columns count from 1, and both ends of a rectangle belong to it.
class TerminalTest : public ::testing::Test {
 protected:
  // Fails unless every cell of the rectangle shows ch in these ANSI colours.
  static void ExpectCells(const PtyTerminal& terminal, int top, int bottom, int left, int right,
                          char ch, int foreground, int background, const char* what) {
    // All wrong cells are counted but only the first three are reported. A screen of 25 rows by 40
    // columns drawn in a wrong colour would otherwise give 1,000 failures.
    int wrong = 0;
    for (int row = top; row <= bottom; ++row) {
      for (int column = left; column <= right; ++column) {
        // The character and both colours must match together. A blank in the wrong colour is as
        // wrong as a stray letter, and for cleared screens the colour is the only thing that can
        // be seen.
        const ShownCell cell = terminal.At(row, column);
        if (cell.character != static_cast<char32_t>(ch) || !IsIndexed(cell.foreground, foreground) ||
            !IsIndexed(cell.background, background)) {
          if (wrong++ < 3) {
            ADD_FAILURE() << what << ": cell " << row << "," << column << " shows U+"
                          << std::hex << static_cast<unsigned>(cell.character) << std::dec
                          << " fg " << int(cell.foreground.indexed.idx) << " bg "
                          << int(cell.background.indexed.idx);
          }
        }
      }
    }
  }

  // Outside the virtual screen nothing stands: what an earlier program left
  // there went up into the scrollback, and the console writes nothing there.
  static void ExpectNothingOld(const PtyTerminal& terminal, int top, int bottom, int left,
                               int right) {
    // This asks for the terminal's default colours and not for grey on black. A blank the console
    // draws in colour 0x07 carries the palette colours 7 and 0, so it looks much the same to a
    // person but fails here, which shows that the console wrote outside its screen.
    int wrong = 0;
    for (int row = top; row <= bottom; ++row) {
      for (int column = left; column <= right; ++column) {
        const ShownCell cell = terminal.At(row, column);
        if (cell.character != U' ' || !VTERM_COLOR_IS_DEFAULT_FG(&cell.foreground) ||
            !VTERM_COLOR_IS_DEFAULT_BG(&cell.background)) {
          if (wrong++ < 3) {
            ADD_FAILURE() << "outside the virtual screen: cell " << row << "," << column
                          << " shows U+" << std::hex << static_cast<unsigned>(cell.character)
                          << std::dec << " and is not in the terminal's own colours";
          }
        }
      }
    }
  }

  // Every row of marks that FillWithMarks put on the terminal is in its
  // scrollback: scrolled up, not erased.
  static void ExpectMarksInScrollback(const PtyTerminal& terminal, int rows, int columns) {
    // Only rows made wholly of marks over the full width count, so a row that was partly
    // overwritten before it scrolled up is missed. The exact comparison also fails when rows went
    // up twice.
    int marks = 0;
    for (const std::string& line : terminal.Scrollback()) {
      if (line == std::string(static_cast<std::size_t>(columns), '#')) ++marks;
    }
    EXPECT_EQ(marks, rows) << "rows of earlier marks found in the scrollback";
  }
};

// There is no ClearScreen here on purpose. Setting the width gives a blank screen in grey on
// black, and SetColours affects only what is printed after it, so cyan may stand under the 38
// characters of the banner and nowhere else.
TEST_F(TerminalTest, BannerIsBlackOnCyanOnAnOtherwiseDefaultFortyColumnScreen) {
  PtyTerminal terminal(25, 80);
  terminal.FillWithMarks();
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
    });
  });
  const ChildEnd end = child.Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(terminal.Text(1, 1, 40), Banner + "  ");
  ExpectCells(terminal, 1, 1, 1, 1, 'T', AnsiBlack, AnsiCyan, "banner");
  // ExpectCells compares with one character, so it cannot check a text of different letters. This
  // loop checks the colours alone, and the Text comparison above has already checked the letters.
  for (int column = 1; column <= 38; ++column) {
    const ShownCell cell = terminal.At(1, column);
    EXPECT_TRUE(IsIndexed(cell.foreground, AnsiBlack) && IsIndexed(cell.background, AnsiCyan))
        << "banner column " << column;
  }
  ExpectCells(terminal, 1, 1, 39, 40, ' ', AnsiGrey, AnsiBlack, "rest of the banner row");
  ExpectCells(terminal, 2, 25, 1, 40, ' ', AnsiGrey, AnsiBlack, "the blank 40-column screen");
  ExpectNothingOld(terminal, 1, 25, 41, 80);
  ExpectMarksInScrollback(terminal, 25, 80);
}

// The counterpart of the banner test: ClearScreen colours every cell of the 25 rows, the last one
// included. The cyan has to stop at column 40 and row 25 although the terminal goes on to column
// 90 and row 30, and the marks in those outer rows must have gone to the scrollback too.
TEST_F(TerminalTest, ClearedScreenIsCyanWithinTheVirtualScreenOnly) {
  PtyTerminal terminal(30, 90);  // 30 rows: the screen has 25
  terminal.FillWithMarks();
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      console.ClearScreen();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  ExpectCells(terminal, 1, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "cleared screen");
  ExpectNothingOld(terminal, 1, 30, 41, 90);
  ExpectNothingOld(terminal, 26, 30, 1, 40);
  ExpectMarksInScrollback(terminal, 30, 90);
}

TEST_F(TerminalTest, SmallerTerminalShowsThePartThatFits) {
  PtyTerminal terminal(20, 30);
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
      // The line above is exactly 40 characters long and takes one row of the virtual screen, so
      // L2 goes to row 2 and each Lk to row k. The last one, L23, leaves the cursor on row 24
      // without scrolling. Row 20 of the terminal must therefore show L20, and the 30 visible
      // columns of row 1 end with the digit 3.
      for (int k = 2; k <= 23; ++k) console.PrintLine("L" + std::to_string(k));
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  // No wrapping at the terminal's edge and no scrolling at its bottom: row 20
  // shows row 20 of the screen, not a later one clamped onto it.
  EXPECT_EQ(terminal.Text(1, 1, 30), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  EXPECT_EQ(terminal.Text(2, 1, 4), "L2  ");
  EXPECT_EQ(terminal.Text(20, 1, 4), "L20 ");
}

// One colour pair as given to SetColours, with what must be shown. ANSI swaps the red and blue
// bits of the colour number and keeps the bright bit: 6 is binary 110 and becomes 011, or 3, and 9
// is 1001 and becomes 1100, or 12. A foreground of 16 or more blinks, so 19 is blinking 3. In RGB
// each set bit gives AA and brightness adds 55 to all three parts, except that 6 is brown, AA5500
// and not AAAA00.
struct ColourCase {
  int foreground;
  int background;
  int ansiForeground;  // libvterm's palette index
  int ansiBackground;
  bool blink;
  int rgbForeground;  // 0xRRGGBB
  int rgbBackground;
};

// One row per colour pair: SetColours and a one-character line.
const ColourCase ColourCases[] = {
    {0, 3, 0, 6, false, 0x000000, 0x00AAAA},    // black on cyan
    {1, 0, 4, 0, false, 0x0000AA, 0x000000},    // blue
    {4, 0, 1, 0, false, 0xAA0000, 0x000000},    // red
    {6, 1, 3, 4, false, 0xAA5500, 0x0000AA},    // brown on blue
    {2, 5, 2, 5, false, 0x00AA00, 0xAA00AA},    // green on magenta
    {9, 6, 12, 3, false, 0x5555FF, 0xAA5500},   // light blue on brown
    {12, 2, 9, 2, false, 0xFF5555, 0x00AA00},   // light red on green
    {14, 4, 11, 1, false, 0xFFFF55, 0xAA0000},  // yellow on red
    {15, 7, 15, 7, false, 0xFFFFFF, 0xAAAAAA},  // white on light grey
    {8, 0, 8, 0, false, 0x555555, 0x000000},    // dark grey
    {19, 3, 6, 6, true, 0x00AAAA, 0x00AAAA},    // blinking cyan on cyan
    {16, 11, 0, 6, true, 0x000000, 0x00AAAA},   // background 11 is taken mod 8
};

// TerminalTest already derives from testing::Test, so the parameter comes through
// WithParamInterface. Deriving from TestWithParam as well would bring in a second testing::Test
// base.
class TerminalColours : public TerminalTest, public ::testing::WithParamInterface<ColourMode> {};

// The child prints one X for each colour pair, and each line end moves down one row, so pair n
// stands in row n. The 12 pairs stay clear of row 24, where a line end would scroll and break this
// match. Enough further rows in the table would need a second screen.
TEST_P(TerminalColours, CgaColoursInAnsiOrder) {
  const ColourMode mode = GetParam();
  PtyTerminal terminal(25, 80);
  Child child(terminal, [mode](const ChildLink&) {
    RunConsole(PtySetup(mode), [](talvero::Console& console) {
      for (const ColourCase& c : ColourCases) {
        console.SetColours(c.foreground, c.background, 0);
        console.PrintLine("X");
      }
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  int row = 0;
  for (const ColourCase& c : ColourCases) {
    ++row;
    SCOPED_TRACE(testing::Message() << "colours " << c.foreground << " on " << c.background);
    const ShownCell cell = terminal.At(row, 1);
    EXPECT_EQ(cell.character, U'X');
    // Blink is checked in every mode, NoColour included. It is an attribute and not a colour, and
    // the console still sends it when it sends no colours.
    EXPECT_EQ(cell.blink, c.blink);
    switch (mode) {
      case ColourMode::Palette16:
        EXPECT_TRUE(IsIndexed(cell.foreground, c.ansiForeground));
        EXPECT_TRUE(IsIndexed(cell.background, c.ansiBackground));
        break;
      case ColourMode::TrueColour:
        // The expected value is split into its bytes: 0xAA5500 gives 170 from the shift by 16, 85
        // from the shift by 8 and the mask, and 0 from the mask alone.
        EXPECT_TRUE(IsRgb(cell.foreground, c.rgbForeground >> 16, (c.rgbForeground >> 8) & 255,
                          c.rgbForeground & 255));
        EXPECT_TRUE(IsRgb(cell.background, c.rgbBackground >> 16, (c.rgbBackground >> 8) & 255,
                          c.rgbBackground & 255));
        break;
      case ColourMode::NoColour:
        // Without colours the console sends a plain reset, so the cell must have the terminal's
        // own colours. An explicit grey on black would be wrong here, because it would override a
        // user's light colour scheme.
        EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&cell.foreground));
        EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&cell.background));
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalColours,
                         ::testing::Values(ColourMode::Palette16, ColourMode::TrueColour,
                                           ColourMode::NoColour),
                         [](const auto& mode) {
                           switch (mode.param) {
                             case ColourMode::Palette16: return std::string("Palette16");
                             case ColourMode::TrueColour: return std::string("TrueColour");
                             case ColourMode::NoColour: return std::string("NoColour");
                           }
                           // Reached only by a value outside the three modes. GoogleTest needs a
                           // name that is not empty and is built from letters, digits and
                           // underscores, so this is a valid name as well.
                           return std::string("Unknown");
                         });

struct SequenceCase {
  std::uint8_t colour;
  ColourMode mode;
  const char* sequence;
};

// Each sequence starts with 0, a reset, so it is complete in itself and no blink or colour is left
// over from the cell before. For 0x1E the low digit 14 is bright yellow, 90 + 3 = 93, and the high
// digit 1 is blue, 40 + 4 = 44. For 0xB3 the top bit is blink, which adds the 5 at the end, and
// the remaining 3 is cyan on both sides, 36 and 46.
TEST(ColourSequence, ExactBytes) {
  const SequenceCase cases[] = {
      {0x30, ColourMode::Palette16, "\x1b[0;30;46m"},
      {0x07, ColourMode::Palette16, "\x1b[0;37;40m"},
      {0x1E, ColourMode::Palette16, "\x1b[0;93;44m"},
      {0xB3, ColourMode::Palette16, "\x1b[0;36;46;5m"},
      {0x30, ColourMode::TrueColour, "\x1b[0;38;2;0;0;0;48;2;0;170;170m"},
      {0x06, ColourMode::TrueColour, "\x1b[0;38;2;170;85;0;48;2;0;0;0m"},
      {0x30, ColourMode::NoColour, "\x1b[0m"},
      {0xB0, ColourMode::NoColour, "\x1b[0;5m"},
  };
  for (const auto& c : cases) {
    // The casts are for the failure message. A std::uint8_t would be streamed as a character, and
    // a scoped enum has no stream output of its own.
    EXPECT_EQ(platform::ColourSequence(c.colour, c.mode), c.sequence)
        << "colour " << int(c.colour) << ", mode " << int(c.mode);
  }
}

// The cases are bytes that must not be passed through as they are. Codes below 0x20 would act on
// the terminal and not show a sign, and bytes from 0x80 up are not valid UTF-8 on their own. The
// zero byte becomes a blank so that it still fills its cell.
TEST(Glyphs, CodePage437AsUtf8) {
  EXPECT_EQ(platform::GlyphOf('A'), "A");
  EXPECT_EQ(platform::GlyphOf(0x00), " ");
  EXPECT_EQ(platform::GlyphOf(0x07), "\u2022") << "the bell code is a bullet on the screen";
  EXPECT_EQ(platform::GlyphOf(0x1B), "\u2190") << "no escape byte reaches the terminal";
  EXPECT_EQ(platform::GlyphOf(0x84), "\u00E4");
  EXPECT_EQ(platform::GlyphOf(0xB3), "\u2502");
  EXPECT_EQ(platform::GlyphOf(0xDB), "\u2588");
  EXPECT_EQ(platform::GlyphOf(0xFF), "\u00A0");
}

// The screen takes the largest of 25, 43 and 50 rows that fits. The pairs sit on both sides of
// each step: 42 rows still give 25 and 43 give 43, 49 still give 43 and 50 give 50. Below 25 the
// answer stays 25, so a small terminal shows only a part of the screen.
TEST(DisplayRows, FollowTheTerminal) {
  const std::pair<int, int> cases[] = {{10, 25}, {24, 25}, {25, 25}, {42, 25},
                                       {43, 43}, {49, 43}, {50, 50}, {80, 50}};
  for (const auto& [terminalRows, rows] : cases) {
    EXPECT_EQ(platform::DisplayRowsFor(terminalRows), rows) << terminalRows << " terminal rows";
  }
}

// The 45 rows of this terminal give a screen of 43, so the cleared area must reach row 43 and
// leave rows 44 and 45 alone. The marks of all 45 rows must still be found in the scrollback.
TEST_F(TerminalTest, FortyThreeRowTerminalGetsAFortyThreeRowScreen) {
  PtyTerminal terminal(45, 80);
  terminal.FillWithMarks();
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  ExpectCells(terminal, 1, 43, 1, 40, ' ', AnsiBlack, AnsiCyan, "43-row screen");
  ExpectNothingOld(terminal, 44, 45, 1, 40);
  ExpectMarksInScrollback(terminal, 45, 80);
}

// The keyboard's modes and the cursor, during the run and after each ending.
class TerminalRestore : public TerminalTest {
 protected:
  // True while the terminal is set for the run. With ICANON off a key can be read without waiting
  // for Enter, and with ECHO off the terminal does not write typed keys over the screen.
  static bool RunModes(const termios& modes) {
    return (modes.c_lflag & ICANON) == 0 && (modes.c_lflag & ECHO) == 0;
  }
};

TEST_F(TerminalRestore, CursorHiddenDuringTheRunAndModesGivenBackAfter) {
  PtyTerminal terminal(25, 80);
  // The modes are read before the child starts, so they are the ones the shell would have. Read
  // any later, they could already be the run's own modes and the comparison at the end would prove
  // nothing.
  const termios before = terminal.Modes();
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      // The report and the wait hold the child in the middle of its run. The test can then look at
      // the hidden cursor and the changed modes before the child goes on to its ending.
      link.Report('r');
      link.AwaitGo();
      console.SetWidth(80);
      console.RestoreConsole();
    });
  });
  child.Expect('r');
  // What the child wrote before its report may still be on its way through the pty. Pumping lets
  // the terminal take it in, so that the checks below see the state the report stands for.
  terminal.Pump(std::chrono::milliseconds(20));
  EXPECT_FALSE(terminal.CursorVisible());
  EXPECT_TRUE(RunModes(terminal.Modes()));
  child.Go();
  const ChildEnd end = child.Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_TRUE(terminal.PenIsPlain());
  EXPECT_TRUE(doubles::SameModes(terminal.Modes(), before));
}

// The parameter is the number of the signal. The class builds on TerminalRestore for RunModes.
class TerminalSignal : public TerminalRestore, public ::testing::WithParamInterface<int> {};

TEST_P(TerminalSignal, GivesTheTerminalBackAndEndsByTheSignal) {
  const int signalNumber = GetParam();
  PtyTerminal terminal(25, 80);
  const termios before = terminal.Modes();
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      link.Report('r');
      // The long pause keeps the child in the run until the signal comes. The report after it is
      // sent only if the pause returns, which the signal must not let happen.
      console.Pause(60);
      link.Report('e');
    });
  });
  child.Expect('r');
  terminal.Pump(std::chrono::milliseconds(20));
  // These two are fatal because the checks at the end depend on them. If the console had never
  // hidden the cursor or changed the modes, finding them in order after the signal would say
  // nothing about giving them back.
  ASSERT_FALSE(terminal.CursorVisible());
  ASSERT_TRUE(RunModes(terminal.Modes()));
  kill(child.pid(), signalNumber);
  const ChildEnd end = child.Wait();
  // The process has to die by the signal itself and not exit with a status after tidying up. Its
  // parent can then tell an interrupted run from a finished one: for SIGINT, which is 2, a shell
  // reports 130.
  EXPECT_TRUE(end.signalled) << "exited with " << end.exitStatus;
  EXPECT_EQ(end.signal, signalNumber) << "a shell reports " << 128 + signalNumber;
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_TRUE(terminal.PenIsPlain());
  EXPECT_TRUE(doubles::SameModes(terminal.Modes(), before));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE),
                         [](const auto& signalNumber) {
                           // The abbreviation has no prefix, so SIGINT gives the test name INT.
                           return std::string(sigabbrev_np(signalNumber.param));
                         });

TEST_F(TerminalRestore, ReleaseGivesTheModesToTheChildProgramAndResumeTakesThemBack) {
  PtyTerminal terminal(25, 80);
  const termios before = terminal.Modes();
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      // The empty line moves the cursor from row 1 to row 2. The command's output therefore stands
      // in row 2 and leaves the cursor at the start of row 3, where the line after ResumeConsole
      // is expected.
      console.PrintLine("");
      console.ReleaseConsole();
      link.Report('c');
      link.AwaitGo();
      // What a command would print at the cursor, one line.
      const char output[] = "File not found\r\n";
      // This goes straight to file descriptor 1, past the console, just as a child program's
      // output would. The size less one leaves out the zero byte that ends the array.
      if (write(1, output, sizeof output - 1) < 0) return;
      console.ResumeConsole();
      link.Report('r');
      link.AwaitGo();
      console.PrintLine(" next");
    });
  });
  child.Expect('c');
  terminal.Pump(std::chrono::milliseconds(20));
  // While the console is released the terminal must be as the command would find it without this
  // program: the same modes as before the start, and a visible cursor. After ResumeConsole both
  // checks are turned round.
  EXPECT_TRUE(doubles::SameModes(terminal.Modes(), before));
  EXPECT_TRUE(terminal.CursorVisible());
  child.Go();
  child.Expect('r');
  terminal.Pump(std::chrono::milliseconds(20));
  EXPECT_TRUE(RunModes(terminal.Modes()));
  EXPECT_FALSE(terminal.CursorVisible());
  child.Go();
  ASSERT_TRUE(child.Wait().exited);
  EXPECT_EQ(terminal.Text(2, 1, 14), "File not found");
  EXPECT_EQ(terminal.Text(3, 1, 5), " next") << "the console took the cursor the command left";
}

// The farewell clears the screen right after the command interpreter has run:
// what the command printed must go with it, although the console never knew
// those cells.
TEST_F(TerminalRestore, ClearScreenAfterTheCommandBlanksWhatTheCommandPrinted) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine("");
      console.ReleaseConsole();
      const char output[] = "File not found\r\n";
      if (write(1, output, sizeof output - 1) < 0) return;
      console.ResumeConsole();
      // Before the release the screen was already blank and cyan, so this picture is the same as
      // the last one drawn. A display that sent only the differences from that picture would send
      // nothing, and the command's text in row 2 would stay.
      console.ClearScreen();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  ExpectCells(terminal, 1, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the cleared screen");
}

// Pauses on the monotonic tick clock, keys written to the pty's master.
class TerminalPause : public TerminalTest {};

TEST_F(TerminalPause, TwoSecondsWithoutAKey) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      // The time is taken in the child around the pause alone, so starting the process and opening
      // the console do not count. The report carries it to the test in nanoseconds.
      const std::int64_t start = doubles::MonotonicNow();
      console.Pause(2);
      link.Report('t', doubles::MonotonicNow() - start);
    });
  });
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("Pause(2) without a key lasted %.4f s (ticks allow 1.9224 to 1.9773 s)\n", seconds);
  // The pause counts whole ticks of 54.93 ms. Two seconds are 36 ticks, or 1.9773 s, and a pause
  // that begins just before a tick loses almost one of them, which leaves 1.9224 s. The bound lies
  // just below that, so a pause shorter than two seconds is no failure.
  EXPECT_GE(seconds, 1.92);
  EXPECT_LT(seconds, 3.0) << "a generous bound: the figure above shows the real length";
  ASSERT_TRUE(child.Wait().exited);
}

TEST_F(TerminalPause, KeyDuringThePauseEndsItAndStaysWaiting) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      link.Report('p');
      console.Pause(5);
      link.Report('e', doubles::MonotonicNow());
      console.RestoreConsole();
    });
  });
  child.Expect('p');
  // The wait gives the child time to get from its report into the pause. A key that was there
  // before the pause began would not end it, as the next test shows, and the latency would then be
  // that of the full pause.
  terminal.Pump(std::chrono::milliseconds(300));
  const std::int64_t typed = doubles::MonotonicNow();
  terminal.Type("k");
  const std::int64_t ended = child.Expect('e');
  // One time was taken in the child and the other here. They can be subtracted because both come
  // from the same monotonic clock, and the division turns nanoseconds into milliseconds.
  const double latency = static_cast<double>(ended - typed) / 1e6;
  std::printf("the key ended the pause %.2f ms after it was typed (a tick is 54.93 ms)\n",
              latency);
  EXPECT_LT(latency, 1000.0) << "a generous bound: the figure above shows the latency";
  ASSERT_TRUE(child.Wait().exited);
  // The pause only notices the key and leaves it in the terminal's queue for whoever reads next.
  // Giving the modes back must keep it as well: tcsetattr with TCSAFLUSH would throw the waiting
  // input away.
  EXPECT_EQ(terminal.ReadWaitingKeys(), "k");
}

TEST_F(TerminalPause, KeyTypedBeforeThePauseDoesNotEndIt) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      link.Report('a');
      link.AwaitGo();
      const std::int64_t start = doubles::MonotonicNow();
      console.Pause(1);
      link.Report('t', doubles::MonotonicNow() - start);
      console.RestoreConsole();
    });
  });
  child.Expect('a');
  terminal.Type("e");
  // The key is in the terminal's queue before the pause begins.
  for (int i = 0; i < 500; ++i) {
    int waiting = 0;
    // FIONREAD gives the number of bytes that can be read. It counts a single letter here only
    // because the run has switched line mode off; in line mode a key without a line end would not
    // be counted.
    ioctl(terminal.slave(), FIONREAD, &waiting);
    if (waiting > 0) break;
    terminal.Pump(std::chrono::milliseconds(2));
  }
  child.Go();
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("Pause(1) with a key already waiting lasted %.4f s\n", seconds);
  // One second is 18 ticks, or 0.9887 s, and at least 17 of them, 0.9337 s, must pass. Had the
  // waiting key been taken for a new one, the pause would have ended almost at once.
  EXPECT_GE(seconds, 0.93);
  ASSERT_TRUE(child.Wait().exited);
  EXPECT_EQ(terminal.ReadWaitingKeys(), "e");
}

// Standard output redirected: lines go there, the display on the terminal.
TEST_F(TerminalTest, RedirectedOutputTakesTheLinesAndTheTerminalTheScreenAndBell) {
  PtyTerminal terminal(25, 80);
  terminal.FillWithMarks();
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const std::string slave = terminal.slavePath();
  Child child(
      terminal,
      [&slave](const ChildLink&) {
        platform::TerminalSetup setup = PtySetup();
        // Standard output is a pipe in this test, so the display needs the terminal's own path to
        // draw on.
        setup.controllingTerminal = slave;
        RunConsole(setup, [](talvero::Console& console) {
          console.SetWidth(40);
          console.SetColours(0, 3, 3);
          console.ClearScreen();
          console.PrintLine("");
          console.PrintLine(" Hi ya!   :)");
          for (int i = 0; i < 3; ++i) console.Beep();
        });
      },
      output[1]);
  // The test must close its copy of the write end, or the read loop below would never see the end
  // of the data. Reading only after the child has ended works because the 16 bytes fit easily into
  // the pipe, so the child does not block on them.
  close(output[1]);
  ASSERT_TRUE(child.Wait().exited);
  std::string written;
  char buffer[256];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof buffer)) > 0) {
    written.append(buffer, static_cast<std::size_t>(got));
  }
  close(output[0]);
  EXPECT_EQ(written, "\r\n Hi ya!   :)\r\n");
  EXPECT_EQ(terminal.Bells(), 3);
  // The whole screen must be blank and cyan, row 2 included. The greeting went to the pipe and
  // must not show on the display as well.
  ExpectCells(terminal, 1, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the display still clears");
  ExpectNothingOld(terminal, 1, 25, 41, 80);
}

TEST_F(TerminalTest, NoDisplayWithADumbTerminal) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink&) {
    platform::TerminalSetup setup = PtySetup();
    setup.term = "dumb";
    RunConsole(setup, [](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine(" Hi");
      console.Beep();
      console.SetWidth(80);
      console.RestoreConsole();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  // This compares every byte the terminal got. Setting the width, choosing colours, clearing and
  // restoring must add nothing, since a dumb terminal would show their escape sequences as text.
  EXPECT_EQ(terminal.Received(), " Hi\r\n\a") << "plain lines, no drawing, but the bell";
}

TEST_F(TerminalTest, NoTerminalAtAll) {
  PtyTerminal terminal(25, 80);  // only to run the child; it is never used
  int output[2], input[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(input), 0);
  Child child(
      terminal,
      [&input](const ChildLink& link) {
        // Standard input becomes a pipe, so now neither input nor output is a terminal, and the
        // path set below cannot be opened either. The console has nothing left to draw on or to
        // read keys from.
        dup2(input[0], 0);
        platform::TerminalSetup setup = PtySetup();
        setup.controllingTerminal = "/nonexistent/tty";
        RunConsole(setup, [&](talvero::Console& console) {
          console.SetWidth(40);
          console.ClearScreen();
          console.PrintLine(" Hi");
          console.Beep();
          const std::int64_t start = doubles::MonotonicNow();
          console.Pause(1);
          link.Report('t', doubles::MonotonicNow() - start);
          link.Report('k', console.KeyboardAndScreenAreConsole() ? 1 : 0);
          // Nothing is ever written to the input pipe, and its write end stays open until the
          // child has ended, so a read would find neither a key nor the end of the data. The child
          // can finish only if WaitForKey returns without waiting when there is no keyboard.
          console.WaitForKey();
          console.RestoreConsole();
        });
      },
      output[1]);
  close(output[1]);
  close(input[0]);
  EXPECT_GE(static_cast<double>(child.Expect('t')) / 1e9, 0.93) << "a pause runs its full length";
  EXPECT_EQ(child.Expect('k'), 0);
  ASSERT_TRUE(child.Wait().exited);
  std::string written;
  char buffer[256];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof buffer)) > 0) {
    written.append(buffer, static_cast<std::size_t>(got));
  }
  close(output[0]);
  close(input[1]);
  // The line is written as usual, but the bell and the cleared screen leave no trace in the
  // output, where they would spoil a file or the input of another program.
  EXPECT_EQ(written, " Hi\r\n");
  EXPECT_EQ(terminal.Received(), "");
}

}  // namespace

namespace {

// Waits until the slave side holds at least n typed bytes.
void AwaitWaiting(PtyTerminal& terminal, int n) {
  // Typed bytes take a moment to pass through the pty, so the queue is polled up to 500 times with
  // 2 ms between. Running out of tries is reported as a failure that does not stop the calling
  // test.
  for (int i = 0; i < 500; ++i) {
    int waiting = 0;
    ioctl(terminal.slave(), FIONREAD, &waiting);
    if (waiting >= n) return;
    terminal.Pump(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the typed keys did not arrive";
}

TEST_F(TerminalPause, FatalReportDiscardsTypedKeysAndReadsOneKey) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(80);
      link.Report('c', console.KeyboardAndScreenAreConsole() ? 1 : 0);
      link.AwaitGo();
      const std::int64_t start = doubles::MonotonicNow();
      console.ShortDelay();
      link.Report('s', doubles::MonotonicNow() - start);
      console.DiscardWaitingKeys();
      link.Report('d');
      console.WaitForKey();
      link.Report('k');
      console.RestoreConsole();
    });
  });
  EXPECT_EQ(child.Expect('c'), 1) << "keyboard and screen are both the terminal";
  terminal.Type("zz");
  // Both keys must be in the queue before the child goes on. One that arrived after
  // DiscardWaitingKeys would be taken by WaitForKey as the answer.
  AwaitWaiting(terminal, 2);
  child.Go();
  const double delay = static_cast<double>(child.Expect('s')) / 1e6;
  std::printf("the short delay lasted %.1f ms\n", delay);
  EXPECT_GE(delay, 100.0);
  child.Expect('d');
  // Starting from -1 keeps a failing ioctl from looking like an empty queue.
  int waiting = -1;
  ioctl(terminal.slave(), FIONREAD, &waiting);
  EXPECT_EQ(waiting, 0) << "the waiting keys were discarded";
  // The key is typed only after the report that the discarding is done, or it could be thrown away
  // with the others. WaitForKey has to read all three bytes: with only the escape byte taken, the
  // other two would be left over and turn up as typed text in the shell.
  terminal.Type("\x1b[A");  // one key of three bytes: cursor up
  child.Expect('k');
  ASSERT_TRUE(child.Wait().exited);
  EXPECT_EQ(terminal.ReadWaitingKeys(), "") << "the key was read, all of it";
}

}  // namespace

namespace {

// What reaches the terminal during a run, beyond what the screen shows.
class TerminalTraffic : public TerminalTest {};

// A message's blank line changes nothing a person can see once the screen is
// full of blank lines: from then on, however many messages follow, the
// display writes nothing.
TEST_F(TerminalTraffic, ManyMessagesWriteNothingOnceNothingVisibleChanges) {
  PtyTerminal terminal(25, 80);
  constexpr int FirstMessages = 100;
  constexpr int MoreMessages = 50'000;
  Child child(terminal, [&](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine("");
      console.PrintLine(" Hi ya!   :)");
      console.PrintLine("");
      console.PrintLine(" Converting your DYX files now.");
      // After the four lines above the cursor is on row 5. Nineteen blank lines bring it to row 24
      // and four more scroll the text in row 4 off the top, so 23 would do. After 100 the screen
      // is certain to be blank throughout.
      for (int i = 0; i < FirstMessages; ++i) console.PrintLine("");
      // Frames may be held back while lines come quickly. This pause takes no time but makes the
      // display draw what is pending, so no late frame falls into the second count.
      console.Pause(0);  // shows the latest picture
      link.Report('a');
      link.AwaitGo();
      for (int i = 0; i < MoreMessages; ++i) console.PrintLine("");
      console.Pause(0);
      link.Report('b');
      link.AwaitGo();
      console.SetWidth(80);
      console.RestoreConsole();
    });
  });
  child.Expect('a');
  terminal.Pump(std::chrono::milliseconds(100));
  const std::size_t afterFirst = terminal.Received().size();
  child.Go();
  child.Expect('b');
  terminal.Pump(std::chrono::milliseconds(100));
  const std::size_t afterMore = terminal.Received().size();
  child.Go();
  ASSERT_TRUE(child.Wait().exited);
  std::printf("%d messages wrote %zu bytes to the terminal; %d more wrote %zu\n",
              FirstMessages, afterFirst, MoreMessages, afterMore - afterFirst);
  // The counts must be equal, not merely close. Even a cursor movement sent for each message would
  // show up here 50,000 times.
  EXPECT_EQ(afterMore, afterFirst) << "bytes written while nothing visible changed";
  ExpectCells(terminal, 1, 25, 1, 80, ' ', AnsiGrey, AnsiBlack, "the farewell's 80 columns");
}

// Lines scroll through the screen faster than a person can see: the display
// draws at most one frame per refresh, and the latest one before the pause.
TEST_F(TerminalTraffic, LinesFasterThanTheScreenRefreshesShowTheLatestPicture) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      // Each line end from row 24 scrolls, so the last line printed stands in row 23 with the
      // cursor below it. After 2,000 lines row 23 shows L2000, and row 1, which is 22 rows higher,
      // shows L1978.
      for (int k = 1; k <= 2000; ++k) console.PrintLine("L" + std::to_string(k));
      console.Pause(0);
      link.Report('p');
      link.AwaitGo();
    });
  });
  child.Expect('p');
  terminal.Pump(std::chrono::milliseconds(100));
  // Each line would cost a frame of some 1,000 bytes if every one were drawn.
  std::printf("2000 lines wrote %zu bytes to the terminal\n", terminal.Received().size());
  // Drawing each of the 2,000 lines would cost about two million bytes. The bound is half of that,
  // so it catches a display that draws every line without depending on how many frames a given
  // machine fits in.
  EXPECT_LT(terminal.Received().size(), 1000u * 1000u);
  EXPECT_EQ(terminal.Text(23, 1, 5), "L2000");
  EXPECT_EQ(terminal.Text(1, 1, 5), "L1978");
  child.Go();
  ASSERT_TRUE(child.Wait().exited);
}

// xterm drops a bell that comes within 200 ms of another, and tmux merges
// bells that come together: three Beeps are spaced so that each sounds, and a
// key during the pause that follows them still ends it.
TEST_F(TerminalTraffic, ThreeBeepsArriveSpacedAndAKeyStillEndsThePause) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(80);
      console.PrintLine(" Cannot find TALVERO.CFG file in this directory!");
      for (int i = 0; i < 3; ++i) console.Beep();
      link.Report('b');
      const std::int64_t start = doubles::MonotonicNow();
      console.Pause(5);
      link.Report('t', doubles::MonotonicNow() - start);
      console.RestoreConsole();
    });
  });
  child.Expect('b');
  terminal.Pump(std::chrono::milliseconds(100));
  terminal.Type("k");
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  ASSERT_TRUE(child.Wait().exited);
  // This is fatal because the lines below read the second and third bell times, which exist only
  // if three bells arrived.
  ASSERT_EQ(terminal.Bells(), 3);
  const auto& times = terminal.BellTimes();
  std::printf("bells arrived %.0f ms and %.0f ms apart; the key ended the pause after %.2f s\n",
              static_cast<double>(times[1] - times[0]) / 1e6,
              static_cast<double>(times[2] - times[1]) / 1e6, seconds);
  // Lower bounds only: a loaded machine makes the gaps longer, never shorter.
  EXPECT_GE(times[1] - times[0], 150'000'000);
  EXPECT_GE(times[2] - times[1], 150'000'000);
  // Five seconds would pass without the key, so ending before four shows that the key was noticed.
  // It must also still be in the queue afterwards, as with other pauses.
  EXPECT_LT(seconds, 4.0) << "the key typed while the bells rang ended the pause";
  EXPECT_EQ(terminal.ReadWaitingKeys(), "k");
}

// Stopped and continued (Ctrl-Z and fg, or SIGSTOP and SIGCONT), the run finds
// the shell's lines on its terminal: it draws its whole screen again, and
// nothing of the shell's stands beside it.
TEST_F(TerminalTraffic, ContinuedJobDrawsItsWholeScreenAgain) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine(" Hi");
      link.Report('r');
      console.Pause(30);
      console.RestoreConsole();
    });
  });
  child.Expect('r');
  terminal.Pump(std::chrono::milliseconds(50));
  // A process cannot catch SIGSTOP, so the run gets no chance to prepare for it. It can find out
  // only after it has been continued.
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  terminal.Pump(std::chrono::milliseconds(50));
  // What a shell writes meanwhile, on and beside the screen.
  terminal.Preload("\x1b[1;1H\r\n[1]+  Stopped                 talvero ......................................\r\n$ fg\r\n");
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  // The run notices within a few milliseconds; a loaded machine gets time.
  for (int i = 0; i < 250 && terminal.Text(2, 1, 4) != "    "; ++i) {
    // The shell's text puts its job line in row 2, so that row starts with a bracket until the run
    // has drawn over it. Blanks there mean that the redrawing has begun, and the pump after the
    // loop lets it finish.
    terminal.Pump(std::chrono::milliseconds(20));
  }
  terminal.Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(terminal.Text(1, 1, 40), " Hi" + std::string(37, ' '));
  ExpectCells(terminal, 2, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the screen drawn again");
  // The dotted job line is longer than 40 columns and reaches into this area. Drawing the virtual
  // screen again would not cover that part, so the run has to clear what lies beside it as well.
  ExpectNothingOld(terminal, 1, 25, 41, 80);
  // The key ends the 30-second pause, so the test need not wait for it.
  terminal.Type("k");
  ASSERT_TRUE(child.Wait().exited);
}

// After the command interpreter the console needs the cursor the command left
// only when a later screen depends on it. In the program's run the farewell
// clears the screen first, so nothing is asked, and an answer that would come
// late (a slow or remote terminal) can neither end the farewell's pause nor
// reach the shell.
TEST_F(TerminalTraffic, SlowTerminalAnswerNeitherEndsTheFarewellPauseNorReachesTheShell) {
  PtyTerminal terminal(25, 80);
  // Half a second is chosen to fall inside the one-second pause. If the console asked for the
  // cursor after the command, the answer would arrive as input in the middle of the pause and look
  // like a key.
  terminal.DelayAnswers(std::chrono::milliseconds(500));
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine("");
      console.ReleaseConsole();
      const char output[] = "File not found\r\n";
      if (write(1, output, sizeof output - 1) < 0) return;
      console.ResumeConsole();
      // Clearing puts the cursor in row 1, column 1, so the place where the command left it no
      // longer matters. ResumeConsole must therefore put off the question until something needs
      // the answer, and here nothing does.
      console.ClearScreen();
      console.PrintLine("");
      console.PrintLine("  Thanks for using Parchly!  :)");
      const std::int64_t start = doubles::MonotonicNow();
      console.Pause(1);
      link.Report('t', doubles::MonotonicNow() - start);
      console.SetWidth(80);
      console.RestoreConsole();
    });
  });
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("the farewell's pause lasted %.4f s\n", seconds);
  EXPECT_GE(seconds, 0.93) << "something taken for a key ended the pause";
  ASSERT_TRUE(child.Wait().exited);
  terminal.Pump(std::chrono::milliseconds(800));  // any late answer has come by now
  // An answer left in the queue would appear at the shell's prompt as if it had been typed. The
  // 800 ms above are longer than the 500 ms delay, so an answer would be here by now.
  EXPECT_EQ(terminal.ReadWaitingKeys(), "") << "left for the shell";
}

// A line printed right after the command does depend on the cursor it left:
// the console asks then, and a terminal that answers at once gets the line
// below the command's output.
TEST_F(TerminalTraffic, LinePrintedAfterTheCommandAsksWhereItLeftTheCursor) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.ReleaseConsole();
      const char output[] = "one\r\ntwo\r\n";
      if (write(1, output, sizeof output - 1) < 0) return;
      console.ResumeConsole();
      console.PrintLine(" next");
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  // ESC [ 6 n is the standard request for the cursor position. Looking for it in the traffic shows
  // that the console really asked and did not reach the right row by chance.
  EXPECT_NE(terminal.Received().find("\x1b[6n"), std::string::npos);
  // The command starts in row 1 of the cleared screen and prints two lines, which leaves the
  // cursor in row 3. From its own record the console would have printed over row 1.
  EXPECT_EQ(terminal.Text(3, 1, 5), " next");
}

}  // namespace
