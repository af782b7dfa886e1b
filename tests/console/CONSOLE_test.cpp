/*
 * Drives a Console over fake display, keyboard and tick devices and checks what it does to them.
 * The fakes write their events, in order, into one log, and many tests compare that log or its
 * tail, so the order of effects is tested as well as their presence. The display fake also keeps
 * the characters, colours and cursor, which show where text landed. Time is a count of fake ticks,
 * so a long pause costs no waiting. The cursor is hidden by the console's first successful
 * drawing, colour, width or pause call, which is why many logs begin with that entry.
 */
#include "console/CONSOLE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/RUNERROR.h"
#include "doubles/fake_console.h"
#include "platform/held_output.h"

namespace talvero {
namespace {

using platform::DisplayClass;
using platform::LineRoute;
using platform::Position;
using doubles::EventLog;
using doubles::FakeConsole;
using doubles::FakeDisplay;

const Text Banner = "TALVERO.EXE - DYX to Parchly converter";  // 38 characters

// A console over fresh fakes.
class ConsoleTest : public ::testing::Test {
 protected:
  // The fakes are declared before the console because it is built on them and its destructor still
  // uses them: members are made in this order and destroyed in the reverse one.
  struct Rig {
    explicit Rig(FakeDisplay::Options options = {})
        : fakes(options), console(fakes.display, fakes.keyboard, fakes.ticks) {}
    FakeConsole fakes;
    Console console;
  };

  // Sets the state the display is in before the console takes it over. Rows and columns are
  // counted from 1.
  static FakeDisplay::Options StartingAt(int columns, Position cursor = {1, 1}) {
    FakeDisplay::Options options;
    options.startColumns = columns;
    options.startCursor = cursor;
    return options;
  }

  // The log from entry `from` on.
  static EventLog Since(const EventLog& log, std::size_t from) {
    // `from` must not exceed the size of the log. Tests take it from log.size() just before the
    // step under test, so that the setup's entries drop out.
    return EventLog(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
  }

  // The colour bytes of a shown row, two hex digits a cell.
  static std::string ShownColours(const FakeDisplay& display, int row) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int column = 1; column <= display.Columns(); ++column) {
      const std::uint8_t c = display.ColourAt(row, column);
      // The high half of the byte is the background and the low half the foreground: black (0) on
      // cyan (3) reads "30", and the default grey (7) on black (0) reads "07".
      text.push_back(digits[c >> 4]);
      text.push_back(digits[c & 15]);
    }
    return text;
  }

  static std::string Colours(const char* hex, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += hex;
    return text;
  }

  // The text must not be longer than the width: the subtraction is unsigned and would wrap round
  // to a huge count.
  static std::string Padded(const std::string& text, int width) {
    return text + std::string(static_cast<std::size_t>(width) - text.size(), ' ');
  }

  // Runs an operation that must fail with "Illegal function call".
  static void ExpectIllegalFunctionCall(const std::function<void()>& operation) {
    // An operation that returns normally reaches ADD_FAILURE. An exception of another type is not
    // caught here and fails the test through the framework.
    try {
      operation();
      ADD_FAILURE() << "no error raised";
    } catch (const RunError& error) {
      EXPECT_EQ(error.condition(), Condition::IllegalFunctionCall);
    }
  }
};

TEST_F(ConsoleTest, StartShowsTheBannerBlackOnCyanOnADefaultScreen) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.PrintLine(Banner);
  rig.console.Pause(2);
  // Setting the colours leaves no entry, since this display has no border. The banner is shown
  // before the pause begins, and 2 seconds come to 36.4 ticks, rounded to 36.
  EXPECT_EQ(rig.fakes.log, (EventLog{"cursor hidden", "mode 40x25", "screen: ",
                                     "screen: " + Banner, "pause 36 ticks"}));
  const FakeDisplay& display = rig.fakes.display;
  EXPECT_EQ(display.Columns(), 40);
  EXPECT_EQ(display.RowText(1), Padded(Banner, 40));
  // The banner colours just its own 38 cells. The 2 cells left in the row keep the 07 that the
  // mode change gave them.
  EXPECT_EQ(ShownColours(display, 1), Colours("30", 38) + Colours("07", 2));
  for (int row = 2; row <= 25; ++row) {
    EXPECT_EQ(ShownColours(display, row), Colours("07", 40)) << "row " << row;
  }
  EXPECT_EQ(display.Cursor(), (Position{2, 1}));
  EXPECT_FALSE(display.CursorVisible());
}

