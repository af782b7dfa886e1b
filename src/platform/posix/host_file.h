// One open file of the DOS machine: a regular host file, the sharing lock that
// DOS compatibility mode takes on it, the program's position in it, and the
// buffers that make the program's small blocks cheap.
//
// Reads are served from a read-ahead buffer and writes are kept behind in a
// buffer, so that the 512-byte blocks the program asks for cost one host call
// per 64 KiB read or 256 KiB written. Neither is visible: every call that
// looks at the file (reads, Truncate, Seek, Close, a commit, running a
// program) first brings the host file up to date. A file written is put on
// disk as a careful copy puts one: the host is asked to start writing back
// every 8 MiB, without waiting for it, and the commit syncs it once at the
// end, when little is left to do.
//
// Keeping writes behind must not hide a full disk: a write is kept only once
// disk space for it is reserved (DiskReservation), so that writing the buffer
// out later cannot run out of room. When no space can be reserved, the buffer
// is written out and from then on every write goes straight to the host,
// which writes exactly the bytes that fit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/posix/disk_reservation.h"
#include "platform/dos.h"
#include "platform/posix/host_errors.h"

namespace platform {

// How a file was opened, as the DOS call that opened it: for reading, for
// writing, or by a create, which cuts a file that exists; CreateNew is a
// create whose open made the file. Look is a read that takes no part in the
// sharing: it holds no lock, so that it refuses no other open and no rename.
enum class Opening { Read, Look, Write, Create, CreateNew };

// A written file that has been closed, still held by the description that
// wrote it until the commit syncs it, with a failure of its background
// write-back that the commit must report.
struct KeptForCommit {
  int fd = -1;
  std::optional<DosError> failure;
};

class HostFile final {
 public:
  static constexpr std::size_t ReadAheadSize = 64 * 1024;
  static constexpr std::size_t WriteBehindSize = 256 * 1024;
  // The host is asked to start writing back once this much has been written
  // out since it was last asked.
  static constexpr off_t StartWriteBackEvery = 8 * 1024 * 1024;

  // The call that asks the host to start writing back a range of a file
  // (sync_file_range unless told): for tests, a write-back that fails.
  using WriteBackCall = int (*)(int fd, off_t from, off_t count);
  static void SetWriteBackCall(WriteBackCall call);

  // Takes over `fd`, just opened as `opening` says (with O_NONBLOCK, so that
  // a FIFO could not hang the open, and without O_TRUNC). Only a regular file
  // is taken, AccessDenied for anything else; a file without its owner's
  // write bit, which DOS calls read-only, is AccessDenied for writing, also to
  // a user (root) whom the host would let write it, unless the open made it.
  // The descriptor is made blocking, the file is locked for sharing (shared
  // for reading, exclusive for writing: SharingViolation when another open
  // holds a lock that conflicts; Look takes none), its buffer is made
  // (std::bad_alloc when there is no memory for it), and a create then cuts
  // it to nothing. On failure the descriptor is closed.
  static std::expected<std::unique_ptr<HostFile>, DosError> Adopt(int fd, Opening opening);

  // As DOS closes a file that a program leaves open: the bytes kept behind
  // are written out and the space reserved ahead is given back.
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // The host descriptor, for asking the host about the file.
  int Descriptor() const { return fd_; }

  // Reads up to buffer.size() bytes at the position: the count read, short
  // only at the end of the file or when the host fails after some bytes.
  // AccessDenied for a file opened for writing only.
  std::expected<std::size_t, DosError> Read(std::span<char> buffer);

  // Writes the bytes at the position: the count written, short when the disk
  // or the limit on file sizes has no room for the rest. AccessDenied for a
  // file opened for reading only.
  std::expected<std::size_t, DosError> Write(std::span<const char> bytes);

  // Room for the next `size` bytes of the file right behind the bytes kept
  // behind, to be built there and then written by WriteRoom without a copy;
  // empty when the file keeps no writes behind or the room would not fit.
  // No Read or Write may come between the two.
  std::span<char> Room(std::size_t size);

  // Writes the first `size` bytes of the room that Room lent, as Write would
  // write them; the room's bytes stay as they are. Should the bytes kept
  // behind have been written out meanwhile (by a cut, a seek, or before a
  // program is run), the room's bytes go straight to the host.
  std::expected<std::size_t, DosError> WriteRoom(std::size_t size);

