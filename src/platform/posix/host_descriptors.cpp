/*
 * Syncs and reopens descriptors that stay the caller's to close: each host call goes through
 * Retry, and a sync that still fails has its errno turned into a DosError by FailSync.
 */
#include "platform/posix/host_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/held_output.h"
#include "platform/host_cause.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform {

void CloseQuietly(int fd) {
  // Zero is a valid descriptor, so it is closed too. The close may overwrite errno, so an errno
  // still needed is saved before this call.
  if (fd >= 0) ::close(fd);
}

namespace {

// A sync's failure, with the cause that its DOS code cannot tell: a disk
// that is full, or gone read-only.
std::unexpected<DosError> FailSync(int error) {
  if (error == ENOSPC || error == EDQUOT) {
    NoteHostCause("blocks already written found no room on the disk");
  } else if (error == EROFS) {
    NoteHostCause("the disk has become read-only (a file system remounted so after errors?)");
  }
  return FailErrno(HostOperation::Sync, error);
}

}  // namespace

std::expected<void, DosError> SyncFile(int fd) {
  if (Retry([&] { return ::fsync(fd); }) == 0) return {};
  return FailSync(errno);
}

std::expected<void, DosError> SyncDirectory(int fd) {
  if (Retry([&] { return ::fsync(fd); }) == 0) return {};
  // Saved at once, since later calls may change errno before FailSync reads it.
  const int error = errno;
  if (!IsDirectoryUnsyncable(error)) return FailSync(error);
  // Shared by all calls in the process: a second unsyncable directory also counts as success, but
  // silently.
  static std::once_flag said;
  std::call_once(said, [] {
    WriteHeldOutput();
    std::fputs("talvero: this file system cannot sync a directory; the entries the run made "
               "there are written in the file system's own time\n",
               stderr);
  });
  return {};
}

std::expected<void, DosError> SyncFileSystem(int fd) {
  if (Retry([&] { return ::syncfs(fd); }) == 0) return {};
  return FailSync(errno);
}

int ReopenReadOnly(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Opening the /proc entry makes a new description, where dup would share the offset and flock
  // locks of the old one.
  return Retry([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC); });
}

}  // namespace platform
