// The DOS file services on a POSIX host: drives and names, handles, sharing,
// claims and guards, rename, commit and program execution. Every errno of a
// failing host call becomes a DOS error through platform/posix/host_errors.h.
#include "platform/posix/posix_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/ASCII.h"
#include "platform/posix/host_descriptors.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/host_file.h"
#include "platform/host_names.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NormalisedRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.empty() ? std::string("/") : root;
}

// Only regular files are opened, created over, renamed or run: a directory,
// a device, a FIFO or a socket would hang a read, read for ever or do
// something else than a file does, and DOS denies access to them. A name
// written as a directory names no file: PathNotFound unless it is one.
// A missing file is left for the caller to report.
std::expected<void, DosError> RefuseAllButRegular(const std::string& path, bool writtenAsDirectory,
                                                  HostOperation op) {
  struct stat st;
  if (Retry([&] { return ::stat(path.c_str(), &st); }) != 0) {
    if (errno == ENOENT) return writtenAsDirectory ? Fail(DosError::PathNotFound) : std::expected<void, DosError>{};
    return FailErrno(op, errno);
  }
  if (S_ISDIR(st.st_mode)) return Fail(DosError::AccessDenied);
  if (writtenAsDirectory) return Fail(DosError::PathNotFound);
  if (!S_ISREG(st.st_mode)) return Fail(DosError::AccessDenied);
  return {};
}

enum class Wait { No, Yes };

// Takes an exclusive flock(2) lock on the file, waiting for another holder
// to let go or not: SharingViolation when another holds it and the lock does
// not wait. A file system that cannot lock takes no lock and no refusal.
std::expected<void, DosError> LockExclusively(int fd, Wait wait) {
  const int operation = wait == Wait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB;
  if (Retry([&] { return ::flock(fd, operation); }) == 0) return {};
  if (IsLockingUnsupported(errno)) return {};
  return FailErrno(HostOperation::Lock, errno);
}

// SharingViolation when some open of the file holds a sharing lock on it, as
// DOS with file sharing loaded refuses to rename a file that is open. A file
// that cannot be opened to look is left for the rename itself to judge.
std::expected<void, DosError> RefuseWhileOpen(const std::string& path) {
  const int fd =
      Retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return {};
  struct stat st;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool open = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  if (open) return Fail(DosError::SharingViolation);
  return {};
}

constexpr Handle FirstHandle = 5;

}  // namespace

PosixDos::PosixDos(std::vector<DriveRoot> drives, char currentDrive)
    : currentDrive_(UpperAscii(currentDrive)) {
  for (auto& drive : drives) {
    drives_[UpperAscii(drive.letter)] = Drive{NormalisedRoot(std::move(drive.hostRoot)),
                                              std::move(drive.currentDirectory),
                                              drive.currentKnown};
  }
}

PosixDos::~PosixDos() {
  // Whatever the program leaves open is closed as DOS closes it at the end of
  // a program: with its buffered bytes written. A replacement never put in
  // place leaves nothing.
  files_.clear();
  DiscardReplacements();
  for (const KeptForCommit& kept : closedWritten_) CloseQuietly(kept.fd);
  for (auto& [key, fd] : changedDirectories_) CloseQuietly(fd);
  ReleaseBackup();
  CloseQuietly(claim_.fd);
}

std::unique_ptr<PosixDos> PosixDos::ForHost() {
  std::vector<std::string> components;
  std::vector<char> buffer(PATH_MAX + 1);
  const bool known = ::getcwd(buffer.data(), buffer.size()) != nullptr && buffer[0] == '/';
  if (known) {
    const std::string_view cwd(buffer.data());
    std::size_t start = 1;
    while (start < cwd.size()) {
      auto end = cwd.find('/', start);
      if (end == std::string_view::npos) end = cwd.size();
      if (end > start) components.emplace_back(cwd.substr(start, end - start));
      start = end + 1;
    }
  }
  // A directory the host cannot name is no reason to go elsewhere: the
  // process stays in it, and the drive knows that it cannot name it.
  return std::make_unique<PosixDos>(
      std::vector<DriveRoot>{{'C', "/", std::move(components), known}}, 'C');
}

const PosixDos::Drive* PosixDos::FindDrive(char letter) const {
  const auto it = drives_.find(UpperAscii(letter));
  return it == drives_.end() ? nullptr : &it->second;
}

HostFile* PosixDos::FindFile(Handle handle) {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second.get();
}

const HostFile* PosixDos::FindFile(Handle handle) const {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second.get();
}

