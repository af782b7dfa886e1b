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

// The drives with their roots normalised, in UTF-8 as the table keeps them.
std::vector<DriveRoot> NormalisedRoots(std::vector<DriveRoot> drives) {
  for (DriveRoot& drive : drives) drive.hostRoot = Utf8FromWide(NormalisedRoot(drive.hostRoot));
  return drives;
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
    : drives_(NormalisedRoots(std::move(drives)), currentDrive) {}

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
  const DriveTable host = HostDrives();
  return std::make_unique<WindowsDos>(host.Drives(), host.Current());
}

const DriveRoot* WindowsDos::FindDrive(char letter) const { return drives_.Find(letter); }

std::wstring WindowsDos::WideRoot(const DriveRoot& drive) { return WideFromBytes(drive.hostRoot); }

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
  auto resolved = drives_.Resolve(name, source, MaxComponent);
  if (!resolved) return resolved;
  const DriveRoot* root = FindDrive(resolved->drive);
  if (JoinWide(WideRoot(*root), resolved->components).size() > MaxHostPath) {
    return Fail(DosError::InvalidName);
  }
  return resolved;
}

char WindowsDos::CurrentDrive() const { return drives_.Current(); }

std::expected<DosName, DosError> WindowsDos::CurrentDirectory(char drive) const {
  return drives_.CurrentDirectory(drive);
}

std::expected<std::wstring, DosError> WindowsDos::WidePath(const DosName& name) const {
  const DriveRoot* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  return Verbatim(JoinWide(WideRoot(*drive), name.components));
}

std::expected<std::string, DosError> WindowsDos::HostPath(const DosName& name) const {
  const DriveRoot* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  return Utf8FromWide(JoinWide(WideRoot(*drive), name.components));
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
  const DriveRoot& drive = *FindDrive(directory.drive);
  std::vector<std::string> spelling = HostSpelling(WideRoot(drive), directory.components);
  const std::wstring spelt = JoinWide(WideRoot(drive), spelling);
  if (drive.letter == drives_.Current()) {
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
  drives_.Enter(drive.letter, std::move(spelling));
  return {};
}

}  // namespace platform
