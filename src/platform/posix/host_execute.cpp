// Running a program on the POSIX host: the command interpreter, started with
// its one argument in the current directory of the current drive, its input
// from the null device, and waited for. Part of PosixDos (host_dos.h).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host_names.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/host_dos.h"
#include "platform/posix/retry.h"

namespace platform {

std::expected<void, DosError> PosixDos::Execute(const DosName& program, std::string_view tail,
                                                const Environment& environment) {
  auto path = RegularFilePath(program, HostOperation::Execute);
  if (!path) return std::unexpected(path.error());

  // The program must find on disk what has been written so far.
  auto flushed = FlushAll();
  if (!flushed) return flushed;

  const DriveRoot& current = *drives_.Find(drives_.Current());
  const std::string directory = JoinHost(current.hostRoot, current.currentDirectory);
  std::string argument(tail);
  std::vector<char*> argv{path->data(), argument.data(), nullptr};
  std::vector<std::string> entries(environment.begin(), environment.end());
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
    return FailErrno(HostOperation::Execute, error);
  }
  // A current directory the host cannot name is the one the process is in.
  int error = current.currentKnown
                  ? ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str())
                  : 0;
  // Standard input is the null device, so that a question the program asks
  // is answered at once by its end instead of waiting for a keyboard.
  if (error == 0) {
    error = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The program starts with the host's own handling of SIGXFSZ and SIGPIPE,
  // which talvero's main ignores for itself, and with no signal blocked.
  posix_spawnattr_t attributes;
  sigset_t defaults;
  sigset_t none;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGXFSZ);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&none);
  const bool attributed = error == 0 && (error = ::posix_spawnattr_init(&attributes)) == 0;
  if (attributed) {
    (void)::posix_spawnattr_setsigdefault(&attributes, &defaults);
    (void)::posix_spawnattr_setsigmask(&attributes, &none);
    (void)::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t child = -1;
  if (error == 0) {
    error = ::posix_spawn(&child, path->c_str(), &actions, &attributes, argv.data(),
                          envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (attributed) ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return FailErrno(HostOperation::Execute, error);

  // The exit status is not looked at. ECHILD means the host reaped the child
  // already (SIGCHLD ignored), which is an end as good as any.
  int status = 0;
  Retry([&] { return ::waitpid(child, &status, 0); });
  return {};
}

}  // namespace platform