TEST_F(ConsoleTest, EqualWidthChangesNothing) {
  // From column 30 of 40 there are 11 cells left in the row, too few for the 38 characters of the
  // banner. It is moved down whole, not split across two rows.
  Rig rig(StartingAt(40, {5, 30}));
  rig.console.SetWidth(40);
  EXPECT_EQ(rig.fakes.log, (EventLog{"cursor hidden"}));
  // The banner does not fit the rest of row 5, so it starts on row 6.
  rig.console.PrintLine(Banner);
  EXPECT_EQ(rig.fakes.display.RowText(6), Padded(Banner, 40));
  EXPECT_EQ(rig.fakes.display.RowText(5), Padded("", 40));
}

// A mode change and ClearScreen blank differently: the first uses the default colours 07, the
// second the current ones. The colours set before the mode change still govern the text printed
// after it.
TEST_F(ConsoleTest, ModeChangeBlanksInDefaultColoursWhileCurrentColoursSurvive) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.ClearScreen();
  rig.console.PrintLine("cyan");
  rig.console.SetWidth(80);
  const FakeDisplay& display = rig.fakes.display;
  for (int row = 1; row <= 25; ++row) {
    ASSERT_EQ(ShownColours(display, row), Colours("07", 80)) << "row " << row;
  }
  EXPECT_EQ(display.Cursor(), (Position{1, 1}));
  // Moves the cursor from row 1 to row 2 without touching a cell, so row 1 keeps its default
  // colours although cyan is current.
  rig.console.PrintLine("");
  rig.console.PrintLine(" msg");
  EXPECT_EQ(display.RowText(2), Padded(" msg", 80));
  EXPECT_EQ(ShownColours(display, 2), Colours("30", 4) + Colours("07", 76));
  EXPECT_EQ(ShownColours(display, 1), Colours("07", 80)) << "a blank line writes no cells";
}

TEST_F(ConsoleTest, ColoursApplyOnlyToCellsWrittenLater) {
  Rig rig;
  rig.console.PrintLine("grey");
  rig.console.SetColours(15, 1, 0);
  rig.console.PrintLine("blue");
  EXPECT_EQ(ShownColours(rig.fakes.display, 1).substr(0, 8), "07070707");
  EXPECT_EQ(ShownColours(rig.fakes.display, 2).substr(0, 8), "1F1F1F1F");
  // Foreground 19 is 16 + 3: colour 3 with blinking. Blinking goes into the top bit of the colour
  // byte, so with background 3 the cell is 80h + 30h + 03h = B3h.
  rig.console.SetColours(19, 3, 0);
  rig.console.ClearScreen();
  EXPECT_EQ(ShownColours(rig.fakes.display, 25), Colours("B3", 80)) << "blinking cyan on cyan";
}

// The same call is made on both displays. The border number reaches the device just where there is
// a border to colour.
TEST_F(ConsoleTest, BorderOnlyOnABorderedDisplay) {
  Rig vga;
  vga.console.SetColours(0, 3, 3);
  EXPECT_EQ(vga.fakes.log, (EventLog{"cursor hidden"}));
  FakeDisplay::Options options;
  options.displayClass = DisplayClass::ColourBordered;
  Rig cga(options);
  cga.console.SetColours(0, 3, 3);
  EXPECT_EQ(cga.fakes.log, (EventLog{"cursor hidden", "border 3"}));
}

