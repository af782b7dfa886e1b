// talvero: builds the host's DOS machine and console and runs the program once.
// The program reads no command-line arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/environment.h"
#include "platform/posix_dos.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "run/TALVERO.h"

namespace {

// A standard descriptor that the run was started without is opened on
// /dev/null, before anything else is opened, so that no file the run opens
// becomes standard input, output or error and receives printed lines.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      // Lower descriptors are open by now, so open(2) gave the lowest free
      // one; should it not, the descriptor is put in place.
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main() {
  OpenMissingStandardDescriptors();
  // Printed lines never fail a run: a reader of standard output that has gone
  // away costs the lines, never the run. The command interpreter starts with
  // the default handling again.
  std::signal(SIGPIPE, SIG_IGN);
  // The console comes first, so that its signal handlers guard the terminal
  // for the whole run.
  platform::HostConsole console = platform::OpenHostConsole();
  const auto dos = platform::PosixDos::ForHost();
  platform::System system{*dos, *console.display, *console.keyboard, *console.ticks,
                          platform::HostEnvironment()};
  const talvero::Ending ending = talvero::RunSequence(system);
  return static_cast<int>(ending);
}
