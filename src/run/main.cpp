// talvero: builds the host's DOS machine and console and runs the program once.
// A run takes no arguments; --help and --version answer and end, and any other
// argument is refused, before the terminal is opened or any file touched.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/posix_dos.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "run/ARGUMENTS.h"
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

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // Printed lines never fail a run: a reader of standard output that has gone
  // away costs the lines, never the run. The host's limit on file sizes is a
  // full disk to the program: a write past it writes what fits and reports
  // the rest (EFBIG), as every write of the file services expects, instead of
  // ending the process with SIGXFSZ before it has closed its files or given
  // back the terminal. The command interpreter starts with the default
  // handling of both again (PosixDos::Execute).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc > 1) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (const auto status = talvero::AnswerArguments(arguments, std::cout, std::cerr)) {
      return *status;
    }
  }
  // The console comes first, so that its signal handlers guard the terminal
  // for the whole run.
  platform::HostConsole console = platform::OpenHostConsole();
  const auto dos = platform::PosixDos::ForHost();
  platform::System system{*dos, *console.display, *console.keyboard, *console.ticks,
                          platform::HostEnvironment()};
  const talvero::Ending ending = talvero::RunSequence(system, std::cerr);
  return static_cast<int>(ending);
}
