// FindHostEntry on Windows (see host_names.h).
//
// Windows itself finds a name ignoring letter case, so the entry a component
// names is the one the host finds for it; what comes back is the entry's name
// as the host spells it. "." and ".." are the directory's own entries, as on
// POSIX: the host would fold them into the path before looking.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/ASCII.h"

#include "platform/host_names.h"
#include "platform/windows/host_dos_internal.h"
#include "platform/windows/host_errors.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

// The components of a host directory below its drive's root ("C:\A\B" is
// A, B), as UTF-8.
std::vector<std::string> ComponentsBelowRoot(std::wstring_view path) {
  std::vector<std::string> components;
  std::size_t start = 3;
  while (start < path.size()) {
    std::size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) components.push_back(Utf8FromWide(path.substr(start, end - start)));
    start = end + 1;
  }
  return components;
}

std::unexpected<DosError> MissingDirectory() { return std::unexpected(DosError::PathNotFound); }

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::expected<std::string, LookupFailure> FindHostEntry(const std::string& directory,
                                                       std::string_view component, Spelling) {
  if (component == "." || component == "..") {
    if (!IsDirectory(WideFromBytes(directory))) {
      return MissingDirectory();
    }
    return std::string(component);
  }
  // A search pattern is no name: no entry is named by one.
  if (component.find_first_of("*?") != std::string_view::npos) return std::string();
  const std::wstring path = WideFromBytes(JoinHost(directory, component));
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    return Utf8FromWide(found.cFileName);
  }
  const DWORD error = ::GetLastError();
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
      return IsDirectory(WideFromBytes(directory))
                 ? std::expected<std::string, LookupFailure>(std::string())
                 : MissingDirectory();
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
      return MissingDirectory();
    default:
      return std::unexpected(FromWindowsError(WindowsOp::Lookup, error));
  }
}

DriveTable HostDrives() {
  std::vector<DriveRoot> drives;
  const DWORD letters = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((letters & (1u << i)) == 0) continue;
    const char letter = static_cast<char>('A' + i);
    DriveRoot drive{letter, std::string{letter, ':', '\\'}, {}};
    // "X:" alone is the drive's current directory, as the host keeps it for
    // this process (the "=X:" entries of the environment that the command
    // interpreter left); the root when it keeps none.
    const wchar_t relative[] = {static_cast<wchar_t>(L'A' + i), L':', L'\0'};
    wchar_t full[MAX_PATH];
    const DWORD length = ::GetFullPathNameW(relative, MAX_PATH, full, nullptr);
    if (length > 3 && length < MAX_PATH && full[1] == L':') {
      drive.currentDirectory = ComponentsBelowRoot(std::wstring_view(full, length));
    }
    drives.push_back(std::move(drive));
  }
  char current = 'C';
  std::vector<wchar_t> cwd(MAX_PATH);
  DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (length >= cwd.size()) {
    cwd.resize(length + 1);
    length = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  }
  const bool lettered = length >= 3 && length < cwd.size() && cwd[1] == L':' &&
                        cwd[0] < 128 && talvero::IsAsciiLetter(static_cast<char>(cwd[0]));
  if (lettered) current = talvero::UpperAscii(static_cast<char>(cwd[0]));
  if (std::ranges::none_of(drives, [&](const DriveRoot& d) { return d.letter == current; })) {
    drives.push_back(DriveRoot{current, std::string{current, ':', '\\'}, {}});
  }
  // A directory the host cannot name as DOS does (a network share, which has
  // no drive letter, or a path longer than a current directory can be) is no
  // reason to go elsewhere: the process stays in it, and the drive knows that
  // it cannot name it.
  const bool known = lettered && length < MAX_PATH;
  for (auto& drive : drives) {
    if (drive.letter != current) continue;
    drive.currentKnown = known;
    drive.currentDirectory =
        known ? ComponentsBelowRoot({cwd.data(), length}) : std::vector<std::string>{};
  }
  return DriveTable(std::move(drives), current);
}

}  // namespace platform
