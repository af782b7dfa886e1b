// The DOS file services on a POSIX host: drives and names, handles, sharing,
// claims and guards, rename, commit and program execution. Every errno of a
// failing host call becomes a DOS error through platform/host_errors.h.
#include "platform/posix_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ASCII.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"
#include "platform/retry.h"

namespace platform {

namespace {

using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

bool IsForbidden(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20) return true;
  switch (c) {
    case '*': case '?': case '"': case '+': case ',': case ':': case ';':
    case '<': case '=': case '>': case '[': case ']': case '|':
      return true;
    default:
      return false;
  }
}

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

// Takes the whole-file open-file-description lock that DOS compatibility mode
// sharing needs: shared for reading, exclusive for writing. Such locks belong
// to the open file, not to the process, so two opens in this very process
// conflict with each other as two programs would.
std::expected<void, DosError> LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (Retry([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return {};
  if (IsLockingUnsupported(errno)) return {};
  return FailErrno(HostOperation::Lock, errno);
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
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

// fsync, with the answers that mean "nothing to sync here" taken as success.
std::expected<void, DosError> SyncDescriptor(int fd) {
  if (Retry([&] { return ::fsync(fd); }) == 0) return {};
  if (IsNothingToSync(errno)) return {};
  return FailErrno(HostOperation::Sync, errno);
}

constexpr Handle FirstHandle = 5;

}  // namespace

// One open file. Reads of a regular file are served from a read-ahead buffer
// and its writes are kept behind in a buffer, so that the 512-byte blocks the
// program asks for cost one host call per 64 KiB read or 256 KiB written
// (fewer, larger writes also leave the host less work in starting their
// write-back). Neither is visible: every call that looks at the file (reads,
// Truncate, Close, CommitAll, Execute) first brings the host file up to date.
//
// A run's success waits for its final sync, and on a disk with a write cache
// of its own most of that wait is the disk putting its cache onto the medium.
// So a file that grows large is also synced in the background, on a thread of
// its own and through a descriptor of its own, each time another 16 MiB have
// been written, without waiting for it: by the final sync the disk has little
// left to do. Nothing depends on these syncs. Their failures are not looked
// at, because the host reports a failed write-back to every open description
// of the file at its next sync, and the final sync, through the file's own
// descriptor, is the one that counts.
//
// Keeping writes behind must not hide a full disk: a write is buffered only
// once disk space for it is reserved (fallocate without changing the size),
// so that writing the buffer out later cannot run out of room. When no space
// can be reserved, the buffer is written out and from then on every write goes
// straight to the host, which writes exactly the bytes that fit.
struct PosixDos::OpenFile {
  static constexpr std::size_t ReadAheadSize = 64 * 1024;
  static constexpr std::size_t WriteBehindSize = 256 * 1024;
  static constexpr off_t SyncEvery = 16 * 1024 * 1024;
  // Space is reserved this far ahead while the disk has it, so that a large
  // file costs one reservation per 8 MiB rather than one per write-out; near
  // a full disk, one write-out's worth at a time.
  static constexpr off_t ReserveAhead = 8 * 1024 * 1024;
  // The host is asked to start writing back once this much has been written
  // out since it was last asked.
  static constexpr off_t StartWriteBackEvery = 1024 * 1024;

  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  bool regular = false;
  // Written, cut or created since the last CommitAll.
  bool dirty = false;
  // The program's position in the file. The descriptor's offset is ahead of
  // it by the unread part of the read-ahead, or behind it by the bytes kept
  // behind.
  off_t position = 0;
  std::vector<char> readAhead;
  std::size_t readNext = 0;
  std::size_t readEnd = 0;
  std::vector<char> behind;
  // Disk space is reserved up to this offset; reservations were tried up to
  // the other (a failed one may have left part of its space allocated).
  off_t reservedEnd = 0;
  off_t reserveTried = 0;
  // The host was last asked to start writing back from this offset on.
  off_t writeBackFrom = 0;
  // No space could be reserved: every write goes straight to the host.
  bool writeThrough = false;
  // The background sync: where the file ended when it was last started, the
  // descriptor it syncs through, the thread and whether it is still running.
  // When a descriptor or a thread cannot be had, the file goes without.
  off_t syncStartedAt = 0;
  int syncFd = -1;
  bool syncUnavailable = false;
  std::thread syncer;
  std::atomic<bool> syncing{false};

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (syncer.joinable()) syncer.join();
    CloseQuietly(syncFd);
    CloseQuietly(fd);
  }

  // Starts a sync of the file in the background, unless one is running.
  void SyncInBackground() {
    if (syncUnavailable || syncing.load(std::memory_order_acquire)) return;
    if (syncer.joinable()) syncer.join();
    if (syncFd < 0) {
      // A description of its own, so that its sync's report of a failure
      // leaves the report to the file's own descriptor untouched.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      syncFd = Retry([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC); });
      if (syncFd < 0) {
        syncUnavailable = true;
        return;
      }
    }
    syncStartedAt = position;
    syncing.store(true, std::memory_order_relaxed);
    // The thread takes no signals: they are the program's, and its handlers
    // expect to run on the program's own thread.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      syncer = std::thread([this] {
        (void)Retry([&] { return ::fdatasync(syncFd); });
        syncing.store(false, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      syncing.store(false, std::memory_order_relaxed);
      syncUnavailable = true;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Bytes written straight to the host, as many as fit; an error only for a
  // failure other than lack of room.
  std::expected<std::size_t, DosError> WriteThrough(std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put =
          Retry([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
      if (put < 0) {
        if (IsOutOfRoom(errno)) break;
        return FailErrno(HostOperation::Write, errno);
      }
      if (put == 0) break;
      done += static_cast<std::size_t>(put);
      dirty = true;
    }
    return done;
  }

  // Writes out the bytes kept behind. Their space is reserved, so running out
  // of room here means the host broke its promise; the bytes that were
  // already reported as written are then lost, which is a write fault.
  //
  // The host is also asked to start putting them on disk now, without waiting
  // for it: a run ends by syncing everything it wrote, and that sync then
  // finds most of the file written already instead of all of it still to do.
  // Whether and when the host writes them is invisible to the program, and a
  // failure of the disk shows at the sync, so the answer is not looked at.
  std::expected<void, DosError> WriteOutBehind() {
    if (behind.empty()) return {};
    const off_t start = position - static_cast<off_t>(behind.size());
    auto put = WriteThrough(behind);
    const bool whole = put && *put == behind.size();
    behind.clear();
    if (!put) return std::unexpected(put.error());
    if (!whole) return Fail(DosError::WriteFault);
    // Asked for a megabyte or more at a time: each request has a cost of its
    // own, whatever its size.
    if (start < writeBackFrom) writeBackFrom = start;
    if (position - writeBackFrom >= StartWriteBackEvery) {
      (void)::sync_file_range(fd, writeBackFrom, position - writeBackFrom, SYNC_FILE_RANGE_WRITE);
      writeBackFrom = position;
    }
    if (position - syncStartedAt >= SyncEvery) SyncInBackground();
    return {};
  }

  // Gives back the unread part of the read-ahead, so that the descriptor's
  // offset is the program's position again.
  std::expected<void, DosError> DropReadAhead(HostOperation op) {
    if (readNext == readEnd) return {};
    readNext = readEnd = 0;
    if (::lseek(fd, position, SEEK_SET) < 0) return FailErrno(op, errno);
    return {};
  }

  // The host file as the program has written it.
  std::expected<void, DosError> Settle(HostOperation op) {
    auto dropped = DropReadAhead(op);
    if (!dropped) return dropped;
    return WriteOutBehind();
  }

  // Reserves disk space for bytes up to at least `end` and some way beyond
  // (ReserveAhead, or WriteBehindSize when the disk has not that much room),
  // within the limit on file sizes, which fallocate does not look at.
  bool Reserve(off_t end) {
    rlimit limit{};
    const bool limited =
        ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    if (limited && static_cast<rlim_t>(end) > limit.rlim_cur) return false;
    const off_t from = std::max(reservedEnd, position);
    for (const off_t ahead : {ReserveAhead, static_cast<off_t>(WriteBehindSize)}) {
      off_t to = std::max<off_t>(end, position + ahead);
      if (limited) to = std::min<off_t>(to, static_cast<off_t>(limit.rlim_cur));
      reserveTried = std::max(reserveTried, to);
      if (Retry([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from); }) == 0) {
        reservedEnd = to;
        return true;
      }
    }
    return false;
  }

  // Gives back reserved space beyond the end of the file, which would
  // otherwise stay allocated after closing.
  void ReleaseReservation() {
    struct stat st;
    if (reserveTried == 0 || ::fstat(fd, &st) != 0) return;
    if (reserveTried > st.st_size) {
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                  reserveTried - st.st_size);
      // Some file systems free blocks beyond the end only on a truncation,
      // also to the same size.
      Retry([&] { return ::ftruncate(fd, st.st_size); });
    }
    reservedEnd = 0;
    reserveTried = 0;
  }

  std::expected<std::size_t, DosError> Read(std::span<char> buffer) {
    if (!regular) {
      const ssize_t got = Retry([&] { return ::read(fd, buffer.data(), buffer.size()); });
      if (got < 0) return FailErrno(HostOperation::Read, errno);
      return static_cast<std::size_t>(got);
    }
    auto written = WriteOutBehind();
    if (!written) return std::unexpected(written.error());
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (readNext == readEnd) {
        // A large read goes straight into the caller's buffer.
        const bool direct = buffer.size() - done >= ReadAheadSize;
        if (!direct && readAhead.size() < ReadAheadSize) readAhead.resize(ReadAheadSize);
        char* into = direct ? buffer.data() + done : readAhead.data();
        const std::size_t size = direct ? buffer.size() - done : ReadAheadSize;
        const ssize_t got = Retry([&] { return ::read(fd, into, size); });
        if (got < 0) {
          if (done > 0) break;
          return FailErrno(HostOperation::Read, errno);
        }
        if (got == 0) break;
        if (direct) {
          done += static_cast<std::size_t>(got);
          position += got;
          continue;
        }
        readNext = 0;
        readEnd = static_cast<std::size_t>(got);
      }
      const std::size_t take = std::min(buffer.size() - done, readEnd - readNext);
      std::memcpy(buffer.data() + done, readAhead.data() + readNext, take);
      readNext += take;
      done += take;
      position += static_cast<off_t>(take);
    }
    return done;
  }

  std::expected<std::size_t, DosError> Write(std::span<const char> bytes) {
    if (!regular) return WriteThrough(bytes);
    auto dropped = DropReadAhead(HostOperation::Write);
    if (!dropped) return std::unexpected(dropped.error());
    const off_t end = position + static_cast<off_t>(bytes.size());
    const bool keep = !writeThrough && bytes.size() < WriteBehindSize &&
                      (end <= reservedEnd || Reserve(end));
    if (!keep) {
      if (bytes.size() < WriteBehindSize) writeThrough = true;
      auto written = WriteOutBehind();
      if (!written) return std::unexpected(written.error());
      auto put = WriteThrough(bytes);
      if (put) position += static_cast<off_t>(*put);
      return put;
    }
    behind.insert(behind.end(), bytes.begin(), bytes.end());
    position = end;
    dirty = true;
    if (behind.size() >= WriteBehindSize) {
      auto written = WriteOutBehind();
      if (!written) return std::unexpected(written.error());
    }
    return bytes.size();
  }
};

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
  // a program: with its buffered bytes written.
  for (auto& [handle, file] : files_) {
    (void)file->WriteOutBehind();
    file->ReleaseReservation();
  }
  files_.clear();
  for (int fd : closedWritten_) CloseQuietly(fd);
  for (auto& [key, fd] : changedDirectories_) CloseQuietly(fd);
  ReleaseBackup();
  CloseQuietly(claim_.fd);
}

std::unique_ptr<PosixDos> PosixDos::ForHost() {
  // The host's limit on file sizes is a full disk to the program: a write
  // past it must write what fits and report the rest (EFBIG), as every write
  // here expects, instead of ending the process with SIGXFSZ before it has
  // closed its files or given back the terminal.
  ::signal(SIGXFSZ, SIG_IGN);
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

PosixDos::OpenFile* PosixDos::FindFile(Handle handle) {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second.get();
}

const PosixDos::OpenFile* PosixDos::FindFile(Handle handle) const {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second.get();
}

std::expected<DosName, DosError> PosixDos::Resolve(std::string_view name) const {
  return ResolveName(name, true);
}

std::expected<DosName, DosError> PosixDos::ResolveHostName(std::string_view name) const {
  return ResolveName(name, false);
}

std::expected<DosName, DosError> PosixDos::ResolveName(std::string_view name,
                                                       bool checkCharacters) const {
  if (name.empty()) return Fail(DosError::InvalidName);
  char drive = currentDrive_;
  std::string_view rest = name;
  if (const auto letter = DriveLetter(name)) {
    drive = *letter;
    rest = name.substr(2);
  }
  if (checkCharacters && std::ranges::any_of(rest, IsForbidden)) {
    return Fail(DosError::InvalidName);
  }
  const Drive* root = FindDrive(drive);
  if (root == nullptr) return Fail(DosError::InvalidDrive);

  DosName resolved{drive, {}};
  const bool relative = rest.empty() || !IsSeparator(rest.front());
  if (relative) {
    // Never another directory than the one the drive is in.
    if (!root->currentKnown) return Fail(DosError::PathNotFound);
    resolved.components = root->current;
  }
  // A bare drive, a name ending in a separator, "." or "..": a directory.
  resolved.directory = rest.empty() || IsSeparator(rest.back());
  const std::vector<std::string_view> parts = PathComponents(rest);
  if (!parts.empty() && (parts.back() == "." || parts.back() == "..")) resolved.directory = true;
  for (const std::string_view part : parts) {
    if (part == "..") {
      if (resolved.components.empty()) return Fail(DosError::InvalidName);
      resolved.components.pop_back();
    } else if (part != ".") {
      if (part.size() > NAME_MAX) return Fail(DosError::InvalidName);
      resolved.components.emplace_back(part);
    }
  }

  std::size_t hostLength = root->hostRoot.size();
  for (const auto& component : resolved.components) hostLength += 1 + component.size();
  if (hostLength >= PATH_MAX) return Fail(DosError::InvalidName);
  return resolved;
}

char PosixDos::CurrentDrive() const { return currentDrive_; }

std::expected<DosName, DosError> PosixDos::CurrentDirectory(char drive) const {
  const Drive* found = FindDrive(drive);
  if (found == nullptr) return Fail(DosError::InvalidDrive);
  if (!found->currentKnown) return Fail(DosError::PathNotFound);
  return DosName{UpperAscii(drive), found->current};
}

std::expected<std::string, DosError> PosixDos::HostPath(const DosName& name) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components);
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
  auto found = LookupHost(drive.hostRoot, directory.components);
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

Handle PosixDos::Bind(std::unique_ptr<OpenFile> file) {
  Handle handle = FirstHandle;
  while (files_.contains(handle)) ++handle;
  files_.emplace(handle, std::move(file));
  return handle;
}

std::expected<Handle, DosError> PosixDos::Open(const DosName& name, int mode) {
  const auto path = RegularFilePath(name);
  if (!path) return std::unexpected(path.error());

  auto file = std::make_unique<OpenFile>();
  file->canRead = mode == O_RDONLY;
  file->canWrite = mode == O_WRONLY;
  // O_NONBLOCK only keeps a FIFO from hanging the open; it is cleared below.
  file->fd = Retry([&] {
    return ::open(path->c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  });
  if (file->fd < 0) return FailErrno(HostOperation::Open, errno);
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return FailErrno(HostOperation::Open, errno);
  // The name may have been given to something else since it was looked at.
  if (!S_ISREG(st.st_mode)) return Fail(DosError::AccessDenied);
  file->regular = true;
  // A file without its owner's write bit is what DOS calls read-only, also
  // for a user (root) whom the host would let write it.
  if (file->canWrite && (st.st_mode & S_IWUSR) == 0) {
    return Fail(DosError::AccessDenied);
  }
  const int flags = ::fcntl(file->fd, F_GETFL);
  if (flags == -1 || ::fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return FailErrno(HostOperation::Open, errno);
  }
  if (file->regular) {
    auto locked = LockWholeFile(file->fd, file->canWrite ? F_WRLCK : F_RDLCK);
    if (!locked) return std::unexpected(locked.error());
  }
  return Bind(std::move(file));
}

std::expected<Handle, DosError> PosixDos::OpenRead(const DosName& name) {
  return Open(name, O_RDONLY);
}

std::expected<Handle, DosError> PosixDos::OpenWrite(const DosName& name) {
  return Open(name, O_WRONLY);
}

std::expected<Handle, DosError> PosixDos::Create(const DosName& name) {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components);
  if (!found) return std::unexpected(found.error());
  if (name.components.empty()) return Fail(DosError::AccessDenied);
  if (name.directory && !found->exists) return Fail(DosError::PathNotFound);
  if (found->exists) {
    if (auto regular = RefuseAllButRegular(found->path, name.directory, HostOperation::Create); !regular) {
      return std::unexpected(regular.error());
    }
  }

  auto file = std::make_unique<OpenFile>();
  file->canRead = true;
  file->canWrite = true;
  bool created = false;
  // Never O_TRUNC: the file is cut only once its exclusive lock is held, so a
  // file that another program has open is left whole.
  constexpr int OpenFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!found->exists) {
    file->fd = Retry([&] { return ::open(found->path.c_str(), OpenFlags | O_EXCL, 0666); });
    created = file->fd >= 0;
  }
  if (file->fd < 0 && (found->exists || errno == EEXIST)) {
    file->fd = Retry([&] { return ::open(found->path.c_str(), OpenFlags, 0666); });
  }
  if (file->fd < 0) return FailErrno(HostOperation::Create, errno);
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return FailErrno(HostOperation::Create, errno);
  if (!S_ISREG(st.st_mode)) return Fail(DosError::AccessDenied);
  file->regular = true;
  if (!created && (st.st_mode & S_IWUSR) == 0) {
    return Fail(DosError::AccessDenied);
  }
  const int flags = ::fcntl(file->fd, F_GETFL);
  if (flags == -1 || ::fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return FailErrno(HostOperation::Create, errno);
  }
  if (created) RememberDirectory(ParentOf(found->path));
  if (file->regular) {
    auto locked = LockWholeFile(file->fd, F_WRLCK);
    if (!locked) return std::unexpected(locked.error());
    if (st.st_size > 0 && Retry([&] { return ::ftruncate(file->fd, 0); }) != 0) {
      return FailErrno(HostOperation::Truncate, errno);
    }
  }
  file->dirty = true;
  return Bind(std::move(file));
}

