#include "platform/posix/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/posix/host_descriptors.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

// Takes the whole-file open-file-description lock that DOS compatibility mode
// sharing needs: shared for reading, exclusive for writing. Such locks belong
// to the open file, not to the process, so two opens in this very process
// conflict with each other as two programs would. A file system that cannot
// lock shares the file without, as DOS runs without SHARE loaded.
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

bool IsCreate(Opening opening) {
  return opening == Opening::Create || opening == Opening::CreateNew;
}

}  // namespace

std::expected<std::unique_ptr<HostFile>, DosError> HostFile::Adopt(int fd, Opening opening) {
  // The file owns the descriptor from here, and closes it on every failure.
  std::unique_ptr<HostFile> file(new HostFile(fd, opening));
  auto taken = file->TakeOver(opening);
  if (!taken) return std::unexpected(taken.error());
  return file;
}

std::expected<void, DosError> HostFile::TakeOver(Opening opening) {
  const HostOperation operation = IsCreate(opening) ? HostOperation::Create : HostOperation::Open;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FailErrno(operation, errno);
  // The name may have been given to something else since it was looked at.
  if (!S_ISREG(st.st_mode)) return Fail(DosError::AccessDenied);
  const bool readOnly = (st.st_mode & S_IWUSR) == 0;
  if (Writes() && opening != Opening::CreateNew && readOnly) return Fail(DosError::AccessDenied);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags == -1 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return FailErrno(operation, errno);
  }
  if (opening != Opening::Look) {
    auto locked = LockWholeFile(fd_, Writes() ? F_WRLCK : F_RDLCK);
    if (!locked) return locked;
  }
  // The buffers are had now, at the opening, so that a machine without the
  // memory for them fails the opening (std::bad_alloc, as any allocation of
  // the file's state) instead of the conversion halfway.
  if (Writes()) {
    behind_ = std::make_unique_for_overwrite<char[]>(2 * WriteBehindSize);
  } else {
    readAhead_.Prepare();
  }
  if (!IsCreate(opening)) return {};
  // Cut only now that the exclusive lock is held, so that a file that another
  // program has open is left whole.
  if (st.st_size > 0 && Retry([&] { return ::ftruncate(fd_, 0); }) != 0) {
    return FailErrno(HostOperation::Truncate, errno);
  }
  writtenSinceCommit_ = true;
  return {};
}

HostFile::~HostFile() {
  (void)WriteOut();
  reservation_.Release(fd_);
  CloseQuietly(fd_);
}

void HostFile::ReadAhead::Prepare() { bytes_.resize(ReadAheadSize); }

std::expected<std::size_t, DosError> HostFile::ReadAhead::Read(int fd, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (next_ == end_) {
      // A large read goes straight into the caller's buffer.
      const bool direct = buffer.size() - done >= ReadAheadSize;
      if (!direct && bytes_.size() < ReadAheadSize) bytes_.resize(ReadAheadSize);
      char* into = direct ? buffer.data() + done : bytes_.data();
      const std::size_t size = direct ? buffer.size() - done : ReadAheadSize;
      const ssize_t got = Retry([&] { return ::read(fd, into, size); });
      if (got < 0) {
        if (done > 0) break;
        return FailErrno(HostOperation::Read, errno);
      }
      if (got == 0) break;
      if (direct) {
        done += static_cast<std::size_t>(got);
        continue;
      }
      next_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t take = std::min(buffer.size() - done, end_ - next_);
    std::memcpy(buffer.data() + done, bytes_.data() + next_, take);
    next_ += take;
    done += take;
  }
  return done;
}

std::expected<std::size_t, DosError> HostFile::Read(std::span<char> buffer) {
  if (!Reads()) return Fail(DosError::AccessDenied);
  auto written = WriteOut();
  if (!written) return std::unexpected(written.error());
  auto got = readAhead_.Read(fd_, buffer);
  if (got) position_ += static_cast<off_t>(*got);
  return got;
}

std::expected<std::size_t, DosError> HostFile::Write(std::span<const char> bytes) {
  if (!Writes()) return Fail(DosError::AccessDenied);
  if (bytes.empty()) return 0;
  roomFrom_ = nullptr;
  auto dropped = DropReadAhead(HostOperation::Write);
  if (!dropped) return std::unexpected(dropped.error());
  return Keep(bytes);
}

