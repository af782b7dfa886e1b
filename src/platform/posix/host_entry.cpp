// FindHostEntry on POSIX (see host_names.h).
//
// The directory is read for every entry that matches ignoring ASCII letter
// case: the name is that entry when it is the only one, and ambiguous when
// there are more. Only a directory that may be searched but not read is
// looked into for the exact spelling alone, since nothing else can be seen
// there.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/ASCII.h"
#include "platform/host_names.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform {

std::expected<std::string, DosError> FindHostEntry(const std::string& directory,
                                                   std::string_view component,
                                                   Spelling spelling) {
  struct stat st;
  const std::string exact = JoinHost(directory, component);
  if (component == "." || component == ".." || spelling == Spelling::Exact) {
    if (Retry([&] { return ::lstat(exact.c_str(), &st); }) == 0) return std::string(component);
    if (errno == ENOENT && spelling == Spelling::Exact) return std::string();
    return FailErrno(HostOperation::Lookup, errno);
  }
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    if (errno != EACCES) return FailErrno(HostOperation::OpenDirectory, errno);
    if (Retry([&] { return ::lstat(exact.c_str(), &st); }) == 0) return std::string(component);
    if (errno == ENOENT) return std::string();
    return FailErrno(HostOperation::Lookup, errno);
  }
  std::vector<std::string> matches;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (talvero::EqualIgnoringCase(name, component)) matches.emplace_back(name);
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return FailErrno(HostOperation::Lookup, readError);
  if (matches.empty()) return std::string();
  if (matches.size() == 1) return matches.front();
  // Another user's entry of the same DOS name must never be taken for the
  // user's own: none of them is.
  std::ranges::sort(matches);
  for (std::string& match : matches) match = JoinHost(directory, match);
  NoteAmbiguousEntries(std::move(matches));
  return std::unexpected(DosError::FileNotFound);
}

}  // namespace platform
