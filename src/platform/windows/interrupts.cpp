// How a held signal ends the run on Windows (see platform/interrupts.h).
//
// The host has no signals; the console control handler (windows_console.cpp)
// stands for the handlers of SIGINT, SIGQUIT, SIGHUP and SIGTERM and records
// its event while the run holds them back. Where the POSIX run raises the held
// signal again so that its handler ends the run, this one gives the console
// back and ends the process with the status that signal would have left,
// 128 + its number.
#include "platform/interrupts.h"

#include "platform/windows/windows_console.h"

namespace platform {

void EndByHeldSignal(int number) noexcept { GiveBackConsoleAndExit(128 + number); }

}  // namespace platform
