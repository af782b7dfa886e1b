// The real terminal console on a pseudo-terminal, read back through libvterm.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "console/CONSOLE.h"
#include "doubles/memory_dos.h"
#include "doubles/pty_child.h"
#include "files/TEXTFILE.h"
#include "platform/forwarding_dos.h"
#include "platform/posix/terminal.h"
#include "support/e2e.h"

namespace {

using doubles::Child;
using doubles::ChildEnd;
using doubles::ChildLink;
using doubles::PtyTerminal;
using doubles::ShownCell;
using platform::ColourMode;

const std::string Banner = "TALVERO.EXE - DYX to Parchly converter";

// ANSI colour indices as libvterm reports them.
constexpr int AnsiBlack = 0, AnsiCyan = 6;

// The setup of a child whose standard input and output are the pty.
platform::TerminalSetup PtySetup(ColourMode colours = ColourMode::Palette16) {
  platform::TerminalSetup setup;
  setup.inputFd = 0;
  setup.outputFd = 1;
  setup.controllingTerminal = "";
  setup.term = "xterm-256color";
  setup.colours = colours;
  // What libvterm does, as an xterm's entry says: it reports its cursor,
  // erases characters, and erases in the current background colour.
  setup.abilities = {.reportsCursor = true, .backColourErase = true, .eraseCharacters = true};
  return setup;
}

// Runs console operations in the child on the real terminal console.
template <typename Operations>
void RunConsole(const platform::TerminalSetup& setup, Operations operations) {
  platform::HostConsole host = platform::OpenHostConsole(setup);
  talvero::Console console(*host.display, *host.keyboard, *host.ticks);
  operations(console);
}

bool IsIndexed(const VTermColor& colour, int index) {
  return VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx == index;
}

bool IsRgb(const VTermColor& colour, int red, int green, int blue) {
  return VTERM_COLOR_IS_RGB(&colour) && colour.rgb.red == red && colour.rgb.green == green &&
         colour.rgb.blue == blue;
}

class TerminalTest : public ::testing::Test {
 protected:
  // Fails unless every cell of the rectangle shows ch in these ANSI colours.
  static void ExpectCells(const PtyTerminal& terminal, int top, int bottom, int left, int right,
                          char ch, int foreground, int background, const char* what) {
    int wrong = 0;
    for (int row = top; row <= bottom; ++row) {
      for (int column = left; column <= right; ++column) {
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

  // Fails unless every cell of the rectangle is blank in the terminal's own
  // colours: the PC's default colours are drawn so, and nothing else.
  static void ExpectTerminalBlanks(const PtyTerminal& terminal, int top, int bottom, int left,
                                   int right, const char* what) {
    int wrong = 0;
    for (int row = top; row <= bottom; ++row) {
      for (int column = left; column <= right; ++column) {
        const ShownCell cell = terminal.At(row, column);
        if (cell.character != U' ' || !VTERM_COLOR_IS_DEFAULT_FG(&cell.foreground) ||
            !VTERM_COLOR_IS_DEFAULT_BG(&cell.background)) {
          if (wrong++ < 3) {
            ADD_FAILURE() << what << ": cell " << row << "," << column << " shows U+"
                          << std::hex << static_cast<unsigned>(cell.character) << std::dec
                          << " and is not blank in the terminal's own colours";
          }
        }
      }
    }
  }

  // Outside the virtual screen nothing stands: what an earlier program left
  // there went up into the scrollback, and the console writes nothing there.
  static void ExpectNothingOld(const PtyTerminal& terminal, int top, int bottom, int left,
                               int right) {
    ExpectTerminalBlanks(terminal, top, bottom, left, right, "outside the virtual screen");
  }

  // Every row of marks that FillWithMarks put on the terminal is in its
  // scrollback: scrolled up, not erased.
  static void ExpectMarksInScrollback(const PtyTerminal& terminal, int rows, int columns) {
    int marks = 0;
    for (const std::string& line : terminal.Scrollback()) {
      if (line == std::string(static_cast<std::size_t>(columns), '#')) ++marks;
    }
    EXPECT_EQ(marks, rows) << "rows of earlier marks found in the scrollback";
  }
};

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
  for (int column = 1; column <= 38; ++column) {
    const ShownCell cell = terminal.At(1, column);
    EXPECT_TRUE(IsIndexed(cell.foreground, AnsiBlack) && IsIndexed(cell.background, AnsiCyan))
        << "banner column " << column;
  }
  ExpectTerminalBlanks(terminal, 1, 1, 39, 40, "rest of the banner row");
  ExpectTerminalBlanks(terminal, 2, 25, 1, 40, "the blank 40-column screen");
  ExpectNothingOld(terminal, 1, 25, 41, 80);
  ExpectMarksInScrollback(terminal, 25, 80);
}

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

class TerminalColours : public TerminalTest, public ::testing::WithParamInterface<ColourMode> {};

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
    EXPECT_EQ(cell.blink, c.blink);
    switch (mode) {
      case ColourMode::Palette16:
        EXPECT_TRUE(IsIndexed(cell.foreground, c.ansiForeground));
        EXPECT_TRUE(IsIndexed(cell.background, c.ansiBackground));
        break;
      case ColourMode::TrueColour:
        EXPECT_TRUE(IsRgb(cell.foreground, c.rgbForeground >> 16, (c.rgbForeground >> 8) & 255,
                          c.rgbForeground & 255));
        EXPECT_TRUE(IsRgb(cell.background, c.rgbBackground >> 16, (c.rgbBackground >> 8) & 255,
                          c.rgbBackground & 255));
        break;
      case ColourMode::NoColour:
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
                           return std::string("Unknown");
                         });

struct SequenceCase {
  std::uint8_t colour;
  ColourMode mode;
  const char* sequence;
};

TEST(ColourSequence, ExactBytes) {
  const SequenceCase cases[] = {
      {0x30, ColourMode::Palette16, "\x1b[0;30;46m"},
      {0x07, ColourMode::Palette16, "\x1b[0;39;49m"},  // the terminal's own colours
      {0x87, ColourMode::Palette16, "\x1b[0;39;49;5m"},
      {0x0F, ColourMode::Palette16, "\x1b[0;97;40m"},   // only light grey on black
      {0x17, ColourMode::Palette16, "\x1b[0;37;44m"},
      {0x07, ColourMode::TrueColour, "\x1b[0;39;49m"},
      {0x07, ColourMode::NoColour, "\x1b[0m"},
      {0x1E, ColourMode::Palette16, "\x1b[0;93;44m"},
      {0xB3, ColourMode::Palette16, "\x1b[0;36;46;5m"},
      {0x30, ColourMode::TrueColour, "\x1b[0;38;2;0;0;0;48;2;0;170;170m"},
      {0x06, ColourMode::TrueColour, "\x1b[0;38;2;170;85;0;48;2;0;0;0m"},
      {0x30, ColourMode::NoColour, "\x1b[0m"},
      {0xB0, ColourMode::NoColour, "\x1b[0;5m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ColourSequence(c.colour, c.mode), c.sequence)
        << "colour " << int(c.colour) << ", mode " << int(c.mode);
  }
}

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

TEST(DisplayRows, FollowTheTerminal) {
  const std::pair<int, int> cases[] = {{10, 25}, {24, 25}, {25, 25}, {42, 25},
                                       {43, 43}, {49, 43}, {50, 50}, {80, 50}};
  for (const auto& [terminalRows, rows] : cases) {
    EXPECT_EQ(platform::DisplayRowsFor(terminalRows), rows) << terminalRows << " terminal rows";
  }
}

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
  static bool RunModes(const termios& modes) {
    return (modes.c_lflag & ICANON) == 0 && (modes.c_lflag & ECHO) == 0;
  }
};

TEST_F(TerminalRestore, CursorHiddenDuringTheRunAndModesGivenBackAfter) {
  PtyTerminal terminal(25, 80);
  const termios before = terminal.Modes();
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      link.Report('r');
      link.AwaitGo();
      console.SetWidth(80);
      console.RestoreConsole();
    });
  });
  child.Expect('r');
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
      console.Pause(60);
      link.Report('e');
    });
  });
  child.Expect('r');
  terminal.Pump(std::chrono::milliseconds(20));
  ASSERT_FALSE(terminal.CursorVisible());
  ASSERT_TRUE(RunModes(terminal.Modes()));
  child.Signal(signalNumber);
  const ChildEnd end = child.Wait();
  EXPECT_TRUE(end.signalled) << "exited with " << end.exitStatus;
  EXPECT_EQ(end.signal, signalNumber) << "a shell reports " << 128 + signalNumber;
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_TRUE(terminal.PenIsPlain());
  EXPECT_TRUE(doubles::SameModes(terminal.Modes(), before));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE),
                         [](const auto& signalNumber) {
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
      console.PrintLine("");
      console.ReleaseConsole();
      link.Report('c');
      link.AwaitGo();
      // What a command would print at the cursor, one line.
      const char output[] = "File not found\r\n";
      if (write(1, output, sizeof output - 1) < 0) return;
      console.ResumeConsole();
      link.Report('r');
      link.AwaitGo();
      console.PrintLine(" next");
    });
  });
  child.Expect('c');
  terminal.Pump(std::chrono::milliseconds(20));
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
// those cells, also where it printed beyond the 40 columns of the screen.
TEST_F(TerminalRestore, ClearScreenAfterTheCommandBlanksWhatTheCommandPrinted) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.ClearScreen();
      console.PrintLine("");
      console.ReleaseConsole();
      const std::string output =
          "File not found\r\n" + std::string(70, 'w') + "\r\n" + std::string(79, 'x') + "\r\n";
      if (write(1, output.data(), output.size()) < 0) return;
      console.ResumeConsole();
      console.ClearScreen();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  ExpectCells(terminal, 1, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the cleared screen");
  ExpectTerminalBlanks(terminal, 1, 25, 41, 80, "beside the cleared screen");
}

