// The file services on a Windows host.
#include "platform/windows/windows_dos.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/ASCII.h"
#include "platform/host_names.h"

namespace platform {

namespace {

using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

std::unexpected<DosError> Fail(DosError error) { return std::unexpected(error); }
std::unexpected<DosError> FailHost(WindowsOp op) {
  return std::unexpected(FromWindowsError(op, ::GetLastError()));
}

// The longest component and the longest whole host path the file services
// hand to the host (without the "\\?\" form, which would also let a name
// such as CON through as a file).
constexpr std::size_t MaxComponent = 255;
constexpr std::size_t MaxHostPath = MAX_PATH - 1;

// The byte of every file that the claims and the backup guards lock: far
// beyond the end of any file, so that the lock is never in the way of a read
// or a write.
constexpr DWORD ClaimByteHigh = 0x7FFFFFFF;
constexpr DWORD ClaimByteLow = 0xFFFFFFFE;

constexpr DWORD ShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring JoinWide(const std::wstring& root, const std::vector<std::string>& components) {
  std::wstring path = root;
  for (const auto& component : components) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path += WideFromBytes(component);
  }
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  return path;
}

std::wstring NormalisedRoot(std::string_view root) {
  std::wstring wide = WideFromBytes(root);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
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

// Whether the host takes the name for a device in every directory (CON,
// NUL, COM1, ...), with or without an extension.
bool IsDeviceName(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = UpperAscii(c);
  static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                 "CONOUT$", "CLOCK$"};
  if (std::ranges::find(devices, base) != std::end(devices)) return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

// The components as the host spells them, each looked up in the directory
// before it; a component the host does not answer for stays as written.
std::vector<std::string> HostSpelling(const std::wstring& root,
                                      const std::vector<std::string>& components) {
  std::vector<std::string> spelling;
  for (const auto& component : components) {
    spelling.push_back(component);
    WIN32_FIND_DATAW found{};
    const std::wstring path = JoinWide(root, spelling);
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    ::FindClose(search);
    spelling.back() = Utf8FromWide(found.cFileName);
  }
  return spelling;
}

// A command-line argument as the C runtime of the started program reads it
// back: in quotes, with quotes and the backslashes before them escaped.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The entry "=X:=X:\DIR" by which the host tells a started program the
// current directory of a drive that is not its own current one.
bool IsDriveDirectoryEntry(std::string_view entry) {
  return entry.size() >= 4 && entry[0] == '=' && talvero::IsAsciiLetter(entry[1]) &&
         entry[2] == ':' && entry[3] == '=';
}

// What the host knows of the file a path reaches (a link's target), looked at
// through a handle that shares everything and asks for no data, so that the
// look never disturbs an open of the file. Nothing when it cannot be had.
std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(const std::wstring& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, ShareEverything, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  return info;
}

std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

std::uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// A handle on a regular file on a disk; anything else (a device, a pipe, a
// directory) is closed and refused.
bool IsRegularFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Takes the claim byte's exclusive lock on a handle. True when it is held,
// false when the file system cannot lock; SharingViolation when another
// handle holds it (another run's claim or backup guard).
std::expected<bool, DosError> LockClaimByte(HANDLE handle) {
  OVERLAPPED at{};
  at.Offset = ClaimByteLow;
  at.OffsetHigh = ClaimByteHigh;
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return false;
  return std::unexpected(FromWindowsError(WindowsOp::Lock, error));
}

// Gives the lock back before the handle goes: the host unlocks a closed
// handle's locks only in its own time, and another run may be looking.
void UnlockAndClose(HANDLE& handle, bool locked) {
  if (handle == INVALID_HANDLE_VALUE) return;
  if (locked) {
    OVERLAPPED at{};
    at.Offset = ClaimByteLow;
    at.OffsetHigh = ClaimByteHigh;
    ::UnlockFileEx(handle, 0, 1, 0, &at);
  }
  ::CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

void CloseIfOpen(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

// The name of the guard of a directory's backups: every run names the same
// directory alike, by its volume and index, whatever name it reached it by.
std::wstring GuardName(const BY_HANDLE_FILE_INFORMATION& directory) {
  wchar_t name[64];
  std::swprintf(name, std::size(name), L"Local\\TALVERO-backups-%08lx-%08lx%08lx",
                static_cast<unsigned long>(directory.dwVolumeSerialNumber),
                static_cast<unsigned long>(directory.nFileIndexHigh),
                static_cast<unsigned long>(directory.nFileIndexLow));
  return name;
}

// The files of `directory` whose names equal `name` ignoring letter case, as
// host paths. A link is erased by itself, never its target: only files count.
std::vector<std::wstring> FilesNamed(const std::wstring& directory, std::string_view name) {
  std::wstring prefix = directory;
  if (prefix.back() != L'\\') prefix += L'\\';
  const std::wstring pattern = prefix + L'*';
  std::vector<std::wstring> paths;
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return paths;
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    if (EqualIgnoringCase(Utf8FromWide(entry.cFileName), name)) {
      paths.push_back(prefix + entry.cFileName);
    }
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return paths;
}

constexpr Handle FirstHandle = 5;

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
  for (auto& [handle, file] : files_) ::CloseHandle(file.handle);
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
  // no drive letter, or a path longer than the file services hand to the
  // host) is no reason to go elsewhere: the process stays in it, and the
  // drive knows that it cannot name it.
  const bool known = lettered && length <= MaxHostPath;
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

WindowsDos::OpenFile* WindowsDos::FindFile(Handle handle) {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : &it->second;
}

const WindowsDos::OpenFile* WindowsDos::FindFile(Handle handle) const {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : &it->second;
}

std::expected<DosName, DosError> WindowsDos::Resolve(std::string_view name) const {
  return ResolveName(name, NameSource::Written);
}

std::expected<DosName, DosError> WindowsDos::ResolveHostName(std::string_view name) const {
  return ResolveName(name, NameSource::Host);
}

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
  return JoinWide(drive->hostRoot, name.components);
}

std::expected<std::string, DosError> WindowsDos::HostPath(const DosName& name) const {
  auto path = WidePath(name);
  if (!path) return std::unexpected(path.error());
  return Utf8FromWide(*path);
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
  // The host takes a device's name for the device in every directory, and
  // what it says of a device's attributes is no answer about a file.
  if (IsDeviceName(name.components.back())) return Fail(DosError::AccessDenied);
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (name.directory) return Fail(DosError::PathNotFound);
    return FailHost(op);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(DosError::AccessDenied);
  if (name.directory) return Fail(DosError::PathNotFound);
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
    // so that a program started from here starts in it.
    if (!::SetCurrentDirectoryW(spelt.c_str())) return FailHost(WindowsOp::ChangeDirectory);
  } else {
    // Another drive's is only remembered, once the host lets the run in.
    const HANDLE entered = ::CreateFileW(spelt.c_str(), FILE_TRAVERSE, ShareEverything, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entered == INVALID_HANDLE_VALUE) return FailHost(WindowsOp::ChangeDirectory);
    ::CloseHandle(entered);
  }
  drive.current = std::move(spelling);
  drive.currentKnown = true;
  return {};
}

std::expected<Handle, DosError> WindowsDos::Open(const DosName& name, const OpenMode& mode) {
  std::expected<std::wstring, DosError> path;
  if (mode.disposition == OPEN_EXISTING) {
    path = RegularFilePath(name, mode.op);
  } else {
    // A file to create may be missing; what exists must be a regular file.
    path = WidePath(name);
    if (path && name.components.empty()) path = Fail(DosError::AccessDenied);
    if (path && IsDeviceName(name.components.back())) path = Fail(DosError::AccessDenied);
    if (path) {
      const DWORD attributes = ::GetFileAttributesW(path->c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (name.directory) path = Fail(DosError::PathNotFound);
      } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        path = Fail(DosError::AccessDenied);
      } else if (name.directory) {
        path = Fail(DosError::PathNotFound);
      }
    }
  }
  if (!path) return std::unexpected(path.error());
  // A read-only file is refused to a writer before anything is opened (or,
  // for Create, cut), also where the host would let this user write it.
  if ((mode.access & GENERIC_WRITE) != 0) {
    const DWORD attributes = ::GetFileAttributesW(path->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Fail(DosError::AccessDenied);
    }
  }
  OpenFile file;
  file.canRead = (mode.access & GENERIC_READ) != 0;
  file.canWrite = (mode.access & GENERIC_WRITE) != 0;
  file.handle = ::CreateFileW(path->c_str(), mode.access, mode.share, nullptr, mode.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return FailHost(mode.op);
  // Only regular files on a disk, also when a name reaches something else.
  if (!IsRegularFile(file.handle)) {
    ::CloseHandle(file.handle);
    return Fail(DosError::AccessDenied);
  }
  file.written = mode.disposition == CREATE_ALWAYS;
  Handle handle = FirstHandle;
  while (files_.contains(handle)) ++handle;
  files_.emplace(handle, file);
  return handle;
}

std::expected<Handle, DosError> WindowsDos::OpenRead(const DosName& name) {
  // Readers share: others may read the file meanwhile, no one write, rename
  // or erase it.
  return Open(name, {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, WindowsOp::Open});
}

std::expected<Handle, DosError> WindowsDos::OpenWrite(const DosName& name) {
  // A writer is exclusive.
  return Open(name, {GENERIC_WRITE, 0, OPEN_EXISTING, WindowsOp::Open});
}

std::expected<Handle, DosError> WindowsDos::Create(const DosName& name) {
  // CREATE_ALWAYS cuts an existing file only once the exclusive open has
  // succeeded, so a file that another program has open is left whole; a
  // read-only file is refused.
  return Open(name, {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, WindowsOp::Create});
}

std::expected<std::size_t, DosError> WindowsDos::Read(Handle handle, std::span<char> buffer) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canRead) return Fail(DosError::AccessDenied);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file->handle, buffer.data() + done, ask, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      if (done > 0) break;
      return FailHost(WindowsOp::Read);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::expected<std::size_t, DosError> WindowsDos::Write(Handle handle,
                                                       std::span<const char> bytes) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    const BOOL ok = ::WriteFile(file->handle, bytes.data() + done, ask, &put, nullptr);
    done += put;
    if (put > 0) file->written = true;
    if (!ok) {
      const DWORD error = ::GetLastError();
      // Out of room: the bytes that fit are the answer.
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) break;
      return std::unexpected(FromWindowsError(WindowsOp::Write, error));
    }
    if (put == 0) break;
  }
  return done;
}