  // Cuts the file at the position. AccessDenied for a file opened for
  // reading only.
  std::expected<void, DosError> Truncate();

  // Moves the position to `offset` from the start of the file.
  std::expected<void, DosError> Seek(std::uint64_t offset);

  // Writes out the bytes kept behind, so that the host file holds what the
  // program has written. WriteFault when the host wrote fewer of them than
  // it had room for: they were reported to the program as written.
  std::expected<void, DosError> WriteOut();

  // Puts the file on disk when it has been written, cut or created since the
  // last commit; the bytes kept behind must be written out first. A failure
  // of the write-back that was started on the way (sync_file_range) is
  // reported here, once, even when this sync finds nothing wrong.
  std::expected<void, DosError> Commit();

  // Closes the file: the bytes kept behind written out, the space reserved
  // ahead given back, the sharing lock given up. When it has been written
  // since the last commit, its descriptor is not closed but added to
  // `keptForCommit`, with any failure of its background write-back, for the
  // commit to sync the file through the description that wrote it, wherever
  // it is renamed meanwhile. The first failure of the other steps.
  std::expected<void, DosError> Close(std::vector<KeptForCommit>& keptForCommit);

 private:
  // The bytes read from the host ahead of the program's position.
  class ReadAhead final {
   public:
    // Fills `buffer` from the bytes read ahead, reading more from `fd` as
    // they run out; a request as large as the buffer is read straight into
    // `buffer`. The count read, short at the end of the file or when the host
    // fails after some bytes; the failure when it fails first.
    std::expected<std::size_t, DosError> Read(int fd, std::span<char> buffer);

    // Makes the buffer (std::bad_alloc when there is no memory for it).
    void Prepare();

    // True when bytes read ahead are waiting: the descriptor's offset is then
    // ahead of the program's position by that many.
    bool HoldsUnread() const { return next_ != end_; }
    void Forget() { next_ = end_ = 0; }

   private:
    std::vector<char> bytes_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
  };

  // Whether writes are kept behind, or go straight to the host since no
  // space could be reserved for them.
  enum class Buffering { Behind, Through };

  HostFile(int fd, Opening opening) : fd_(fd), opening_(opening) {}

  bool Reads() const { return opening_ != Opening::Write; }
  bool Writes() const { return opening_ != Opening::Read && opening_ != Opening::Look; }

  std::expected<void, DosError> TakeOver(Opening opening);
  std::expected<std::size_t, DosError> Keep(std::span<const char> bytes);
  std::expected<std::size_t, DosError> WriteThrough(std::span<const char> bytes);
  std::expected<std::size_t, DosError> WriteStraight(std::span<const char> bytes);
  void StartWriteBack(off_t start);
  std::expected<void, DosError> DropReadAhead(HostOperation operation);
  std::expected<void, DosError> Settle(HostOperation operation);
  // The background write-back's first failure, taken: reported once.
  std::optional<DosError> TakeWriteBackFailure();

  int fd_;
  Opening opening_;
  // Written, cut or created since the last commit.
  bool writtenSinceCommit_ = false;
  // The program's position in the file. The descriptor's offset is ahead of
  // it by the unread part of the read-ahead, or behind it by the bytes kept
  // behind.
  off_t position_ = 0;
  ReadAhead readAhead_;
  // The bytes kept behind, behindCount_ of them, fewer than WriteBehindSize
  // between calls. Allocated at the first write, with room behind them for a
  // write of less than WriteBehindSize, built there by Room or copied by Write.
  std::unique_ptr<char[]> behind_;
  std::size_t behindCount_ = 0;
  // Where the room that Room lent begins; null when none is lent.
  char* roomFrom_ = nullptr;
  Buffering buffering_ = Buffering::Behind;
  // The host was last asked to start writing back from this offset on.
  off_t writeBackFrom_ = 0;
  // The first errno of a write-back the host was asked to start that failed,
  // 0 for none; reported by the next commit.
  int writeBackError_ = 0;
  // Where the file really ends after a write-out that lost bytes the program
  // had been told were written; negative while none has. A cut never makes
  // the file longer than this, so that no lost byte comes back as a zero.
  off_t lostFrom_ = -1;
  DiskReservation reservation_{static_cast<off_t>(WriteBehindSize)};
};

}  // namespace platform
