// How host errors become DOS errors. Every failing host call goes through
// FromWindowsError() with the operation it belongs to; nothing else turns a
// GetLastError value into a DosError. Windows kept the DOS codes 1 to 36 as
// its own, so most of the table is the identity; what differs is the split of
// "not found" by operation, the codes Windows added later, and the answers
// that are no error at all (a full disk on a write is a short write).
//
//   GetLastError              lookup create lock read write   truncate chdir rename execute
//                             open                    close   seek
//                                                     sync
//   2 FILE_NOT_FOUND          2      3      -    -    -       -        3     2      2
//   3 PATH_NOT_FOUND,
//   267 DIRECTORY, 161
//   BAD_PATHNAME, 53
//   BAD_NETPATH, 67
//   BAD_NET_NAME, 1921
//   CANT_RESOLVE_FILENAME     3      3      -    -    -       -        3     3      3
//   123 INVALID_NAME,
//   206 FILENAME_EXCED_RANGE  123    123    -    -    -       -        123   123    2
//   4 TOO_MANY_OPEN_FILES     4      4      -    -    -       -        -     -      4
//   5 ACCESS_DENIED,
//   1920 CANT_ACCESS_FILE     5      5      5    5    5       5        5     5      5
//   80 FILE_EXISTS,
//   183 ALREADY_EXISTS        5      5      -    -    -       -        5     5      5
//   145 DIR_NOT_EMPTY         -      -      -    -    -       -        -     5      -
//   1224 USER_MAPPED_FILE     -      5      -    -    5       5        -     -      -
//   11 BAD_FORMAT, 191
//   INVALID_EXE_SIGNATURE,
//   193 BAD_EXE_FORMAT, 216
//   EXE_MACHINE_TYPE_MISMATCH -      -      -    -    -       -        -     -      5
//   6 INVALID_HANDLE          6      6      6    6    6       6        6     6      6
//   8 NOT_ENOUGH_MEMORY,
//   14 OUTOFMEMORY, 1450
//   NO_SYSTEM_RESOURCES, 1455
//   COMMITMENT_LIMIT, 1816
//   NOT_ENOUGH_QUOTA          8      8      8    8    8       8        8     8      8
//   89 NO_PROC_SLOTS          -      -      -    -    -       -        -     -      8
//   15 INVALID_DRIVE          15     15     -    -    -       -        15    15     15
//   17 NOT_SAME_DEVICE        -      -      -    -    -       -        -     17     -
//   39 HANDLE_DISK_FULL,
//   112 DISK_FULL             39 (Disk full) in every column; a write: short*
//   19 to 31 (critical)       itself in every column: 19 write-protected, 20 unknown
//                             unit, 21 not ready, ... 29 write fault, 30 read fault,
//                             31 general failure
//   1112 NO_MEDIA_IN_DRIVE,
//   1167 DEVICE_NOT_CONNECTED 21 in every column
//   1785 UNRECOGNIZED_MEDIA   26 in every column
//   1117 IO_DEVICE,
//   1392 FILE_CORRUPT, 1393
//   DISK_CORRUPT, 59
//   UNEXP_NET_ERR, 64
//   NETNAME_DELETED           31     31     31   30   29      29       31    31     31
//   32 SHARING_VIOLATION      32 in every column
//   33 LOCK_VIOLATION         33 in every column but lock, 32 there**
//   "-": no mapping; logged once and reported as 31.
//
//   *  A write that runs out of room is no error: it returns the count of the
//      bytes that fit, which a full disk makes fewer than asked. Flushing a
//      file whose cached bytes find no room is a write fault.
//   ** The lock of a claim or of a backup guard that another run holds is
//      that run's claim: a sharing violation, as an open of a file that
//      another program holds is. A file system that cannot lock at all
//      (1 INVALID_FUNCTION, 50 NOT_SUPPORTED) is no failure: it is used
//      without the guard against other runs, as DOS runs without SHARE
//      loaded, and the lock's caller decides that before this table.
//   Lookup covers the look at a name before it is used (its attributes), so
//   that a missing directory on the way is PathNotFound and a missing last
//   component FileNotFound, as the host itself splits them.
#include "platform/windows/host_errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "platform/held_output.h"

namespace platform {

namespace {

const char* OpName(WindowsOp op) {
  switch (op) {
    case WindowsOp::Lookup: return "name lookup";
    case WindowsOp::Open: return "open";
    case WindowsOp::Create: return "create";
    case WindowsOp::Lock: return "lock";
    case WindowsOp::Read: return "read";
    case WindowsOp::Write: return "write";
    case WindowsOp::Truncate: return "truncate";
    case WindowsOp::Seek: return "seek";
    case WindowsOp::Close: return "close";
    case WindowsOp::Sync: return "sync";
    case WindowsOp::ChangeDirectory: return "change directory";
    case WindowsOp::Rename: return "rename";
    case WindowsOp::Execute: return "execute";
  }
  return "operation";
}

// Says once per operation and error that the host reported something this
// layer has no DOS code for, so that the general failure it becomes can be
// traced.
void LogUnmapped(WindowsOp op, DWORD error) {
  static std::mutex mutex;
  static std::set<std::pair<int, DWORD>> logged;
  const std::lock_guard lock(mutex);
  if (!logged.insert({static_cast<int>(op), error}).second) return;
  WriteHeldOutput();
  std::fprintf(stderr, "talvero: unexpected host error in %s: Windows error %lu\n", OpName(op),
               static_cast<unsigned long>(error));
}

using Operations = std::uint32_t;

constexpr Operations Of(std::initializer_list<WindowsOp> operations) {
  Operations set = 0;
  for (const WindowsOp operation : operations) {
    set |= Operations{1} << static_cast<unsigned>(operation);
  }
  return set;
}

using enum WindowsOp;

constexpr Operations Every = ~Operations{0};
constexpr Operations Naming = Of({Lookup, Open, Create, ChangeDirectory, Rename, Execute});
constexpr Operations Writing = Of({Write, Truncate, Seek, Close, Sync});

struct Rule {
  DWORD errors[6];  // the rest of the list left 0, which is no error
  Operations operations;
  DosError code;

