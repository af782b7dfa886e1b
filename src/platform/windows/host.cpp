#include "platform/host.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/environment.h"
#include "platform/windows/windows_console.h"
#include "platform/windows/windows_dos.h"

namespace platform {

void PrepareProcess() {}

Host OpenHost() {
  // Printed lines carry their own CR LF; the C runtime must add none.
  _setmode(_fileno(stdout), _O_BINARY);
  HostConsole console = OpenHostConsole();
  return Host{std::move(console.display), std::move(console.keyboard), std::move(console.ticks),
              WindowsDos::ForHost(), HostEnvironment()};
}

// The Windows file services have no looking reads yet: the check reads as a
// run reads, sharing the file for reading only, so a run that puts the same
// source aside during the check's few moments of reading is refused.
LookingHost OpenHostToLook() { return LookingHost{WindowsDos::ForHost(), HostEnvironment()}; }

}  // namespace platform