TEST_F(ConsoleTest, ClearScreenMakesEveryRowCyanAndHomesTheCursor) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.PrintLine(Banner);
  rig.console.ClearScreen();
  // The loop includes row 25, which printed lines do not reach: clearing covers the whole screen
  // and not just the printing area.
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(rig.fakes.display.RowText(row), Padded("", 40)) << "row " << row;
    EXPECT_EQ(ShownColours(rig.fakes.display, row), Colours("30", 40)) << "row " << row;
  }
  EXPECT_EQ(rig.fakes.display.Cursor(), (Position{1, 1}));
}

// One call that must fail, with the kind of display it is made on: width 40 is refused on a
// monochrome display, and the border cases need a bordered one.
struct FailureCase {
  const char* name;
  DisplayClass displayClass;
  std::function<void(Console&)> operation;
};

// Arguments are checked before anything is done, and even the hiding of the cursor waits for that
// check. In the border cases the foreground and background are valid, yet they must not be taken
// over when the border is refused.
TEST_F(ConsoleTest, OutOfRangeArgumentsFailAndChangeNothing) {
  const FailureCase cases[] = {
      {"width 60", DisplayClass::Colour, [](Console& c) { c.SetWidth(60); }},
      {"width 0", DisplayClass::Colour, [](Console& c) { c.SetWidth(0); }},
      {"width -40", DisplayClass::Colour, [](Console& c) { c.SetWidth(-40); }},
      {"width 40 on monochrome", DisplayClass::Monochrome, [](Console& c) { c.SetWidth(40); }},
      {"foreground 32", DisplayClass::Colour, [](Console& c) { c.SetColours(32, 0, 0); }},
      {"foreground -1", DisplayClass::Colour, [](Console& c) { c.SetColours(-1, 0, 0); }},
      {"background 16", DisplayClass::Colour, [](Console& c) { c.SetColours(0, 16, 0); }},
      {"background -1", DisplayClass::Colour, [](Console& c) { c.SetColours(0, -1, 0); }},
      {"border 16", DisplayClass::ColourBordered, [](Console& c) { c.SetColours(0, 3, 16); }},
      {"border -1", DisplayClass::ColourBordered, [](Console& c) { c.SetColours(0, 3, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisplay::Options options;
    options.displayClass = c.displayClass;
    Rig rig(options);
    ExpectIllegalFunctionCall([&] { c.operation(rig.console); });
    EXPECT_EQ(rig.fakes.log, EventLog{}) << "the display is left exactly as it was";
    // The colours are the start colours still.
    rig.console.PrintLine("x");
    // Prints with the colours now in force. A 07 here shows that no part of the refused call was
    // kept.
    EXPECT_EQ(rig.fakes.display.ColourAt(1, 1), 0x07);
    EXPECT_EQ(rig.fakes.display.Columns(), 80);
  }
}

// The display already has 80 columns, so the call is accepted and sets no mode.
TEST_F(ConsoleTest, MonochromeDisplayTakesEightyColumns) {
  FakeDisplay::Options options;
  options.displayClass = DisplayClass::Monochrome;
  Rig rig(options);
  rig.console.SetWidth(80);
  EXPECT_EQ(rig.fakes.log, (EventLog{"cursor hidden"}));
}

// Lines are printed on rows 1 to rows - 1, and scrolling moves those rows alone. Two screen
// heights show that the limit follows the display and is not fixed at 24.
TEST_F(ConsoleTest, ScrollingFromTheLastPrintingRowLeavesTheLastRowAsCleared) {
  for (const int rows : {25, 43}) {
    SCOPED_TRACE(rows);
    FakeDisplay::Options options;
    options.rows = rows;
    Rig rig(options);
    rig.console.SetWidth(40);
    rig.console.SetColours(0, 3, 3);
    rig.console.ClearScreen();
    rig.console.PrintLine("");
    rig.console.PrintLine(" Hi ya!   :)");
    while (rig.fakes.display.Cursor().row < rows - 1) rig.console.PrintLine("");
    // The cursor stands on the last printing row, 24 of 25, so this line end scrolls instead of
    // moving down. The text goes from row 2 to row 1, the cursor stays on row 24, and the row that
    // comes free takes the current colours.
    rig.console.PrintLine("");
    EXPECT_EQ(rig.fakes.display.RowText(1), Padded(" Hi ya!   :)", 40));
    EXPECT_EQ(rig.fakes.display.Cursor(), (Position{rows - 1, 1}));
    EXPECT_EQ(ShownColours(rig.fakes.display, rows), Colours("30", 40));
    EXPECT_EQ(ShownColours(rig.fakes.display, rows - 1), Colours("30", 40));
  }
}

TEST_F(ConsoleTest, RedirectedOutputTakesTheLinesWithCrLfAndNoBell) {
  FakeDisplay::Options options;
  options.lines = LineRoute::StandardOutput;
  Rig rig(options);
  rig.console.SetWidth(80);
  rig.console.SetColours(0, 3, 3);
  rig.console.ClearScreen();
  rig.console.PrintLine("");
  rig.console.PrintLine(" Cannot find TALVERO.CFG file in this directory!");
  rig.console.Beep();
  EXPECT_EQ(rig.fakes.display.Output(),
            "\r\n Cannot find TALVERO.CFG file in this directory!\r\n");
  // Skips the two entries made before the first line. The bell comes last, so a line still held
  // back must be written before it sounds, and the bell puts no character into the output.
  EXPECT_EQ(Since(rig.fakes.log, 2),
            (EventLog{"stdout: ", "stdout:  Cannot find TALVERO.CFG file in this directory!",
                      "bell"}));
  // The display still clears and colours; the screen holds no text.
  EXPECT_EQ(rig.fakes.display.RowText(1), Padded("", 80));
  EXPECT_EQ(rig.fakes.display.ColourAt(1, 1), 0x30);
}

// A redirected run of lines costs a write per screen refresh, not one per
// line, and nothing that comes after them (a pause, the interpreter after a
// release, standard error, the end) finds any of them still held back.
TEST_F(ConsoleTest, RedirectedLinesAreHeldBackAndWrittenBeforeWhatComesAfterThem) {
  FakeDisplay::Options options;
  options.lines = LineRoute::StandardOutput;
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "\r\n";

  // The ways on from a run of printed lines. End stands for no call at all, so that the console's
  // destructor has to write what is left.
  enum class Next { Pause, Release, StandardError, Restore, End };
  for (const Next next : {Next::Pause, Next::Release, Next::StandardError, Next::Restore, Next::End}) {
    SCOPED_TRACE(static_cast<int>(next));
    FakeConsole fakes(options);
    std::size_t writes = 0;
    {
      Console console(fakes.display, fakes.keyboard, fakes.ticks);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 2000; ++i) console.PrintLine("");
      // The time taken sets how many writes are allowed: 40 ms holds 40,000 / 16,667 = 2 whole
      // refreshes, which allows 4 writes for the 2,000 lines.
      const auto elapsed = std::chrono::steady_clock::now() - start;
      writes = static_cast<std::size_t>(
          std::count_if(fakes.log.begin(), fakes.log.end(),
                        [](const std::string& entry) { return entry.starts_with("stdout:"); }));
      // The first line, and at most one write for each refresh since.
      EXPECT_LE(writes, 2 + static_cast<std::size_t>(elapsed / std::chrono::microseconds(16'667)));
      const std::size_t mark = fakes.log.size();
      switch (next) {
        case Next::Pause: console.Pause(1); break;
        case Next::Release: console.ReleaseConsole(); break;
        // Takes no console: the held lines can be reached without one, as a writer to standard
        // error needs.
        case Next::StandardError: platform::WriteHeldOutput(); break;
        case Next::Restore: console.RestoreConsole(); break;
        case Next::End: break;
      }
      // For End the console is still alive here and may still hold lines, so the output is
      // compared after the scope has closed.
      if (next != Next::End) {
        EXPECT_EQ(fakes.display.Output(), expected);
        // The held lines go first, then whatever the operation does.
        if (fakes.log.size() > mark && writes < 2000) {
          EXPECT_TRUE(fakes.log[mark].starts_with("stdout:")) << fakes.log[mark];
        }
      }
      // Pairs the release before the scope ends and the destructor runs.
      if (next == Next::Release) console.ResumeConsole();
    }
    EXPECT_EQ(fakes.display.Output(), expected);
  }
}

// A key pressed as soon as the banner shows in a redirected output ends the
// pause that showed it: the pause counts the waiting keys before it writes.
TEST_F(ConsoleTest, AKeyPressedOnSeeingHeldLinesEndsThePauseThatWroteThem) {
  FakeDisplay::Options options;
  options.lines = LineRoute::StandardOutput;
  Rig rig(options);
  rig.console.PrintLine("");
  rig.console.PrintLine("TALVERO.EXE - DYX file converter v1.00");
  // The hook is set after both lines were printed, so it fires on the write that the pause makes.
  // Were the keys counted after that write, this key would pass for an old one and the pause would
  // run its 36 ticks.
  rig.fakes.display.OnOutput([&rig] { rig.fakes.keyboard.PressKeyNow(); });
  rig.console.Pause(2);
  EXPECT_EQ(rig.fakes.log.back(), "pause ended by key after 0 ticks");
}

TEST_F(ConsoleTest, ThreeBeepsSoundThreeBellsAndLeaveTheScreen) {
  Rig rig;
  rig.console.PrintLine(" failed");
  // Taken before the beeps: an equal count afterwards means that no beep caused the screen to be
  // shown again.
  const int shows = rig.fakes.display.Shows();
  for (int i = 0; i < 3; ++i) rig.console.Beep();
  EXPECT_EQ(rig.fakes.display.Bells(), 3);
  EXPECT_EQ(rig.fakes.display.Shows(), shows);
  EXPECT_EQ(Since(rig.fakes.log, rig.fakes.log.size() - 3), (EventLog{"bell", "bell", "bell"}));
}

struct PauseCase {
  std::int32_t seconds;
  std::int64_t ticks;
};

// A pause lasts 18.2 ticks a second, rounded to the nearest: 3 seconds are 54.6 and give 55, 7 are
// 127.4 and give 127. Zero and negative seconds wait for nothing.
TEST_F(ConsoleTest, PauseTicksAreEighteenASecondAndOneInFiveRounded) {
  const PauseCase cases[] = {
      {1, 18}, {2, 36}, {3, 55}, {4, 73}, {5, 91}, {6, 109},
      {7, 127}, {8, 146}, {10, 182}, {0, 0}, {-3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " seconds");
    Rig rig;
    rig.console.Pause(c.seconds);
    EXPECT_EQ(rig.fakes.ticks.TicksWaited(), c.ticks);
  }
}

TEST_F(ConsoleTest, LongestPauseDoesNotOverflowTheTickCount) {
  // 18 * 2^31 does not fit 32 bits; the count is taken in 64.
  Rig rig;
  // Ends the wait early. The logged figure is the length asked for, not the ticks waited:
  // 2,147,483,647 * 18.2 = 39,084,202,375.4, rounded down.
  rig.fakes.keyboard.PressKeyAt(5);
  rig.console.Pause(INT32_MAX);
  EXPECT_EQ(rig.fakes.log.at(1), "pause 39084202375 ticks");
}

TEST_F(ConsoleTest, KeyDuringPauseEndsItAndStaysUnread) {
  Rig rig;
  rig.fakes.keyboard.PressKeyAt(3, 'q');
  rig.console.Pause(5);
  EXPECT_EQ(Since(rig.fakes.log, 1),
            (EventLog{"pause 91 ticks", "pause ended by key after 3 ticks"}));
  // The pause notices the key but does not take it, so a later reader still gets it.
  EXPECT_EQ(rig.fakes.keyboard.Unread(), "q");
}

// A pause ends on a key that arrives while it runs, judged against the keys already waiting when
// it began. Since pauses leave keys unread, one early key would otherwise cut short every pause
// after it.
TEST_F(ConsoleTest, KeyTypedBeforeThePauseDoesNotShortenIt) {
  Rig rig;
  rig.fakes.keyboard.PressKeyNow('a');
  rig.console.Pause(2);
  EXPECT_EQ(rig.fakes.ticks.TicksWaited(), 36);
  EXPECT_EQ(rig.fakes.keyboard.Unread(), "a");
  // A second key during the next pause ends that one.
  rig.fakes.keyboard.PressKeyAt(rig.fakes.ticks.Now() + 10, 'b');
  rig.console.Pause(2);
  EXPECT_EQ(rig.fakes.log.back(), "pause ended by key after 10 ticks");
  EXPECT_EQ(rig.fakes.keyboard.Unread(), "ab");
}

TEST_F(ConsoleTest, PauseWithoutKeyboardRunsItsFullLength) {
  Rig rig;
  // This key would end the pause at tick 3 if an absent keyboard were still looked at.
  rig.fakes.keyboard.PressKeyAt(3);
  rig.fakes.keyboard.SetAbsent();
  rig.console.Pause(1);
  EXPECT_EQ(rig.fakes.ticks.TicksWaited(), 18);
}

TEST_F(ConsoleTest, ThreeFiveSecondPausesTakeNoRealTime) {
  Rig rig;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) rig.console.Pause(5);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Three times 91 ticks. The real time is printed below but not tested.
  EXPECT_EQ(rig.fakes.ticks.TicksWaited(), 273);
  std::printf("three 5-second pauses on the fake clock: %lld us\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
}

TEST_F(ConsoleTest, ReleaseShowsTheCursorAtTheConsoleCursorAndResumeHidesIt) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.PrintLine("");
  rig.console.PrintLine(" line");
  const std::size_t mark = rig.fakes.log.size();
  rig.console.ReleaseConsole();
  rig.console.ResumeConsole();
  // The cursor is made visible before the devices are given up, and they come back in the reverse
  // order. The last entry shows the screen drawn again, with the rows parted by "|".
  EXPECT_EQ(Since(rig.fakes.log, mark),
            (EventLog{"cursor shown at 3,1", "display released", "keyboard released",
                      "keyboard resumed", "display resumed", "cursor hidden",
                      "screen: | line"}));
}

TEST_F(ConsoleTest, CommandLeavingTheCursorOnTheLastRowScrollsOnce) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.ClearScreen();
  rig.console.PrintLine(" top");
  // Sets where the command that had the console leaves the cursor.
  rig.fakes.display.SetCursorAfterRelease({25, 1});
  rig.console.ReleaseConsole();
  rig.console.ResumeConsole();
  // Row 25 is outside the printing area, so taking the console back scrolls that area by one and
  // puts the cursor on row 24. That pushes " top" off row 1.
  EXPECT_EQ(rig.fakes.display.Cursor(), (Position{24, 1}));
  EXPECT_EQ(rig.fakes.display.RowText(1), Padded("", 40)) << "the printing area scrolled";
  rig.console.PrintLine(" next");
  // The line was printed on row 24, and its own line end scrolled it up to row 23.
  EXPECT_EQ(rig.fakes.display.RowText(23), Padded(" next", 40));
  EXPECT_EQ(rig.fakes.display.RowText(24), Padded("", 40));
}

// The interpreter gets the console for as long as the lease lives, and the
// console is taken back on every way out, an error's included.
TEST_F(ConsoleTest, LeaseTakesTheConsoleBackWhenAnErrorLeavesItsScope) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.PrintLine(" a");
  const std::size_t mark = rig.fakes.log.size();
  try {
    // Declared inside the try block, so its destructor has run by the time the handler is entered.
    const talvero::ConsoleLease lease(rig.console);
    EXPECT_EQ(Since(rig.fakes.log, mark),
              (EventLog{"cursor shown at 2,1", "display released", "keyboard released"}));
    Raise(talvero::Condition::IllegalFunctionCall, talvero::NoName);
  } catch (const talvero::RunError&) {
  }
  EXPECT_EQ(Since(rig.fakes.log, mark),
            (EventLog{"cursor shown at 2,1", "display released", "keyboard released",
                      "keyboard resumed", "display resumed", "cursor hidden", "screen:  a"}));
}

TEST_F(ConsoleTest, CommandOutputMovesTheConsoleCursor) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.PrintLine(" a");
  // Without the command the next line would go to row 2. The console must take up the cursor it
  // finds on return, or it would print over the command's output.
  rig.fakes.display.SetCursorAfterRelease({4, 1});
  rig.console.ReleaseConsole();
  rig.console.ResumeConsole();
  rig.console.PrintLine(" b");
  EXPECT_EQ(rig.fakes.display.RowText(4), Padded(" b", 40));
}

TEST_F(ConsoleTest, RestoreAfterTheFarewellKeepsTheScreen) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.ClearScreen();
  rig.console.PrintLine("");
  rig.console.PrintLine("  Thanks for using Parchly!  :)");
  rig.console.Pause(1);
  // Brings back the start width before the restore, which therefore has no mode to set. This
  // change also homed the cursor, hence 1,1 below.
  rig.console.SetWidth(80);
  const std::size_t mark = rig.fakes.log.size();
  rig.console.RestoreConsole();
  EXPECT_EQ(Since(rig.fakes.log, mark),
            (EventLog{"cursor shown at 1,1", "display restored", "keyboard restored"}));
}