  bool Applies(WindowsOp operation, DWORD error) const {
    return error != 0 && (operations & Of({operation})) != 0 &&
           std::ranges::find(errors, error) != std::end(errors);
  }
};

// The first rule that names the error for the operation gives its code.
constexpr Rule Rules[] = {
    {{ERROR_FILE_NOT_FOUND}, Of({Create, ChangeDirectory}), DosError::PathNotFound},
    {{ERROR_FILE_NOT_FOUND}, Naming, DosError::FileNotFound},
    {{ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY, ERROR_BAD_PATHNAME, ERROR_BAD_NETPATH,
      ERROR_BAD_NET_NAME, ERROR_CANT_RESOLVE_FILENAME},
     Naming, DosError::PathNotFound},
    {{ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE}, Of({Execute}), DosError::FileNotFound},
    {{ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE}, Naming, DosError::InvalidName},
    {{ERROR_TOO_MANY_OPEN_FILES}, Of({Lookup, Open, Create, Execute}),
     DosError::TooManyOpenFiles},
    {{ERROR_ACCESS_DENIED, ERROR_CANT_ACCESS_FILE}, Every, DosError::AccessDenied},
    {{ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}, Naming, DosError::AccessDenied},
    {{ERROR_DIR_NOT_EMPTY}, Of({Rename}), DosError::AccessDenied},
    {{ERROR_USER_MAPPED_FILE}, Of({Create}) | Writing, DosError::AccessDenied},
    {{ERROR_BAD_FORMAT, ERROR_INVALID_EXE_SIGNATURE, ERROR_BAD_EXE_FORMAT,
      ERROR_EXE_MACHINE_TYPE_MISMATCH},
     Of({Execute}), DosError::AccessDenied},
    {{ERROR_INVALID_HANDLE}, Every, DosError::InvalidHandle},
    {{ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_NO_SYSTEM_RESOURCES,
      ERROR_COMMITMENT_LIMIT, ERROR_NOT_ENOUGH_QUOTA},
     Every, DosError::InsufficientMemory},
    {{ERROR_NO_PROC_SLOTS}, Of({Execute}), DosError::InsufficientMemory},
    {{ERROR_INVALID_DRIVE}, Naming, DosError::InvalidDrive},
    {{ERROR_NOT_SAME_DEVICE}, Of({Rename}), DosError::NotSameDevice},
    // No room on the disk is a full disk wherever it is met: a new entry, a
    // flush, a cut, a rename (as on the POSIX host).
    {{ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL}, Every, DosError::DiskFull},
    {{ERROR_NO_MEDIA_IN_DRIVE, ERROR_DEVICE_NOT_CONNECTED}, Every, DosError::DriveNotReady},
    {{ERROR_UNRECOGNIZED_MEDIA}, Every, DosError::UnknownMedium},
    {{ERROR_IO_DEVICE, ERROR_FILE_CORRUPT, ERROR_DISK_CORRUPT, ERROR_UNEXP_NET_ERR,
      ERROR_NETNAME_DELETED},
     Of({Read}), DosError::ReadFault},
    {{ERROR_IO_DEVICE, ERROR_FILE_CORRUPT, ERROR_DISK_CORRUPT, ERROR_UNEXP_NET_ERR,
      ERROR_NETNAME_DELETED},
     Writing, DosError::WriteFault},
    {{ERROR_IO_DEVICE, ERROR_FILE_CORRUPT, ERROR_DISK_CORRUPT, ERROR_UNEXP_NET_ERR,
      ERROR_NETNAME_DELETED},
     Every, DosError::GeneralFailure},
    {{ERROR_SHARING_VIOLATION}, Every, DosError::SharingViolation},
    // The lock of a claim or a backup guard that another run holds.
    {{ERROR_LOCK_VIOLATION}, Of({Lock}), DosError::SharingViolation},
    {{ERROR_LOCK_VIOLATION}, Every, DosError::LockViolation},
};

// The critical errors kept their DOS numbers.
constexpr DWORD CriticalErrors[] = {
    ERROR_WRITE_PROTECT, ERROR_BAD_UNIT,    ERROR_NOT_READY,        ERROR_BAD_COMMAND,
    ERROR_CRC,           ERROR_BAD_LENGTH,  ERROR_SEEK,             ERROR_NOT_DOS_DISK,
    ERROR_SECTOR_NOT_FOUND, ERROR_OUT_OF_PAPER, ERROR_WRITE_FAULT, ERROR_READ_FAULT,
    ERROR_GEN_FAILURE,
};

}  // namespace

DosError FromWindowsError(WindowsOp op, DWORD error) {
  if (std::ranges::find(CriticalErrors, error) != std::end(CriticalErrors)) {
    return static_cast<DosError>(error);
  }
  for (const Rule& rule : Rules) {
    if (rule.Applies(op, error)) return rule.code;
  }
  LogUnmapped(op, error);
  return DosError::GeneralFailure;
}

}  // namespace platform
