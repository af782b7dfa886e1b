// The DOS file services on a POSIX host: drives and names, handles, sharing
// and commit; the claims, guards and rename are in posix_claims.cpp, program
// execution in posix_execute.cpp. Every errno of a failing host call becomes
// a DOS error through platform/posix/host_errors.h.
#include "platform/posix/posix_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/ASCII.h"
#include "platform/posix/host_descriptors.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/host_file.h"
#include "platform/posix/posix_dos_internal.h"
#include "platform/host_names.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

using posix_detail::ParentOf;
using posix_detail::RefuseAllButRegular;
using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

std::string NormalisedRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.empty() ? std::string("/") : root;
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
  for (const int fd : changedFileSystems_) CloseQuietly(fd);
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
  if (created) RememberDirectory(ParentOf(found->path), found->path);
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
      synced = SyncFile(kept.fd);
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

void PosixDos::RememberDirectory(const std::string& hostDirectory, const std::string& fileThere) {
  int fd = Retry([&] { return ::open(hostDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0 && errno == EACCES) {
    // A directory that may be written but not read: a descriptor of it could
    // only be a path, which cannot be synced. A file in it can stand for its
    // file system, which is synced whole.
    const int file = Retry([&] {
      return ::open(fileThere.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (file >= 0) {
      changedFileSystems_.push_back(file);
      return;
    }
    errno = EACCES;
  }
  if (fd < 0) {
    if (!unsyncedDirectory_) unsyncedDirectory_ = FromErrno(HostOperation::Sync, errno);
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
    note(SyncFile(kept.fd));
    if (kept.failure) note(std::unexpected(*kept.failure));
    ::close(kept.fd);
  }
  closedWritten_.clear();
  // Directories last: the entries they hold then name files whose data is on
  // disk already.
  for (auto& [key, fd] : changedDirectories_) {
    note(SyncDirectory(fd));
    ::close(fd);
  }
  changedDirectories_.clear();
  for (const int fd : changedFileSystems_) {
    note(SyncFileSystem(fd));
    ::close(fd);
  }
  changedFileSystems_.clear();
  if (const auto unsynced = std::exchange(unsyncedDirectory_, std::nullopt)) {
    note(std::unexpected(*unsynced));
  }
  return result;
}

}  // namespace platform
