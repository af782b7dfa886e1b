#include "platform/posix/host_locks.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/interrupts.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

// The command name of a process, as the host shows it to every user; empty
// when it shows none.
std::string CommandOf(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

LockHolder FindLockHolder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {false, "another program"};
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1234 0 EOF", one lock a line; a
  // lock that others wait for is listed again after "->".
  std::ifstream locks("/proc/locks");
  std::string line;
  std::optional<LockHolder> other;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;
    fields >> mode >> access >> pid >> device;
    if (device != key) continue;
    // The locks of runs are flock(2) locks: those are looked at first.
    if (kind != "FLOCK") {
      if (!other) {
        const std::string command = pid > 0 ? CommandOf(pid) : std::string();
        other = LockHolder{false, "another program (fcntl" +
                                      (pid > 0 ? ", process " + std::to_string(pid) : std::string()) +
                                      (command.empty() ? std::string() : ", " + command) + ")"};
      }
      continue;
    }
    if (pid == ::getpid()) return {true, "another run of talvero"};
    const std::string command = pid > 0 ? CommandOf(pid) : std::string();
    if (command == "talvero") return {true, "another run of talvero"};
    return {false, "another program (flock" +
                       (pid > 0 ? ", process " + std::to_string(pid) : std::string()) +
                       (command.empty() ? std::string() : ", " + command) + ")"};
  }
  return other.value_or(LockHolder{false, "another program"});
}

std::expected<void, DosError> LockExclusivelyWithin(int fd, WaitForTalvero waitForTalvero,
                                                    LockHolder& holder,
                                                    std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + patience;
  for (bool first = true;; first = false) {
    if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return {};
    if (IsLockingUnsupported(errno)) return {};
    if (errno != EWOULDBLOCK) return FailErrno(HostOperation::Lock, errno);
    if (first || Clock::now() >= until) {
      holder = FindLockHolder(fd);
      if (holder.talvero && waitForTalvero == WaitForTalvero::No) break;
    }
    if (Clock::now() >= until || HeldSignalNumber() != 0) break;
    // A signal that ends the run cuts the sleep short (nanosleep is never
    // restarted), and the look above sees it held.
    const timespec pause{0, 50 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return Fail(DosError::SharingViolation);
}

}  // namespace platform
