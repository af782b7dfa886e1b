// What the parts of the POSIX file services share (host_dos.cpp: drives,
// names and open files; host_claims.cpp: claims, backup guards and the
// rename): the parent of a host path, the refusal of all but regular files,
// the file systems without a rename that refuses to replace or without
// links, and the look for another open of a file before it is renamed
// (the locks of claims and guards: host_locks.h). Internal to the POSIX host.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

#include "platform/dos.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform::posix_detail {

inline std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Only regular files are opened, created over, renamed or run: a directory,
// a device, a FIFO or a socket would hang a read, read for ever or do
// something else than a file does, and DOS denies access to them. A name
// written as a directory names no file: PathNotFound unless it is one.
// A missing file is left for the caller to report.
inline std::expected<void, DosError> RefuseAllButRegular(const std::string& path,
                                                         bool writtenAsDirectory,
                                                         HostOperation op) {
  struct stat st;
  if (Retry([&] { return ::stat(path.c_str(), &st); }) != 0) {
    if (errno == ENOENT) return writtenAsDirectory ? Fail(DosError::PathNotFound) : std::expected<void, DosError>{};
    return FailErrno(op, errno);
  }
  if (S_ISDIR(st.st_mode)) return Fail(DosError::AccessDenied);
  if (writtenAsDirectory) return Fail(DosError::PathNotFound);
  if (!S_ISREG(st.st_mode)) return Fail(DosError::AccessDenied);
  return {};
}

// True when a rename's errno says that the file system has no rename that
// refuses to replace (RENAME_NOREPLACE): EINVAL, or ENOSYS from an old kernel.
inline bool LacksNoReplace(int error) { return error == EINVAL || error == ENOSYS; }

// True when a link's errno says that the file system has no hard links: FAT
// and exFAT say EPERM, FUSE file systems without them EPERM or ENOSYS, others
// EOPNOTSUPP. (A link refused for want of permission is EPERM too; the plain
// rename that follows then gives the system's own answer for the rename.)
inline bool LacksLinks(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EMLINK;
}

// SharingViolation when some open of the file holds a sharing lock on it, as
// DOS with file sharing loaded refuses to rename a file that is open. A file
// that cannot be opened to look is left for the rename itself to judge.
inline std::expected<void, DosError> RefuseWhileOpen(const std::string& path) {
  const int fd =
      Retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return {};
  struct stat st;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool open = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  if (open) return Fail(DosError::SharingViolation);
  return {};
}

}  // namespace platform::posix_detail
