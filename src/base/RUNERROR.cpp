#include "base/RUNERROR.h"

namespace talvero {

std::string_view ConditionText(Condition condition) {
  switch (condition) {
    case Condition::IllegalFunctionCall: return "Illegal function call";
    case Condition::OutOfMemory: return "Out of memory";
    case Condition::OutOfStringSpace: return "Out of string space";
    case Condition::BadFileNameOrNumber: return "Bad file name or number";
    case Condition::BadFileName: return "Bad file name";
    case Condition::FileAlreadyOpen: return "File already open";
    case Condition::FileNotFound: return "File not found";
    case Condition::PathNotFound: return "Path not found";
    case Condition::PathFileAccessError: return "Path/File access error";
    case Condition::PermissionDenied: return "Permission denied";
    case Condition::TooManyFiles: return "Too many files";
    case Condition::InputPastEndOfFile: return "Input past end of file";
    case Condition::BadFileMode: return "Bad file mode";
    case Condition::DiskFull: return "Disk full";
    case Condition::DiskNotReady: return "Disk not ready";
    case Condition::DiskMediaError: return "Disk-media error";
    case Condition::DeviceFault: return "Device fault";
    case Condition::DeviceUnavailable: return "Device unavailable";
    case Condition::DeviceIOError: return "Device I/O error";
    case Condition::FileAlreadyExists: return "File already exists";
    case Condition::RenameAcrossDisks: return "Rename across disks";
  }
  return "Unknown error";
}

const char* RunError::what() const noexcept { return ConditionText(condition_).data(); }

void Raise(Condition condition, std::string_view name, std::source_location where) {
  throw RunError(condition, name, where);
}

}  // namespace talvero
