#include "platform/interrupts.h"

namespace platform {

namespace interrupts_detail {

volatile std::sig_atomic_t held = 0;

void ThrowHeld() { throw HeldSignal{held}; }

}  // namespace interrupts_detail

namespace {

volatile std::sig_atomic_t holding = 0;

}  // namespace

void HoldEndingSignals() noexcept { holding = 1; }

void ReleaseEndingSignals() noexcept {
  holding = 0;
  const int number = interrupts_detail::held;
  if (number != 0) {
    interrupts_detail::held = 0;
    std::raise(number);
  }
}

bool HoldBack(int signalNumber) noexcept {
  // SIGQUIT asks for an end at once, whatever it leaves.
  if (holding == 0 || signalNumber == SIGQUIT) return false;
  // The first signal is the one the run ends by.
  if (interrupts_detail::held == 0) interrupts_detail::held = signalNumber;
  return true;
}

}  // namespace platform
