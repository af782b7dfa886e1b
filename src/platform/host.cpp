#include "platform/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/environment.h"
#include "platform/posix_dos.h"
#include "platform/terminal.h"

namespace platform {

void PrepareProcess() {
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
  // The command interpreter starts with the default handling again.
  std::signal(SIGPIPE, SIG_IGN);
}

Host OpenHost() {
  HostConsole console = OpenHostConsole();
  return Host{std::move(console.display), std::move(console.keyboard), std::move(console.ticks),
              PosixDos::ForHost(), HostEnvironment()};
}

}  // namespace platform
