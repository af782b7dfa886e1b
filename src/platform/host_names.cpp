/*
 * Turns names as they are written into resolved DOS names, and resolved components into host
 * paths. DriveTable keeps the drives with their current directories and lends these to
 * ResolveDosName, which works on the text alone. LookupHost walks components down from a root
 * directory, one host entry at a time, and the hostSpelt count decides which of them must match
 * exactly. Apart from this, a process-wide list behind a mutex gathers the components whose lookup
 * is expected.
 */
#include "platform/host_names.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/ASCII.h"

namespace platform {

// Takes whatever character stands before the colon, so "1:X" gives '1'; DriveLetter narrows this
// to letters.
std::optional<char> DrivePrefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return std::nullopt;
  return talvero::UpperAscii(name[0]);
}

std::optional<char> DriveLetter(std::string_view name) {
  const auto drive = DrivePrefix(name);
  if (!drive || !talvero::IsAsciiLetter(*drive)) return std::nullopt;
  return drive;
}

// Runs of separators yield no empty parts: "\A\\B\" gives A and B. The parts are views into the
// path, which must outlive them.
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

// A separator is added only where the directory lacks one, so "/" and "usr" give "/usr", not
// "//usr".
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

DriveTable::DriveTable(std::vector<DriveRoot> drives, char current)
    : current_(talvero::UpperAscii(current)) {
  // In the order of their letters; a letter given twice is the later one.
  for (DriveRoot& drive : drives) {
    drive.letter = talvero::UpperAscii(drive.letter);
    // This binary search needs drives_ sorted by upper-case letter; inserting at the place it
    // finds keeps that order.
    const auto at = std::ranges::lower_bound(drives_, drive.letter, {}, &DriveRoot::letter);
    if (at != drives_.end() && at->letter == drive.letter) {
      *at = std::move(drive);
    } else {
      drives_.insert(at, std::move(drive));
    }
  }
}

// The pointer leads into the table itself; it is null when no drive has the letter.
const DriveRoot* DriveTable::Find(char letter) const {
  const char upper = talvero::UpperAscii(letter);
  const auto it = std::ranges::find(drives_, upper, &DriveRoot::letter);
  return it == drives_.end() ? nullptr : &*it;
}

std::expected<DosName, DosError> DriveTable::CurrentDirectory(char letter) const {
  const DriveRoot* drive = Find(letter);
  if (drive == nullptr) return std::unexpected(DosError::InvalidDrive);
  if (!drive->currentKnown) return std::unexpected(DosError::PathNotFound);
  DosName directory{drive->letter, drive->currentDirectory};
  directory.hostSpelt = directory.components.size();
  return directory;
}

std::expected<DosName, DosError> DriveTable::Resolve(std::string_view name, NameSource source,
                                                     std::size_t longestComponent) const {
  // The callback lends a pointer to the table's own component list, which ResolveDosName copies
  // before changing; an unknown letter gives the default DriveDirectory.
  return ResolveDosName(name, current_, source, longestComponent, [this](char letter) {
    const DriveRoot* drive = Find(letter);
    return drive == nullptr ? DriveDirectory{}
                            : DriveDirectory{&drive->currentDirectory, drive->currentKnown};
  });
}

// Entering also makes the current directory known, so relative names on that drive resolve from
// then on. A letter without a drive is ignored.
void DriveTable::Enter(char letter, std::vector<std::string> spelling) {
  const char upper = talvero::UpperAscii(letter);
  const auto it = std::ranges::find(drives_, upper, &DriveRoot::letter);
  if (it == drives_.end()) return;
  it->currentDirectory = std::move(spelling);
  it->currentKnown = true;
}

