// How the host's errors become DOS errors.
//
// Every failing host call of the platform layer that reports an errno turns it
// into a DosError through FromErrno(), with the operation the call belongs to;
// nothing else makes that translation. EINTR is retried wherever it can occur
// (platform/posix/retry.h) and never reaches this table. An errno that the table
// does not name is written to standard error once for its operation and
// reported as GeneralFailure, never quietly as some other code.
//
//   errno            lookup/open  create   read       write      truncate
//                                                     close/sync
//   ENOENT           2 (3 dir)*   3        -          -          -
//   ENOTDIR, ELOOP   3            3        -          -          -
//   ENAMETOOLONG     123          123      -          -          -
//   EACCES, EPERM    5            5        5          5          5
//   EISDIR           5            5        5          5          5
//   EEXIST, EBUSY,
//   ETXTBSY          5            5        -          -          -
//   EMFILE, ENFILE   4            4        -          -          -
//   ENOSPC, EDQUOT   39           39       39         short/39** 39
//   EFBIG            -            -        -          short/39** 39
//   ENOMEM           8            8        8          8          8
//   EROFS            19           19       -          19         19
//   EIO              31           31       30         29         29
//   ENXIO, ENODEV    20           20       20         20         20
//   ENOMEDIUM        21           21       21         21         21
//   EMEDIUMTYPE      26           26       26         26         26
//   EBADF            6            6        6          6          6
//
//   errno            change dir   rename   execute
//   ENOENT           3            2        2
//   ENOTDIR, ELOOP   3            3        3
//   ENAMETOOLONG     123          123      2
//   EACCES, EPERM,
//   EISDIR           5            5        5
//   EEXIST, EBUSY,
//   ETXTBSY          5            5        5
//   ENOTEMPTY        -            5        -
//   ENOEXEC          -            -        5
//   EXDEV            -            17       -
//   ENOSPC, EDQUOT   39           39***    39
//   EMFILE, ENFILE   -            -        4
//   ENOMEM           8            8        8
//   EAGAIN, E2BIG    -            -        8
//   EROFS            19           19       -
//   EIO              31           31       31
//   ENXIO, ENODEV, ENOMEDIUM, EMEDIUMTYPE, EBADF: as in the table above.
//   "-": no mapping; logged once and reported as 31.
//   39: DiskFull, no room on the disk, whatever needed it.
//   *** No room for the new entry of a rename or a link; the caller notes
//       which it was.
//
//   *  A missing last component is FileNotFound, a missing directory on the way
//      PathNotFound; that split is made by the lookup, which knows which
//      component was missing: opening a directory on the way to search it
//      (open directory) reports ENOENT as PathNotFound and is otherwise a
//      lookup. Opening reports ENOENT (a race with a removal) as FileNotFound.
//      Erasing is a lookup that opens nothing: EMFILE and ENFILE have no
//      mapping there.
//   ** A write that runs out of room is no error: it returns the count of the
//      bytes that fit (IsOutOfRoom). Syncing a file whose delayed blocks found
//      no room, or writing out bytes kept behind that find none, is DiskFull
//      all the same, though bytes already reported as written are lost.
//   Locks: EAGAIN or EACCES (another open holds a lock that conflicts) is
//   SharingViolation; a file system that cannot lock (IsLockingUnsupported) is
//   used without sharing checks, as DOS runs without SHARE loaded. ENOMEM and
//   the device errors as above.
//   fsync: every errno is a failure of the sync (EROFS 19, EIO 29, ENOSPC
//   39), except EINVAL for a directory, which a file system that cannot sync
//   one gives (IsDirectoryUnsyncable).
//   lseek: no errno of it has a DOS code (an offset the host cannot take is
//   EINVAL or EOVERFLOW); each is logged and reported as 31.
#pragma once

#include <expected>

#include "platform/dos.h"

namespace platform {

// What the failing host call was doing, as far as the meaning of its errno
// depends on it.
enum class HostOperation {
  Lookup,         // looking a component up in its directory
  OpenDirectory,  // opening a directory on the way, to search it
  Open,
  Create,
  Lock,
  Read,
  Write,
  Truncate,
  Seek,
  Close,
  Sync,
  ChangeDirectory,
  Rename,
  Erase,
  Execute,
};

// "name lookup", "create": the operation as the message of an unmapped errno
// names it.
const char* HostOperationName(HostOperation operation);

// The DOS error that the failure of `operation` with `error` (an errno other
// than EINTR) is, by the table above. An errno without a mapping for the
// operation is logged on standard error, once per operation and errno, and
// is GeneralFailure.
DosError FromErrno(HostOperation operation, int error);

// A failed call's result: the DOS error itself, or the one an errno becomes.
inline std::unexpected<DosError> Fail(DosError error) { return std::unexpected(error); }
inline std::unexpected<DosError> FailErrno(HostOperation operation, int error) {
  return std::unexpected(FromErrno(operation, error));
}

// True when a write's errno says that the disk (or the limit on file sizes)
// has no room for more: the write has written what fit, and the count of it
// is its answer.
bool IsOutOfRoom(int error);

// True when a lock's errno says that the file system cannot lock at all: the
// file is then shared without locks.
bool IsLockingUnsupported(int error);

// True when the errno of a directory's fsync says that the file system cannot
// sync a directory at all (EINVAL): its entries are written in its own time.
bool IsDirectoryUnsyncable(int error);

}  // namespace platform