TEST_F(ConsoleTest, RestoreAfterAFailureLeavesTheMessageAndTheCursorBelowIt) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.SetWidth(80);
  rig.console.PrintLine("");
  rig.console.PrintLine(" The path to your Parchly Directory is invalid!");
  rig.console.PrintLine(" Please correct your TALVERO.CFG file.");
  const std::size_t mark = rig.fakes.log.size();
  rig.console.RestoreConsole();
  // The display started with 80 columns and has 80 again, so no mode change blanks the message.
  // Three printed lines put the cursor on row 4.
  EXPECT_EQ(Since(rig.fakes.log, mark),
            (EventLog{"cursor shown at 4,1", "display restored", "keyboard restored"}));
  EXPECT_EQ(rig.fakes.display.RowText(3), Padded(" Please correct your TALVERO.CFG file.", 80));
}

// The start width has priority over the text on the screen: setting the mode blanks " failed" and
// homes the cursor, which is then shown at 1,1 and not at 2,1.
TEST_F(ConsoleTest, RestoreSetsTheStartModeAgainWhenTheWidthDiffers) {
  Rig rig(StartingAt(40));
  rig.console.SetWidth(80);
  rig.console.PrintLine(" failed");
  const std::size_t mark = rig.fakes.log.size();
  rig.console.RestoreConsole();
  EXPECT_EQ(Since(rig.fakes.log, mark),
            (EventLog{"mode 40x25", "screen: ", "cursor shown at 1,1", "display restored",
                      "keyboard restored"}));
}