std::span<char> HostFile::Room(std::size_t size) {
  roomFrom_ = nullptr;
  if (!Writes() || buffering_ != Buffering::Behind || size >= WriteBehindSize) return {};
  if (!behind_) behind_ = std::make_unique_for_overwrite<char[]>(2 * WriteBehindSize);
  roomFrom_ = behind_.get() + behindCount_;
  return std::span<char>(roomFrom_, size);
}

std::expected<std::size_t, DosError> HostFile::WriteRoom(std::size_t size) {
  char* const from = std::exchange(roomFrom_, nullptr);
  if (from == nullptr) return Fail(DosError::InvalidHandle);
  if (size == 0) return 0;
  const std::span<const char> bytes(from, size);
  auto dropped = DropReadAhead(HostOperation::Write);
  if (!dropped) return std::unexpected(dropped.error());
  if (from != behind_.get() + behindCount_) {
    // Moving the room's bytes to follow what is kept behind now could write
    // over them, and the caller may still look at them.
    auto written = WriteOut();
    if (!written) return std::unexpected(written.error());
    auto put = WriteThrough(bytes);
    if (put) position_ += static_cast<off_t>(*put);
    return put;
  }
  return Keep(bytes);
}

// The bytes of a write kept behind, once space for them is reserved; those
// that Room lent lie there already.
std::expected<std::size_t, DosError> HostFile::Keep(std::span<const char> bytes) {
  const off_t end = position_ + static_cast<off_t>(bytes.size());
  const bool keep = buffering_ == Buffering::Behind && bytes.size() < WriteBehindSize &&
                    reservation_.Reserve(fd_, position_, end);
  if (!keep) return WriteStraight(bytes);
  if (!behind_) behind_ = std::make_unique_for_overwrite<char[]>(2 * WriteBehindSize);
  char* const at = behind_.get() + behindCount_;
  if (bytes.data() != at) std::memcpy(at, bytes.data(), bytes.size());
  behindCount_ += bytes.size();
  position_ = end;
  writtenSinceCommit_ = true;
  if (behindCount_ >= WriteBehindSize) {
    auto written = WriteOut();
    if (!written) return std::unexpected(written.error());
  }
  return bytes.size();
}

// A write that is not kept behind: one too large for the buffer, or any
// write once no space could be reserved (from then on, every write). The
// bytes kept behind go first.
std::expected<std::size_t, DosError> HostFile::WriteStraight(std::span<const char> bytes) {
  if (bytes.size() < WriteBehindSize) buffering_ = Buffering::Through;
  auto written = WriteOut();
  if (!written) return std::unexpected(written.error());
  auto put = WriteThrough(bytes);
  if (put) position_ += static_cast<off_t>(*put);
  return put;
}

// Bytes written straight to the host, as many as fit; an error only for a
// failure other than lack of room.
std::expected<std::size_t, DosError> HostFile::WriteThrough(std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        Retry([&] { return ::write(fd_, bytes.data() + done, bytes.size() - done); });
    if (put < 0) {
      if (IsOutOfRoom(errno)) break;
      return FailErrno(HostOperation::Write, errno);
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
    writtenSinceCommit_ = true;
  }
  return done;
}

// The bytes kept behind have their space reserved, so running out of room
// here means the host broke its promise; the bytes that were already
// reported as written are then lost, and the disk is full.
std::expected<void, DosError> HostFile::WriteOut() {
  if (behindCount_ == 0) return {};
  const std::size_t count = std::exchange(behindCount_, 0);
  const off_t start = position_ - static_cast<off_t>(count);
  auto put = WriteThrough(std::span<const char>(behind_.get(), count));
  const bool whole = put && *put == count;
  if (!whole) {
    // The file ends where the host stopped writing, not where the program was
    // told it would: the position goes back there, and no later cut may take
    // the file beyond it.
    const off_t end = start + static_cast<off_t>(put ? *put : 0);
    if (::lseek(fd_, end, SEEK_SET) >= 0) {
      position_ = end;
      lostFrom_ = lostFrom_ < 0 ? end : std::min(lostFrom_, end);
    }
  }
  if (!put) return std::unexpected(put.error());
  if (!whole) return Fail(DosError::DiskFull);
  StartWriteBack(start);
  return {};
}

