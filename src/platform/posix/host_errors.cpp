#include "platform/posix/host_errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "platform/held_output.h"

namespace platform {

namespace {

// Says once per operation and errno that the host reported something this
// layer has no DOS code for, so that the general failure it becomes can be
// traced.
void LogUnmapped(HostOperation operation, int error) {
  static std::mutex mutex;
  static std::set<std::pair<HostOperation, int>> logged;
  const std::lock_guard lock(mutex);
  if (!logged.insert({operation, error}).second) return;
  WriteHeldOutput();
  std::fprintf(stderr, "talvero: unexpected host error in %s: %s (errno %d)\n",
               HostOperationName(operation), std::strerror(error), error);
}

// A set of operations, one bit each.
using Operations = std::uint32_t;

constexpr Operations Of(std::initializer_list<HostOperation> operations) {
  Operations set = 0;
  for (const HostOperation operation : operations) {
    set |= Operations{1} << static_cast<unsigned>(operation);
  }
  return set;
}

using enum HostOperation;

constexpr Operations Every = ~Operations{0};
// The operations that take a name: their errors may say what is wrong with it.
constexpr Operations Naming =
    Of({Lookup, OpenDirectory, Open, Create, ChangeDirectory, Rename, Erase, Execute});
// The operations that open a descriptor, which a full descriptor table refuses.
constexpr Operations Opening = Of({Lookup, OpenDirectory, Open, Create, Execute});
// The operations that put bytes on the disk, or report that they could not.
constexpr Operations Writing = Of({Write, Truncate, Close, Sync});

// One line of the table: these errnos, in these operations, are this code.
struct Rule {
  int errors[3];  // the rest of the list left 0, which is no errno
  Operations operations;
  DosError code;

  bool Applies(HostOperation operation, int error) const {
    return error != 0 && (operations & Of({operation})) != 0 &&
           std::ranges::find(errors, error) != std::end(errors);
  }
};

// The table of the header, read from the top: the first rule that names the
// errno and the operation gives the code.
constexpr Rule Rules[] = {
    {{ENOENT}, Of({Create, ChangeDirectory, OpenDirectory}), DosError::PathNotFound},
    {{ENOENT}, Naming, DosError::FileNotFound},
    {{ENOTDIR, ELOOP}, Naming, DosError::PathNotFound},
    {{ENAMETOOLONG}, Of({Execute}), DosError::FileNotFound},
    {{ENAMETOOLONG}, Naming, DosError::InvalidName},
    // A lock that another open's lock conflicts with.
    {{EACCES, EAGAIN}, Of({Lock}), DosError::SharingViolation},
    {{EACCES, EPERM, EISDIR}, Every, DosError::AccessDenied},
    {{EEXIST, EBUSY, ETXTBSY}, Naming, DosError::AccessDenied},
    {{ENOTEMPTY}, Of({Rename}), DosError::AccessDenied},
    {{ENOEXEC}, Of({Execute}), DosError::AccessDenied},
    {{EXDEV}, Of({Rename}), DosError::NotSameDevice},
    {{EMFILE, ENFILE}, Opening, DosError::TooManyOpenFiles},
    // No room on the disk, whatever needed it: a file's blocks, a sync's, a
    // new entry of a directory. The limit on file sizes is a full disk too.
    {{ENOSPC, EDQUOT}, Every, DosError::DiskFull},
    {{EFBIG}, Writing, DosError::DiskFull},
    {{ENOMEM}, Every, DosError::InsufficientMemory},
    {{EAGAIN, E2BIG}, Of({Execute}), DosError::InsufficientMemory},
    {{EROFS}, Every & ~Of({Read, Execute}), DosError::WriteProtected},
    {{EIO}, Of({Read}), DosError::ReadFault},
    {{EIO}, Writing, DosError::WriteFault},
    {{EIO}, Every, DosError::GeneralFailure},
    {{ENXIO, ENODEV}, Every, DosError::UnknownUnit},
    {{ENOMEDIUM}, Every, DosError::DriveNotReady},
    {{EMEDIUMTYPE}, Every, DosError::UnknownMedium},
    {{EBADF}, Every, DosError::InvalidHandle},
};

}  // namespace

const char* HostOperationName(HostOperation operation) {
  switch (operation) {
    case HostOperation::Lookup: return "name lookup";
    case HostOperation::OpenDirectory: return "open directory";
    case HostOperation::Open: return "open";
    case HostOperation::Create: return "create";
    case HostOperation::Lock: return "lock";
    case HostOperation::Read: return "read";
    case HostOperation::Write: return "write";
    case HostOperation::Truncate: return "truncate";
    case HostOperation::Seek: return "seek";
    case HostOperation::Close: return "close";
    case HostOperation::Sync: return "sync";
    case HostOperation::ChangeDirectory: return "change directory";
    case HostOperation::Rename: return "rename";
    case HostOperation::Erase: return "erase";
    case HostOperation::Execute: return "execute";
  }
  return "operation";
}

DosError FromErrno(HostOperation operation, int error) {
  for (const Rule& rule : Rules) {
    if (rule.Applies(operation, error)) return rule.code;
  }
  LogUnmapped(operation, error);
  return DosError::GeneralFailure;
}

bool IsOutOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool IsLockingUnsupported(int error) {
  return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP;
}

bool IsDirectoryUnsyncable(int error) { return error == EINVAL; }

}  // namespace platform
