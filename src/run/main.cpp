// talvero: builds the host's DOS machine and console and runs the program once.
// The program reads no command-line arguments.
#include "platform/environment.h"
#include "platform/posix_dos.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "run/TALVERO.h"

int main() {
  // The console comes first, so that its signal handlers guard the terminal
  // for the whole run.
  platform::HostConsole console = platform::OpenHostConsole();
  const auto dos = platform::PosixDos::ForHost();
  platform::System system{*dos, *console.display, *console.keyboard, *console.ticks,
                          platform::HostEnvironment()};
  const talvero::Ending ending = talvero::RunSequence(system);
  return static_cast<int>(ending);
}
