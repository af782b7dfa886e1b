#include "platform/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/RUNERROR.h"
#include "platform/environment.h"
#include "platform/interrupts.h"
#include "platform/posix/host_dos.h"
#include "platform/posix/terminal.h"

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
  // Printed lines never fail a run: a reader of standard output that has gone
  // away costs the lines, never the run. The host's limit on file sizes is a
  // full disk to the program: a write past it writes what fits and reports
  // the rest (EFBIG), as every write of the file services expects, instead of
  // ending the process with SIGXFSZ before it has closed its files or given
  // back the terminal. The command interpreter starts with the default
  // handling of both again (PosixDos::Execute).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void EndByHeldSignal(int number) noexcept { std::raise(number); }

Host OpenHost() {
  const talvero::AtWork opening;
  HostConsole console = OpenHostConsole();
  return Host{std::move(console.display), std::move(console.keyboard), std::move(console.ticks),
              PosixDos::ForHost(), HostEnvironment(),
              BundledInterpreter()};
}

LookingHost OpenHostToLook() {
  auto dos = PosixDos::ForHost();
  dos->SetReading(PosixDos::Reading::Look);
  return LookingHost{std::move(dos), HostEnvironment()};
}

}  // namespace platform