// Pauses on the monotonic tick clock, keys written to the pty's master.
class TerminalPause : public TerminalTest {};

TEST_F(TerminalPause, TwoSecondsWithoutAKey) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      const std::int64_t start = doubles::MonotonicNow();
      console.Pause(2);
      link.Report('t', doubles::MonotonicNow() - start);
    });
  });
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("Pause(2) without a key lasted %.4f s (ticks allow 1.9224 to 1.9773 s)\n", seconds);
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
  terminal.Pump(std::chrono::milliseconds(300));
  const std::int64_t typed = doubles::MonotonicNow();
  terminal.Type("k");
  const std::int64_t ended = child.Expect('e');
  const double latency = static_cast<double>(ended - typed) / 1e6;
  std::printf("the key ended the pause %.2f ms after it was typed (a tick is 54.93 ms)\n",
              latency);
  EXPECT_LT(latency, 1000.0) << "a generous bound: the figure above shows the latency";
  ASSERT_TRUE(child.Wait().exited);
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
    ioctl(terminal.slave(), FIONREAD, &waiting);
    if (waiting > 0) break;
    terminal.Pump(std::chrono::milliseconds(2));
  }
  child.Go();
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("Pause(1) with a key already waiting lasted %.4f s\n", seconds);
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
  EXPECT_EQ(terminal.Received(), " Hi\r\n\a") << "plain lines, no drawing, but the bell";
}