std::expected<std::size_t, DosError> PosixDos::Read(Handle handle, std::span<char> buffer) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canRead) return Fail(DosError::AccessDenied);
  return file->Read(buffer);
}

std::expected<std::size_t, DosError> PosixDos::Write(Handle handle,
                                                     std::span<const char> bytes) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  if (bytes.empty()) return 0;
  return file->Write(bytes);
}

std::expected<void, DosError> PosixDos::Truncate(Handle handle) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  if (!file->regular) return {};
  auto settled = file->Settle(HostOperation::Truncate);
  if (!settled) return settled;
  if (Retry([&] { return ::ftruncate(file->fd, file->position); }) != 0) {
    return FailErrno(HostOperation::Truncate, errno);
  }
  // Space reserved beyond the cut may have gone with it.
  file->reservedEnd = std::min(file->reservedEnd, file->position);
  file->dirty = true;
  return {};
}

std::expected<void, DosError> PosixDos::Seek(Handle handle, std::uint64_t offset) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  // A device has no position to move.
  if (!file->regular) return {};
  auto settled = file->Settle(HostOperation::Seek);
  if (!settled) return settled;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return FailErrno(HostOperation::Seek, EOVERFLOW);
  }
  const auto to = static_cast<off_t>(offset);
  if (::lseek(file->fd, to, SEEK_SET) < 0) return FailErrno(HostOperation::Seek, errno);
  file->position = to;
  return {};
}