std::expected<void, DosError> WindowsDos::Truncate(Handle handle) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  if (!::SetEndOfFile(file->handle)) return FailHost(WindowsOp::Truncate);
  file->written = true;
  return {};
}

std::expected<void, DosError> WindowsDos::Seek(Handle handle, std::uint64_t offset) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(FromWindowsError(WindowsOp::Seek, ERROR_NEGATIVE_SEEK));
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file->handle, to, nullptr, FILE_BEGIN)) return FailHost(WindowsOp::Seek);
  return {};
}

std::expected<void, DosError> WindowsDos::Close(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return Fail(DosError::InvalidHandle);
  const OpenFile file = it->second;
  files_.erase(it);
  std::expected<void, DosError> result;
  // The written file is on disk before its handle goes: CommitAll then owes
  // nothing to files closed before it, wherever they have been renamed to.
  if (file.written && !::FlushFileBuffers(file.handle)) result = FailHost(WindowsOp::Close);
  if (!::CloseHandle(file.handle) && result) result = FailHost(WindowsOp::Close);
  return result;
}

bool WindowsDos::IsSameFile(const DosName& name, Handle handle) const {
  const OpenFile* file = FindFile(handle);
  if (file == nullptr) return false;
  auto path = WidePath(name);
  if (!path) return false;
  const auto named = InformationOf(*path);
  const auto open = InformationOf(file->handle);
  return named && open && named->dwVolumeSerialNumber == open->dwVolumeSerialNumber &&
         named->nFileIndexHigh == open->nFileIndexHigh &&
         named->nFileIndexLow == open->nFileIndexLow;
}

