// The DOS file services on a POSIX host: drives and names, open files,
// sharing and commit; the claims, guards and rename are in host_claims.cpp, program
// execution in host_execute.cpp. Every errno of a failing host call becomes
// a DOS error through platform/posix/host_errors.h.
#include "platform/posix/host_dos.h"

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
#include "platform/posix/host_dos_internal.h"
#include "platform/host_names.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

using posix_detail::ParentOf;
using posix_detail::RefuseAllButRegular;
using talvero::EqualIgnoringCase;


std::vector<DriveRoot> NormalisedRoots(std::vector<DriveRoot> drives) {
  for (DriveRoot& drive : drives) {
    std::string& root = drive.hostRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) root.assign(1, '/');
  }
  return drives;
}

// Where a write of blocks in one piece stopped. A failure does not say how
// far the write came: the first block is taken as the one that failed, so
// that nothing after it is counted as written.
std::expected<void, BlockWriteStop> BlocksStop(std::expected<std::size_t, DosError> written,
                                               std::size_t size, std::size_t block) {
  if (!written) return std::unexpected(BlockWriteStop{0, written.error()});
  if (*written < size) return std::unexpected(BlockWriteStop{*written / block, std::nullopt});
  return {};
}

constexpr BlockWriteStop Closed{0, DosError::InvalidHandle};

}  // namespace

