// The file services on a Windows host: the machine, its drives, names and
// current directories.
#include "platform/windows/host_dos.h"

#include <algorithm>
#include <utility>

#include "base/ASCII.h"
#include "platform/host_names.h"
#include "platform/windows/host_dos_internal.h"

namespace platform {

using namespace windows_detail;

namespace {

// A drive's root as the host names it, absolute and without "." or "..",
// so that its verbatim form reaches the same directory.
std::wstring NormalisedRoot(std::string_view root) {
  std::wstring wide = WideFromBytes(root);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr); length > 0) {
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (written > 0 && written < length) {
      full.resize(written);
      wide = std::move(full);
    }
  }
  while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  return wide;
}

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

// The components as the host spells them, each looked up in the directory
// before it; a component the host does not answer for stays as written.
std::vector<std::string> HostSpelling(const std::wstring& root,
                                      const std::vector<std::string>& components) {
  std::vector<std::string> spelling;
  for (const auto& component : components) {
    spelling.push_back(component);
    WIN32_FIND_DATAW found{};
    const std::wstring path = Verbatim(JoinWide(root, spelling));
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    ::FindClose(search);
    spelling.back() = Utf8FromWide(found.cFileName);
  }
  return spelling;
}

}  // namespace

WindowsDos::WindowsDos(std::vector<DriveRoot> drives, char currentDrive)
    : currentDrive_(UpperAscii(currentDrive)) {
  for (auto& drive : drives) {
    drives_[UpperAscii(drive.letter)] = Drive{NormalisedRoot(drive.hostRoot),
                                              std::move(drive.currentDirectory),
                                              drive.currentKnown};
  }
}

WindowsDos::~WindowsDos() {
  // Whatever the program leaves open is closed as DOS closes it at the end of
  // a program.
  // A replacement never put in place leaves nothing.
  CloseLeftOpen();
  DiscardReplacements();
  ReleaseBackup();
  GiveUpClaim();
}

std::unique_ptr<WindowsDos> WindowsDos::ForHost() {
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
  if (lettered) current = UpperAscii(static_cast<char>(cwd[0]));
  if (std::ranges::none_of(drives, [&](const DriveRoot& d) { return d.letter == current; })) {
    drives.push_back(DriveRoot{current, std::string{current, ':', '\\'}, {}});
  }
  // A directory the host cannot name as DOS does (a network share, which has
  // no drive letter, or a path longer than a current directory can be) is no
  // reason to go elsewhere: the process stays in it, and the drive knows
  // that it cannot name it.
  const bool known = lettered && length < MAX_PATH;
  for (auto& drive : drives) {
    if (drive.letter != current) continue;
    drive.currentKnown = known;
    drive.currentDirectory =
        known ? ComponentsBelowRoot({cwd.data(), length}) : std::vector<std::string>{};
  }
  return std::make_unique<WindowsDos>(std::move(drives), current);
}

const WindowsDos::Drive* WindowsDos::FindDrive(char letter) const {
  const auto it = drives_.find(UpperAscii(letter));
  return it == drives_.end() ? nullptr : &it->second;
}

std::expected<DosName, DosError> WindowsDos::Resolve(std::string_view name) const {
  return ResolveName(name, NameSource::Written);
}

std::expected<DosName, DosError> WindowsDos::ResolveHostName(std::string_view name) const {
  return ResolveName(name, NameSource::Host);
}

// Windows looks a name up ignoring letter case itself: no name is ambiguous.
std::vector<std::string> WindowsDos::AmbiguousEntries(const DosName&) const { return {}; }

std::expected<DosName, DosError> WindowsDos::ResolveName(std::string_view name,
                                                       NameSource source) const {
  auto resolved = ResolveDosName(name, currentDrive_, source, MaxComponent, [this](char letter) {
    const Drive* drive = FindDrive(letter);
    return drive == nullptr ? DriveDirectory{}
                            : DriveDirectory{&drive->current, drive->currentKnown};
  });
  if (!resolved) return resolved;
  const Drive* root = FindDrive(resolved->drive);
  if (JoinWide(root->hostRoot, resolved->components).size() > MaxHostPath) {
    return Fail(DosError::InvalidName);
  }
  return resolved;
}