bool WindowsDos::AreSameFile(const DosName& a, const DosName& b) const {
  auto first = WidePath(a);
  auto second = WidePath(b);
  if (!first || !second) return false;
  const auto one = InformationOf(*first);
  const auto other = InformationOf(*second);
  return one && other && one->dwVolumeSerialNumber == other->dwVolumeSerialNumber &&
         one->nFileIndexHigh == other->nFileIndexHigh && one->nFileIndexLow == other->nFileIndexLow;
}

std::expected<void, DosError> WindowsDos::Claim(const DosName& name) {
  auto path = RegularFilePath(name, WindowsOp::Open);
  if (!path) return std::unexpected(path.error());
  Claimed claim;
  // The lock first, through a handle that is in no one's way; the second run
  // of two that claim one file finds it taken.
  claim.lock = ::CreateFileW(path->c_str(), GENERIC_READ, ShareEverything, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (claim.lock == INVALID_HANDLE_VALUE) return FailHost(WindowsOp::Open);
  auto giveUp = [&claim](std::unexpected<DosError> error) {
    CloseIfOpen(claim.guard);
    UnlockAndClose(claim.lock, claim.locked);
    return error;
  };
  if (!IsRegularFile(claim.lock)) return giveUp(Fail(DosError::AccessDenied));
  auto locked = LockClaimByte(claim.lock);
  if (!locked) return giveUp(std::unexpected(locked.error()));
  claim.locked = *locked;
  // Then the guard, which keeps writers, erasers and renamers away; a writer
  // that has the file open already is a sharing violation, as for a reader.
  claim.guard = ::CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (claim.guard == INVALID_HANDLE_VALUE) return giveUp(FailHost(WindowsOp::Open));
  // Another run may have put the file aside, and another file taken its
  // name, between the open of the lock's handle and the guard's: the claim
  // holds only when both reach one file.
  const auto held = InformationOf(claim.lock);
  const auto guarded = InformationOf(claim.guard);
  if (!held || !guarded || held->dwVolumeSerialNumber != guarded->dwVolumeSerialNumber ||
      held->nFileIndexHigh != guarded->nFileIndexHigh ||
      held->nFileIndexLow != guarded->nFileIndexLow) {
    return giveUp(Fail(DosError::FileNotFound));
  }
  claim.id = FileId{guarded->dwVolumeSerialNumber, guarded->nFileIndexHigh,
                    guarded->nFileIndexLow};
  claim.size = SizeOf(*guarded);
  claim.modified = guarded->ftLastWriteTime;
  GiveUpClaim();
  claim_ = claim;
  return {};
}

void WindowsDos::GiveUpClaim() {
  CloseIfOpen(claim_.guard);
  UnlockAndClose(claim_.lock, claim_.locked);
  claim_ = Claimed{};
}

std::expected<void, DosError> WindowsDos::CheckClaimUnchanged(const DosName& name) const {
  if (claim_.lock == INVALID_HANDLE_VALUE) return Fail(DosError::FileNotFound);
  auto path = WidePath(name);
  if (!path) return Fail(DosError::FileNotFound);
  const auto named = InformationOf(*path);
  if (!named || FileId{named->dwVolumeSerialNumber, named->nFileIndexHigh,
                       named->nFileIndexLow} != claim_.id) {
    return Fail(DosError::FileNotFound);
  }
  if (SizeOf(*named) != claim_.size ||
      ::CompareFileTime(&named->ftLastWriteTime, &claim_.modified) != 0) {
    return Fail(DosError::SharingViolation);
  }
  return {};
}

// The guard of a directory is a mutex named after it, held by a run from
// before its erase command until after its rename, so that no other run's
// source becomes a backup there between this run's look at the backups and
// their erasure. Each backup is held by a handle that shares everything (the
// erase must still be able to take it) and locks the claim byte, which a run
// that wants to claim the file meanwhile finds taken.
std::expected<void, DosError> WindowsDos::GuardBackup(const DosName& backup) {
  ReleaseBackup();
  if (backup.components.empty()) return Fail(DosError::AccessDenied);
  DosName parent{backup.drive, backup.components};
  parent.components.pop_back();
  auto directory = WidePath(parent);
  if (!directory) return std::unexpected(directory.error());
  const DWORD attributes = ::GetFileAttributesW(directory->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(DosError::PathNotFound);
  }
  TakeDirectoryGuard(*directory);
  guardedName_ = backup.Canonical();
  for (const std::wstring& path : FilesNamed(*directory, backup.components.back())) {
    if (auto held = HoldBackup(path); !held) {
      ReleaseBackup();
      return held;
    }
  }
  return {};
}

void WindowsDos::TakeDirectoryGuard(const std::wstring& directory) {
  // A directory that cannot be looked at cannot be guarded either; its
  // backups are then held one by one all the same.
  const auto info = InformationOf(directory);
  if (!info) return;
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, GuardName(*info).c_str());
  if (mutex == nullptr) return;
  // An abandoned guard (its run ended without giving it back) is as good as
  // a free one.
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    guardedDirectory_ = mutex;
  } else {
    ::CloseHandle(mutex);
  }
}

