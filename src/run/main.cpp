// talvero: builds the host's DOS machine and console and runs the program once.
// The program reads no command-line arguments.
#include "platform/host.h"
#include "platform/system.h"
#include "run/TALVERO.h"

int main() {
  platform::Host host = platform::OpenHost();
  platform::System system{*host.dos, *host.display, *host.keyboard, *host.ticks,
                          std::move(host.environment)};
  const talvero::Ending ending = talvero::RunSequence(system);
  return static_cast<int>(ending);
}
