// Disk space reserved for a file ahead of its writes.
//
// Bytes that a file keeps behind are reported to the program as written
// before they reach the host, so they may be kept only once the disk has room
// for them: their space is reserved first (fallocate without changing the
// size), and writing them out later cannot then run out of room. A
// reservation also keeps within the host's limit on file sizes, which
// fallocate does not look at, so that a write the limit would cut short is
// never kept behind.
#pragma once

#include <sys/types.h>

#include <algorithm>

namespace platform {

class DiskReservation final {
 public:
  // Space is reserved ahead while the disk has it: at least this far, and as
  // far ahead as the file is long, up to MostAhead, so that a file costs a
  // few reservations that double (8 MiB, 16, 32, ...) rather than one per
  // write-out, and never holds much more than its own size again.
  static constexpr off_t Ahead = 8 * 1024 * 1024;
  static constexpr off_t MostAhead = 1024 * 1024 * 1024;

  // Near a full disk, `step` (one write-out's worth) is reserved at a time.
  explicit DiskReservation(off_t step) : step_(step) {}

  // True when the file open on `fd`, written up to `position`, has space
  // reserved for bytes up to `end`, reserving more (as far ahead of the
  // position as above, else `step`) when it has not; false when the disk or
  // the limit on file sizes has no room for them.
  bool Reserve(int fd, off_t position, off_t end) {
    return end <= reservedEnd_ || Extend(fd, position, end);
  }

  // The file was cut to `size`: the space reserved beyond it may have gone.
  void CutAt(off_t size) { reservedEnd_ = std::min(reservedEnd_, size); }

  // Gives back the space reserved beyond the end of the file open on `fd`,
  // which would otherwise stay allocated after closing.
  void Release(int fd);

 private:
  bool Extend(int fd, off_t position, off_t end);

  off_t step_;
  // Space is reserved up to this offset; reservations were tried up to the
  // other (a failed one may have left part of its space allocated).
  off_t reservedEnd_ = 0;
  off_t tried_ = 0;
};

}  // namespace platform
