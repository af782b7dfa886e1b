#include "shell/command.h"

#include <optional>
#include <system_error>
#include <vector>

#include "base/ASCII.h"
#include "platform/host_names.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

using platform::IsSeparator;
using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

constexpr std::string_view LineEnd = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// One part (name or extension) of a last component against its pattern part.
bool MatchPart(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    // A run of stars is one star; collapsing them keeps the search linear in
    // the usual patterns.
    std::size_t stars = 1;
    while (stars < pattern.size() && pattern[stars] == '*') ++stars;
    const std::string_view rest = pattern.substr(stars);
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (MatchPart(rest, name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) {
    // "?" stands for a character or, once the name has run out, for nothing.
    return pattern[0] == '?' && MatchPart(pattern.substr(1), name);
  }
  if (pattern[0] == '?' || UpperAscii(pattern[0]) == UpperAscii(name[0])) {
    return MatchPart(pattern.substr(1), name.substr(1));
  }
  return false;
}

std::pair<std::string_view, std::string_view> SplitAtLastDot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool IsDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The owner write bit of what the entry denotes (a link's target when there is
// one, the link itself when it dangles); on Windows the read-only attribute.
bool IsReadOnly(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) status = fs::symlink_status(path, error);
  if (!fs::exists(status)) return false;
  return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// A host path as the host lookup of names takes it and gives it back: the
// host's bytes on POSIX, UTF-8 on Windows, whose paths are wide characters.
std::string LookupText(const fs::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

fs::path FromLookupText(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(text.begin(), text.end()));
#else
  return fs::path(text);
#endif
}

class Output {
 public:
  explicit Output(std::string& text) : text_(text) {}
  ExitStatus Fail(std::string_view message) {
    Say(message);
    return ExitStatus::Failure;
  }
  void Say(std::string_view message) {
    text_ += message;
    text_ += LineEnd;
  }

 private:
  std::string& text_;
};

// The directory a name starts from, its drive (and, after it, a leading
// separator) taken off `target`; nothing for a drive the machine lacks. The
// drives are the shipped machine's on this host, as the program has them: a
// drive letter without a separator means that drive's current directory
// (the current drive's is where the interpreter was started), a leading
// separator the drive's root.
std::optional<fs::path> StartDirectory(std::string_view& target, const fs::path& workingDirectory) {
  const platform::DriveTable drives = platform::HostDrives();
  const platform::DriveRoot* drive = drives.Find(drives.Current());
  fs::path directory = workingDirectory;
  if (const auto letter = platform::DrivePrefix(target)) {
    drive = drives.Find(*letter);
    if (drive == nullptr || !IsDirectory(FromLookupText(drive->hostRoot))) return std::nullopt;
    target.remove_prefix(2);
    if (drive->letter != drives.Current()) {
      if (!drive->currentKnown) return std::nullopt;
      directory = FromLookupText(platform::JoinHost(drive->hostRoot, drive->currentDirectory));
    }
  }
  if (!target.empty() && IsSeparator(target[0])) {
    if (drive == nullptr) return std::nullopt;
    directory = FromLookupText(drive->hostRoot);
  }
  return directory;
}

ExitStatus Erase(std::string_view target, const fs::path& workingDirectory, Output& output) {
  const std::optional<fs::path> start = StartDirectory(target, workingDirectory);
  if (!start) return output.Fail("Invalid drive");
  fs::path directory = *start;

  std::size_t lastSeparator = std::string_view::npos;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (IsSeparator(target[i])) lastSeparator = i;
  }
  const std::string_view pattern =
      lastSeparator == std::string_view::npos ? target : target.substr(lastSeparator + 1);
  const std::string_view directoryPart =
      lastSeparator == std::string_view::npos ? std::string_view{} : target.substr(0, lastSeparator);

  // Each directory on the way is found as the DOS machine finds it; "." and
  // ".." are the host's own entries. Any failure of the host is a path that
  // cannot be found.
  std::vector<std::string> components;
  for (const std::string_view part : platform::PathComponents(directoryPart)) {
    components.emplace_back(part);
  }
  const auto found = platform::LookupHost(LookupText(directory), components);
  if (!found || !found->exists || !IsDirectory(FromLookupText(found->path))) {
    return output.Fail("Path not found");
  }
  directory = FromLookupText(found->path);
  if (pattern.empty()) return output.Fail("File not found");

  int erased = 0;
  int refused = 0;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!MatchesPattern(pattern, name)) continue;
    const fs::path path = it->path();
    if (IsDirectory(path)) continue;
    if (IsReadOnly(path)) {
      ++refused;
      continue;
    }
    std::error_code removal;
    if (fs::remove(path, removal)) {
      ++erased;
    } else if (removal) {
      ++refused;
    }
  }
  if (refused > 0) return output.Fail("Access denied");
  if (erased == 0) return output.Fail("File not found");
  return ExitStatus::Success;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  if (name == "." || name == "..") return false;
  const auto [patternName, patternExtension] = SplitAtLastDot(pattern);
  const auto [nameName, nameExtension] = SplitAtLastDot(name);
  return MatchPart(patternName, nameName) && MatchPart(patternExtension, nameExtension);
}

ExitStatus RunTail(std::string_view tail, const fs::path& directory, std::string& output) {
  Output out(output);
  while (!tail.empty() && IsBlank(tail.front())) tail.remove_prefix(1);
  // Only "/C command" is understood: there is no interactive interpreter here.
  if (tail.size() < 2 || tail[0] != '/' || UpperAscii(tail[1]) != 'C') {
    return out.Fail("Bad command or file name");
  }
  tail.remove_prefix(2);
  const auto words = Words(tail);
  if (words.empty()) return ExitStatus::Success;
  if (!EqualIgnoringCase(words[0], "ERASE") && !EqualIgnoringCase(words[0], "DEL")) {
    return out.Fail("Bad command or file name");
  }
  if (words.size() < 2) return out.Fail("Required parameter missing");
  if (words.size() > 2) return out.Fail("Too many parameters");
  return Erase(words[1], directory, out);
}

}  // namespace shell
