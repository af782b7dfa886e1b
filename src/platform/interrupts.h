// Signals that end the run, held back while the run cannot end soundly.
//
// While the output file is written and the finishing work is done, ending the
// run at once would leave $QX7.txt in the middle of a line, or the source
// half put aside. So from the opening of the output to the end of the
// finishing work, the handlers that give the terminal back only record a
// signal that ends the run (SIGINT, SIGTERM, SIGHUP; SIGQUIT still ends it at
// once), and the run looks for it at its safe points: between lines, and
// between the steps of the finishing work. There it stops, closes its files (which leaves whole
// lines), gives the console back and raises the signal again, so that the
// run still ends by it (a shell reports 128 + n). Outside that window a
// signal ends the run at once, as it always did.
#pragma once

#include <csignal>

namespace platform {

// Thrown at a safe point when a signal has been held back; the run control
// catches it, closes what is open and calls ReleaseEndingSignals.
struct HeldSignal {
  int number;
};

namespace interrupts_detail {
extern volatile std::sig_atomic_t held;
[[noreturn]] void ThrowHeld();
}  // namespace interrupts_detail

// Opens the window in which ending signals are held back.
void HoldEndingSignals() noexcept;

// Closes the window. When a signal was held back meanwhile, it is raised
// again now and its handler ends the run: this then does not return.
void ReleaseEndingSignals() noexcept;

// Ends the run by a signal that was held back, as the host ends a process by
// it: on POSIX it is raised again, and its handler gives the terminal back and
// ends the run; on Windows, which has no signals, the console is given back
// and the process ends with the status the signal would have left, 128 + n.
// Each host has its own, beside its OpenHost (posix/host.cpp,
// windows/host.cpp).
void EndByHeldSignal(int number) noexcept;

// For the signal handlers: true when the window is open, and the signal is
// then recorded instead of acted on.
bool HoldBack(int signalNumber) noexcept;

// The signal held back, or 0.
inline int HeldSignalNumber() noexcept { return interrupts_detail::held; }

// A safe point: throws HeldSignal when a signal has been held back.
inline void ReachSafePoint() {
  if (interrupts_detail::held != 0) [[unlikely]] interrupts_detail::ThrowHeld();
}

}  // namespace platform
