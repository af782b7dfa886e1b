// The file services on a Windows host: the run's claim on its source, the
// guard of a directory's backups, and the rename that never replaces.
#include "platform/windows/host_dos.h"

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/ASCII.h"
#include "platform/windows/host_dos_internal.h"

namespace platform {

using namespace windows_detail;

namespace {

std::uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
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

}  // namespace

std::expected<void, DosError> WindowsDos::Claim(const DosName& name) {
  auto path = RegularFilePath(name, WindowsOp::Open);
  if (!path) return std::unexpected(path.error());
  Claimed claim;
  // The lock first, through a handle that is in no one's way; the second run
  // of two that claim one file finds it taken.
  // Another run's handles all share reading and only read, so a sharing
  // violation here or at the guard is another program's open (one that
  // shares no reading, or one that writes or may delete): LockViolation,
  // where another run's claim is the lock byte's SharingViolation.
  claim.lock = ::CreateFileW(path->c_str(), GENERIC_READ, ShareEverything, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (claim.lock == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return Fail(DosError::LockViolation);
    return FailHost(WindowsOp::Open);
  }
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
  if (claim.guard == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return giveUp(Fail(DosError::LockViolation));
    return giveUp(FailHost(WindowsOp::Open));
  }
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
  const DriveRoot* drive = FindDrive(from.drive);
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
  // it never copies. Nothing of the run's own stands in the way: its lock
  // shares deletion, its guard is closed and the source's reading is done. A
  // file that another program holds open without sharing deletion is refused
  // with a sharing violation, as the host refuses every program; one that a
  // reader shares deletion of is renamed.
  const bool moved = ::MoveFileExW(old->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  const DWORD error = moved ? ERROR_SUCCESS : ::GetLastError();
  if (claimed) {
    claim_.guard = ::CreateFileW((moved ? *target : *old).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (!moved) return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
  return {};
}

}  // namespace platform
