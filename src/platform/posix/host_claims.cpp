// The claims, the backup guards and the rename of the POSIX file services:
// how one run owns its source and keeps another run's source from becoming a
// backup that is erased. Part of PosixDos (host_dos.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/ASCII.h"
#include "platform/host_cause.h"
#include "platform/host_names.h"
#include "platform/posix/host_descriptors.h"
#include "platform/posix/host_entry.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/host_locks.h"
#include "platform/posix/host_file.h"
#include "platform/posix/host_dos.h"
#include "platform/posix/host_dos_internal.h"
#include "platform/posix/retry.h"

namespace platform {

using posix_detail::LacksLinks;
using posix_detail::LacksNoReplace;
using posix_detail::ParentOf;
using posix_detail::RefuseAllButRegular;
using posix_detail::RefuseWhileOpen;
using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

// The claim is an flock(2) lock, not an open-file-description lock like the
// sharing locks of the opens: the two kinds do not meet on Linux, so the run
// can still open, read and rename its claimed file as DOS sharing lets it,
// while every other run's claim of the same file, and every other run's
// guard of a backup that is this file, is refused.
std::expected<void, DosError> PosixDos::Claim(const DosName& name) {
  auto path = RegularFilePath(name, HostOperation::Open);
  if (!path) return std::unexpected(path.error());
  const int fd =
      Retry([&] { return ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return FailErrno(HostOperation::Open, errno);
  struct stat held;
  if (::fstat(fd, &held) != 0) {
    const int error = errno;
    ::close(fd);
    return FailErrno(HostOperation::Open, error);
  }
  if (!S_ISREG(held.st_mode)) {
    ::close(fd);
    return Fail(DosError::AccessDenied);
  }
  LockHolder holder;
  if (auto locked = LockExclusivelyWithin(fd, WaitForTalvero::No, holder); !locked) {
    ::close(fd);
    if (locked.error() == DosError::SharingViolation) {
      NoteHostCause(holder.talvero ? "another run of talvero is converting this file"
                                   : holder.description + " holds a lock on it (waited " +
                                         std::to_string(LockPatience.count() / 1000) + " seconds)");
    }
    return locked;
  }
  // Another run may have put the file aside between the lookup and the lock:
  // the claim holds only when the name still denotes the locked file.
  struct stat named;
  auto again = HostPath(name);
  if (!again) {
    // A lookup that fails (no descriptor left to read a directory) says why.
    ::close(fd);
    return std::unexpected(again.error());
  }
  if (Retry([&] { return ::stat(again->c_str(), &named); }) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    ::close(fd);
    return Fail(DosError::FileNotFound);
  }
  // The file as claimed: what the run reads from here on.
  if (::fstat(fd, &held) != 0) {
    const int error = errno;
    ::close(fd);
    return FailErrno(HostOperation::Open, error);
  }
  CloseQuietly(claim_.fd);
  claim_ = Claimed{fd, held.st_dev, held.st_ino, held.st_size, held.st_mtim, held.st_ctim, {}};
  return {};
}

std::expected<void, DosError> PosixDos::CheckClaimUnchanged(const DosName& name) const {
  if (claim_.fd < 0) return Fail(DosError::FileNotFound);
  auto path = HostPath(name);
  if (!path && path.error() != DosError::FileNotFound && path.error() != DosError::PathNotFound) {
    return std::unexpected(path.error());
  }
  struct stat named;
  if (!path || Retry([&] { return ::stat(path->c_str(), &named); }) != 0 ||
      named.st_dev != claim_.device || named.st_ino != claim_.inode) {
    return Fail(DosError::FileNotFound);
  }
  if (ChangedSinceClaim(named)) return Fail(DosError::SharingViolation);
  return {};
}

namespace {

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the file system of `fd` may give a renamed file a new
// modification time of its own: FAT through FUSE writes the new directory
// entry with the time of the rename. Elsewhere a rename leaves that time as it
// was, and a new one after the rename is another program's writing.
bool RenameMayTouchModificationTime(int fd) {
  constexpr long FuseMagic = 0x65735546;
  constexpr long MsdosMagic = 0x4d44;
  constexpr long ExfatMagic = 0x2011BAB0;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == FuseMagic || type == MsdosMagic || type == ExfatMagic;
}

}  // namespace

// A program that rewrites the file (cut to nothing and written again, to the
// same size within the same second) changes its modification time; one that
// then sets that back changes its change time.
bool PosixDos::ChangedSinceClaim(const struct stat& now) const {
  const Claimed::Times expected =
      claim_.timesAfterRename.value_or(Claimed::Times{claim_.modified, claim_.changed});
  return now.st_size != claim_.size || !(now.st_mtim == expected.modified) ||
         !(now.st_ctim == expected.changed);
}

ClaimChange PosixDos::ClaimChanges() const {
  struct stat now;
  if (claim_.fd < 0 || ::fstat(claim_.fd, &now) != 0) return {};
  return ClaimChange{ChangedSinceClaim(now), static_cast<std::uint64_t>(claim_.size),
                     static_cast<std::uint64_t>(now.st_size)};
}

// The guard of a directory is an flock(2) lock on the directory itself, held
// by a run from before its erase command until after its rename, so that no
// other run's source becomes a backup there between this run's look at the
// backups and their erasure. Each backup is held by a lock of its own, which
// a run that wants to claim the file meanwhile is refused.
std::expected<void, DosError> PosixDos::GuardBackup(const DosName& backup) {
  ReleaseBackup();
  if (backup.components.empty()) return Fail(DosError::AccessDenied);
  const DriveRoot* drive = FindDrive(backup.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  DosName parent{backup.drive, backup.components};
  parent.components.pop_back();
  parent.hostSpelt = std::min(backup.hostSpelt, parent.components.size());
  auto found = LookupHost(drive->hostRoot, parent.components, parent.hostSpelt);
  if (!found) return std::unexpected(found.error());
  if (!found->exists) return Fail(DosError::PathNotFound);
  const std::string& directory = found->path;

  // A directory that cannot be read cannot be locked either; its backups
  // are then held one by one all the same.
  guardedDirectory_ = Retry(
      [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (guardedDirectory_ >= 0) {
    // Another run holds it while it erases and renames, which is soon over;
    // another program's lock is waited for a few seconds too, never for ever.
    LockHolder holder;
    if (auto locked = LockExclusivelyWithin(guardedDirectory_, WaitForTalvero::Yes, holder);
        !locked) {
      ReleaseBackup();
      if (locked.error() == DosError::SharingViolation) {
        NoteHostCause(holder.description + " holds a lock on " + parent.Canonical() +
                      " (waited " + std::to_string(LockPatience.count() / 1000) + " seconds)");
      }
      return locked;
    }
  }

  // The backups are the entries the run's lookups have read of the
  // directory, while it is as they read it.
  const auto names = MatchingEntries(directory, backup.components.back());
  if (!names) return {};
  for (const std::string& entry : *names) {
    // A link is erased by itself, never its target: only files are held.
    const std::string path = JoinHost(directory, entry);
    const int fd = Retry([&] {
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    });
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    guardedBackups_.push_back(fd);
    const bool ours =
        claim_.fd >= 0 && st.st_dev == claim_.device && st.st_ino == claim_.inode;
    LockHolder holder;
    if (ours || LockExclusivelyWithin(fd, WaitForTalvero::No, holder) ==
                    Fail(DosError::SharingViolation)) {
      ReleaseBackup();
      if (!ours && !holder.talvero) {
        NoteHostCause(holder.description + " holds a lock on " + backup.Canonical() +
                      " (waited " + std::to_string(LockPatience.count() / 1000) + " seconds)");
      }
      return Fail(DosError::SharingViolation);
    }
  }
  return {};
}

void PosixDos::ReleaseBackup() {
  for (int fd : guardedBackups_) ::close(fd);
  guardedBackups_.clear();
  CloseQuietly(std::exchange(guardedDirectory_, -1));
}


std::expected<void, DosError> PosixDos::Rename(const DosName& from, const DosName& to) {
  const DriveRoot* drive = FindDrive(from.drive);
  if (drive == nullptr || FindDrive(to.drive) == nullptr) return Fail(DosError::InvalidDrive);
  if (UpperAscii(from.drive) != UpperAscii(to.drive)) return Fail(DosError::NotSameDevice);
  auto old = LookupHost(drive->hostRoot, from.components, from.hostSpelt);
  if (!old) return std::unexpected(old.error());
  if (!old->exists) return Fail(from.directory ? DosError::PathNotFound : DosError::FileNotFound);
  if (to.directory) return Fail(DosError::PathNotFound);
  if (auto regular = RefuseAllButRegular(old->path, from.directory, HostOperation::Rename); !regular) {
    return std::unexpected(regular.error());
  }
  auto target = LookupHost(drive->hostRoot, to.components, to.hostSpelt);
  if (!target) return std::unexpected(target.error());
  // A new name that exists in any letter case is refused, as DOS refuses a
  // name that exists. RENAME_NOREPLACE keeps that true against a file that
  // appears with the exact name meanwhile.
  if (target->exists || from.components.empty() || to.components.empty()) {
    return Fail(DosError::AccessDenied);
  }
  // Another run may still be converting the source that this one puts aside.
  if (auto free = RefuseWhileOpen(old->path); !free) return free;
  int renamed = Retry([&] {
    return ::renameat2(AT_FDCWD, old->path.c_str(), AT_FDCWD, target->path.c_str(),
                       RENAME_NOREPLACE);
  });
  if (renamed != 0 && LacksNoReplace(errno)) {
    // A file system without RENAME_NOREPLACE (FAT, exFAT, FUSE, some network
    // file systems): a link, which cannot replace anything, then the old
    // name removed.
    renamed = Retry([&] {
      return ::linkat(AT_FDCWD, old->path.c_str(), AT_FDCWD, target->path.c_str(), 0);
    });
    if (renamed == 0) {
      renamed = Retry([&] { return ::unlink(old->path.c_str()); });
      if (renamed != 0) {
        const int error = errno;
        (void)::unlink(target->path.c_str());
        return FailErrno(HostOperation::Rename, error);
      }
    } else if (LacksLinks(errno)) {
      // Nor links (FAT says EPERM): a plain rename, which would replace a
      // file of the new name, made only once the name is seen free again
      // just before it. The finishing work holds the guard of the backups
      // meanwhile, so no other run puts a file there; another program could
      // in the moment between, which is the race left on such a disk.
      auto again = LookupHost(drive->hostRoot, to.components, to.hostSpelt);
      if (!again) return std::unexpected(again.error());
      if (again->exists) return Fail(DosError::AccessDenied);
      renamed = Retry([&] { return ::rename(old->path.c_str(), again->path.c_str()); });
    }
  }
  // Otherwise the last refusal is the system's answer for the rename.
  if (renamed != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    NoteHostCause("there is no room on the disk for the new name");
  }
  if (renamed != 0) return FailErrno(HostOperation::Rename, errno);
  // The rename changes the file's change time (and on FAT through FUSE its
  // modification time): what it left is what a later look compares, when the
  // file renamed is the claimed one.
  struct stat renamedFile;
  if (claim_.fd >= 0 && ::fstat(claim_.fd, &renamedFile) == 0 &&
      renamedFile.st_dev == claim_.device && renamedFile.st_ino == claim_.inode &&
      ::stat(target->path.c_str(), &renamedFile) == 0 && renamedFile.st_dev == claim_.device &&
      renamedFile.st_ino == claim_.inode) {
    claim_.timesAfterRename = Claimed::Times{
        RenameMayTouchModificationTime(claim_.fd) ? renamedFile.st_mtim : claim_.modified,
        renamedFile.st_ctim};
  }
  RememberDirectory(ParentOf(old->path), target->path);
  RememberDirectory(ParentOf(target->path), target->path);
  return {};
}

}  // namespace platform
