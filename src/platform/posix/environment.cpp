#include "platform/environment.h"

#include <unistd.h>

#include <cerrno>

#include <array>
#include <climits>

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view ComspecEntry = "COMSPEC=";

std::string RunningProgramPath() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::string HostPathToDos(std::string_view hostPath) {
  std::string dos = "C:";
  if (hostPath.empty() || hostPath.front() != '/') dos += '\\';
  for (char c : hostPath) dos += c == '/' ? '\\' : c;
  return dos;
}

std::string BundledInterpreter(std::string_view programPath) {
  const auto slash = programPath.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view directory = programPath.substr(0, slash);
  const std::string beside = std::string(directory) + '/' + BundledInterpreterName;
  // A build tree, an unpacked folder or a prefix of one's own keeps the
  // interpreter beside the program; a package keeps it out of the commands'
  // directory, in libexec/talvero beside bin (/usr/libexec/talvero for
  // /usr/bin/talvero). The program's path is the host's resolved one, free
  // of links, so the parent directory is its path without its last part.
  const auto parentSlash = directory.rfind('/');
  if (parentSlash != std::string_view::npos && ::access(beside.c_str(), X_OK) != 0) {
    const std::string installed = std::string(directory.substr(0, parentSlash)) +
                                  "/libexec/talvero/" + BundledInterpreterName;
    if (::access(installed.c_str(), X_OK) == 0) return HostPathToDos(installed);
    // Behind a folder that this user may not enter (one of mode 0700) it may
    // well stand: it is still the one meant, and the run says why it fails.
    const std::string folder = installed.substr(0, installed.rfind('/'));
    if (::access(folder.c_str(), X_OK) != 0 && errno == EACCES) return HostPathToDos(installed);
  }
  return HostPathToDos(beside);
}

std::string BundledInterpreter() { return BundledInterpreter(RunningProgramPath()); }

Environment HostEnvironment(const char* const* entries, std::string_view programPath) {
  Environment environment;
  bool hasComspec = false;
  for (const char* const* entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
    hasComspec = hasComspec || environment.back().starts_with(ComspecEntry);
  }
  const std::string interpreter = BundledInterpreter(programPath);
  if (!hasComspec && !interpreter.empty()) {
    environment.push_back(std::string(ComspecEntry) + interpreter);
  }
  return environment;
}

Environment HostEnvironment() { return HostEnvironment(environ, RunningProgramPath()); }

}  // namespace platform
