// The window in which ending signals are held back, alike on every host; how
// a held signal then ends the run is the host's (EndByHeldSignal).
#include "platform/interrupts.h"

namespace platform {

namespace interrupts_detail {

volatile std::sig_atomic_t held = 0;

void ThrowHeld() { throw HeldSignal{held}; }

}  // namespace interrupts_detail

namespace {

// Written by the run's thread, read by the handlers.
volatile std::sig_atomic_t holding = 0;

// SIGQUIT, by the number every POSIX host gives it (Windows has none; its
// Ctrl-Break stands for it). It asks for an end at once, whatever it leaves.
constexpr int QuitSignal = 3;
#ifdef SIGQUIT
static_assert(SIGQUIT == QuitSignal);
#endif

}  // namespace

void HoldEndingSignals() noexcept { holding = 1; }

void ReleaseEndingSignals() noexcept {
  holding = 0;
  const int number = interrupts_detail::held;
  if (number != 0) {
    interrupts_detail::held = 0;
    EndByHeldSignal(number);
  }
}

bool HoldBack(int signalNumber) noexcept {
  if (holding == 0 || signalNumber == QuitSignal) return false;
  // The first signal is the one the run ends by.
  if (interrupts_detail::held == 0) interrupts_detail::held = signalNumber;
  return true;
}

}  // namespace platform
