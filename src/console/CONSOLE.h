// Console: the program's text screen, bell, pauses and keyboard.
//
// The console owns the screen state for the whole run (width, rows, cursor,
// current colours) and draws it through the platform display. It is the
// program's only channel to the user.
#pragma once

#include <chrono>
#include <cstdint>

#include "console/SCREEN.h"
#include "base/TEXTOPS.h"

namespace platform {
class Display;
class Keyboard;
class Ticks;
}  // namespace platform

namespace talvero {

// What RestoreConsole leaves on the screen.
enum class AtEnd {
  StartMode,  // the display mode of the start set again if it differs (which
              // blanks the screen): every ending of the run's own
  AsDrawn,    // what was drawn stays, as after a signal that ends a pause:
              // a signal that ends the conversion
};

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
  // Waits the seconds out, or less: a key pressed, or a signal held back.
  void Pause(std::int32_t seconds);
  // Keeps the picture up during a long stretch of work that changes nothing
  // on the screen: draws it again when the terminal lost it (stopped and
  // continued, resized), at most one frame per refresh interval. Cheap when
  // there is nothing to draw (a look at two flags), so it may be called often.
  void KeepUp();
  void ReleaseConsole();
  void ResumeConsole();
  void RestoreConsole(AtEnd screen = AtEnd::StartMode);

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
  // The console's life, one state at a time.
  enum class State {
    AsFound,   // nothing done yet: the display shows what it showed at the start
    InUse,     // from the first operation on: the screen is the console's, the
               // cursor hidden
    Released,  // between ReleaseConsole and ResumeConsole: the command
               // interpreter has the display and the keyboard's modes
    Resumed,   // taken back, and the cursor stands where the command left it;
               // asked for only when a later screen depends on it
    Restored,  // given back at the end of the run
  };

  // The first operation hides the cursor; from then on the console is in use.
  void EnterUse();
  // Takes the cursor the command left, when it has not been taken yet.
  void TakeCommandCursor();
  void ShowScreen();
  // Writes the printed lines held back for a redirected standard output.
  void WriteHeldLines();

  platform::Display& display_;
  platform::Keyboard& keyboard_;
  platform::Ticks& ticks_;
  const int startColumns_;
  Screen screen_;
  int border_ = 0;
  std::uint8_t colour_ = DefaultColour;
  State state_ = State::AsFound;
  // Printed lines for a redirected standard output, held back so that a
  // run of them costs one write per screen refresh rather than one each;
  // written at every pause, bell, release and ending, before anything is
  // written to standard error, and whenever 64 KiB wait.
  Text heldLines_;
  std::chrono::steady_clock::time_point lastWrite_{};
};

// Lends the console to the command interpreter for as long as it lives:
// ReleaseConsole when it is made, ResumeConsole when it goes, on every path
// out of the scope, an error's included.
class ConsoleLease {
 public:
  explicit ConsoleLease(Console& console) : console_(console) { console_.ReleaseConsole(); }
  ~ConsoleLease() { console_.ResumeConsole(); }
  ConsoleLease(const ConsoleLease&) = delete;
  ConsoleLease& operator=(const ConsoleLease&) = delete;

 private:
  Console& console_;
};

}  // namespace talvero
