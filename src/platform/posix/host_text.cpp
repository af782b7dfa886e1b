// The host's words to users on Linux: drive C: is the root directory, sed
// gives a file CR LF line ends, the manual is a manual page.
#include "platform/host_text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/environment.h"
#include "platform/host_names.h"

namespace platform {

// Supplies the host's wording as strings: fixed help text, ready-made shell commands, and
// explanations worked out from file ownership and permissions. Nothing here changes a file; the
// diagnostic functions only look with lstat, stat and access, and return an empty string when they
// have nothing to tell. Paths cross between the DOS and host forms by swapping slashes and the C:
// prefix, or through LookupHost where a name must be found on disk.
std::string_view HelpSwitches() { return "--help"; }

bool IsHostHelpArgument(std::string_view) { return false; }

std::string_view HelpNames() {
  return "both as DOS names (drive C: is the root\n"
         "of this machine, so C:\\HOME\\ANN\\MAIL is /home/ann/mail).";
}

std::string_view HelpEndings() { return "128+n a signal ended the run (130 Ctrl-C)."; }

std::string_view HelpManual() { return "More in the manual page: man talvero"; }

// The name goes into the command as given, so it must already be in shell form. The script appends
// a CR to every line, even one that already ends in CR.
std::string LineEndCommand(std::string_view file) {
  return "sed -i 's/$/\\r/' " + std::string(file);
}

namespace {

// "drwx------, owner root": a mode as ls shows it, and the owner's name.
std::string ModeAndOwner(const struct stat& st) {
  // Anything but a directory is shown as a plain file.
  std::string mode = S_ISDIR(st.st_mode) ? "d" : "-";
  const char* const letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    // Shifting 0400 right walks the nine permission bits from the owner's read to the others'
    // execute, in step with the letters: 0750 gives "rwxr-x---".
    mode += (st.st_mode & (0400 >> bit)) != 0 ? letters[bit] : '-';
  }
  const struct passwd* owner = ::getpwuid(st.st_uid);
  // The name is copied into the result at once, since a later getpwuid may overwrite its storage;
  // a user without an account entry is shown by number.
  return mode + ", owner " + (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid));
}

std::string UserOf(uid_t uid) {
  const struct passwd* user = ::getpwuid(uid);
  return user ? "user " + std::string(user->pw_name) : "user " + std::to_string(uid);
}

std::string UserWord() { return UserOf(::geteuid()); }

}  // namespace

std::string AmbiguityOwners(const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  std::string owners;
  for (const std::string& entry : entries) {
    struct stat st {};
    // lstat reports the owner of a link itself, not of its target. One entry that cannot be looked
    // at drops the whole answer, so no partial list is returned.
    if (::lstat(entry.c_str(), &st) != 0) return {};
    if (!owners.empty()) owners += ", ";
    // Only the first entry gets the verb: "a is user ann's, b user bob's".
    owners += entry + (owners.empty() ? " is " : " ") + UserOf(st.st_uid) + "'s";
  }
  // The first entry's parent stands for all of them, so the entries are expected to share a
  // directory.
  const std::string& first = entries.front();
  const std::size_t slash = first.find_last_of('/');
  if (slash == std::string::npos) return owners;
  const std::string parent = slash == 0 ? "/" : first.substr(0, slash);
  struct stat dir {};
  if (::stat(parent.c_str(), &dir) != 0) return owners;
  owners += "; " + parent + " is " + UserOf(dir.st_uid) + "'s";
  if ((dir.st_mode & S_IWOTH) == 0) return owners;
  // Without the sticky bit, write permission on the directory is enough to remove or rename
  // others' entries.
  if ((dir.st_mode & S_ISVTX) == 0) return owners + ", and anyone may change it";
  // In a sticky directory an entry is removed only by its owner, the
  // directory's owner or root.
  return owners + ", anyone may add to it, and only an entry's owner" +
         (dir.st_uid == 0 ? std::string() : ", " + UserOf(dir.st_uid)) + " or root may remove one";
}

std::string UnreachableReason(std::string_view program) {
  // C:\ is the root directory: the DOS name is the host path.
  if (program.size() < 3 || (program[0] != 'C' && program[0] != 'c') || program[1] != ':') {
    return {};
  }
  std::string path;
  for (const char c : program.substr(2)) path += c == '\\' ? '/' : c;
  // Tests each folder from the outermost inwards, so the first one that refuses entry is named:
  // /opt/x/prog tests /opt, then /opt/x. The search starts at 1 to skip the root's slash.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    // errno is read only after access has failed; a failure other than EACCES, such as a missing
    // folder, is no permission matter and is passed over.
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

// Starts with a colon so that it can follow a message. Only the last two CRs of a line become one,
// so a line ending in three keeps two.
std::string DoubleCarriageReturnFix(std::string_view file) {
  return ": sed -i 's/\\r\\r$/\\r/' " + std::string(file);
}

std::string ShellFileName(const DosName& name, bool lastOnly) {
  if (name.drive != 'C') return {};
  const auto found = LookupHost("/", name.components, name.hostSpelt);
  if (!found) return {};
  std::string host = found->path;
  // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
  if (lastOnly) host = host.substr(host.find_last_of('/') + 1);
  const bool plain = !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._/-+,:@%").find(c) != std::string_view::npos;
  });
  if (plain) return host;
  std::string quoted = "'";
  for (const char c : host) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
      // added, and the string reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string HostPathAsDos(std::string_view path) {
  if (!path.starts_with('/')) return {};
  std::string dos = "C:";
  for (const char c : path) {
    // Only ASCII letters are raised, so other bytes pass unchanged: /home/ann gives C:\HOME\ANN.
    dos += c == '/' ? '\\' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return dos;
}

std::string MissingDriveHint(char drive, char current) {
  return std::string("drive ") + drive + ": does not exist here: " + current +
         ": is the root of this machine (/), its only drive, so write " + current +
         ":\\HOME\\... for /home/...";
}

std::string InterpreterAdvice(std::string_view bundled) {
  std::string advice = std::string("the command interpreter of this machine is ") +
                       BundledInterpreterName + ", installed beside talvero";
  if (!bundled.empty()) advice += ": unset COMSPEC, or set it to " + std::string(bundled);
  return advice;
}

std::string SourceModule(std::string_view file) {
  if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // Cuts at the first dot, so src/a.test.cpp gives "a"; without a dot, the whole name stays.
  return std::string(file.substr(0, file.find('.')));
}

}  // namespace platform
