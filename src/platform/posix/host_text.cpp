// The host's words to users on Linux: drive C: is the root directory, sed
// gives a file CR LF line ends, the manual is a manual page.
#include "platform/host_text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

std::string_view HelpSwitches() { return "--help"; }

bool IsHostHelpArgument(std::string_view) { return false; }

std::string_view HelpNames() {
  return "both as DOS names (drive C: is the root\n"
         "of this machine, so C:\\HOME\\ANN\\MAIL is /home/ann/mail).";
}

std::string_view HelpEndings() { return "128+n a signal ended the run (130 Ctrl-C)."; }

std::string_view HelpManual() { return "More in the manual page: man talvero"; }

std::string LineEndCommand(std::string_view file) {
  return "sed -i 's/$/\\r/' " + std::string(file);
}

namespace {

// "drwx------, owner root": a mode as ls shows it, and the owner's name.
std::string ModeAndOwner(const struct stat& st) {
  std::string mode = S_ISDIR(st.st_mode) ? "d" : "-";
  const char* const letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    mode += (st.st_mode & (0400 >> bit)) != 0 ? letters[bit] : '-';
  }
  const struct passwd* owner = ::getpwuid(st.st_uid);
  return mode + ", owner " + (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid));
}

std::string UserWord() {
  const struct passwd* user = ::getpwuid(::geteuid());
  return user ? "user " + std::string(user->pw_name) : "user " + std::to_string(::geteuid());
}

}  // namespace

std::string UnreachableReason(std::string_view program) {
  // C:\ is the root directory: the DOS name is the host path.
  if (program.size() < 3 || (program[0] != 'C' && program[0] != 'c') || program[1] != ':') {
    return {};
  }
  std::string path;
  for (const char c : program.substr(2)) path += c == '\\' ? '/' : c;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::access(folder.c_str(), X_OK) == 0 || errno != EACCES) continue;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return "permission: " + UserWord() + " may not enter " + folder;
    return "permission: " + UserWord() + " may not enter " + folder + " (" + ModeAndOwner(st) + ")";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) != 0 &&
      errno == EACCES) {
    return "permission: " + UserWord() + " may not run " + path + " (" + ModeAndOwner(st) + ")";
  }
  return {};
}

}  // namespace platform