// One open file: the host file and, for a replacement, the file it is to
// replace. Closing it leaves the machine what its commit and the putting in
// place need.
class PosixDos::File final : public DosFile {
 public:
  File(PosixDos& dos, std::unique_ptr<HostFile> host, std::unique_ptr<ReplacementFile> replacement)
      : dos_(&dos), host_(std::move(host)), replacement_(std::move(replacement)) {
    dos_->open_.push_back(this);
  }
  // Closed as Close closes it, while the machine lasts.
  ~File() override {
    if (host_) (void)Close();
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::expected<std::size_t, DosError> Read(std::span<char> buffer) override {
    if (!host_) return Fail(DosError::InvalidHandle);
    return host_->Read(buffer);
  }

  std::expected<std::size_t, DosError> Write(std::span<const char> bytes) override {
    if (!host_) return Fail(DosError::InvalidHandle);
    return host_->Write(bytes);
  }

  // One write of them all: the host file keeps them behind or writes them
  // through as it would one Write, and a full disk shows as a short count.
  std::expected<void, BlockWriteStop> WriteBlocks(std::span<const char> bytes,
                                                  std::size_t block) override {
    if (!host_) return std::unexpected(Closed);
    return BlocksStop(host_->Write(bytes), bytes.size(), block);
  }

  // The room lies in the host file's own buffer of bytes kept behind, where
  // it keeps them; a buffer of this file's when the file keeps none behind.
  std::span<char> BlockRoom(std::size_t size) override {
    roomInHost_ = false;
    if (host_) {
      if (const std::span<char> room = host_->Room(size); !room.empty()) {
        roomInHost_ = true;
        return room;
      }
    }
    return room_.Lend(size);
  }

  std::expected<void, BlockWriteStop> WriteRoomBlocks(std::size_t size,
                                                      std::size_t block) override {
    if (!std::exchange(roomInHost_, false)) return WriteBlocks(room_.First(size), block);
    if (!host_) return std::unexpected(Closed);
    return BlocksStop(host_->WriteRoom(size), size, block);
  }

  std::expected<void, DosError> Truncate() override {
    if (!host_) return Fail(DosError::InvalidHandle);
    return host_->Truncate();
  }

  std::expected<void, DosError> Seek(std::uint64_t offset) override {
    if (!host_) return Fail(DosError::InvalidHandle);
    return host_->Seek(offset);
  }

  std::expected<void, DosError> Close() override {
    if (!host_) return Fail(DosError::InvalidHandle);
    roomInHost_ = false;
    std::unique_ptr<HostFile> host = std::move(host_);
    std::erase(dos_->open_, this);
    // CommitAll must still reach the file after it is closed, and perhaps
    // renamed: the file leaves its descriptor for that.
    auto closed = host->Close(dos_->closedWritten_);
    if (replacement_) dos_->closedReplacements_.push_back(std::move(replacement_));
    return closed;
  }

  bool IsSameFile(const DosName& name) const override {
    if (!host_) return false;
    auto path = dos_->HostPath(name);
    if (!path) return false;
    struct stat named;
    struct stat open;
    if (::stat(path->c_str(), &named) != 0 || ::fstat(host_->Descriptor(), &open) != 0) {
      return false;
    }
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  }

  // What the machine does with its open files.
  HostFile& Host() { return *host_; }
  void DiscardReplacement() {
    if (replacement_) replacement_->Discard();
    replacement_.reset();
  }
  // The machine is going: the file is closed as DOS closes what a program
  // leaves open, with its buffered bytes written, and a replacement is
  // discarded.
  void Orphan() {
    host_.reset();
    DiscardReplacement();
  }

 private:
  PosixDos* dos_;
  std::unique_ptr<HostFile> host_;
  std::unique_ptr<ReplacementFile> replacement_;
  // The room BlockRoom lent lies in the host file's buffer.
  bool roomInHost_ = false;
  LentRoom room_;
};

PosixDos::PosixDos(std::vector<DriveRoot> drives, char currentDrive)
    : drives_(NormalisedRoots(std::move(drives)), currentDrive) {}

PosixDos::~PosixDos() {
  // Whatever the program leaves open is closed as DOS closes it at the end of
  // a program: with its buffered bytes written. A replacement never put in
  // place leaves nothing.
  for (File* file : std::exchange(open_, {})) file->Orphan();
  DiscardReplacements();
  for (const KeptForCommit& kept : closedWritten_) CloseQuietly(kept.fd);
  for (auto& [key, fd] : changedDirectories_) CloseQuietly(fd);
  for (const int fd : changedFileSystems_) CloseQuietly(fd);
  ReleaseBackup();
  CloseQuietly(claim_.fd);
}

std::unique_ptr<PosixDos> PosixDos::ForHost() {
  // A directory the host cannot name is no reason to go elsewhere: the
  // process stays in it, and the drive knows that it cannot name it.
  const DriveTable host = HostDrives();
  return std::make_unique<PosixDos>(host.Drives(), host.Current());
}

const DriveRoot* PosixDos::FindDrive(char letter) const { return drives_.Find(letter); }

std::expected<DosName, DosError> PosixDos::Resolve(std::string_view name) const {
  return ResolveName(name, NameSource::Written);
}

std::expected<DosName, DosError> PosixDos::ResolveHostName(std::string_view name) const {
  return ResolveName(name, NameSource::Host);
}

std::vector<std::string> PosixDos::AmbiguousEntries(const DosName& name) const {
  const DriveRoot* drive = FindDrive(name.drive);
  if (drive == nullptr) return {};
  const auto found = LookupHost(drive->hostRoot, name.components, name.hostSpelt);
  if (found) return {};
  return found.error().ambiguous;
}

std::expected<DosName, DosError> PosixDos::ResolveName(std::string_view name,
                                                       NameSource source) const {
  auto resolved = drives_.Resolve(name, source, NAME_MAX);
  if (!resolved) return resolved;
  const DriveRoot* root = FindDrive(resolved->drive);
  std::size_t hostLength = root->hostRoot.size();
  for (const auto& component : resolved->components) hostLength += 1 + component.size();
  if (hostLength >= PATH_MAX) return Fail(DosError::InvalidName);
  return resolved;
}

char PosixDos::CurrentDrive() const { return drives_.Current(); }

std::expected<DosName, DosError> PosixDos::CurrentDirectory(char drive) const {
  return drives_.CurrentDirectory(drive);
}

std::expected<std::string, DosError> PosixDos::HostPath(const DosName& name) const {
  const DriveRoot* drive = FindDrive(name.drive);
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
  const DriveRoot* drive = FindDrive(directory.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, directory.components, directory.hostSpelt);
  if (!found) {
    const DosError error = found.error();
    return std::unexpected(error == DosError::FileNotFound ? DosError::PathNotFound : error);
  }
  if (!found->exists) return Fail(DosError::PathNotFound);
  struct stat st;
  if (Retry([&] { return ::stat(found->path.c_str(), &st); }) != 0) {
    return FailErrno(HostOperation::ChangeDirectory, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(DosError::PathNotFound);
  // The current drive's directory is the process's working directory too, so
  // that a program started from here starts in it.
  const int entered = drive->letter == drives_.Current()
                          ? Retry([&] { return ::chdir(found->path.c_str()); })
                          : Retry([&] { return ::access(found->path.c_str(), X_OK); });
  if (entered != 0) return FailErrno(HostOperation::ChangeDirectory, errno);
  drives_.Enter(drive->letter, std::move(found->spelling));
  return {};
}

OpenedFile PosixDos::Bind(std::expected<std::unique_ptr<HostFile>, DosError> file,
                          std::unique_ptr<ReplacementFile> replacement) {
  if (!file) return std::unexpected(file.error());
  return std::make_unique<File>(*this, *std::move(file), std::move(replacement));
}

OpenedFile PosixDos::Open(const DosName& name, Opening opening) {
  const auto path = RegularFilePath(name, HostOperation::Open);
  if (!path) return std::unexpected(path.error());
  const int mode = opening == Opening::Read || opening == Opening::Look ? O_RDONLY : O_WRONLY;
  // O_NONBLOCK only keeps a FIFO from hanging the open; HostFile clears it.
  const int fd =
      Retry([&] { return ::open(path->c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return FailErrno(HostOperation::Open, errno);
  return Bind(HostFile::Adopt(fd, opening));
}

OpenedFile PosixDos::OpenRead(const DosName& name) {
  return Open(name, reading_ == Reading::Look ? Opening::Look : Opening::Read);
}

OpenedFile PosixDos::OpenWrite(const DosName& name) {
  return Open(name, Opening::Write);
}

OpenedFile PosixDos::Create(const DosName& name) {
  const DriveRoot* drive = FindDrive(name.drive);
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

OpenedFile PosixDos::CreateReplacement(const DosName& name) {
  const DriveRoot* drive = FindDrive(name.drive);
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
  if (!created && created.error() == DosError::AccessDenied && found->exists) {
    if (auto inPlace = OpenOwnOutputInPlace(found->path)) return *std::move(inPlace);
  }
  if (!created) return std::unexpected(created.error());
  auto host = HostFile::Adopt(created->fd, Opening::CreateNew);
  if (!host) return std::unexpected(host.error());
  return Bind(std::move(host), std::move(created->file));
}

// A directory the user may not write refuses every new file, but the user's
// own $QX7.txt in it may still be writable, and the program always wrote
// into that: it is then written in place, cut only once its lock is held, as
// Create would. Only a regular file of the user's own with one link, opened
// without following a link, and only when the directory is what refuses;
// nothing when any of that does not hold.
std::optional<OpenedFile> PosixDos::OpenOwnOutputInPlace(const std::string& path) {
  if (Retry([&] { return ::access(ParentOf(path).c_str(), W_OK); }) == 0) return std::nullopt;
  struct stat named;
  if (Retry([&] { return ::lstat(path.c_str(), &named); }) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != ::geteuid() || named.st_nlink != 1 || (named.st_mode & S_IWUSR) == 0) {
    return std::nullopt;
  }
  const int fd = Retry([&] {
    return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  });
  if (fd < 0) return std::nullopt;
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
      opened.st_nlink != 1 || opened.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  return Bind(HostFile::Adopt(fd, Opening::Create));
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
  for (File* file : open_) file->DiscardReplacement();
}

std::expected<std::string, DosError> PosixDos::RegularFilePath(const DosName& name,
                                                               HostOperation operation) const {
  const DriveRoot* drive = FindDrive(name.drive);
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
  for (File* file : open_) {
    auto written = file->Host().WriteOut();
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
  for (File* file : open_) note(file->Host().Commit());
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