// No terminal at all (no controlling terminal, standard input and output
// redirected, as under cron or a service): nobody can see a pause or end it,
// so it does not wait; lines still go to standard output.
TEST_F(TerminalTest, NoTerminalAtAll) {
  PtyTerminal terminal(25, 80);  // only to run the child; it is never used
  int output[2], input[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(input), 0);
  Child child(
      terminal,
      [&input](const ChildLink& link) {
        dup2(input[0], 0);
        platform::TerminalSetup setup = PtySetup();
        setup.controllingTerminal = "/nonexistent/tty";
        RunConsole(setup, [&](talvero::Console& console) {
          console.SetWidth(40);
          console.ClearScreen();
          console.PrintLine(" Hi");
          console.Beep();
          const std::int64_t start = doubles::MonotonicNow();
          console.Pause(5);
          link.Report('t', doubles::MonotonicNow() - start);
          link.Report('k', console.KeyboardAndScreenAreConsole() ? 1 : 0);
          console.WaitForKey();
          console.RestoreConsole();
        });
      },
      output[1]);
  close(output[1]);
  close(input[0]);
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("Pause(5) with no terminal at all lasted %.6f s\n", seconds);
  EXPECT_LT(seconds, 0.5) << "a pause nobody can see or end waited";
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
  EXPECT_EQ(written, " Hi\r\n");
  EXPECT_EQ(terminal.Received(), "");
}

// Only standard input from /dev/null: the terminal still shows the screen,
// so a pause still waits its full length.
TEST_F(TerminalTest, PauseWaitsWhenOnlyTheScreenIsATerminal) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    platform::TerminalSetup setup = PtySetup();
    RunConsole(setup, [&](talvero::Console& console) {
      console.SetWidth(40);
      const std::int64_t start = doubles::MonotonicNow();
      console.Pause(1);
      link.Report('t', doubles::MonotonicNow() - start);
      console.RestoreConsole();
    });
  });
  const double seconds = static_cast<double>(child.Expect('t')) / 1e9;
  std::printf("Pause(1) with a screen and no keyboard lasted %.4f s\n", seconds);
  EXPECT_GE(seconds, 0.93);
  ASSERT_TRUE(child.Wait().exited);
}

}  // namespace

