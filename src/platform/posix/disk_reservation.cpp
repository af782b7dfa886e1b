/*
 * Reserves blocks ahead of a file's writes, generously first and then by the small step, and later
 * frees those beyond its real size.
 */
#include "platform/posix/disk_reservation.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/retry.h"

namespace platform {

bool DiskReservation::Extend(int fd, off_t position, off_t end) {
  rlimit limit{};
  const bool limited =
      ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  if (limited && static_cast<rlim_t>(end) > limit.rlim_cur) return false;
  const off_t from = std::max(reservedEnd_, position);
  // Written up to 20 MiB, a file first tries for 40 MiB, and for step_ ahead only if that fails.
  for (const off_t ahead : {std::clamp(position, Ahead, MostAhead), step_}) {
    off_t to = std::max<off_t>(end, position + ahead);
    // Cannot fall below end, which was checked against the limit above.
    if (limited) to = std::min<off_t>(to, static_cast<off_t>(limit.rlim_cur));
    // Noted before the call, so that Release also covers a failed attempt.
    tried_ = std::max(tried_, to);
    if (Retry([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from); }) == 0) {
      reservedEnd_ = to;
      return true;
    }
  }
  return false;
}

void DiskReservation::Release(int fd) {
  struct stat st;
  if (tried_ == 0 || ::fstat(fd, &st) != 0) return;
  if (tried_ > st.st_size) {
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, tried_ - st.st_size);
    // Some file systems free blocks beyond the end only on a truncation,
    // also to the same size.
    Retry([&] { return ::ftruncate(fd, st.st_size); });
  }
  reservedEnd_ = 0;
  tried_ = 0;
}

}  // namespace platform
