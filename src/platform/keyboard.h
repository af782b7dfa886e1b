// Keyboard: key presses that can be noticed without being read.
//
// The keyboard is a terminal put into non-canonical, no-echo mode for the run.
// A key press shows as growth of the count of bytes waiting to be read; the
// bytes stay in the terminal's queue for the next reader unless the program
// reads or discards them on purpose.
#pragma once

#include <cstddef>

#include "platform/ticks.h"

namespace platform {

class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Whether there is a keyboard at all, and whether it is the run's standard
  // input (not redirected).
  virtual bool Present() const = 0;
  virtual bool InputIsTerminal() const = 0;

  // The number of bytes typed and not yet read; 0 without a keyboard.
  virtual std::size_t WaitingCount() = 0;

  // Throws away the bytes typed and not yet read.
  virtual void DiscardWaiting() = 0;

  // Blocks until a key is typed and reads it (all bytes of one key that arrive
  // together). Returns at once without a keyboard. While it waits, meanwhile
  // is asked at least once per screen refresh; true ends the wait without a
  // key.
  virtual void ReadKey(const StopCheck& meanwhile) = 0;

  // The console's ReleaseConsole and ResumeConsole, as the keyboard does them:
  // gives the terminal's modes back to another program, and takes them again.
  virtual void Release() = 0;
  virtual void Resume() = 0;

  // Gives the terminal's modes back at the end of the run, without discarding
  // typed keys. Safe to call more than once.
  virtual void Restore() = 0;
};

}  // namespace platform