namespace {

// Waits until the slave side holds at least n typed bytes.
void AwaitWaiting(PtyTerminal& terminal, int n) {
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
  AwaitWaiting(terminal, 2);
  child.Go();
  const double delay = static_cast<double>(child.Expect('s')) / 1e6;
  std::printf("the short delay lasted %.1f ms\n", delay);
  EXPECT_GE(delay, 100.0);
  child.Expect('d');
  int waiting = -1;
  ioctl(terminal.slave(), FIONREAD, &waiting);
  EXPECT_EQ(waiting, 0) << "the waiting keys were discarded";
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
      for (int i = 0; i < FirstMessages; ++i) console.PrintLine("");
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
  EXPECT_EQ(afterMore, afterFirst) << "bytes written while nothing visible changed";
  ExpectTerminalBlanks(terminal, 1, 25, 1, 80, "the farewell's 80 columns");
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
  ASSERT_EQ(terminal.Bells(), 3);
  const auto& times = terminal.BellTimes();
  std::printf("bells arrived %.0f ms and %.0f ms apart; the key ended the pause after %.2f s\n",
              static_cast<double>(times[1] - times[0]) / 1e6,
              static_cast<double>(times[2] - times[1]) / 1e6, seconds);
  // Lower bounds only: a loaded machine makes the gaps longer, never shorter.
  EXPECT_GE(times[1] - times[0], 150'000'000);
  EXPECT_GE(times[2] - times[1], 150'000'000);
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
  ASSERT_EQ(child.Signal(SIGSTOP), 0);
  terminal.Pump(std::chrono::milliseconds(50));
  // What a shell writes meanwhile, on and beside the screen.
  terminal.Preload("\x1b[1;1H\r\n[1]+  Stopped                 talvero ......................................\r\n$ fg\r\n");
  ASSERT_EQ(child.Signal(SIGCONT), 0);
  // The run notices within a few milliseconds; a loaded machine gets time.
  for (int i = 0; i < 250 && terminal.Text(2, 1, 4) != "    "; ++i) {
    terminal.Pump(std::chrono::milliseconds(20));
  }
  terminal.Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(terminal.Text(1, 1, 40), " Hi" + std::string(37, ' '));
  ExpectCells(terminal, 2, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the screen drawn again");
  ExpectNothingOld(terminal, 1, 25, 41, 80);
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
  EXPECT_NE(terminal.Received().find("\x1b[6n"), std::string::npos);
  EXPECT_EQ(terminal.Text(3, 1, 5), " next");
}

}  // namespace

namespace {

using Nanoseconds = std::int64_t;

// A refresh interval of the screen, in nanoseconds.
constexpr Nanoseconds RefreshInterval = 16'667'000;

// How many times a byte string occurs in a text from an offset on.
int Occurrences(const std::string& text, std::string_view what, std::size_t from) {
  int count = 0;
  for (std::size_t at = text.find(what, from); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// A frame that draws row 1 of the screen: every whole repaint does.
constexpr std::string_view RowOne = "\x1b[1;1H";

class TerminalRepaint : public TerminalTest {
 protected:
  // A run in the middle of its conversion: the greeting, then a blank line
  // for each message every 200 us until the harness says go, which once the
  // screen is full of blank lines changes nothing a person can see.
  static void Convert(talvero::Console& console, const ChildLink& link) {
    console.SetWidth(40);
    console.SetColours(0, 3, 3);
    console.ClearScreen();
    console.PrintLine("");
    console.PrintLine(" Hi ya!   :)");
    for (int i = 0; i < 30; ++i) console.PrintLine("");
    console.Pause(0);
    link.Report('c');
    while (!link.GoGiven()) {
      console.PrintLine("");
      timespec message{0, 200'000};
      nanosleep(&message, nullptr);
    }
    link.Report('d');
    console.SetWidth(80);
    console.RestoreConsole();
  }

  // What needs a repaint, as a user makes it: a resize of the terminal,
  // which may rewrite any of its lines, or Ctrl-Z, the shell's lines and fg.
  // `signalled` is when the signal that asks for the repaint was sent.
  enum class Event { StopAndContinue, Resize };
  static void SignalTheRun(PtyTerminal& terminal, pid_t run, Event event, Nanoseconds& signalled) {
    if (event == Event::Resize) {
      terminal.Resize(30, 100);
      // What the terminal does to its lines on a resize: anything anywhere.
      terminal.Preload("\x1b[3;45Hrewrapped");
      signalled = doubles::MonotonicNow();
      support::SignalChild(run, SIGWINCH);
      return;
    }
    support::SignalChild(run, SIGTSTP);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, WUNTRACED), run);
    ASSERT_TRUE(WIFSTOPPED(status));
    terminal.Pump(std::chrono::milliseconds(20));
    terminal.Preload("\r\n[1]+  Stopped                 talvero ..........................\r\n$ fg\r\n");
    signalled = doubles::MonotonicNow();
    support::SignalChild(run, SIGCONT);
  }

  // Waits until a frame draws row 1 after `from`; returns when its first byte
  // arrived, or 0 after some seconds.
  static Nanoseconds AwaitRepaint(PtyTerminal& terminal, std::size_t from) {
    const Nanoseconds giveUp = doubles::MonotonicNow() + 5'000'000'000;
    while (doubles::MonotonicNow() < giveUp) {
      const std::size_t at = terminal.Received().find(RowOne, from);
      if (at != std::string::npos) return terminal.ArrivalOf(at);
      terminal.Pump(std::chrono::milliseconds(2));
    }
    return 0;
  }
};

// Ctrl-Z and fg, and a resize, in the middle of a conversion: the next frame
// draws the whole screen again within a refresh interval or two, although
// the conversion's messages change nothing on it.
TEST_F(TerminalRepaint, StopAndContinueOrResizeMidConversionRepaintsAtOnce) {
  for (const Event event : {Event::StopAndContinue, Event::Resize}) {
    const bool resize = event == Event::Resize;
    SCOPED_TRACE(resize ? "resize" : "Ctrl-Z and fg");
    PtyTerminal terminal(25, 80);
    Child child(terminal, [](const ChildLink& link) {
      // A job of its own, as a shell starts it: a stop signal to a process
      // group without a parent outside it (the test runner's may be one) is
      // discarded, and Ctrl-Z would not stop the run.
      setpgid(0, 0);
      RunConsole(PtySetup(), [&](talvero::Console& console) { Convert(console, link); });
    });
    child.Expect('c');
    terminal.Pump(std::chrono::milliseconds(100));
    const std::size_t before = terminal.Received().size();
    Nanoseconds signalled = 0;
    SignalTheRun(terminal, child.pid(), event, signalled);
    if (HasFatalFailure()) return;
    const Nanoseconds repainted = AwaitRepaint(terminal, before);
    ASSERT_NE(repainted, 0) << "no repaint during the conversion";
    const double latency = static_cast<double>(repainted - signalled) / 1e6;
    std::printf("%s mid-conversion: repainted after %.2f ms (a refresh interval is 16.7 ms)\n",
                resize ? "resize" : "Ctrl-Z and fg", latency);
    // Without the repaint the conversion would show the lost picture until
    // its end; the bound is generous for a loaded machine, the figure above
    // shows the latency (two refresh intervals are 33 ms).
    EXPECT_LT(repainted - signalled, 2 * RefreshInterval + 1'000'000'000);
    terminal.Pump(std::chrono::milliseconds(50));
    ExpectCells(terminal, 1, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the screen drawn again");
    ExpectNothingOld(terminal, 1, resize ? 30 : 25, 41, resize ? 100 : 80);
    if (resize) ExpectNothingOld(terminal, 26, 30, 1, 40);
    child.Go();
    child.Expect('d');
    ASSERT_TRUE(child.Wait().exited);
  }
}

// A source of one message whose body goes on until the harness says go: each
// read fills the whole block with body lines (64 bytes each, CR LF ended),
// a little slower than a disk, and the run is told after the first 4 MiB.
class EndlessBody final : public platform::ForwardingDos {
 public:
  EndlessBody(platform::Dos& target, const ChildLink& link) : ForwardingDos(target), link_(link) {}

  platform::OpenedFile OpenRead(const platform::DosName& name) override {
    auto opened = Target().OpenRead(name);
    if (!opened) return opened;
    return std::make_unique<Body>(*std::move(opened), *this);
  }

  std::int64_t reads() const { return reads_; }

 private:
  // The source open: every read is the endless body's.
  class Body final : public platform::ForwardingFile {
   public:
    Body(std::unique_ptr<platform::DosFile> file, EndlessBody& owner)
        : ForwardingFile(std::move(file)), owner_(owner) {}
    platform::calls::SizeResult Read(std::span<char> buffer) override { return owner_.Fill(buffer); }

   private:
    EndlessBody& owner_;
  };

  platform::calls::SizeResult Fill(std::span<char> buffer) {
    if (link_.GoGiven()) return 0;
    for (std::size_t at = 0; at < buffer.size(); ++at) {
      buffer[at] = at % 64 == 62 ? '\r' : at % 64 == 63 ? '\n' : 'b';
    }
    if (++reads_ == 64) link_.Report('c');
    timespec disk{0, 100'000};
    nanosleep(&disk, nullptr);
    return buffer.size() / 64 * 64;
  }

  const ChildLink& link_;
  std::int64_t reads_ = 0;
};

// Ctrl-Z and fg, and a resize, in the middle of one huge message: its body is
// read line by line with nothing on the screen changing and no message's
// screen update until it ends, yet the screen is drawn again within a refresh
// interval or two, kept up as the run keeps it, at each block of the source.
TEST_F(TerminalRepaint, StopAndContinueOrResizeInOneHugeMessageRepaintsAtOnce) {
  for (const Event event : {Event::StopAndContinue, Event::Resize}) {
    const bool resize = event == Event::Resize;
    SCOPED_TRACE(resize ? "resize" : "Ctrl-Z and fg");
    PtyTerminal terminal(25, 80);
    Child child(terminal, [](const ChildLink& link) {
      setpgid(0, 0);
      RunConsole(PtySetup(), [&](talvero::Console& console) {
        console.SetWidth(40);
        console.SetColours(0, 3, 3);
        console.ClearScreen();
        console.PrintLine("");
        console.PrintLine(" Hi ya!   :)");
        for (int i = 0; i < 30; ++i) console.PrintLine("");
        console.Pause(0);
        doubles::MemoryDos memory;
        memory.files[memory.Resolve("SOURCE.TXT")->Canonical()] = "";
        EndlessBody source(memory, link);
        talvero::TextFiles files(source);
        files.SetProgress([&console] { console.KeepUp(); });
        files.OpenInput(talvero::Text("SOURCE.TXT"), 1);
        talvero::Text line;
        while (files.AtEnd(1) == 0) files.ReadLine(1, line);
        link.Report('d', source.reads() * 64);
        console.SetWidth(80);
        console.RestoreConsole();
      });
    });
    child.Expect('c');
    terminal.Pump(std::chrono::milliseconds(100));
    const std::size_t before = terminal.Received().size();
    Nanoseconds signalled = 0;
    SignalTheRun(terminal, child.pid(), event, signalled);
    if (HasFatalFailure()) return;
    const Nanoseconds repainted = AwaitRepaint(terminal, before);
    ASSERT_NE(repainted, 0) << "no repaint during the message";
    terminal.Pump(std::chrono::milliseconds(50));
    ExpectCells(terminal, 1, 25, 1, 40, ' ', AnsiBlack, AnsiCyan, "the screen drawn again");
    ExpectNothingOld(terminal, 1, resize ? 30 : 25, 41, resize ? 100 : 80);
    child.Go();
    const std::int64_t megabytes = child.Expect('d') / 1024;
    std::printf("%s in a body of %lld MiB: repainted after %.2f ms (a refresh interval is 16.7 ms)\n",
                resize ? "resize" : "Ctrl-Z and fg", static_cast<long long>(megabytes),
                static_cast<double>(repainted - signalled) / 1e6);
    EXPECT_LT(repainted - signalled, 2 * RefreshInterval + 1'000'000'000);
    EXPECT_GE(megabytes, 4) << "the body ended before the event";
    ASSERT_TRUE(child.Wait().exited);
  }
}

// A window dragged for a second sends some 200 resizes: the display draws at
// most one frame per refresh interval, the last of them of the final size.
TEST_F(TerminalRepaint, ResizeStormCostsAtMostOneRepaintPerRefresh) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      link.Report('p');
      console.Pause(30);
      console.RestoreConsole();
    });
  });
  child.Expect('p');
  terminal.Pump(std::chrono::milliseconds(100));
  const std::size_t before = terminal.Received().size();
  const Nanoseconds start = doubles::MonotonicNow();
  for (int i = 0; i < 200; ++i) {
    terminal.Resize(25 + i % 10, 80 + i % 25);
    child.Signal(SIGWINCH);
    terminal.Pump(std::chrono::milliseconds(5));
  }
  terminal.Pump(std::chrono::milliseconds(50));
  const std::size_t beforeLast = terminal.Received().size();
  terminal.Resize(32, 110);
  child.Signal(SIGWINCH);
  const double storm = static_cast<double>(doubles::MonotonicNow() - start) / 1e9;
  ASSERT_NE(AwaitRepaint(terminal, beforeLast), 0) << "the last size was not drawn";
  terminal.Pump(std::chrono::milliseconds(50));
  const int repaints = Occurrences(terminal.Received(), RowOne, before);
  std::printf("201 resizes in %.2f s cost %d repaints, %zu bytes\n", storm, repaints,
              terminal.Received().size() - before);
  EXPECT_LE(repaints, 60 * storm + 2) << "more than one repaint per refresh interval";
  EXPECT_GE(repaints, 2);
  EXPECT_EQ(terminal.Text(1, 1, 38), Banner);
  ExpectNothingOld(terminal, 1, 32, 41, 110);
  ExpectNothingOld(terminal, 26, 32, 1, 40);
  terminal.Type("k");
  ASSERT_TRUE(child.Wait().exited);
}

// The rows the terminal had in use go to its scrollback before the screen is
// drawn, and no blank ones: after `clear` only the prompt line that started
// the run.
TEST_F(TerminalRepaint, ScrollbackHoldsTheRowsInUseAndNothingBlank) {
  struct ScrollbackCase {
    const char* name;
    const char* before;  // what the terminal showed, its cursor where it leaves it
    std::vector<std::string> scrollback;
  };
  const ScrollbackCase cases[] = {
      {"after clear", "\x1b[H\x1b[2J$ talvero\r\n", {"$ talvero"}},
      {"a prompt without a line end", "\x1b[H\x1b[2Jone\r\ntwo\r\n$ ", {"one", "two", "$"}},
  };
  for (const ScrollbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    PtyTerminal terminal(25, 80);
    terminal.Preload(c.before);
    Child child(terminal, [](const ChildLink&) {
      RunConsole(PtySetup(), [](talvero::Console& console) {
        console.SetWidth(40);
        console.SetColours(0, 3, 3);
        console.PrintLine(Banner);
        console.ClearScreen();
        console.PrintLine(" Hi ya!   :)");
        console.SetWidth(80);
        console.RestoreConsole();
      });
    });
    ASSERT_TRUE(child.Wait().exited);
    std::vector<std::string> lines;
    for (std::string line : terminal.Scrollback()) {
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.scrollback);
  }
}

// The failure's order: three bells 250 ms apart, then the pause of five
// seconds counted after the last. A key typed during the bells was typed
// before the pause began and does not end it; a key after the last bell does.
TEST_F(TerminalRepaint, TheFailurePauseCountsAfterTheLastBell) {
  struct BellCase {
    const char* name;
    int keyAfterMs;  // after the first bell arrived
    bool endsEarly;
  };
  const BellCase cases[] = {
      {"a key during the bells", 0, false},
      {"a key after the last bell", 900, true},
  };
  for (const BellCase& c : cases) {
    SCOPED_TRACE(c.name);
    PtyTerminal terminal(25, 80);
    Child child(terminal, [](const ChildLink& link) {
      RunConsole(PtySetup(), [&](talvero::Console& console) {
        console.SetWidth(80);
        console.PrintLine("");
        console.PrintLine(" Cannot find TALVERO.CFG file in this directory!");
        link.Report('s');
        for (int i = 0; i < 3; ++i) console.Beep();
        console.Pause(5);
        link.Report('e', doubles::MonotonicNow());
        console.RestoreConsole();
      });
    });
    child.Expect('s');
    while (terminal.Bells() == 0) terminal.Pump(std::chrono::milliseconds(1));
    const Nanoseconds firstBell = terminal.BellTimes()[0];
    while (doubles::MonotonicNow() < firstBell + c.keyAfterMs * 1'000'000) {
      terminal.Pump(std::chrono::milliseconds(1));
    }
    const Nanoseconds typed = doubles::MonotonicNow();
    terminal.Type("k");
    const Nanoseconds ended = child.Expect('e');
    ASSERT_TRUE(child.Wait().exited);
    ASSERT_EQ(terminal.Bells(), 3);
    const auto& times = terminal.BellTimes();
    if (!c.endsEarly) {
      ASSERT_LT(typed, times[2]) << "the machine is too slow: the key came after the bells";
    }
    const double ending = static_cast<double>(ended - firstBell) / 1e9;
    std::printf("%s: bells %.0f and %.0f ms apart, the ending lasted %.3f s from the first bell\n",
                c.name, static_cast<double>(times[1] - times[0]) / 1e6,
                static_cast<double>(times[2] - times[1]) / 1e6, ending);
    EXPECT_GE(times[1] - times[0], 240'000'000);
    EXPECT_GE(times[2] - times[1], 240'000'000);
    if (c.endsEarly) {
      EXPECT_LT(ending, 3.0) << "the key after the last bell did not end the pause";
    } else {
      EXPECT_GE(static_cast<double>(ended - times[2]) / 1e9, 4.93)
          << "the key typed during the bells shortened the pause";
    }
    EXPECT_EQ(terminal.ReadWaitingKeys(), "k");
  }
}

// The fatal report's wait for a key keeps its screen as the failure
// screen's pause does: drawn again after Ctrl-Z and fg, or a resize.
TEST_F(TerminalRepaint, TheFatalReportsWaitRepaintsAfterStopOrResize) {
  for (const Event event : {Event::StopAndContinue, Event::Resize}) {
    SCOPED_TRACE(event == Event::Resize ? "resize" : "Ctrl-Z and fg");
    PtyTerminal terminal(25, 80);
    Child child(terminal, [](const ChildLink& link) {
      setpgid(0, 0);  // a job of its own, as in the test above
      RunConsole(PtySetup(), [&](talvero::Console& console) {
        console.SetWidth(80);
        console.PrintLine("Disk full in module TEXTFILE at line 12");
        console.PrintLine("Hit any key to return to system");
        console.ShortDelay();
        console.DiscardWaitingKeys();
        link.Report('w');
        console.WaitForKey();
        console.RestoreConsole();
      });
    });
    child.Expect('w');
    terminal.Pump(std::chrono::milliseconds(100));
    const std::size_t before = terminal.Received().size();
    Nanoseconds signalled = 0;
    SignalTheRun(terminal, child.pid(), event, signalled);
    if (HasFatalFailure()) return;
    ASSERT_NE(AwaitRepaint(terminal, before), 0) << "no repaint during the wait";
    terminal.Pump(std::chrono::milliseconds(50));
    EXPECT_EQ(terminal.Text(1, 1, 39), "Disk full in module TEXTFILE at line 12");
    EXPECT_EQ(terminal.Text(2, 1, 31), "Hit any key to return to system");
    ExpectNothingOld(terminal, 3, 25, 1, 80);
    terminal.Type("k");
    ASSERT_TRUE(child.Wait().exited);
    EXPECT_EQ(terminal.ReadWaitingKeys(), "");
  }
}

// The PC's default colours are the terminal's own: after the farewell's
// SetWidth(80) and the end, every cell is in the terminal's colours; a cyan
// message of a failure stays cyan.
TEST_F(TerminalRepaint, DefaultColoursAreTheTerminalsOwnAndCyanStaysCyan) {
  PtyTerminal terminal(25, 80);
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      console.SetWidth(80);
      console.PrintLine("");
      console.PrintLine(" Cannot find TALVERO.CFG file in this directory!");
      console.RestoreConsole();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  ExpectTerminalBlanks(terminal, 1, 1, 1, 80, "the blank row above the message");
  EXPECT_EQ(terminal.Text(2, 1, 48), " Cannot find TALVERO.CFG file in this directory!");
  for (int column = 1; column <= 48; ++column) {
    const ShownCell cell = terminal.At(2, column);
    EXPECT_TRUE(IsIndexed(cell.foreground, AnsiBlack) && IsIndexed(cell.background, AnsiCyan))
        << "message column " << column;
  }
  ExpectTerminalBlanks(terminal, 2, 2, 49, 80, "beside the message");
  ExpectTerminalBlanks(terminal, 3, 25, 1, 80, "below the message");
}

}  // namespace

namespace {

// The one question a run asks (where the cursor stands, for the rows to
// scroll away), however the terminal answers it: the answers never end a
// pause, never delay the first frame by more than a moment, and never reach
// the shell; the keys typed stay there in the order typed.
class TerminalQuestion : public TerminalTest {
 protected:
  // Waits until every answer has been typed and the run has had time to
  // read it, and at least until `until` (MonotonicNow).
  static void AwaitAnswers(PtyTerminal& terminal, std::int64_t until) {
    while (!terminal.AnswersSent() || doubles::MonotonicNow() < until) {
      terminal.Pump(std::chrono::milliseconds(2));
    }
    terminal.Pump(std::chrono::milliseconds(60));
  }