std::expected<void, DosError> WindowsDos::HoldBackup(const std::wstring& path) {
  HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, ShareEverything, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return {};
  const auto info = InformationOf(held);
  if (!info || !IsRegularFile(held)) {
    ::CloseHandle(held);
    return {};
  }
  const bool ours =
      claim_.lock != INVALID_HANDLE_VALUE &&
      FileId{info->dwVolumeSerialNumber, info->nFileIndexHigh, info->nFileIndexLow} == claim_.id;
  if (ours) {
    ::CloseHandle(held);
    return Fail(DosError::SharingViolation);
  }
  const auto locked = LockClaimByte(held);
  if (!locked) {
    ::CloseHandle(held);
    return std::unexpected(locked.error());
  }
  if (*locked) {
    guardedBackups_.push_back(held);
  } else {
    // A file system that cannot lock: nothing to hold it by.
    ::CloseHandle(held);
  }
  return {};
}

void WindowsDos::ReleaseGuardedBackups() {
  for (HANDLE& held : guardedBackups_) UnlockAndClose(held, true);
  guardedBackups_.clear();
}

void WindowsDos::ReleaseBackup() {
  ReleaseGuardedBackups();
  if (guardedDirectory_ != nullptr) {
    ::ReleaseMutex(guardedDirectory_);
    ::CloseHandle(guardedDirectory_);
    guardedDirectory_ = nullptr;
  }
  guardedName_.clear();
}