// A signal that ends the conversion leaves the screen as drawn, as one that
// ends a pause does: no mode is set again, nothing is blanked.
TEST_F(ConsoleTest, RestoreAsDrawnKeepsTheFortyColumnScreen) {
  Rig rig;
  rig.console.SetWidth(40);
  rig.console.SetColours(0, 3, 3);
  rig.console.ClearScreen();
  rig.console.PrintLine(" Hi ya!   :)");
  const std::size_t mark = rig.fakes.log.size();
  // The display started with 80 columns, so a restore without this argument would set that mode
  // again and blank the screen.
  rig.console.RestoreConsole(talvero::AtEnd::AsDrawn);
  EXPECT_EQ(Since(rig.fakes.log, mark),
            (EventLog{"cursor shown at 2,1", "display restored", "keyboard restored"}));
  EXPECT_EQ(rig.fakes.display.ModeColumns(), 40);
  EXPECT_EQ(rig.fakes.display.RowText(1), Padded(" Hi ya!   :)", 40));
}

TEST_F(ConsoleTest, DestroyingAnUnrestoredConsoleGivesTheTerminalBack) {
  // Made outside the inner scope so that the log outlives the console and can be read after its
  // destructor has run.
  FakeConsole fakes;
  std::size_t mark = 0;
  {
    Console console(fakes.display, fakes.keyboard, fakes.ticks);
    console.SetWidth(40);
    console.PrintLine(" a");
    mark = fakes.log.size();
  }
  // No mode entry appears although the width is 40 and the start was 80: the destructor leaves the
  // screen as drawn.
  EXPECT_EQ(Since(fakes.log, mark),
            (EventLog{"cursor shown at 2,1", "display restored", "keyboard restored"}));
}