std::expected<DosName, DosError> PosixDos::Resolve(std::string_view name) const {
  return ResolveName(name, NameSource::Written);
}

std::expected<DosName, DosError> PosixDos::ResolveHostName(std::string_view name) const {
  return ResolveName(name, NameSource::Host);
}

std::expected<DosName, DosError> PosixDos::ResolveName(std::string_view name,
                                                       NameSource source) const {
  auto resolved = ResolveDosName(name, currentDrive_, source, NAME_MAX, [this](char letter) {
    const Drive* drive = FindDrive(letter);
    return drive == nullptr ? DriveDirectory{}
                            : DriveDirectory{&drive->current, drive->currentKnown};
  });
  if (!resolved) return resolved;
  const Drive* root = FindDrive(resolved->drive);
  std::size_t hostLength = root->hostRoot.size();
  for (const auto& component : resolved->components) hostLength += 1 + component.size();
  if (hostLength >= PATH_MAX) return Fail(DosError::InvalidName);
  return resolved;
}

char PosixDos::CurrentDrive() const { return currentDrive_; }

std::expected<DosName, DosError> PosixDos::CurrentDirectory(char drive) const {
  const Drive* found = FindDrive(drive);
  if (found == nullptr) return Fail(DosError::InvalidDrive);
  if (!found->currentKnown) return Fail(DosError::PathNotFound);
  DosName directory{UpperAscii(drive), found->current};
  directory.hostSpelt = directory.components.size();
  return directory;
}

std::expected<std::string, DosError> PosixDos::HostPath(const DosName& name) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components, name.hostSpelt);
  if (!found) return std::unexpected(found.error());
  return found->path;
}

std::expected<void, DosError> PosixDos::ChangeDirectory(std::string_view path) {
  auto name = Resolve(path);
  if (!name) return std::unexpected(name.error());
  return EnterDirectory(*name);
}

