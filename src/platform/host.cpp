#include "platform/host.h"

#include "platform/environment.h"
#include "platform/posix_dos.h"
#include "platform/terminal.h"

namespace platform {

Host OpenHost() {
  HostConsole console = OpenHostConsole();
  return Host{std::move(console.display), std::move(console.keyboard), std::move(console.ticks),
              PosixDos::ForHost(), HostEnvironment()};
}

}  // namespace platform
