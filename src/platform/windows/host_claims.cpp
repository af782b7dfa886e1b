// The file services on a Windows host: the run's claim on its source, the
// guard of a directory's backups, and the rename that never replaces.
#include "platform/windows/host_dos.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/ASCII.h"
#include "platform/host_cause.h"
#include "platform/interrupts.h"
#include "platform/windows/host_dos_internal.h"
#include "platform/windows/host_locks.h"

namespace platform {

using namespace windows_detail;

namespace {

// Gives the lock back before the handle goes: the host unlocks a closed
// handle's locks only in its own time, and another run may be looking.
void UnlockAndClose(HANDLE& handle, bool locked) {
  if (handle == INVALID_HANDLE_VALUE) return;
  if (locked) UnlockClaimByte(handle);
  ::CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

// True when the file system of the handle's file gives a renamed file a new
// write time of its own (FAT writes the new entry with the time of the
// rename). Elsewhere a rename leaves that time as it was, and a new one
// after the rename is another program's writing.
bool RenameMayTouchWriteTime(HANDLE handle) {
  wchar_t system[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, system,
                                       MAX_PATH + 1)) {
    return false;
  }
  const std::wstring_view name(system);
  return name == L"FAT" || name == L"FAT32" || name == L"exFAT";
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

std::optional<WindowsDos::FileLook> WindowsDos::LookAt(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
    return std::nullopt;
  }
  return FileLook{FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow},
                  (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                  times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart};
}

std::optional<WindowsDos::FileLook> WindowsDos::LookAt(const std::wstring& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, ShareEverything, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto look = LookAt(handle);
  ::CloseHandle(handle);
  return look;
}

std::unexpected<DosError> WindowsDos::RefuseHeldSource(const DosName& name,
                                                       const std::wstring& path) const {
  NoteHostCause(OtherProgramHolding(path) + " " + HolderOf(name).value_or("has it open") +
                WaitedWords());
  return Fail(DosError::LockViolation);
}

std::expected<void, DosError> WindowsDos::Claim(const DosName& name) {
  auto path = RegularFilePath(name, WindowsOp::Open);
  if (!path) return std::unexpected(path.error());
  Claimed claim;
  // The lock first, through a handle that is in no one's way; the second run
  // of two that claim one file finds it taken.
  // Another run's handles all share reading and only read, so a sharing
  // violation here or at the guard is another program's open (one that
  // shares no reading, or one that writes or may delete): LockViolation once
  // it has been waited for, where another run's claim is the lock byte's
  // SharingViolation at once.
  claim.lock = OpenWithin(*path, GENERIC_READ, ShareEverything, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL);
  if (claim.lock == INVALID_HANDLE_VALUE) {
    if (IsHeldByAnother(::GetLastError())) return RefuseHeldSource(name, *path);
    return FailHost(WindowsOp::Open);
  }
  auto giveUp = [&claim](std::unexpected<DosError> error) {
    CloseIfOpen(claim.guard);
    UnlockAndClose(claim.lock, claim.locked);
    return error;
  };
  if (!IsRegularFile(claim.lock)) return giveUp(Fail(DosError::AccessDenied));
  LockHolder holder;
  auto locked = LockClaimByteWithin(claim.lock, *path, WaitForTalvero::No, holder);
  if (!locked) {
    if (locked.error() == DosError::SharingViolation) {
      NoteHostCause(holder.talvero ? "another run of talvero is converting this file"
                                   : holder.description + " holds a lock on it" + WaitedWords());
    }
    return giveUp(std::unexpected(locked.error()));
  }
  claim.locked = *locked;
  // Then the guard, which keeps writers, erasers and renamers away; a writer
  // that has the file open already is a sharing violation, as for a reader.
  claim.guard = OpenWithin(*path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL);
  if (claim.guard == INVALID_HANDLE_VALUE) {
    if (IsHeldByAnother(::GetLastError())) return giveUp(RefuseHeldSource(name, *path));
    return giveUp(FailHost(WindowsOp::Open));
  }
  // Another run may have put the file aside, and another file taken its
  // name, between the open of the lock's handle and the guard's: the claim
  // holds only when both reach one file.
  const auto held = LookAt(claim.lock);
  const auto guarded = LookAt(claim.guard);
  if (!held || !guarded || held->id != guarded->id) return giveUp(Fail(DosError::FileNotFound));
  claim.id = guarded->id;
  claim.size = guarded->size;
  claim.written = guarded->written;
  claim.changed = guarded->changed;
  GiveUpClaim();
  claim_ = claim;
  return {};
}

void WindowsDos::GiveUpClaim() {
  CloseIfOpen(claim_.guard);
  UnlockAndClose(claim_.lock, claim_.locked);
  claim_ = Claimed{};
}

// A program that rewrites the file changes its write time; one that then
// sets that back changes its change time.
bool WindowsDos::ChangedSinceClaim(const FileLook& now) const {
  const Claimed::Times expected =
      claim_.timesAfterRename.value_or(Claimed::Times{claim_.written, claim_.changed});
  return now.size != claim_.size || now.written != expected.written ||
         now.changed != expected.changed;
}

std::expected<void, DosError> WindowsDos::CheckClaimUnchanged(const DosName& name) const {
  if (claim_.lock == INVALID_HANDLE_VALUE) return Fail(DosError::FileNotFound);
  auto path = WidePath(name);
  if (!path) return Fail(DosError::FileNotFound);
  const auto named = LookAt(*path);
  if (!named || named->id != claim_.id) return Fail(DosError::FileNotFound);
  if (ChangedSinceClaim(*named)) return Fail(DosError::SharingViolation);
  return {};
}

// The claimed file through the claim's own handle, wherever it has been
// renamed to.
ClaimChange WindowsDos::ClaimChanges() const {
  if (claim_.lock == INVALID_HANDLE_VALUE) return {};
  const auto now = LookAt(claim_.lock);
  if (!now) return {};
  return ClaimChange{ChangedSinceClaim(*now), claim_.size, now->size};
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
  if (auto taken = TakeDirectoryGuard(*directory, parent); !taken) return taken;
  guardedName_ = backup.Canonical();
  for (const std::wstring& path : FilesNamed(*directory, backup.components.back())) {
    if (auto held = HoldBackup(path, backup); !held) {
      ReleaseBackup();
      return held;
    }
  }
  return {};
}

std::expected<void, DosError> WindowsDos::TakeDirectoryGuard(const std::wstring& directory,
                                                             const DosName& parent) {
  // A directory that cannot be looked at cannot be guarded either; its
  // backups are then held one by one all the same.
  const auto info = InformationOf(directory);
  if (!info) return {};
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, GuardName(*info).c_str());
  if (mutex == nullptr) return {};
  // Another run holds it while it erases and renames, which is soon over;
  // it is waited for a few seconds, never for ever, and a signal that ends
  // the run ends the wait at once.
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + LockPatience;
  for (;;) {
    // An abandoned guard (its run ended without giving it back) is as good
    // as a free one.
    const DWORD waited = ::WaitForSingleObject(mutex, 10);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      guardedDirectory_ = mutex;
      return {};
    }
    if (waited != WAIT_TIMEOUT) {
      ::CloseHandle(mutex);
      return {};
    }
    if (HeldSignalNumber() != 0) break;
    if (Clock::now() >= until) {
      // Only runs of talvero name the guard so.
      NoteHostCause("another run of talvero holds a lock on " + parent.Canonical() +
                    WaitedWords());
      break;
    }
  }
  ::CloseHandle(mutex);
  return Fail(DosError::SharingViolation);
}

