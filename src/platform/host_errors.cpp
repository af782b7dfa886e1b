#include "platform/host_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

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
  std::fprintf(stderr, "talvero: unexpected host error in %s: %s (errno %d)\n",
               HostOperationName(operation), std::strerror(error), error);
}

// The operations that take a name: their errors may say what is wrong with
// the name.
bool NamesSomething(HostOperation operation) {
  using enum HostOperation;
  switch (operation) {
    case Lookup: case OpenDirectory: case Open: case Create: case ChangeDirectory: case Rename:
    case Erase: case Execute:
      return true;
    default:
      return false;
  }
}

// The operations that open a descriptor, which a full descriptor table
// refuses.
bool OpensDescriptor(HostOperation operation) {
  using enum HostOperation;
  return operation == Lookup || operation == OpenDirectory || operation == Open ||
         operation == Create || operation == Execute;
}

// The operations that put bytes on the disk, or report that they could not.
bool Writes(HostOperation operation) {
  using enum HostOperation;
  return operation == Write || operation == Truncate || operation == Close || operation == Sync;
}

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
  using enum HostOperation;
  switch (error) {
    case ENOENT:
      if (operation == Create || operation == ChangeDirectory || operation == OpenDirectory) {
        return DosError::PathNotFound;
      }
      if (NamesSomething(operation)) return DosError::FileNotFound;
      break;
    case ENOTDIR:
    case ELOOP:
      if (NamesSomething(operation)) return DosError::PathNotFound;
      break;
    case ENAMETOOLONG:
      if (operation == Execute) return DosError::FileNotFound;
      if (NamesSomething(operation)) return DosError::InvalidName;
      break;
    case EACCES:
      // A lock that another open's lock conflicts with.
      if (operation == Lock) return DosError::SharingViolation;
      return DosError::AccessDenied;
    case EPERM:
    case EISDIR:
      return DosError::AccessDenied;
    case EEXIST:
    case EBUSY:
    case ETXTBSY:
      if (NamesSomething(operation)) return DosError::AccessDenied;
      break;
    case ENOTEMPTY:
      if (operation == Rename) return DosError::AccessDenied;
      break;
    case ENOEXEC:
      if (operation == Execute) return DosError::AccessDenied;
      break;
    case EXDEV:
      if (operation == Rename) return DosError::NotSameDevice;
      break;
    case EMFILE:
    case ENFILE:
      if (OpensDescriptor(operation)) return DosError::TooManyOpenFiles;
      break;
    case ENOSPC:
    case EDQUOT:
      // A create in a directory without room for the entry; DOS programs call
      // that "too many files".
      if (operation == Create) return DosError::TooManyOpenFiles;
      if (Writes(operation)) return DosError::WriteFault;
      break;
    case EFBIG:
      if (Writes(operation)) return DosError::WriteFault;
      break;
    case ENOMEM:
      return DosError::InsufficientMemory;
    case EAGAIN:  // also EWOULDBLOCK
      if (operation == Lock) return DosError::SharingViolation;
      [[fallthrough]];
    case E2BIG:
      if (operation == Execute) return DosError::InsufficientMemory;
      break;
    case EROFS:
      if (operation != Read && operation != Execute) return DosError::WriteProtected;
      break;
    case EIO:
      if (operation == Read) return DosError::ReadFault;
      if (Writes(operation)) return DosError::WriteFault;
      return DosError::GeneralFailure;
    case ENXIO:
    case ENODEV:
      return DosError::UnknownUnit;
    case ENOMEDIUM:
      return DosError::DriveNotReady;
    case EMEDIUMTYPE:
      return DosError::UnknownMedium;
    case EBADF:
      return DosError::InvalidHandle;
    default:
      break;
  }
  LogUnmapped(operation, error);
  return DosError::GeneralFailure;
}

bool IsOutOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool IsLockingUnsupported(int error) {
  return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP;
}

bool IsNothingToSync(int error) { return error == EINVAL || error == EROFS; }

}  // namespace platform
