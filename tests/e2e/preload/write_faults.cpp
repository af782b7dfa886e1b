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
//
// It makes a sync fail as a disk gone read-only, a failed write-back or a
// full disk does: the Nth call of fsync, fdatasync or syncfs of the process
// (counted from 1, on files and directories alike) fails with the errno, and
// the path it was called on is written as a line to a file, so that a test
// knows that the fault fired and where:
//
//   TALVERO_FAIL_SYNC        "EROFS:3": the errno (EROFS, EIO, ENOSPC, EDQUOT,
//                            EINVAL) and which sync fails
//   TALVERO_FAIL_SYNC_FIRED  the file that names the synced path
//
// It makes a call that gives a file a new name in a directory (link, linkat,
// rename, renameat, renameat2), or an opening of a directory (open or openat
// with O_DIRECTORY), fail as a full disk or a failing one does: the Nth such
// call of the process fails with the errno, and the call and its name are
// written as a line to a file:
//
//   TALVERO_FAIL_ENTRY       "ENOSPC:2": the errno and which new name fails
//   TALVERO_FAIL_OPENDIR     "ENOSPC:3": the errno and which directory opening
//                            fails
//   TALVERO_FAIL_FIRED       the file that names the call ("linkat NAME")
//
// And it pauses the run at a rename, for another program to act there: the
// first rename (rename, renameat, renameat2) whose new name ends in a given
// name runs a shell command just before it, and one just after it.
//
//   TALVERO_HOOK_RENAME_TO   the end of the new name ("TALVERO.BAK")
//   TALVERO_HOOK_BEFORE      the command run before that rename
//   TALVERO_HOOK_AFTER       the command run after it
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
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
  if (name == "EROFS") return EROFS;
  if (name == "EDQUOT") return EDQUOT;
  if (name == "EINVAL") return EINVAL;
  return 0;
}

std::atomic<int> syncsSeen{0};

// The errno that this sync of `fd` is to fail with, 0 for none; a sync that
// fails is named in the file that says so.
int SyncFault(int fd) {
  const char* fault = std::getenv("TALVERO_FAIL_SYNC");
  if (fault == nullptr) return 0;
  const std::string text = fault;
  const auto colon = text.find(':');
  const int error = ErrnoNamed(text.substr(0, colon));
  const int nth = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
  if (++syncsSeen != nth || error == 0) return 0;
  if (const char* fired = std::getenv("TALVERO_FAIL_SYNC_FIRED")) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = ::readlink(link, target, sizeof target - 2);
    const int out = ::open(fired, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0 && size > 0) {
      target[size] = '\n';
      static const WriteCall real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
      (void)real(out, target, static_cast<size_t>(size) + 1);
    }
    if (out >= 0) ::close(out);
  }
  return error;
}

using SyncCall = int (*)(int);

int Sync(const char* name, int fd) {
  if (const int error = SyncFault(fd); error != 0) {
    errno = error;
    return -1;
  }
  const SyncCall real = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
  return real(fd);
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

extern "C" int fsync(int fd) { return Sync("fsync", fd); }
extern "C" int fdatasync(int fd) { return Sync("fdatasync", fd); }
extern "C" int syncfs(int fd) { return Sync("syncfs", fd); }

namespace {

std::atomic<int> entriesSeen{0};
std::atomic<int> directoriesSeen{0};

// The errno that this call, the next of those `variable` counts, is to fail
// with, 0 for none; a call that fails is named in the file that says so.
int CallFault(const char* variable, std::atomic<int>& seen, const char* call, const char* name) {
  const char* fault = std::getenv(variable);
  if (fault == nullptr) return 0;
  const std::string text = fault;
  const auto colon = text.find(':');
  const int error = ErrnoNamed(text.substr(0, colon));
  const int nth = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
  if (++seen != nth || error == 0) return 0;
  if (const char* fired = std::getenv("TALVERO_FAIL_FIRED")) {
    const std::string line = std::string(call) + " " + (name != nullptr ? name : "") + "\n";
    const int out = ::open(fired, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      static const WriteCall real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
      (void)real(out, line.data(), line.size());
      ::close(out);
    }
  }
  return error;
}

int EntryFault(const char* call, const char* to) {
  return CallFault("TALVERO_FAIL_ENTRY", entriesSeen, call, to);
}

int DirectoryFault(const char* call, const char* path, int flags) {
  if ((flags & O_DIRECTORY) == 0) return 0;
  return CallFault("TALVERO_FAIL_OPENDIR", directoriesSeen, call, path);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  using Call = int (*)(const char*, int, ...);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (const int error = DirectoryFault("open", path, flags); error != 0) {
    errno = error;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
  using Call = int (*)(int, const char*, int, ...);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (const int error = DirectoryFault("openat", path, flags); error != 0) {
    errno = error;
    return -1;
  }
  return real(directory, path, flags, mode);
}

extern "C" int link(const char* from, const char* to) {
  using Call = int (*)(const char*, const char*);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "link"));
  if (const int error = EntryFault("link", to); error != 0) {
    errno = error;
    return -1;
  }
  return real(from, to);
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  using Call = int (*)(int, const char*, int, const char*, int);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "linkat"));
  if (const int error = EntryFault("linkat", to); error != 0) {
    errno = error;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}

namespace {

std::atomic<bool> hookUsed{false};

// True, once, for the rename whose new name the hook is for.
bool HookedRename(const char* to) {
  const char* end = std::getenv("TALVERO_HOOK_RENAME_TO");
  if (end == nullptr || to == nullptr) return false;
  const std::size_t length = std::strlen(end);
  const std::size_t size = std::strlen(to);
  if (size < length || std::strcmp(to + size - length, end) != 0) return false;
  if (hookUsed.exchange(true)) return false;
  // The commands' own renames (mv) are no run's.
  ::unsetenv("TALVERO_HOOK_RENAME_TO");
  return true;
}

void RunHook(const char* variable) {
  if (const char* command = std::getenv(variable)) (void)std::system(command);
}

template <typename Call>
int AroundRename(const char* to, Call call) {
  const bool hooked = HookedRename(to);
  if (hooked) RunHook("TALVERO_HOOK_BEFORE");
  const int result = call();
  const int error = errno;
  if (hooked) RunHook("TALVERO_HOOK_AFTER");
  errno = error;
  return result;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Call = int (*)(const char*, const char*);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "rename"));
  if (const int error = EntryFault("rename", to); error != 0) {
    errno = error;
    return -1;
  }
  return AroundRename(to, [&] { return real(from, to); });
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Call = int (*)(int, const char*, int, const char*);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "renameat"));
  if (const int error = EntryFault("renameat", to); error != 0) {
    errno = error;
    return -1;
  }
  return AroundRename(to, [&] { return real(fromDir, from, toDir, to); });
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) {
  using Call = int (*)(int, const char*, int, const char*, unsigned int);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "renameat2"));
  if (const int error = EntryFault("renameat2", to); error != 0) {
    errno = error;
    return -1;
  }
  return AroundRename(to, [&] { return real(fromDir, from, toDir, to, flags); });
}
