// The looks the finishing work takes on the POSIX host before it changes
// anything: an older backup that an erase could not take at once, a source
// whose directory refuses its rename, a directory that cannot become
// current; and whether a name denotes a device. Part of PosixDos
// (host_dos.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/ASCII.h"
#include "platform/host_names.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/host_dos.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::expected<void, DosError> PosixDos::CheckErasable(const DosName& name) const {
  if (name.components.empty()) return {};
  DosName parent = name;
  parent.components.pop_back();
  parent.hostSpelt = std::min(parent.hostSpelt, parent.components.size());
  auto directory = HostPath(parent);
  if (!directory) return {};
  DIR* entries = ::opendir(directory->c_str());
  if (entries == nullptr) return {};
  std::expected<void, DosError> result;
  while (const dirent* entry = ::readdir(entries)) {
    if (!talvero::EqualIgnoringCase(entry->d_name, name.components.back())) continue;
    struct stat st;
    const std::string path = *directory + "/" + entry->d_name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    // An erase asks whether to empty a directory of that name, and takes
    // nothing else but a file or a link.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      result = std::unexpected(DosError::AccessDenied);
      break;
    }
  }
  ::closedir(entries);
  return result;
}

// A rename changes the directory the file stands in: this user must be able
// to write it, and, where it is sticky, own the file or the directory.
std::expected<void, DosError> PosixDos::PrepareRename(const DosName& name) {
  auto path = RegularFilePath(name, HostOperation::Rename);
  if (!path) return std::unexpected(path.error());
  const std::string directory = ParentOf(*path);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(DosError::AccessDenied);
  }
  struct stat folder;
  struct stat file;
  if (::stat(directory.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
      ::lstat(path->c_str(), &file) == 0) {
    const uid_t user = ::geteuid();
    if (user != 0 && file.st_uid != user && folder.st_uid != user) {
      return std::unexpected(DosError::AccessDenied);
    }
  }
  return {};
}

std::expected<void, DosError> PosixDos::CheckEnterable(const DosName& directory) const {
  const DriveRoot* drive = FindDrive(directory.drive);
  if (drive == nullptr) return std::unexpected(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, directory.components, directory.hostSpelt);
  if (!found) {
    const DosError error = found.error();
    return std::unexpected(error == DosError::FileNotFound ? DosError::PathNotFound : error);
  }
  if (!found->exists) return std::unexpected(DosError::PathNotFound);
  struct stat st;
  if (Retry([&] { return ::stat(found->path.c_str(), &st); }) != 0) {
    return FailErrno(HostOperation::ChangeDirectory, errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(DosError::PathNotFound);
  if (Retry([&] { return ::access(found->path.c_str(), X_OK); }) != 0) {
    return FailErrno(HostOperation::ChangeDirectory, errno);
  }
  return {};
}

// Every name the naming rules let through is one this host can hold.
std::optional<std::string> PosixDos::HostNameRefusal(const DosName&, NameUse) const {
  return std::nullopt;
}

// Another program's lock on the source is told by the claim itself.
std::optional<std::string> PosixDos::HolderOf(const DosName&) const { return std::nullopt; }

bool PosixDos::IsDevice(const DosName& name) const {
  auto path = HostPath(name);
  if (!path) return false;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return false;
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
         S_ISSOCK(st.st_mode);
}

}  // namespace platform
