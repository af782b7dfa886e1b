#include "files/DOSERRORS.h"

#include "platform/host_names.h"

namespace talvero {

using platform::DosError;

Condition CriticalDiskCondition(DosError error) {
  switch (error) {
    case DosError::DriveNotReady: return Condition::DiskNotReady;
    case DosError::WriteProtected: return Condition::PermissionDenied;
    case DosError::UnknownMedium: return Condition::DiskMediaError;
    case DosError::WriteFault: return Condition::DeviceFault;
    case DosError::UnknownUnit: return Condition::DeviceUnavailable;
    default: return Condition::DeviceIOError;
  }
}

Condition DosCondition(DosOperation operation, DosError error) {
  if (platform::IsCritical(error)) return CriticalDiskCondition(error);
  if (error == DosError::SharingViolation || error == DosError::LockViolation) {
    return Condition::PermissionDenied;
  }
  if (error == DosError::InvalidName) return Condition::BadFileName;
  // No room on the disk is a full disk, whatever the operation needed it for.
  if (error == DosError::DiskFull) return Condition::DiskFull;

  switch (operation) {
    case DosOperation::Resolve:
      return Condition::PathNotFound;
    case DosOperation::OpenInput:
      switch (error) {
        case DosError::PathNotFound: return Condition::PathNotFound;
        case DosError::AccessDenied: return Condition::PathFileAccessError;
        // No handle left is no missing file: said as a missing file, it
        // would send the user looking for one, or for an earlier run. Nor is
        // the system's lack of memory for the file's state.
        case DosError::TooManyOpenFiles: return Condition::TooManyFiles;
        case DosError::InsufficientMemory: return Condition::OutOfMemory;
        default: return Condition::FileNotFound;
      }
    case DosOperation::OpenOutput:
      switch (error) {
        case DosError::PathNotFound: return Condition::PathNotFound;
        case DosError::AccessDenied: return Condition::PathFileAccessError;
        case DosError::FileNotFound: return Condition::FileNotFound;
        case DosError::InsufficientMemory: return Condition::OutOfMemory;
        default: return Condition::TooManyFiles;
      }
    case DosOperation::Read:
    case DosOperation::Write:
    case DosOperation::Close:
    case DosOperation::Commit:
      return Condition::PathFileAccessError;
    case DosOperation::ChangeDirectory:
      return error == DosError::AccessDenied ? Condition::PathFileAccessError
                                             : Condition::PathNotFound;
    case DosOperation::Rename:
      switch (error) {
        case DosError::FileNotFound: return Condition::FileNotFound;
        case DosError::PathNotFound: return Condition::PathNotFound;
        case DosError::AccessDenied: return Condition::FileAlreadyExists;
        case DosError::NotSameDevice: return Condition::RenameAcrossDisks;
        default: return Condition::IllegalFunctionCall;
      }
  }
  return Condition::IllegalFunctionCall;
}

Condition ResolveCondition(std::string_view name, DosError error) {
  if (error == DosError::InvalidDrive) {
    // "Q:FILE.TXT" names a device the program cannot reach; "Q:\FILE.TXT" is a
    // path whose first step is missing.
    const bool drivePrefix = platform::DrivePrefix(name).has_value();
    const bool separator = name.find_first_of("\\/") != std::string_view::npos;
    return drivePrefix && !separator ? Condition::DeviceUnavailable : Condition::PathNotFound;
  }
  return DosCondition(DosOperation::Resolve, error);
}

void RaiseDosError(DosOperation operation, DosError error, std::string_view name,
                   std::source_location where) {
  Raise(DosCondition(operation, error), name, where);
}

}  // namespace talvero