std::expected<DosName, DosError> ResolveDosName(
    std::string_view name, char currentDrive, NameSource source, std::size_t longestComponent,
    const std::function<DriveDirectory(char)>& drives) {
  if (name.empty()) return std::unexpected(DosError::InvalidName);
  char drive = currentDrive;
  std::string_view rest = name;
  if (const auto letter = DriveLetter(name)) {
    drive = *letter;
    rest = name.substr(2);
  }
  // The drive letter and its colon are already cut off here; a prefix such as "1:" is not, and is
  // tested with the rest.
  if (source == NameSource::Written && std::ranges::any_of(rest, IsForbiddenInName)) {
    return std::unexpected(DosError::InvalidName);
  }
  const DriveDirectory root = drives(drive);
  if (root.current == nullptr) return std::unexpected(DosError::InvalidDrive);

  DosName resolved{drive, {}};
  const bool relative = rest.empty() || !IsSeparator(rest.front());
  if (relative) {
    // Never another directory than the one the drive is in.
    if (!root.currentKnown) return std::unexpected(DosError::PathNotFound);
    resolved.components = *root.current;
    resolved.hostSpelt = resolved.components.size();
  }
  // A bare drive, a name ending in a separator, "." or "..": a directory.
  resolved.directory = rest.empty() || IsSeparator(rest.back());
  const std::vector<std::string_view> parts = PathComponents(rest);
  if (!parts.empty() && (parts.back() == "." || parts.back() == "..")) resolved.directory = true;
  for (const std::string_view part : parts) {
    if (part == "..") {
      if (resolved.components.empty()) return std::unexpected(DosError::InvalidName);
      resolved.components.pop_back();
      // Without this cap a part added after ".." would count as host-spelt: from \Work\Sub,
      // "..\new" lowers the count from 2 to 1, so "new" is matched ignoring case.
      resolved.hostSpelt = std::min(resolved.hostSpelt, resolved.components.size());
    } else if (part != ".") {
      // Only parts of the given name are measured, not those taken from the current directory.
      if (part.size() > longestComponent) return std::unexpected(DosError::InvalidName);
      resolved.components.emplace_back(part);
    }
  }
  if (source == NameSource::Host) resolved.hostSpelt = resolved.components.size();
  return resolved;
}


namespace {

std::mutex expectedMutex;
std::vector<std::string> expected;  // upper case

// The caller holds expectedMutex. True means the component was listed already or needs no listing;
// otherwise it is added, so asking again gives true.
bool ExpectLocked(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return true;
  for (const std::string& name : expected) {
    if (talvero::EqualIgnoringCase(name, component)) return true;
  }
  std::string upper(component);
  for (char& c : upper) c = talvero::UpperAscii(c);
  expected.push_back(std::move(upper));
  return false;
}

}  // namespace

void ExpectLookups(std::string_view name) {
  if (DriveLetter(name)) name.remove_prefix(2);
  const std::lock_guard lock(expectedMutex);
  for (const std::string_view part : PathComponents(name)) ExpectLocked(part);
}

bool ExpectLookup(std::string_view component) {
  const std::lock_guard lock(expectedMutex);
  return ExpectLocked(component);
}

std::vector<std::string> ExpectedLookups() {
  const std::lock_guard lock(expectedMutex);
  return expected;
}

// An entry that is simply missing is an error on the way but not at the end: the last component is
// then joined as it was asked for and exists becomes false. With no components the root itself is
// the answer.
std::expected<FoundOnHost, LookupFailure> LookupHost(const std::string& root,
                                                    const std::vector<std::string>& components,
                                                    std::size_t hostSpelt) {
  FoundOnHost found{root, {}, true};
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto entry = FindHostEntry(found.path, components[i],
                               i < hostSpelt ? Spelling::Exact : Spelling::IgnoringCase);
    const bool last = i + 1 == components.size();
    if (!entry) {
      // An ambiguous directory on the way is a path that cannot be found.
      if (!last && entry.error() == DosError::FileNotFound) {
        return std::unexpected(LookupFailure(DosError::PathNotFound, entry.error().ambiguous));
      }
      // For the last component the failure keeps its own code; on the way only FileNotFound is
      // changed.
      return std::unexpected(entry.error());
    }
    if (entry->empty()) {
      if (!last) return std::unexpected(DosError::PathNotFound);
      found.path = JoinHost(found.path, components[i]);
      found.spelling.push_back(components[i]);
      found.exists = false;
      return found;
    }
    // The path grows by the host's spelling, not the one asked for, so the next search runs in the
    // directory that was found.
    found.path = JoinHost(found.path, *entry);
    found.spelling.push_back(*entry);
  }
  return found;
}

}  // namespace platform