std::expected<void, DosError> WindowsDos::Rename(const DosName& from, const DosName& to) {
  const Drive* drive = FindDrive(from.drive);
  if (drive == nullptr || FindDrive(to.drive) == nullptr) return Fail(DosError::InvalidDrive);
  if (UpperAscii(from.drive) != UpperAscii(to.drive)) return Fail(DosError::NotSameDevice);
  auto old = RegularFilePath(from, WindowsOp::Rename);
  if (!old) return std::unexpected(old.error());
  if (to.directory) return Fail(DosError::PathNotFound);
  auto target = WidePath(to);
  if (!target) return std::unexpected(target.error());
  // The new name must be free in every letter case: a rename to the file's
  // own name in other letters is a new name that exists, as on DOS.
  if (from == to || to.components.empty()) return Fail(DosError::AccessDenied);

  // The run's claim lets go of the file for its own rename only (its guard
  // shares no deletion), and takes it again under the name it ends with; the
  // lock stays throughout.
  const auto info = InformationOf(*old);
  const bool claimed =
      claim_.guard != INVALID_HANDLE_VALUE && info &&
      FileId{info->dwVolumeSerialNumber, info->nFileIndexHigh, info->nFileIndexLow} == claim_.id;
  if (claimed) CloseIfOpen(claim_.guard);
  // The erased backups are gone only once nothing holds them: a host that
  // keeps an erased file's name while a handle is open would refuse the new
  // name.
  if (to.Canonical() == guardedName_) ReleaseGuardedBackups();

  // Without MOVEFILE_REPLACE_EXISTING the host refuses a new name that
  // exists, also one that appears meanwhile; without MOVEFILE_COPY_ALLOWED
  // it never copies. A file that another program holds open is refused with
  // a sharing violation, since no open here shares the right to rename.
  const bool moved = ::MoveFileExW(old->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  const DWORD error = moved ? ERROR_SUCCESS : ::GetLastError();
  if (claimed) {
    claim_.guard = ::CreateFileW((moved ? *target : *old).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (!moved) return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
  return {};
}

std::expected<void, DosError> WindowsDos::CommitAll() {
  std::expected<void, DosError> result;
  for (auto& [handle, file] : files_) {
    if (!file.written) continue;
    if (!::FlushFileBuffers(file.handle)) {
      if (result) result = FailHost(WindowsOp::Sync);
      continue;
    }
    file.written = false;
  }
  return result;
}

std::expected<void, DosError> WindowsDos::Execute(const DosName& program, std::string_view tail,
                                                  const Environment& environment) {
  auto path = RegularFilePath(program, WindowsOp::Execute);
  if (!path) return std::unexpected(path.error());

  // The command line is the program's own name, then the tail, as a DOS
  // command interpreter's command line reads.
  std::wstring commandLine = Quoted(*path);
  if (!tail.empty()) commandLine += L' ' + WideFromBytes(tail);

  // The environment, with the current directories of the other drives in
  // the host's "=X:" entries, so that the interpreter works with them.
  std::wstring block;
  for (const auto& [letter, drive] : drives_) {
    if (letter == currentDrive_ || drive.current.empty() || !drive.currentKnown) continue;
    const std::wstring directory = JoinWide(drive.hostRoot, drive.current);
    block += L'=';
    block += static_cast<wchar_t>(letter);
    block += L":=" + directory;
    block += L'\0';
  }
  for (const auto& entry : environment) {
    if (entry.empty() || IsDriveDirectoryEntry(entry)) continue;
    block += WideFromBytes(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';

  // A current directory the host cannot name is the one the process is in.
  const Drive& current = drives_.at(currentDrive_);
  const std::wstring directory = JoinWide(current.hostRoot, current.current);

  // The same standard streams: handed over explicitly, and inheritable for
  // that; the program's own files are not.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE stream : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
      ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(),
                        current.currentKnown ? directory.c_str() : nullptr, &startup, &process)) {
    return FailHost(WindowsOp::Execute);
  }
  ::CloseHandle(process.hThread);
  // The exit status is not looked at.
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace platform
