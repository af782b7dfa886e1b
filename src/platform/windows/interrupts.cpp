// Ending signals held back on Windows (see platform/interrupts.h).
//
// The host has no signals; the console control handler (windows_console.cpp)
// stands for the handlers of SIGINT, SIGQUIT, SIGHUP and SIGTERM and records
// its event here while the run holds them back. Where the POSIX run raises
// the held signal again so that its handler ends the run, this one gives the
// console back and ends the process with the status that signal would have
// left, 128 + its number.
#include "platform/interrupts.h"

#include "platform/windows/windows_console.h"

namespace platform {

namespace interrupts_detail {

volatile std::sig_atomic_t held = 0;

void ThrowHeld() { throw HeldSignal{held}; }

}  // namespace interrupts_detail

namespace {

// Written by the run's thread, read by the control handler's.
volatile std::sig_atomic_t holding = 0;

// Ctrl-Break stands for SIGQUIT, which asks for an end at once.
constexpr int QuitSignal = 3;

}  // namespace

void HoldEndingSignals() noexcept { holding = 1; }

void ReleaseEndingSignals() noexcept {
  holding = 0;
  const int number = interrupts_detail::held;
  if (number != 0) GiveBackConsoleAndExit(128 + number);
}

bool HoldBack(int signalNumber) noexcept {
  if (holding == 0 || signalNumber == QuitSignal) return false;
  // The first signal is the one the run ends by.
  if (interrupts_detail::held == 0) interrupts_detail::held = signalNumber;
  return true;
}

}  // namespace platform
