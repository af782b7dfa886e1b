// The file services on a Windows host: the looks the finishing work takes
// before it changes anything, the names the host cannot hold, and what
// another program's open of a file keeps out.
#include "platform/windows/host_dos.h"

#include <string>

#include "base/ASCII.h"
#include "platform/windows/host_dos_internal.h"
#include "platform/windows/host_locks.h"

namespace platform {

using namespace windows_detail;

namespace {

// True when an open of the path with this access and sharing is refused for
// another open's sake (a sharing violation); any other answer is false.
bool RefusedBySharing(const std::wstring& path, DWORD access, DWORD share) {
  const HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(handle);
  return false;
}

// The same, after the open has been tried again within the patience of
// locks while another program's open refuses it.
bool RefusedBySharingWithin(const std::wstring& path, DWORD access, DWORD share) {
  const HANDLE handle = OpenWithin(path, access, share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return IsHeldByAnother(::GetLastError());
  ::CloseHandle(handle);
  return false;
}

bool EndsInDotOrSpace(const std::string& component) {
  return !component.empty() && (component.back() == '.' || component.back() == ' ');
}

}  // namespace

std::expected<void, DosError> WindowsDos::CheckErasable(const DosName& name) const {
  if (name.components.empty()) return {};
  DosName parent{name.drive, name.components};
  parent.components.pop_back();
  auto directory = WidePath(parent);
  if (!directory) return {};
  std::wstring prefix = *directory;
  if (prefix.back() != L'\\') prefix += L'\\';
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW((prefix + L'*').c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return {};
  std::expected<void, DosError> result;
  do {
    if (!EqualIgnoringCase(Utf8FromWide(entry.cFileName), name.components.back())) continue;
    // An erase asks whether to empty a directory of that name.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      result = Fail(DosError::AccessDenied);
      break;
    }
    const std::wstring path = prefix + entry.cFileName;
    if (IsDeviceOrPipe(path)) {
      result = Fail(DosError::AccessDenied);
      break;
    }
    // A program that holds it so briefly (a scanner, an indexer) is waited
    // for.
    if (RefusedBySharingWithin(path, DELETE, ShareEverything)) {
      result = Fail(DosError::SharingViolation);
      break;
    }
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return result;
}

// The claimed file is opened for its deletion, which a rename needs, in the
// claim's own sharing (others may read it): a program that has it open and
// shares no deletion is refused, after it has been waited for within the
// patience of locks. The claim's guard is then as it was (and between the
// tries), so that readers that share no deletion are kept out only by the
// rename's own refusal. Another file is only looked at.
std::expected<void, DosError> WindowsDos::PrepareRename(const DosName& name) {
  auto path = RegularFilePath(name, WindowsOp::Rename);
  if (!path) return std::unexpected(path.error());
  const auto info = InformationOf(*path);
  const bool claimed =
      claim_.guard != INVALID_HANDLE_VALUE && info &&
      FileId{info->dwVolumeSerialNumber, info->nFileIndexHigh, info->nFileIndexLow} == claim_.id;
  if (!claimed) {
    const HANDLE look = OpenWithin(*path, DELETE, ShareEverything, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS);
    if (look == INVALID_HANDLE_VALUE) {
      if (IsHeldByAnother(::GetLastError())) return Fail(DosError::SharingViolation);
      return FailHost(WindowsOp::Rename);
    }
    ::CloseHandle(look);
    return {};
  }
  Patience patience;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    CloseIfOpen(claim_.guard);
    const HANDLE look = ::CreateFileW(path->c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = look == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (look != INVALID_HANDLE_VALUE) ::CloseHandle(look);
    claim_.guard = ::CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!IsHeldByAnother(error) || !patience.WaitToRetry()) break;
  }
  if (error == ERROR_SUCCESS) return {};
  if (IsHeldByAnother(error)) return Fail(DosError::SharingViolation);
  return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
}

std::expected<void, DosError> WindowsDos::CheckEnterable(const DosName& directory) const {
  auto host = WidePath(directory);
  if (!host) return std::unexpected(host.error());
  const DWORD attributes = ::GetFileAttributesW(host->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailHost(WindowsOp::ChangeDirectory);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(DosError::PathNotFound);
  // As EnterDirectory refuses it: the host drops a final dot or space.
  for (const auto& component : directory.components) {
    if (EndsInDotOrSpace(component)) return Fail(DosError::PathNotFound);
  }
  const HANDLE entered = ::CreateFileW(host->c_str(), FILE_TRAVERSE, ShareEverything, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entered == INVALID_HANDLE_VALUE) return FailHost(WindowsOp::ChangeDirectory);
  ::CloseHandle(entered);
  return {};
}

std::optional<std::string> WindowsDos::HostNameRefusal(const DosName& name, NameUse use) const {
  for (const auto& component : name.components) {
    if (IsDeviceName(component)) {
      const std::string device = component.substr(0, component.find('.'));
      if (device.size() == component.size()) {
        return component + " is the name of a device on Windows: no file or folder can be named so";
      }
      return component + " is the device name " + device +
             " with an extension, which Windows takes for the device: no file or folder can be "
             "named so";
    }
  }
  if (use != NameUse::CurrentDirectory) return std::nullopt;
  for (const auto& component : name.components) {
    if (EndsInDotOrSpace(component)) {
      return "the folder \"" + component + "\" ends in " +
             (component.back() == '.' ? "a dot" : "a space") +
             ", which Windows drops from a current directory, so it cannot become current";
    }
  }
  const DriveRoot* drive = FindDrive(name.drive);
  if (drive == nullptr) return std::nullopt;
  const std::size_t length = JoinWide(WideRoot(*drive), name.components).size();
  if (length > MaxCurrentDirectoryPath) {
    return "the folder's full name is " + std::to_string(length) +
           " characters long, and Windows makes no folder of more than " +
           std::to_string(MaxCurrentDirectoryPath) + " current";
  }
  return std::nullopt;
}

std::optional<std::string> WindowsDos::HolderOf(const DosName& name) const {
  auto found = WidePath(name);
  if (!found) return std::nullopt;
  const std::wstring& path = *found;
  if (RefusedBySharing(path, GENERIC_READ, ShareEverything)) {
    return "has it open and lets no other program read it";
  }
  if (RefusedBySharing(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE)) {
    return "has it open for writing";
  }
  if (RefusedBySharing(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    return "has it open to erase or rename it";
  }
  if (RefusedBySharing(path, DELETE, ShareEverything)) {
    return "has it open and does not let it be erased or renamed";
  }
  if (RefusedBySharing(path, GENERIC_WRITE, ShareEverything)) {
    return "has it open and lets no other program write it";
  }
  return std::nullopt;
}

bool WindowsDos::IsDevice(const DosName& name) const {
  auto path = WidePath(name);
  return path && IsDeviceOrPipe(*path);
}

}  // namespace platform
