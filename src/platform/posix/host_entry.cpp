// FindHostEntry on POSIX (see host_names.h).
//
// The exact spelling is looked at first; otherwise the directory is read for
// the entry that matches ignoring ASCII letter case.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/ASCII.h"
#include "platform/host_names.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform {

std::expected<std::string, DosError> FindHostEntry(const std::string& directory,
                                                   std::string_view component) {
  struct stat st;
  const std::string exact = JoinHost(directory, component);
  if (Retry([&] { return ::lstat(exact.c_str(), &st); }) == 0) return std::string(component);
  if (errno != ENOENT) return FailErrno(HostOperation::Lookup, errno);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return FailErrno(HostOperation::OpenDirectory, errno);
  std::string best;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (talvero::EqualIgnoringCase(name, component) && (best.empty() || name < best)) best = name;
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return FailErrno(HostOperation::Lookup, readError);
  return best;
}

}  // namespace platform
