// A library that the end-to-end tests preload into the built program to make
// the host's write(2) fail as a failing disk does: the Nth write into a file
// of one directory (counted from 1, by name or unnamed as a new output is
// until it takes its name) fails with a chosen errno, and writes anywhere else
// (standard output and error among them) go through. It is set by the
// environment of the one run that preloads it:
//
//   TALVERO_FAIL_WRITE_DIR  the directory, as /proc/self/fd shows it
//   TALVERO_FAIL_WRITE      "EIO:2": the errno (EIO, ENOSPC, EFBIG, EAGAIN)
//                           and which write fails
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);

std::atomic<int> writesSeen{0};

int ErrnoNamed(const std::string& name) {
  if (name == "EIO") return EIO;
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EFBIG") return EFBIG;
  if (name == "EAGAIN") return EAGAIN;
  return 0;
}

// True when the descriptor is open on a file of the directory.
bool InDirectory(int fd, const char* directory) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, target, sizeof target - 1);
  if (size <= 0) return false;
  target[size] = '\0';
  const std::size_t length = std::strlen(directory);
  return std::strncmp(target, directory, length) == 0 && target[length] == '/';
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  static const WriteCall real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
  const char* directory = std::getenv("TALVERO_FAIL_WRITE_DIR");
  const char* fault = std::getenv("TALVERO_FAIL_WRITE");
  if (directory != nullptr && fault != nullptr && InDirectory(fd, directory)) {
    const std::string text = fault;
    const auto colon = text.find(':');
    const int error = ErrnoNamed(text.substr(0, colon));
    const int nth = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
    if (++writesSeen == nth && error != 0) {
      errno = error;
      return -1;
    }
  }
  return real(fd, bytes, count);
}