namespace {

std::atomic<HostFile::WriteBackCall> writeBackCall{nullptr};

int StartWriting(int fd, off_t from, off_t count) {
  const HostFile::WriteBackCall call = writeBackCall.load(std::memory_order_relaxed);
  return call != nullptr ? call(fd, from, count)
                         : ::sync_file_range(fd, from, count, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

void HostFile::SetWriteBackCall(WriteBackCall call) {
  writeBackCall.store(call, std::memory_order_relaxed);
}

// Asks the host to start putting what was written out from `start` on to
// disk now, without waiting for it: a run ends by syncing everything it
// wrote, and that sync then finds most of the file written already instead of
// all of it still to do. Whether and when the host writes them is invisible
// to the program; a failure it reports is kept for the commit, which must
// report it even when the host has told it to this request alone. Asked for
// every StartWriteBackEvery: each request has a cost of its own, whatever its
// size, and the host writes large ranges best.
void HostFile::StartWriteBack(off_t start) {
  if (start < writeBackFrom_) writeBackFrom_ = start;
  if (position_ - writeBackFrom_ < StartWriteBackEvery) return;
  if (StartWriting(fd_, writeBackFrom_, position_ - writeBackFrom_) != 0 &&
      writeBackError_ == 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS) {
    writeBackError_ = errno;
  }
  writeBackFrom_ = position_;
}

// Gives back the unread part of the read-ahead, so that the descriptor's
// offset is the program's position again.
std::expected<void, DosError> HostFile::DropReadAhead(HostOperation operation) {
  if (!readAhead_.HoldsUnread()) return {};
  readAhead_.Forget();
  if (::lseek(fd_, position_, SEEK_SET) < 0) return FailErrno(operation, errno);
  return {};
}

// The host file and the descriptor's offset as the program has them.
std::expected<void, DosError> HostFile::Settle(HostOperation operation) {
  auto dropped = DropReadAhead(operation);
  if (!dropped) return dropped;
  return WriteOut();
}

std::expected<void, DosError> HostFile::Truncate() {
  if (!Writes()) return Fail(DosError::AccessDenied);
  auto settled = Settle(HostOperation::Truncate);
  if (!settled) return settled;
  // Beyond the end that a lost write-out left, a cut would fill the file
  // with zeros where the lost bytes were.
  if (lostFrom_ >= 0 && position_ > lostFrom_) {
    if (::lseek(fd_, lostFrom_, SEEK_SET) < 0) return FailErrno(HostOperation::Truncate, errno);
    position_ = lostFrom_;
  }
  if (Retry([&] { return ::ftruncate(fd_, position_); }) != 0) {
    return FailErrno(HostOperation::Truncate, errno);
  }
  lostFrom_ = -1;
  reservation_.CutAt(position_);
  writtenSinceCommit_ = true;
  return {};
}

std::expected<void, DosError> HostFile::Seek(std::uint64_t offset) {
  auto settled = Settle(HostOperation::Seek);
  if (!settled) return settled;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return FailErrno(HostOperation::Seek, EOVERFLOW);
  }
  const auto to = static_cast<off_t>(offset);
  if (::lseek(fd_, to, SEEK_SET) < 0) return FailErrno(HostOperation::Seek, errno);
  position_ = to;
  return {};
}

std::optional<DosError> HostFile::TakeWriteBackFailure() {
  const int error = std::exchange(writeBackError_, 0);
  if (error == 0) return std::nullopt;
  return FromErrno(HostOperation::Sync, error);
}

std::expected<void, DosError> HostFile::Commit() {
  if (!writtenSinceCommit_) return {};
  writtenSinceCommit_ = false;
  auto synced = SyncFile(fd_);
  if (!synced) return synced;
  if (const auto failure = TakeWriteBackFailure()) return std::unexpected(*failure);
  return {};
}

std::expected<void, DosError> HostFile::Close(std::vector<KeptForCommit>& keptForCommit) {
  std::expected<void, DosError> result = WriteOut();
  reservation_.Release(fd_);
  if (writtenSinceCommit_) {
    // The description that wrote the file is the one the host tells of a
    // failed write-back; a new one opened now would never hear of it. It is
    // kept without its sharing lock, which closing gives up.
    (void)LockWholeFile(fd_, F_UNLCK);
    keptForCommit.push_back(KeptForCommit{std::exchange(fd_, -1), TakeWriteBackFailure()});
    return result;
  }
  // close(2) is not retried: on Linux the descriptor is gone even when it
  // reports EINTR.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR && result) result = FailErrno(HostOperation::Close, errno);
  return result;
}

}  // namespace platform
