// DOS names: how they are written, and how they are found on the host.
//
// The naming rules: "\" and "/" separate the components of a path, and a name
// may begin with a drive, a letter and a colon. The lookup: a DOS component
// names the one entry of a host directory that is equal to it ignoring the
// case of ASCII letters; when several entries match it so (MAIL and mail),
// the name is ambiguous and the lookup fails. The DOS machine of each host
// and the bundled command interpreter find names through these routines, so
// that they always agree on which file a name denotes; each host has its own
// FindHostEntry (posix/host_entry.cpp, windows/host_entry.cpp).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace platform {

// True for the path separators "\" and "/".
constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// True for the bytes a name the program is given may not hold: those below
// 20h and * ? " + , : ; < = > [ ] | (the colon after a leading drive letter
// is the drive's, not the name's).
constexpr bool IsForbiddenInName(char c) {
  if (static_cast<unsigned char>(c) < 0x20) return true;
  switch (c) {
    case '*': case '?': case '"': case '+': case ',': case ':': case ';':
    case '<': case '=': case '>': case '[': case ']': case '|':
      return true;
    default:
      return false;
  }
}

// The character in front of a colon that begins the name, made upper case
// ("d:\MAIL" gives 'D', "1:X" gives '1'); nothing when the name does not
// begin with a character and a colon.
std::optional<char> DrivePrefix(std::string_view name);

// The drive a name begins with: its DrivePrefix when that is a letter A to Z,
// else nothing (the colon of "1:X" is then part of the name).
std::optional<char> DriveLetter(std::string_view name);

// The components of a path, the parts between separators; empty parts (a
// leading, trailing or doubled separator) are left out. "." and ".." are
// components like any other.
std::vector<std::string_view> PathComponents(std::string_view path);

// A host path with one more component, or several: "/mail" and "a.txt" make
// "/mail/a.txt".
std::string JoinHost(const std::string& directory, std::string_view component);
std::string JoinHost(const std::string& root, const std::vector<std::string>& components);

// One drive of a machine: its letter, the host directory that is its root
// (on POSIX the host's root for the shipped machine's C:, on Windows "D:\"
// for the host's own drive D:, any directory for a test's drive), and the
// components of its current directory below that root, spelt as the host
// spells them (empty for the root itself).
struct DriveRoot {
  char letter = 'C';
  std::string hostRoot;
  std::vector<std::string> currentDirectory;
  // False when the host cannot name the directory the drive is in (the
  // shipped machine started in a directory whose path is too long for the
  // host, one without a drive letter, or one that was removed): until a
  // directory is entered by its full name, no relative name can be resolved
  // on the drive.
  bool currentKnown = true;
};

// Where the characters of a name come from: a name the program was given
// (TALVERO.cfg, COMSPEC as the user set it) is held to the naming rules; a
// name the host already holds (the start directory, the program's own path)
// is taken as it is.
enum class NameSource { Written, Host };

// What resolving a name needs to know of a drive: the components of its
// current directory below its root, and whether the host could name that
// directory at all.
struct DriveDirectory {
  const std::vector<std::string>* current = nullptr;  // none: no such drive
  bool currentKnown = true;
};

// The drives of a machine: which letters it has, the host directory each is
// rooted in and each one's current directory, and which drive is current.
// The DOS machine of each host keeps its drives in one, and the bundled
// interpreter starts from the one the host gives (HostDrives), so that a
// drive means the same directory to both.
class DriveTable {
 public:
  // The drives as given (each root as its host writes it), letters made
  // upper case; `current` must be one of them.
  DriveTable(std::vector<DriveRoot> drives, char current);

  char Current() const { return current_; }
  const std::vector<DriveRoot>& Drives() const { return drives_; }

  // The drive of that letter, in any case; null when there is none.
  const DriveRoot* Find(char letter) const;

  // A drive's current directory, each component spelt as the host spells
  // it: InvalidDrive for a drive there is not, PathNotFound when the host
  // cannot name it.
  std::expected<DosName, DosError> CurrentDirectory(char letter) const;

