// DOS names: how they are written, and how they are found on the host.
//
// The naming rules: "\" and "/" separate the components of a path, and a name
// may begin with a drive, a letter and a colon. The lookup: a DOS component
// names the entry of a host directory that is spelt exactly so when there is
// one, else the one entry equal to it ignoring the case of ASCII letters, else
// the lowest of several such entries in byte order. The DOS machine
// (PosixDos) and the bundled command interpreter both find names through
// these routines, so that they always agree on which file a name denotes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace platform {

// True for the path separators "\" and "/".
constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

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

// The entry of a host directory that a component names by the rule above, as
// the host spells it; empty when there is none. Nothing is cached: the host
// may change between calls. PathNotFound when the directory is missing or is
// no directory; any other failure of the host as FromErrno makes it.
std::expected<std::string, DosError> FindHostEntry(const std::string& directory,
                                                        std::string_view component);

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
// missing or is no directory; any other failure as FindHostEntry.
std::expected<FoundOnHost, DosError> LookupHost(const std::string& root,
                                                     const std::vector<std::string>& components);

}  // namespace platform
