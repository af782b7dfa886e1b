#include "platform/posix/host_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform {

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

std::expected<void, DosError> SyncDescriptor(int fd) {
  if (Retry([&] { return ::fsync(fd); }) == 0) return {};
  if (IsNothingToSync(errno)) return {};
  return FailErrno(HostOperation::Sync, errno);
}

int ReopenReadOnly(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return Retry([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC); });
}

}  // namespace platform