// The restore is done once: the destructor must see that it has happened and not hand the devices
// back again.
TEST_F(ConsoleTest, DestroyingARestoredConsoleDoesNothingMore) {
  FakeConsole fakes;
  std::size_t mark = 0;
  {
    Console console(fakes.display, fakes.keyboard, fakes.ticks);
    console.RestoreConsole();
    mark = fakes.log.size();
  }
  EXPECT_EQ(fakes.log.size(), mark);
}

struct ConsoleKindCase {
  bool keyboardPresent;
  bool inputRedirected;
  LineRoute lines;
  bool expected;
};

// The first case meets all the conditions, and each later one breaks a single condition, so that
// none can hide behind another.
TEST_F(ConsoleTest, KeyboardAndScreenAreConsoleOnlyWhenNeitherIsRedirected) {
  const ConsoleKindCase cases[] = {
      {true, false, LineRoute::Screen, true},
      {true, true, LineRoute::Screen, false},
      {true, false, LineRoute::StandardOutput, false},
      {false, false, LineRoute::Screen, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keyboardPresent << c.inputRedirected
                                    << static_cast<int>(c.lines));
    FakeDisplay::Options options;
    options.lines = c.lines;
    Rig rig(options);
    if (!c.keyboardPresent) rig.fakes.keyboard.SetAbsent();
    if (c.inputRedirected) rig.fakes.keyboard.SetInputRedirected();
    EXPECT_EQ(rig.console.KeyboardAndScreenAreConsole(), c.expected);
  }
}

