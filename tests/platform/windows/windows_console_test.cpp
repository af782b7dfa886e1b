/*
 * Checks the values the Windows host hands to the console, and how its display and keyboard behave
 * when there is no console. Three tests compare conversion functions with fixed tables. The last
 * gives a display an invalid console handle and a scratch file as standard output, drives it
 * through a screen's life, then reads the file back.
 */
#include "platform/windows/host_console.h"

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"

namespace platform {
namespace {

TEST(WindowsConsoleCells, CodePage437BytesShowAsTheirUnicodeCharacters) {
  const std::pair<std::uint8_t, wchar_t> cases[] = {
      {'A', L'A'},      {' ', L' '},      {0x00, 0x0020}, {0x01, 0x263A}, {0x07, 0x2022},
      {0x1F, 0x25BC},   {0x7F, 0x2302},   {0x80, 0x00C7}, {0x9B, 0x00A2}, {0xB0, 0x2591},
      {0xC4, 0x2500},   {0xDB, 0x2588},   {0xE1, 0x00DF}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
  };
  for (const auto& [byte, expected] : cases) {
    // Cast to int so that a failure prints code numbers instead of characters.
    EXPECT_EQ(static_cast<int>(UnicodeOf(byte)), static_cast<int>(expected)) << int{byte};
  }
}

// Bit 7 must be dropped, since Windows takes it as a bright background: 0xB0 & 0x7F = 0x30.
TEST(WindowsConsoleCells, TheColourByteIsTheAttributeWithoutBlink) {
  const std::pair<std::uint8_t, WORD> cases[] = {
      {0x30, 0x30},  // black on cyan: the program's colours
      {0x07, 0x07},  // light grey on black
      {0x1F, 0x1F},  // bright white on blue
      {0xB0, 0x30},  // blinking black on cyan: no bright background instead
      {0xFF, 0x7F},
  };
  for (const auto& [colour, attribute] : cases) {
    EXPECT_EQ(AttributeOf(colour), attribute) << int{colour};
  }
  // 0x10 | 0x20 = 0x30.
  EXPECT_EQ(AttributeOf(0x30), BACKGROUND_BLUE | BACKGROUND_GREEN) << "cyan has the PC's bits";
}

// Each status is 128 plus a POSIX signal number: SIGINT 2 gives 130, SIGQUIT 3 gives 131, SIGHUP 1
// gives 129, SIGTERM 15 gives 143.
TEST(WindowsConsoleEndings, EachControlEventEndsWithTheStatusOfItsSignal) {
  EXPECT_EQ(ControlEventStatus(CTRL_C_EVENT), 130);
  EXPECT_EQ(ControlEventStatus(CTRL_BREAK_EVENT), 131);
  EXPECT_EQ(ControlEventStatus(CTRL_CLOSE_EVENT), 129);
  EXPECT_EQ(ControlEventStatus(CTRL_LOGOFF_EVENT), 143);
  EXPECT_EQ(ControlEventStatus(CTRL_SHUTDOWN_EVENT), 143);
}

TEST(WindowsConsoleWithout, NoConsoleMeansLinesToStandardOutputAndPausesTheirFullLength) {
  support::TempDirectory scratch("talvero-wincon");
  const auto path = scratch.path() / "out.txt";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    // The inner scope destroys the display before the test closes the file handle, which stays the
    // test's own.
    ConsoleDisplay display(INVALID_HANDLE_VALUE, false, LineRoute::StandardOutput, file, false);
    EXPECT_EQ(display.Lines(), LineRoute::StandardOutput);
    EXPECT_FALSE(display.OutputIsTerminal());
    EXPECT_EQ(display.Rows(), 25);
    EXPECT_EQ(display.VisibleColumns(), 0) << "no window, no width that cuts a line";
    const std::vector<Cell> cells(40 * 25);
    // Of the calls from here to Restore, only WriteOutput may reach the file; a stray byte from
    // another fails the final comparison.
    display.SetMode(40);
    display.Show(ScreenView{40, 25, cells, {2, 3}});
    display.Bell();
    display.WriteOutput(std::string_view("line one\r\n\r\n"));
    display.Restore({2, 3});
    // The position is remembered even with no console cursor to ask.
    EXPECT_EQ(display.CursorPosition(), (Position{2, 3}));

    ConsoleKeyboard keyboard(INVALID_HANDLE_VALUE, false, false);
    EXPECT_FALSE(keyboard.Present());
    EXPECT_EQ(keyboard.WaitingCount(), 0u);
    // With no keyboard present, a wait for a key here would hang the test.
    keyboard.ReadKey([] { return false; });  // returns at once
  }
  ::CloseHandle(file);
  EXPECT_EQ(support::ReadAll(path), "line one\r\n\r\n") << "exactly the bytes, no CR added";
}

}  // namespace
}  // namespace platform
