// A full disk on a host that has room: the limit on file sizes lowered for
// the life of the object, with SIGXFSZ ignored, so that a write past the
// limit fails with EFBIG as one on a full disk fails with ENOSPC. talvero's
// main ignores SIGXFSZ for the whole run; a test binary has no such main, so
// the limit ignores it itself while it is lowered.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

}  // namespace support