TEST_F(ConsoleTest, FatalReportWaitDiscardsTypedKeysAndReadsTheNextOne) {
  Rig rig;
  rig.fakes.keyboard.PressKeyNow('a');
  rig.fakes.keyboard.PressKeyNow('b');
  rig.fakes.keyboard.PressKeyAt(40, 'c');
  rig.console.ShortDelay();
  // Without this step the wait would take the waiting "a" and return at once, before anyone could
  // read the report.
  rig.console.DiscardWaitingKeys();
  rig.console.WaitForKey();
  // None of these three calls hides the cursor, so the log starts with the delay.
  EXPECT_EQ(rig.fakes.log, (EventLog{"delay 100 ms", "keys discarded: 2", "key read"}));
  EXPECT_EQ(rig.fakes.ticks.Now(), 40);
  // Unlike a pause, this wait consumes the key that ends it.
  EXPECT_EQ(rig.fakes.keyboard.Unread(), "");
}

// With no keyboard no key can come, so waiting for one would never end.
TEST_F(ConsoleTest, WaitForKeyWithoutKeyboardReturnsAtOnce) {
  Rig rig;
  rig.fakes.keyboard.SetAbsent();
  rig.console.WaitForKey();
  EXPECT_EQ(rig.fakes.log, (EventLog{"key read: none"}));
}

}  // namespace
}  // namespace talvero
