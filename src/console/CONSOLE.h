// Console: the program's text screen, bell, pauses and keyboard.
//
// The console owns the screen state for the whole run (width, rows, cursor,
// current colours) and draws it through the platform display. It is the
// program's only channel to the user.
#pragma once

#include <cstdint>

#include "console/SCREEN.h"
#include "base/TEXTOPS.h"

namespace platform {
class Display;
class Keyboard;
class Ticks;
}  // namespace platform

namespace talvero {

class Console {
 public:
  Console(platform::Display& display, platform::Keyboard& keyboard, platform::Ticks& ticks);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void SetWidth(int columns);                         // 40 or 80; fails "Illegal function call"
  void SetColours(int foreground, int background, int border);
  void ClearScreen();
  void PrintLine(const Text& text);
  void Beep();
  void Pause(std::int32_t seconds);
  void ReleaseConsole();
  void ResumeConsole();
  void RestoreConsole();

  // For the fatal report: whether keyboard input and screen output are both
  // the console rather than redirected, a short fixed delay, discarding the
  // keys already waiting, and waiting for one key.
  bool KeyboardAndScreenAreConsole() const;
  void ShortDelay();
  void DiscardWaitingKeys();
  void WaitForKey();

  // The screen as the console holds it, for tests and the fatal report.
  const Screen& screen() const { return screen_; }

 private:
  // The first operation hides the cursor; from then on the console is in use.
  void EnterUse();
  void ShowScreen();

  platform::Display& display_;
  platform::Keyboard& keyboard_;
  platform::Ticks& ticks_;
  const int start_columns_;
  Screen screen_;
  int border_ = 0;
  std::uint8_t colour_ = DefaultColour;
  bool in_use_ = false;
  bool restored_ = false;
};

}  // namespace talvero