std::expected<void, DosError> WindowsDos::HoldBackup(const std::wstring& path,
                                                     const DosName& backup) {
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
  // Another run's claim is refused at once; another program's lock is
  // waited for.
  LockHolder holder;
  const auto locked = LockClaimByteWithin(held, path, WaitForTalvero::No, holder);
  if (!locked) {
    ::CloseHandle(held);
    if (locked.error() == DosError::SharingViolation && !holder.talvero &&
        HeldSignalNumber() == 0) {
      NoteHostCause(holder.description + " holds a lock on " + backup.Canonical() +
                    WaitedWords());
    }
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
  const auto info = LookAt(*old);
  const bool claimed = claim_.lock != INVALID_HANDLE_VALUE && info && info->id == claim_.id;
  // The erased backups are gone only once nothing holds them: a host that
  // keeps an erased file's name while a handle is open would refuse the new
  // name.
  if (to.Canonical() == guardedName_) ReleaseGuardedBackups();

  // Without MOVEFILE_REPLACE_EXISTING the host refuses a new name that
  // exists, also one that appears meanwhile; without MOVEFILE_COPY_ALLOWED
  // it never copies. Nothing of the run's own stands in the way: its lock
  // shares deletion, its guard is closed and the source's reading is done. A
  // file that another program holds open without sharing deletion is refused
  // with a sharing violation, as the host refuses every program, and tried
  // again within the patience of locks (with the guard taken again between
  // the tries); one that a reader shares deletion of is renamed.
  Patience patience;
  bool moved = false;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    if (claimed) CloseIfOpen(claim_.guard);
    moved = ::MoveFileExW(old->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    error = moved ? ERROR_SUCCESS : ::GetLastError();
    if (claimed) {
      claim_.guard = ::CreateFileW((moved ? *target : *old).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (moved || !IsHeldByAnother(error) || !patience.WaitToRetry()) break;
  }
  if (!moved) return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
  // The rename moves the file's change time (and on FAT its write time):
  // what it left is what a later look compares, through the claim's own
  // handle, which is on the claimed file wherever it went (wine no longer
  // tells the volume of a handle whose file was renamed, so no file's
  // identity is compared here).
  if (claimed) {
    if (const auto renamed = LookAt(claim_.lock)) {
      claim_.timesAfterRename = Claimed::Times{
          RenameMayTouchWriteTime(claim_.lock) ? renamed->written : claim_.written,
          renamed->changed};
    }
  }
  return {};
}

}  // namespace platform