std::expected<void, DosError> PosixDos::Close(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return Fail(DosError::InvalidHandle);
  std::unique_ptr<OpenFile> file = std::move(it->second);
  files_.erase(it);

  std::expected<void, DosError> result = file->WriteOutBehind();
  file->ReleaseReservation();
  if (file->dirty && file->regular) {
    // CommitAll must still reach this file after it is closed, and perhaps
    // renamed: keep a descriptor of its own on it. A duplicate would not do,
    // since it would keep the sharing lock. When no such descriptor can be
    // had, the file is synced now.
    const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    const int kept = Retry([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC); });
    if (kept >= 0) {
      closedWritten_.push_back(kept);
    } else if (auto synced = SyncDescriptor(file->fd); !synced && result) {
      result = synced;
    }
  }
  // close(2) is not retried: on Linux the descriptor is gone even when it
  // reports EINTR.
  const int fd = std::exchange(file->fd, -1);
  if (::close(fd) != 0 && errno != EINTR && result) result = FailErrno(HostOperation::Close, errno);
  return result;
}

bool PosixDos::IsSameFile(const DosName& name, Handle handle) const {
  const OpenFile* file = FindFile(handle);
  if (file == nullptr) return false;
  auto path = HostPath(name);
  if (!path) return false;
  struct stat named;
  struct stat open;
  if (::stat(path->c_str(), &named) != 0 || ::fstat(file->fd, &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::expected<std::string, DosError> PosixDos::RegularFilePath(const DosName& name) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, name.components);
  if (!found) return std::unexpected(found.error());
  if (!found->exists) return Fail(name.directory ? DosError::PathNotFound : DosError::FileNotFound);
  if (auto regular = RefuseAllButRegular(found->path, name.directory, HostOperation::Open); !regular) {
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
  auto path = RegularFilePath(name);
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
  if (!again || Retry([&] { return ::stat(again->c_str(), &named); }) != 0 ||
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
  auto found = LookupHost(drive->hostRoot, parent.components);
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
  auto old = LookupHost(drive->hostRoot, from.components);
  if (!old) return std::unexpected(old.error());
  if (!old->exists) return Fail(from.directory ? DosError::PathNotFound : DosError::FileNotFound);
  if (to.directory) return Fail(DosError::PathNotFound);
  if (auto regular = RefuseAllButRegular(old->path, from.directory, HostOperation::Rename); !regular) {
    return std::unexpected(regular.error());
  }
  auto target = LookupHost(drive->hostRoot, to.components);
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
  std::expected<void, DosError> result;
  for (auto& [handle, file] : files_) {
    auto written = file->WriteOutBehind();
    if (!written && result) result = written;
  }
  return result;
}

std::expected<void, DosError> PosixDos::CommitAll() {
  std::expected<void, DosError> result = FlushAll();
  auto note = [&result](std::expected<void, DosError> step) {
    if (!step && result) result = step;
  };
  for (auto& [handle, file] : files_) {
    if (!file->dirty || !file->regular) continue;
    note(SyncDescriptor(file->fd));
    file->dirty = false;
  }
  for (int fd : closedWritten_) {
    note(SyncDescriptor(fd));
    ::close(fd);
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
  const Drive* drive = FindDrive(program.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  auto found = LookupHost(drive->hostRoot, program.components);
  if (!found) return std::unexpected(found.error());
  if (!found->exists) return Fail(program.directory ? DosError::PathNotFound : DosError::FileNotFound);
  if (auto regular = RefuseAllButRegular(found->path, program.directory, HostOperation::Execute); !regular) {
    return std::unexpected(regular.error());
  }

  // The program must find on disk what has been written so far.
  auto flushed = FlushAll();
  if (!flushed) return flushed;

  const Drive& current = drives_.at(currentDrive_);
  const std::string directory = JoinHost(current.hostRoot, current.current);
  std::string argument(tail);
  std::vector<char*> argv{found->path.data(), argument.data(), nullptr};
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
  // which the shipped machine ignores for itself, and with no signal blocked.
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
    error = ::posix_spawn(&child, found->path.c_str(), &actions, &attributes, argv.data(),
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
