#include "platform/host.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/environment.h"
#include "platform/interrupts.h"
#include "platform/windows/host_console.h"
#include "platform/windows/host_dos.h"

namespace platform {

void PrepareProcess() {}

// The host has no signals; the console control handler (host_console.cpp)
// stands for the handlers of SIGINT, SIGQUIT, SIGHUP and SIGTERM and records
// its event while the run holds them back. Where the POSIX run raises the held
// signal again so that its handler ends the run, this one gives the console
// back and ends the process with the status that signal would have left,
// 128 + its number.
void EndByHeldSignal(int number) noexcept { GiveBackConsoleAndExit(128 + number); }

Host OpenHost() {
  // Printed lines carry their own CR LF; the C runtime must add none.
  _setmode(_fileno(stdout), _O_BINARY);
  HostConsole console = OpenHostConsole();
  return Host{std::move(console.display), std::move(console.keyboard), std::move(console.ticks),
              WindowsDos::ForHost(), HostEnvironment(),
              BundledInterpreter()};
}

// The check reads in a sharing that refuses no one, so that a run that writes
// to or puts aside the same source while the check reads it is not refused;
// it takes no claim and no lock (LookingDos never asks for one).
LookingHost OpenHostToLook() {
  auto dos = WindowsDos::ForHost();
  dos->SetReading(WindowsDos::Reading::Look);
  return LookingHost{std::move(dos), HostEnvironment()};
}

}  // namespace platform