  // A name resolved over these drives, as ResolveDosName resolves it.
  std::expected<DosName, DosError> Resolve(std::string_view name, NameSource source,
                                           std::size_t longestComponent) const;

  // The drive's current directory is now the one of these components, spelt
  // as the host spells them. Nothing for a drive there is not.
  void Enter(char letter, std::vector<std::string> spelling);

 private:
  std::vector<DriveRoot> drives_;
  char current_;
};

// The drives of the shipped machine on this host (each host's
// host_entry.cpp): on POSIX drive C:, the host's root, current, its current
// directory the working directory; on Windows every drive of the host,
// rooted in itself, each with the current directory the host keeps for it,
// the working directory's drive current. A working directory the host
// cannot name leaves its drive's current directory unknown.
DriveTable HostDrives();

// A DOS name resolved as DOS resolves it: the drive it names (else
// `currentDrive`), and its components from that drive's root, a relative name
// continuing the drive's current directory, "." and ".." folded; `directory`
// set when it is written as one. InvalidName for an empty name, a character
// the naming rules refuse (for a Written name), a ".." above the root or a
// component longer than `longestComponent`; InvalidDrive for a drive that
// `drives` does not know; PathNotFound for a relative name on a drive whose
// current directory the host cannot name, so that nothing is ever looked for
// in another directory than the one the run is in. How long the host path
// may be is for the machine to check.
std::expected<DosName, DosError> ResolveDosName(
    std::string_view name, char currentDrive, NameSource source, std::size_t longestComponent,
    const std::function<DriveDirectory(char)>& drives);

// The entry of a host directory that a component names by the rule above, as
// the host spells it; empty when there is none. A host may keep what it read
// of a directory for the rest of the run, as long as it sees every change
// made since (the POSIX host does, see posix/host_entry.cpp): a lookup never
// answers from a directory as it was. FileNotFound when the name is ambiguous (the
// entries are noted, see LastAmbiguousEntries); PathNotFound when the
// directory is missing or is no directory; any other failure of the host as
// FromErrno makes it.
// How a component is matched: by the rule above, or only by the entry of
// exactly its spelling (a component the host spelt itself).
enum class Spelling { IgnoringCase, Exact };

// Why a lookup of a name on the host found nothing: the code, and for a name
// that matched two or more entries of one directory ignoring case, the host
// paths of those entries (sorted), for saying which entries the name could
// not choose between. It stands where a DosError does.
struct LookupFailure {
  LookupFailure(DosError code, std::vector<std::string> entries = {})
      : error(code), ambiguous(std::move(entries)) {}
  operator DosError() const { return error; }

  DosError error;
  std::vector<std::string> ambiguous;
};

std::expected<std::string, LookupFailure> FindHostEntry(const std::string& directory,
                                                       std::string_view component,
                                                       Spelling spelling = Spelling::IgnoringCase);

// The components of the names the run will look for (a DOS name, its drive
// and separators left out; "." and ".." ignored), so that a host reading a
// directory to look one up collects the entries of the others in the same
// read. A name looked up that was never expected is expected from then on:
// this is what lets a directory be read once a run, not what makes a lookup
// right.
void ExpectLookups(std::string_view name);

// Whether a component was expected, ignoring letter case; for the hosts'
// FindHostEntry, which expects it from then on.
bool ExpectLookup(std::string_view component);

// The components expected so far, upper case, in the order they were first
// expected.
std::vector<std::string> ExpectedLookups();

// A name as the host holds it now: the host path, each component as the host
// spells it, and whether the last component exists. A missing last component
// is spelt as written.
struct FoundOnHost {
  std::string path;
  std::vector<std::string> spelling;
  bool exists = false;
};

// Finds each component in turn below a host root. "." and ".." are entries of
// the host like any other. PathNotFound when a component before the last is
// missing, ambiguous or no directory; FileNotFound when the last one is
// ambiguous (the failure carries the entries either way); any other failure
// as FindHostEntry. The first `hostSpelt`
// components are spelt as the host spells them and are matched exactly.
std::expected<FoundOnHost, LookupFailure> LookupHost(const std::string& root,
                                                    const std::vector<std::string>& components,
                                                    std::size_t hostSpelt = 0);


}  // namespace platform
