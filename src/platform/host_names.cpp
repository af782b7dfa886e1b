#include "platform/host_names.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#endif

#include "base/ASCII.h"
#include "platform/retry.h"

namespace platform {

namespace {

std::unexpected<LookupFailure> MissingDirectory() {
  return std::unexpected(LookupFailure{LookupFailure::Cause::MissingDirectory, 0});
}

#ifndef _WIN32
std::unexpected<LookupFailure> HostError(int error) {
  return std::unexpected(LookupFailure{LookupFailure::Cause::HostError, error});
}
#endif

}  // namespace

std::optional<char> DrivePrefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return std::nullopt;
  return talvero::UpperAscii(name[0]);
}

std::optional<char> DriveLetter(std::string_view name) {
  const auto drive = DrivePrefix(name);
  if (!drive || !talvero::IsAsciiLetter(*drive)) return std::nullopt;
  return drive;
}

std::vector<std::string_view> PathComponents(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string JoinHost(const std::string& directory, std::string_view component) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += component;
  return path;
}

std::string JoinHost(const std::string& root, const std::vector<std::string>& components) {
  std::string path = root;
  for (const auto& component : components) path = JoinHost(path, component);
  return path;
}

#ifndef _WIN32
// Windows looks names up in its own way (windows/host_entry.cpp).
std::expected<std::string, LookupFailure> FindHostEntry(const std::string& directory,
                                                        std::string_view component) {
  struct stat st;
  const std::string exact = JoinHost(directory, component);
  if (Retry([&] { return ::lstat(exact.c_str(), &st); }) == 0) return std::string(component);
  if (errno != ENOENT) {
    if (errno == ENOTDIR) return MissingDirectory();
    return HostError(errno);
  }
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return MissingDirectory();
    return HostError(errno);
  }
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
  if (readError != 0) return HostError(readError);
  return best;
}
#endif

std::expected<FoundOnHost, LookupFailure> LookupHost(const std::string& root,
                                                     const std::vector<std::string>& components) {
  FoundOnHost found{root, {}, true};
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto entry = FindHostEntry(found.path, components[i]);
    if (!entry) return std::unexpected(entry.error());
    const bool last = i + 1 == components.size();
    if (entry->empty()) {
      if (!last) return MissingDirectory();
      found.path = JoinHost(found.path, components[i]);
      found.spelling.push_back(components[i]);
      found.exists = false;
      return found;
    }
    found.path = JoinHost(found.path, *entry);
    found.spelling.push_back(*entry);
  }
  return found;
}

}  // namespace platform