  // The lines the terminal's scrollback gained, trailing blanks cut.
  static std::vector<std::string> ScrollbackLines(const PtyTerminal& terminal) {
    std::vector<std::string> lines;
    for (std::string line : terminal.Scrollback()) {
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
    return lines;
  }
};

struct AnswerCase {
  const char* name;
  PtyTerminal::Answers answers;
  std::chrono::milliseconds delay;
  const char* keysBefore;  // typed with the answers: the run reads them
  const char* keysAfter;
  bool cursorKnown;  // the terminal says where its cursor is
};

void PrintTo(const AnswerCase& answerCase, std::ostream* out) { *out << answerCase.name; }

// Each case takes seconds: one test each, so that they run side by side.
class TerminalAnswers : public TerminalQuestion,
                        public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TerminalAnswers, NeverEndAPauseNorReachTheShell) {
  {
    const AnswerCase& c = GetParam();
    PtyTerminal terminal(25, 80);
    terminal.Preload("\x1b[H\x1b[2J$ talvero\r\n");
    terminal.AnswerWith(c.answers, c.delay);
    terminal.TypeAroundAnswers(c.keysBefore, c.keysAfter);
    Child child(terminal, [](const ChildLink& link) {
      link.Report('s', doubles::MonotonicNow());
      RunConsole(PtySetup(), [&](talvero::Console& console) {
        console.SetWidth(40);
        console.SetColours(0, 3, 3);
        console.PrintLine(Banner);
        std::int64_t start = doubles::MonotonicNow();
        console.Pause(2);
        link.Report('p', doubles::MonotonicNow() - start);
        console.ClearScreen();
        console.PrintLine(" Hi ya!   :)");
        start = doubles::MonotonicNow();
        link.Report('q', start);
        console.Pause(3);
        link.Report('r', doubles::MonotonicNow() - start);
        console.SetWidth(80);
        console.RestoreConsole();
      });
      link.Report('e', doubles::MonotonicNow());
    });
    const std::int64_t started = child.Expect('s');
    const double first = static_cast<double>(child.Expect('p')) / 1e9;
    const std::int64_t second = child.Expect('q');
    // Typed in the second pause, once the question is over (answered, or
    // given up 2 s after it was asked), so that the shell must get them;
    // the first is Shift-F3, which reads like an answer.
    AwaitAnswers(terminal, std::max(second, started + 2'300'000'000) + 100'000'000);
    const std::string typed = "\x1b[1;2Recho MARK";
    terminal.Type(typed);
    const std::int64_t secondLength = child.Expect('r');
    const double secondPause = static_cast<double>(secondLength) / 1e9;
    const std::int64_t ended = child.Expect('e');
    // What the end costs: the wait for answers still to come, if any.
    const double ending = static_cast<double>(ended - second - secondLength) / 1e9;
    ASSERT_TRUE(child.Wait().exited);
    const std::size_t banner = terminal.Received().find("TALVERO.EXE");
    ASSERT_NE(banner, std::string::npos);
    const double toBanner = static_cast<double>(terminal.ArrivalOf(banner) - started) / 1e9;
    std::printf("%s: the banner after %.3f s, the pauses %.3f s and %.3f s (a key), the end "
                "%.3f s, the run %.3f s, %zu answer bytes\n",
                c.name, toBanner, first, secondPause, ending,
                static_cast<double>(ended - started) / 1e9, terminal.Answered().size());
    EXPECT_LT(toBanner, 0.25) << "the question held the first frame back";
    EXPECT_GE(first, 1.9) << "an answer or a key read with one ended the pause";
    EXPECT_LT(first, 2.1);
    EXPECT_LT(secondPause, 2.9) << "the key typed did not end the pause";
    EXPECT_LT(ending, 0.25) << "the end waited for answers";
    EXPECT_EQ(terminal.ReadWaitingKeys(), typed) << "left for the shell";
    EXPECT_NE(terminal.Received().find("\x1b[6n\x1b[c"), std::string::npos);
    EXPECT_EQ(terminal.Received().find("\x1b[5n"), std::string::npos);
    if (c.cursorKnown) {
      EXPECT_EQ(ScrollbackLines(terminal), std::vector<std::string>{"$ talvero"});
    }
  }
}

using Answers = PtyTerminal::Answers;
using std::chrono::milliseconds;
INSTANTIATE_TEST_SUITE_P(
    Policies, TerminalAnswers,
    ::testing::Values(
        AnswerCase{"AtOnce", Answers::AtOnce, milliseconds(0), "", "", true},
        AnswerCase{"LateAfterTheFirstFrame", Answers::Late, milliseconds(400), "", "", false},
        AnswerCase{"LateWithinTheFirstPause", Answers::Late, milliseconds(1500), "", "", false},
        AnswerCase{"InPieces", Answers::InPieces, milliseconds(0), "", "", false},
        // Every piece lands in the pause, each a chance for it to be counted
        // as a key.
        AnswerCase{"InPiecesWithinTheFirstPause", Answers::InPieces, milliseconds(500), "", "",
                   false},
        AnswerCase{"Never", Answers::Never, milliseconds(0), "", "", false},
        AnswerCase{"TheCursorOnly", Answers::CursorOnly, milliseconds(0), "", "", true},
        AnswerCase{"KeysTypedAroundTheAnswers", Answers::AtOnce, milliseconds(0), "ab", "\x1b[A",
                   true}),
    [](const ::testing::TestParamInfo<AnswerCase>& each) { return std::string(each.param.name); });

// The keyboard counts waiting bytes while answer pieces keep arriving, a
// byte at a time: a piece that lands between the keyboard's read of the
// answers and its count of the terminal's queue is still an answer, never a
// key. Only the key typed after the last answer counts.
TEST(TerminalKeyboardCount, AnswerPiecesArrivingMeanwhileAreNeverCounted) {
  doubles::Pty pty(25, 80);
  platform::TerminalKeyboard keyboard({pty.slave(), platform::Ownership::Borrowed},
                                      platform::StandardStream::Terminal);
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(nowhere, 0);
  const std::string answers = "\x1b[3;1R\x1b[?1;2c";
  for (int round = 0; round < 30; ++round) {
    platform::Position where{};
    // Asked and not waited for: the answers come while the keys are counted.
    ASSERT_FALSE(keyboard.AskCursor(nowhere, std::chrono::milliseconds(0), where));
    std::atomic<bool> done{false};
    std::thread terminal([&] {
      for (const char byte : answers) {
        pty.Write(std::string_view(&byte, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(30));
      }
      done = true;
    });
    std::size_t most = 0;
    while (!done) most = std::max(most, keyboard.WaitingCount());
    terminal.join();
    // The last byte may still be on its way through the terminal, for some
    // milliseconds on a busy machine; a round that ended before it was read
    // would leave the question open, and the keyboard does not ask the next
    // round's question while one is open: that round's answers would be
    // keys. So the round looks for 50 ms.
    for (int look = 0; look < 100; ++look) {
      most = std::max(most, keyboard.WaitingCount());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_EQ(most, 0u) << "an answer byte counted as a key, round " << round;
  }
  pty.Write("x");
  std::size_t count = 0;
  for (int look = 0; look < 200 && count == 0; ++look) {
    count = keyboard.WaitingCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(count, 1u);
  close(nowhere);
}

// Keys typed before the run are the shell's: the question is not asked (its
// answer would come behind them), and they stay, in order.
TEST_F(TerminalQuestion, KeysTypedAheadSkipTheQuestionAndStay) {
  PtyTerminal terminal(25, 80);
  terminal.Type("ls -l");
  terminal.Pump(std::chrono::milliseconds(20));
  Child child(terminal, [](const ChildLink&) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.PrintLine(Banner);
      console.Pause(1);
      console.SetWidth(80);
      console.RestoreConsole();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  EXPECT_EQ(terminal.Received().find("\x1b[6n"), std::string::npos);
  EXPECT_EQ(terminal.ReadWaitingKeys(), "ls -l");
}

// Standard input from /dev/null or standard output to a pipe: the keyboard
// or the display is the controlling terminal, /dev/tty, which is still the
// same terminal as the other: it is asked, and no blank row goes up into the
// scrollback.
TEST_F(TerminalQuestion, RedirectedStreamsStillAskTheTerminal) {
  for (const bool inputRedirected : {true, false}) {
    SCOPED_TRACE(inputRedirected ? "input from /dev/null" : "output to a pipe");
    PtyTerminal terminal(25, 80);
    terminal.Preload("\x1b[H\x1b[2J$ talvero\r\n");
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    Child child(
        terminal,
        [inputRedirected](const ChildLink&) {
          // The pty becomes the run's controlling terminal, as a shell's is.
          setsid();
          ioctl(0, TIOCSCTTY, 0);
          if (inputRedirected) {
            const int none = open("/dev/null", O_RDONLY);
            dup2(none, 0);
          }
          platform::TerminalSetup setup = PtySetup();
          setup.controllingTerminal = "/dev/tty";
          RunConsole(setup, [](talvero::Console& console) {
            console.SetWidth(40);
            console.PrintLine(Banner);
            console.SetWidth(80);
            console.RestoreConsole();
          });
        },
        inputRedirected ? terminal.slave() : output[1]);
    close(output[1]);
    ASSERT_TRUE(child.Wait().exited);
    close(output[0]);
    EXPECT_NE(terminal.Received().find("\x1b[6n"), std::string::npos);
    EXPECT_EQ(ScrollbackLines(terminal), std::vector<std::string>{"$ talvero"});
    EXPECT_EQ(terminal.ReadWaitingKeys(), "");
  }
}

// A failure's frame at 80 columns is mostly blank: the blanks are erased,
// not written one by one, and the screen still shows exactly the message.
TEST_F(TerminalTraffic, FailureFrameCostsWhatItShows) {
  PtyTerminal terminal(25, 80);
  terminal.FillWithMarks();
  Child child(terminal, [](const ChildLink& link) {
    RunConsole(PtySetup(), [&](talvero::Console& console) {
      console.SetWidth(40);
      console.SetColours(0, 3, 3);
      console.PrintLine(Banner);
      console.Pause(0);
      link.Report('b');
      link.AwaitGo();
      console.SetWidth(80);
      console.PrintLine("");
      console.PrintLine(" Cannot find TALVERO.CFG file in this directory!");
      console.Pause(0);
      link.Report('f');
      console.RestoreConsole();
    });
  });
  child.Expect('b');
  terminal.Pump(std::chrono::milliseconds(50));
  const std::size_t before = terminal.Received().size();
  child.Go();
  child.Expect('f');
  ASSERT_TRUE(child.Wait().exited);
  const std::size_t frame = terminal.Received().size() - before;
  std::printf("the failure frame at 80 columns: %zu bytes\n", frame);
  EXPECT_LT(frame, 1000u) << terminal.Received().substr(before);
  ExpectTerminalBlanks(terminal, 1, 1, 1, 80, "the blank row above the message");
  EXPECT_EQ(terminal.Text(2, 1, 48), " Cannot find TALVERO.CFG file in this directory!");
  ExpectTerminalBlanks(terminal, 2, 2, 49, 80, "beside the message");
  ExpectTerminalBlanks(terminal, 3, 25, 1, 80, "below the message");
}

// TERM=dumb on a terminal that makes each LF a CR LF, as terminals do by
// default: each line arrives with one CR LF.
TEST_F(TerminalTraffic, DumbTerminalLinesEndInOneCrLf) {
  PtyTerminal terminal(25, 80, PtyTerminal::Output::Processed);
  Child child(terminal, [](const ChildLink&) {
    platform::TerminalSetup setup = PtySetup();
    setup.term = "dumb";
    setup.abilities = {};
    RunConsole(setup, [](talvero::Console& console) {
      console.SetWidth(40);
      console.PrintLine(" Hi");
      console.PrintLine(" ya");
      console.RestoreConsole();
    });
  });
  ASSERT_TRUE(child.Wait().exited);
  EXPECT_EQ(terminal.Received(), " Hi\r\n ya\r\n");
}

}  // namespace