char WindowsDos::CurrentDrive() const { return currentDrive_; }

std::expected<DosName, DosError> WindowsDos::CurrentDirectory(char drive) const {
  const Drive* found = FindDrive(drive);
  if (found == nullptr) return Fail(DosError::InvalidDrive);
  if (!found->currentKnown) return Fail(DosError::PathNotFound);
  return DosName{UpperAscii(drive), found->current};
}

std::expected<std::wstring, DosError> WindowsDos::WidePath(const DosName& name) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  return Verbatim(JoinWide(drive->hostRoot, name.components));
}

std::expected<std::string, DosError> WindowsDos::HostPath(const DosName& name) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  return Utf8FromWide(JoinWide(drive->hostRoot, name.components));
}

// Only regular files are opened, claimed, renamed or run: a directory or a
// device would hang a read, read for ever or do something else than a file
// does, and DOS denies access to them. A name written as a directory names
// no file: PathNotFound unless it is one. A missing file is FileNotFound,
// a missing directory on the way PathNotFound, as the host splits them.
std::expected<std::wstring, DosError> WindowsDos::RegularFilePath(const DosName& name,
                                                                  WindowsOp op) const {
  auto path = WidePath(name);
  if (!path) return path;
  if (name.components.empty()) return Fail(DosError::AccessDenied);
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (name.directory) return Fail(DosError::PathNotFound);
    if (IsDeviceOrPipe(*path)) return Fail(DosError::AccessDenied);
    return FailHost(op);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(DosError::AccessDenied);
  if (name.directory) return Fail(DosError::PathNotFound);
  if (IsDeviceOrPipe(*path)) return Fail(DosError::AccessDenied);
  return path;
}

std::expected<void, DosError> WindowsDos::ChangeDirectory(std::string_view path) {
  auto name = Resolve(path);
  if (!name) return std::unexpected(name.error());
  return EnterDirectory(*name);
}

std::expected<void, DosError> WindowsDos::EnterDirectory(const DosName& directory) {
  auto host = WidePath(directory);
  if (!host) return std::unexpected(host.error());
  const DWORD attributes = ::GetFileAttributesW(host->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailHost(WindowsOp::ChangeDirectory);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(DosError::PathNotFound);
  // The directory is kept as the host spells it, whatever letters the
  // program wrote, as the host would show it to a started program.
  Drive& drive = drives_.at(UpperAscii(directory.drive));
  std::vector<std::string> spelling = HostSpelling(drive.hostRoot, directory.components);
  const std::wstring spelt = JoinWide(drive.hostRoot, spelling);
  if (UpperAscii(directory.drive) == currentDrive_) {
    // The current drive's directory is the process's current directory too,
    // so that a program started from here starts in it. The host keeps a
    // process's current directory in its ordinary form, which drops a
    // trailing dot or space: a directory whose name ends so cannot be made
    // current without making another one current.
    const bool keepsItsName = std::ranges::none_of(spelling, [](const std::string& part) {
      return !part.empty() && (part.back() == '.' || part.back() == ' ');
    });
    if (!keepsItsName) return Fail(DosError::PathNotFound);
    if (!::SetCurrentDirectoryW(spelt.c_str())) return FailHost(WindowsOp::ChangeDirectory);
  } else {
    // Another drive's is only remembered, once the host lets the run in.
    const HANDLE entered = ::CreateFileW(Verbatim(spelt).c_str(), FILE_TRAVERSE, ShareEverything,
                                         nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entered == INVALID_HANDLE_VALUE) return FailHost(WindowsOp::ChangeDirectory);
    ::CloseHandle(entered);
  }
  drive.current = std::move(spelling);
  drive.currentKnown = true;
  return {};
}

}  // namespace platform