std::expected<void, DosError> PosixDos::EnterDirectory(const DosName& directory) {
  if (FindDrive(directory.drive) == nullptr) return Fail(DosError::InvalidDrive);
  Drive& drive = drives_.at(UpperAscii(directory.drive));
  auto found = LookupHost(drive.hostRoot, directory.components, directory.hostSpelt);
  if (!found) {
    return std::unexpected(found.error() == DosError::FileNotFound ? DosError::PathNotFound
                                                                   : found.error());
  }
  if (!found->exists) return Fail(DosError::PathNotFound);
  struct stat st;
  if (Retry([&] { return ::stat(found->path.c_str(), &st); }) != 0) {
    return FailErrno(HostOperation::ChangeDirectory, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(DosError::PathNotFound);
  // The current drive's directory is the process's working directory too, so
  // that a program started from here starts in it.
  const int entered = UpperAscii(directory.drive) == currentDrive_
                          ? Retry([&] { return ::chdir(found->path.c_str()); })
                          : Retry([&] { return ::access(found->path.c_str(), X_OK); });
  if (entered != 0) return FailErrno(HostOperation::ChangeDirectory, errno);
  drive.current = std::move(found->spelling);
  drive.currentKnown = true;
  return {};
}

std::expected<Handle, DosError> PosixDos::Bind(
    std::expected<std::unique_ptr<HostFile>, DosError> file) {
  if (!file) return std::unexpected(file.error());
  Handle handle = FirstHandle;
  while (files_.contains(handle)) ++handle;
  files_.emplace(handle, *std::move(file));
  return handle;
}

std::expected<Handle, DosError> PosixDos::Open(const DosName& name, Opening opening) {
  const auto path = RegularFilePath(name, HostOperation::Open);
  if (!path) return std::unexpected(path.error());
  const int mode = opening == Opening::Read || opening == Opening::Look ? O_RDONLY : O_WRONLY;
  // O_NONBLOCK only keeps a FIFO from hanging the open; HostFile clears it.
  const int fd =
      Retry([&] { return ::open(path->c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return FailErrno(HostOperation::Open, errno);
  return Bind(HostFile::Adopt(fd, opening));
}

std::expected<Handle, DosError> PosixDos::OpenRead(const DosName& name) {
  return Open(name, reading_ == Reading::Look ? Opening::Look : Opening::Read);
}

std::expected<Handle, DosError> PosixDos::OpenWrite(const DosName& name) {
  return Open(name, Opening::Write);
}

std::expected<Handle, DosError> PosixDos::Create(const DosName& name) {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components, name.hostSpelt);
  if (!found) return std::unexpected(found.error());
  if (name.components.empty()) return Fail(DosError::AccessDenied);
  if (name.directory && !found->exists) return Fail(DosError::PathNotFound);
  if (found->exists) {
    if (auto regular = RefuseAllButRegular(found->path, name.directory, HostOperation::Create); !regular) {
      return std::unexpected(regular.error());
    }
  }

  // Never O_TRUNC: HostFile cuts the file only once its exclusive lock is
  // held, so that a file that another program has open is left whole.
  constexpr int OpenFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  if (!found->exists) {
    fd = Retry([&] { return ::open(found->path.c_str(), OpenFlags | O_EXCL, 0666); });
  }
  const bool created = fd >= 0;
  if (fd < 0 && (found->exists || errno == EEXIST)) {
    fd = Retry([&] { return ::open(found->path.c_str(), OpenFlags, 0666); });
  }
  if (fd < 0) return FailErrno(HostOperation::Create, errno);
  if (created) RememberDirectory(ParentOf(found->path));
  return Bind(HostFile::Adopt(fd, created ? Opening::CreateNew : Opening::Create));
}

std::expected<Handle, DosError> PosixDos::CreateReplacement(const DosName& name) {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components, name.hostSpelt);
  if (!found) return std::unexpected(found.error());
  if (name.components.empty()) return Fail(DosError::AccessDenied);
  if (name.directory) {
    struct stat st;
    const bool directory = found->exists && ::stat(found->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return Fail(directory ? DosError::AccessDenied : DosError::PathNotFound);
  }
  auto created = ReplacementFile::Create(ParentOf(found->path), found->spelling.back());
  if (!created) return std::unexpected(created.error());
  auto handle = Bind(HostFile::Adopt(created->fd, Opening::CreateNew));
  if (handle) openReplacements_.emplace(*handle, std::move(created->file));
  return handle;
}

std::expected<void, DosError> PosixDos::PutReplacementsInPlace() {
  std::optional<DosError> failure;
  for (auto& replacement : closedReplacements_) {
    // Its data goes on disk before its name does, through the description
    // that wrote it, when a commit has not done so already.
    std::expected<void, DosError> synced;
    std::erase_if(closedWritten_, [&](const KeptForCommit& kept) {
      if (kept.fd != replacement->WritingDescriptor()) return false;
      synced = SyncDescriptor(kept.fd);
      if (synced && kept.failure) synced = std::unexpected(*kept.failure);
      ::close(kept.fd);
      return true;
    });
    auto placed = synced ? replacement->PutInPlace() : synced;
    if (!placed && !failure) failure = placed.error();
    replacement->Discard();
  }
  closedReplacements_.clear();
  if (failure) return std::unexpected(*failure);
  return {};
}

void PosixDos::DiscardReplacements() {
  for (auto& replacement : closedReplacements_) {
    // A discarded file needs no sync, and no report of its write-back.
    std::erase_if(closedWritten_, [&](const KeptForCommit& kept) {
      if (kept.fd != replacement->WritingDescriptor()) return false;
      CloseQuietly(kept.fd);
      return true;
    });
    replacement->Discard();
  }
  closedReplacements_.clear();
  for (auto& [handle, replacement] : openReplacements_) replacement->Discard();
  openReplacements_.clear();
}

std::expected<std::size_t, DosError> PosixDos::Read(Handle handle, std::span<char> buffer) {
  HostFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  return file->Read(buffer);
}

std::expected<std::size_t, DosError> PosixDos::Write(Handle handle,
                                                     std::span<const char> bytes) {
  HostFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  return file->Write(bytes);
}

namespace {

// Where a write of blocks in one piece stopped. A failure does not say how
// far the write came: the first block is taken as the one that failed, so
// that nothing after it is counted as written.
std::expected<void, BlockWriteStop> BlocksStop(std::expected<std::size_t, DosError> written,
                                               std::size_t size, std::size_t block) {
  if (!written) return std::unexpected(BlockWriteStop{0, written.error()});
  if (*written < size) return std::unexpected(BlockWriteStop{*written / block, std::nullopt});
  return {};
}

}  // namespace

std::expected<void, BlockWriteStop> PosixDos::WriteBlocks(Handle handle,
                                                          std::span<const char> bytes,
                                                          std::size_t block) {
  HostFile* file = FindFile(handle);
  if (file == nullptr) return std::unexpected(BlockWriteStop{0, DosError::InvalidHandle});
  return BlocksStop(file->Write(bytes), bytes.size(), block);
}

std::span<char> PosixDos::BlockRoom(Handle handle, std::size_t size) {
  roomFile_.reset();
  if (HostFile* file = FindFile(handle); file != nullptr) {
    if (const std::span<char> room = file->Room(size); !room.empty()) {
      roomFile_ = handle;
      return room;
    }
  }
  return Dos::BlockRoom(handle, size);
}

std::expected<void, BlockWriteStop> PosixDos::WriteRoomBlocks(Handle handle, std::size_t size,
                                                              std::size_t block) {
  if (std::exchange(roomFile_, std::nullopt) != handle) {
    return Dos::WriteRoomBlocks(handle, size, block);
  }
  HostFile* file = FindFile(handle);
  if (file == nullptr) return std::unexpected(BlockWriteStop{0, DosError::InvalidHandle});
  return BlocksStop(file->WriteRoom(size), size, block);
}

std::expected<void, DosError> PosixDos::Truncate(Handle handle) {
  HostFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  return file->Truncate();
}

std::expected<void, DosError> PosixDos::Seek(Handle handle, std::uint64_t offset) {
  HostFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  return file->Seek(offset);
}

std::expected<void, DosError> PosixDos::Close(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return Fail(DosError::InvalidHandle);
  if (roomFile_ == handle) roomFile_.reset();
  std::unique_ptr<HostFile> file = std::move(it->second);
  files_.erase(it);
  // CommitAll must still reach the file after it is closed, and perhaps
  // renamed: the file leaves its descriptor for that.
  auto closed = file->Close(closedWritten_);
  if (const auto replacement = openReplacements_.find(handle);
      replacement != openReplacements_.end()) {
    closedReplacements_.push_back(std::move(replacement->second));
    openReplacements_.erase(replacement);
  }
  return closed;
}

bool PosixDos::IsSameFile(const DosName& name, Handle handle) const {
  const HostFile* file = FindFile(handle);
  if (file == nullptr) return false;
  auto path = HostPath(name);
  if (!path) return false;
  struct stat named;
  struct stat open;
  if (::stat(path->c_str(), &named) != 0 || ::fstat(file->Descriptor(), &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::expected<std::string, DosError> PosixDos::RegularFilePath(const DosName& name,
                                                               HostOperation operation) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components, name.hostSpelt);
  if (!found) return std::unexpected(found.error());
  if (!found->exists) return Fail(name.directory ? DosError::PathNotFound : DosError::FileNotFound);
  if (auto regular = RefuseAllButRegular(found->path, name.directory, operation); !regular) {
    return std::unexpected(regular.error());
  }
  return found->path;
}

bool PosixDos::AreSameFile(const DosName& a, const DosName& b) const {
  auto first = HostPath(a);
  auto second = HostPath(b);
  if (!first || !second) return false;
  struct stat sa;
  struct stat sb;
  if (::stat(first->c_str(), &sa) != 0 || ::stat(second->c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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
  if (auto locked = LockExclusively(fd, Wait::No); !locked) {
    ::close(fd);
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
  claim_ = Claimed{fd, held.st_dev, held.st_ino, held.st_size, held.st_mtim};
  return {};
}

std::expected<void, DosError> PosixDos::CheckClaimUnchanged(const DosName& name) const {
  if (claim_.fd < 0) return Fail(DosError::FileNotFound);
  auto path = HostPath(name);
  struct stat named;
  if (!path || Retry([&] { return ::stat(path->c_str(), &named); }) != 0 ||
      named.st_dev != claim_.device || named.st_ino != claim_.inode) {
    return Fail(DosError::FileNotFound);
  }
  if (named.st_size != claim_.size || named.st_mtim.tv_sec != claim_.modified.tv_sec ||
      named.st_mtim.tv_nsec != claim_.modified.tv_nsec) {
    return Fail(DosError::SharingViolation);
  }
  return {};
}

std::uint64_t PosixDos::ClaimGrowth() const {
  struct stat now;
  if (claim_.fd < 0 || ::fstat(claim_.fd, &now) != 0 || now.st_size <= claim_.size) return 0;
  return static_cast<std::uint64_t>(now.st_size - claim_.size);
}

// The guard of a directory is an flock(2) lock on the directory itself, held
// by a run from before its erase command until after its rename, so that no
// other run's source becomes a backup there between this run's look at the
// backups and their erasure. Each backup is held by a lock of its own, which
// a run that wants to claim the file meanwhile is refused.
std::expected<void, DosError> PosixDos::GuardBackup(const DosName& backup) {
  ReleaseBackup();
  if (backup.components.empty()) return Fail(DosError::AccessDenied);
  const Drive* drive = FindDrive(backup.drive);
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
    if (auto locked = LockExclusively(guardedDirectory_, Wait::Yes); !locked) {
      ReleaseBackup();
      return locked;
    }
  }

  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  for (;;) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (EqualIgnoringCase(entry->d_name, backup.components.back())) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& entry : names) {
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
    if (ours || LockExclusively(fd, Wait::No) == Fail(DosError::SharingViolation)) {
      ReleaseBackup();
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
  const Drive* drive = FindDrive(from.drive);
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
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: a link that cannot replace
    // anything, then the old name removed.
    renamed = Retry([&] {
      return ::linkat(AT_FDCWD, old->path.c_str(), AT_FDCWD, target->path.c_str(), 0);
    });
    if (renamed == 0) renamed = Retry([&] { return ::unlink(old->path.c_str()); });
  }
  if (renamed != 0) return FailErrno(HostOperation::Rename, errno);
  RememberDirectory(ParentOf(old->path));
  RememberDirectory(ParentOf(target->path));
  return {};
}

void PosixDos::RememberDirectory(const std::string& hostDirectory) {
  const int fd =
      Retry([&] { return ::open(hostDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    // A directory that cannot be opened for reading cannot be synced either;
    // the file system will write its entries in its own time.
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || changedDirectories_.contains({st.st_dev, st.st_ino})) {
    ::close(fd);
    return;
  }
  changedDirectories_.emplace(std::pair{st.st_dev, st.st_ino}, fd);
}

std::expected<void, DosError> PosixDos::FlushAll() {
  // The first failure is kept as a DosError, not in a std::expected that the
  // loop assigns: g++ 12 at -O3 takes that one for maybe uninitialised once
  // FlushAll is inlined into Execute.
  std::optional<DosError> failure;
  for (auto& [handle, file] : files_) {
    auto written = file->WriteOut();
    if (!written && !failure) failure = written.error();
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<void, DosError> PosixDos::CommitAll() {
  std::expected<void, DosError> result = FlushAll();
  auto note = [&result](std::expected<void, DosError> step) {
    if (!step && result) result = step;
  };
  for (auto& [handle, file] : files_) note(file->Commit());
  // Each closed file is synced through the description that wrote it, which
  // the host tells of every write-back of it that failed, and a failure its
  // background work met is reported here too.
  for (const KeptForCommit& kept : closedWritten_) {
    note(SyncDescriptor(kept.fd));
    if (kept.failure) note(std::unexpected(*kept.failure));
    ::close(kept.fd);
  }
  closedWritten_.clear();
  // Directories last: the entries they hold then name files whose data is on
  // disk already.
  for (auto& [key, fd] : changedDirectories_) {
    note(SyncDescriptor(fd));
    ::close(fd);
  }
  changedDirectories_.clear();
  return result;
}

std::expected<void, DosError> PosixDos::Execute(const DosName& program, std::string_view tail,
                                                const Environment& environment) {
  auto path = RegularFilePath(program, HostOperation::Execute);
  if (!path) return std::unexpected(path.error());

  // The program must find on disk what has been written so far.
  auto flushed = FlushAll();
  if (!flushed) return flushed;

  const Drive& current = drives_.at(currentDrive_);
  const std::string directory = JoinHost(current.hostRoot, current.current);
  std::string argument(tail);
  std::vector<char*> argv{path->data(), argument.data(), nullptr};
  std::vector<std::string> entries(environment.begin(), environment.end());
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
    return FailErrno(HostOperation::Execute, error);
  }
  // A current directory the host cannot name is the one the process is in.
  int error = current.currentKnown
                  ? ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str())
                  : 0;
  // The program starts with the host's own handling of SIGXFSZ and SIGPIPE,
  // which talvero's main ignores for itself, and with no signal blocked.
  posix_spawnattr_t attributes;
  sigset_t defaults;
  sigset_t none;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGXFSZ);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&none);
  const bool attributed = error == 0 && (error = ::posix_spawnattr_init(&attributes)) == 0;
  if (attributed) {
    (void)::posix_spawnattr_setsigdefault(&attributes, &defaults);
    (void)::posix_spawnattr_setsigmask(&attributes, &none);
    (void)::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t child = -1;
  if (error == 0) {
    error = ::posix_spawn(&child, path->c_str(), &actions, &attributes, argv.data(),
                          envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (attributed) ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return FailErrno(HostOperation::Execute, error);

  // The exit status is not looked at. ECHILD means the host reaped the child
  // already (SIGCHLD ignored), which is an end as good as any.
  int status = 0;
  Retry([&] { return ::waitpid(child, &status, 0); });
  return {};
}

}  // namespace platform
