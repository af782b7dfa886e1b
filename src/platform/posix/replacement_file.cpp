#include "platform/posix/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ASCII.h"
#include "platform/host_cause.h"
#include "platform/posix/host_descriptors.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/host_locks.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

constexpr std::string_view TemporaryMark = ".talvero-";

// How many names are tried for a temporary before the create gives up: a
// directory where that many random names are all taken is no place to write.
constexpr int TemporaryTries = 64;

// A name for the temporary beside `entry`: the entry, the mark and six random
// hexadecimal digits.
std::string TemporaryName(const std::string& entry) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    random = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&random));
  }
  static constexpr char Digits[] = "0123456789abcdef";
  std::string name = entry;
  name += TemporaryMark;
  for (int i = 0; i < 6; ++i) name += Digits[(random >> (4 * i)) & 0xF];
  return name;
}

constexpr std::size_t TemporaryDigits = 6;

// True for a name that TemporaryName gives `entry`, and only for such a name:
// the entry (in any letter case), the mark and six lower-case hexadecimal
// digits.
bool IsTemporaryOf(std::string_view name, const std::string& entry) {
  const std::size_t prefix = entry.size() + TemporaryMark.size();
  if (name.size() != prefix + TemporaryDigits) return false;
  if (!talvero::EqualIgnoringCase(name.substr(0, entry.size()), entry) ||
      name.substr(entry.size(), TemporaryMark.size()) != TemporaryMark) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Takes the lock that marks a temporary as a live run's, held by the file's
// own description (flock(2), which the sharing locks of the opens never
// meet) from its creation until it is renamed or removed. False when another
// holds it: a run's clean-up that is looking at the file.
bool MarkLive(int fd) {
  if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  return IsLockingUnsupported(errno);
}

// True when some open of the file holds a sharing lock on it that a writer's
// lock would conflict with.
bool HeldForSharing(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Removes the temporaries of `entry` that runs which were killed left in the
// directory: regular files of this user's with one link, whose live mark no
// run holds, nor any open a sharing lock. The mark is taken here before the
// file is looked at and held until it is gone, so that a run creating a
// temporary of that name meanwhile sees it taken and chooses another.
void RemoveLeftTemporaries(int directory, const std::string& entry) {
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  for (;;) {
    const dirent* found = ::readdir(dir);
    if (found == nullptr) break;
    const std::string name = found->d_name;
    if (!IsTemporaryOf(name, entry)) continue;
    const int fd = Retry([&] {
      return ::openat(directory, name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0) continue;
    struct stat st;
    struct stat named;
    // The name must still be the file that was opened and looked at.
    const bool left = Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
                      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                      st.st_uid == ::geteuid() && !HeldForSharing(fd) &&
                      ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (left) (void)::unlinkat(directory, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// "user ann", or "user 1001" when the host has no name for the number.
std::string UserNamed(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string("user ") + found->pw_name;
  }
  return "user " + std::to_string(uid);
}

// What stands under the name now, looked at without following a link: only
// nothing, a link or a writable regular file that no one holds for sharing can
// be replaced. The permission bits the replacement takes over are set in
// `mode` for a regular file of the user's own; another owner's bits are never
// taken (a file planted world-readable must not make the user's messages so).
std::expected<void, DosError> RefuseUnreplaceable(int directory, const std::string& entry,
                                                  mode_t& mode, bool& exists) {
  struct stat st;
  if (Retry([&] { return ::fstatat(directory, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return {};
    return FailErrno(HostOperation::Create, errno);
  }
  // In a sticky directory (a shared one, such as /tmp) only the owner of an
  // entry, or of the directory, may replace it: the rename would be refused
  // after the whole conversion, so it is refused now, with its cause.
  struct stat dir;
  const uid_t user = ::geteuid();
  if (user != 0 && st.st_uid != user && ::fstat(directory, &dir) == 0 &&
      (dir.st_mode & S_ISVTX) != 0 && dir.st_uid != user) {
    NoteHostCause(entry + " there is " + UserNamed(st.st_uid) +
                  "'s, in a sticky directory of " + UserNamed(dir.st_uid) +
                  "'s: only they may replace it");
    return Fail(DosError::AccessDenied);
  }
  if (S_ISLNK(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return Fail(DosError::AccessDenied);
  // A file without its owner's write bit is read-only, also to root.
  if ((st.st_mode & S_IWUSR) == 0) return Fail(DosError::AccessDenied);
  const int fd = Retry([&] {
    return ::openat(directory, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd >= 0) {
    const bool held = HeldForSharing(fd);
    if (held) NoteHostCause(FindLockHolder(fd).description + " holds a lock on " + entry + " there");
    ::close(fd);
    if (held) return Fail(DosError::SharingViolation);
  }
  if (st.st_uid == ::geteuid()) {
    mode = st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    exists = true;
  }
  return {};
}

// True when the errno of an O_TMPFILE open says that the file system (or the
// kernel) has no unnamed files, so that a named temporary must do.
bool LacksUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

std::expected<ReplacementFile::Created, DosError> ReplacementFile::Create(
    const std::string& directory, const std::string& entry, Naming naming) {
  std::unique_ptr<ReplacementFile> file(new ReplacementFile());
  file->entry_ = entry;
  file->directory_ =
      Retry([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (file->directory_ < 0 && errno == EACCES) {
    // A directory that may be written but not read: it cannot be synced, but
    // the file can be put in it all the same.
    file->directory_ =
        Retry([&] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    file->syncable_ = false;
  }
  if (file->directory_ < 0) return FailErrno(HostOperation::Create, errno);

  mode_t mode = 0;
  bool exists = false;
  if (auto replaceable = RefuseUnreplaceable(file->directory_, entry, mode, exists); !replaceable) {
    return std::unexpected(replaceable.error());
  }
  RemoveLeftTemporaries(file->directory_, entry);

  constexpr int Flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  errno = EOPNOTSUPP;
  if (naming == Naming::UnnamedWherePossible) {
    fd = Retry([&] { return ::openat(file->directory_, ".", Flags | O_TMPFILE, 0666); });
  }
  if (fd >= 0) {
    // Unnamed, it is no one else's to see until it is linked, marked by then.
    file->own_ = ReopenReadOnly(fd);
    if (file->own_ < 0) file->own_ = Retry([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (file->own_ < 0 || !MarkLive(file->own_)) {
      const int error = file->own_ < 0 ? errno : EAGAIN;
      ::close(fd);
      return FailErrno(HostOperation::Create, error);
    }
  } else if (LacksUnnamedFiles(errno)) {
    for (int attempt = 0; attempt < TemporaryTries && fd < 0; ++attempt) {
      std::string name = TemporaryName(entry);
      fd = Retry([&] {
        return ::openat(file->directory_, name.c_str(), Flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      });
      if (fd < 0) {
        if (errno != EEXIST) break;
        continue;
      }
      // Marked at once through a description of its own, which stays open
      // until the file is renamed or removed. Another run's clean-up may
      // have taken the new file for a left one in the moment between: it
      // holds the mark then, or has removed the name already, and the file
      // is left to it.
      file->own_ = Retry([&] {
        return ::openat(file->directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      });
      if (file->own_ < 0) file->own_ = Retry([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
      if (file->own_ < 0) {
        const int error = errno;
        ::close(fd);
        (void)::unlinkat(file->directory_, name.c_str(), 0);
        return FailErrno(HostOperation::Create, error);
      }
      struct stat made;
      struct stat named;
      const bool ours = MarkLive(file->own_) && ::fstat(fd, &made) == 0 && made.st_nlink == 1 &&
                        ::fstatat(file->directory_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        named.st_dev == made.st_dev && named.st_ino == made.st_ino;
      if (!ours) {
        CloseQuietly(std::exchange(file->own_, -1));
        ::close(fd);
        fd = -1;
        errno = EEXIST;
        continue;
      }
      // Moved, not copied: a copy could find no memory with the file made,
      // and leave it with no one who knows its name.
      file->temporary_ = std::move(name);
    }
  }
  if (fd < 0) return FailErrno(HostOperation::Create, errno);

  // The bits of the file it replaces, or those the umask left; always with
  // the owner's write bit, which the next run needs to replace it in turn.
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    const mode_t wanted = (exists ? mode : st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) | S_IWUSR;
    if ((st.st_mode & 07777) != wanted) (void)::fchmod(fd, wanted);
  }
  file->writing_ = fd;
  return Created{std::move(file), fd};
}

ReplacementFile::~ReplacementFile() { Discard(); }

std::expected<void, DosError> ReplacementFile::LinkUnnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(own_);
  for (int attempt = 0; attempt < TemporaryTries; ++attempt) {
    std::string name = TemporaryName(entry_);
    int linked = Retry([&] {
      return ::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW);
    });
    // Without /proc, a privileged process can still link the file by its
    // descriptor.
    if (linked != 0 && errno == ENOENT) {
      linked = Retry([&] { return ::linkat(own_, "", directory_, name.c_str(), AT_EMPTY_PATH); });
    }
    if (linked == 0) {
      // Moved, not copied: a copy could find no memory with the link made,
      // and leave it with no one who knows its name.
      temporary_ = std::move(name);
      return {};
    }
    if (errno == ENOSPC || errno == EDQUOT) {
      NoteHostCause("there is no room on the disk for the new " + entry_ + "'s name");
    }
    if (errno != EEXIST) return FailErrno(HostOperation::Rename, errno);
  }
  return FailErrno(HostOperation::Rename, EEXIST);
}

std::expected<void, DosError> ReplacementFile::PutInPlace() {
  if (done_) return Fail(DosError::FileNotFound);
  if (temporary_.empty()) {
    if (auto linked = LinkUnnamed(); !linked) {
      Discard();
      return linked;
    }
  }
  // In a directory that others may write, another program may have put a
  // file of its own under the temporary name: that one never takes the name.
  if (!Holds(temporary_)) {
    NoteHostCause("another program replaced the new " + entry_ + " before it took its name");
    temporary_.clear();
    Discard();
    return Fail(DosError::AccessDenied);
  }
  // The one rename that replaces: what stood under the name, a link among
  // others, is replaced as a name.
  if (Retry([&] {
        return ::renameat(directory_, temporary_.c_str(), directory_, entry_.c_str());
      }) != 0) {
    const int error = errno;
    Discard();
    return FailErrno(HostOperation::Rename, error);
  }
  temporary_.clear();
  // What was written is what stands: another program may have put a file
  // under the name since.
  if (!Holds(entry_)) {
    NoteHostCause("another program replaced " + entry_ + " after it was written");
    Discard();
    return Fail(DosError::AccessDenied);
  }
  // A directory that could only be held as a path is synced with its whole
  // file system, through the file.
  auto synced = syncable_ ? SyncDirectory(directory_) : SyncFileSystem(own_);
  Discard();
  return synced;
}

bool ReplacementFile::Holds(const std::string& name) const {
  struct stat written;
  struct stat named;
  return ::fstat(own_, &written) == 0 &&
         Retry([&] { return ::fstatat(directory_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW); }) == 0 &&
         named.st_dev == written.st_dev && named.st_ino == written.st_ino;
}

void ReplacementFile::Discard() {
  if (!temporary_.empty()) (void)::unlinkat(directory_, temporary_.c_str(), 0);
  temporary_.clear();
  CloseQuietly(std::exchange(own_, -1));
  CloseQuietly(std::exchange(directory_, -1));
  done_ = true;
}

}  // namespace platform
