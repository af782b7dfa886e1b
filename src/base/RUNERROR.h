// The one error the program raises.
//
// Every operation of the program that fails throws a RunError: it carries the
// condition (a fixed text such as "File not found") and the place in the source
// where the failure arose. Nothing between the failing operation and the run
// control catches it; the run control chooses the ending from the error stage in
// force, and only the fatal report shows the condition's text and place.
#pragma once

#include <exception>
#include <source_location>
#include <string_view>

namespace talvero {

enum class Condition {
  IllegalFunctionCall,   // "Illegal function call"
  OutOfMemory,           // "Out of memory"
  OutOfStringSpace,      // "Out of string space"
  BadFileNameOrNumber,   // "Bad file name or number"
  BadFileName,           // "Bad file name"
  FileAlreadyOpen,       // "File already open"
  FileNotFound,          // "File not found"
  PathNotFound,          // "Path not found"
  PathFileAccessError,   // "Path/File access error"
  PermissionDenied,      // "Permission denied"
  TooManyFiles,          // "Too many files"
  InputPastEndOfFile,    // "Input past end of file"
  BadFileMode,           // "Bad file mode"
  DiskFull,              // "Disk full"
  DiskNotReady,          // "Disk not ready"
  DiskMediaError,        // "Disk-media error"
  DeviceFault,           // "Device fault"
  DeviceUnavailable,     // "Device unavailable"
  DeviceIOError,         // "Device I/O error"
  FileAlreadyExists,     // "File already exists"
  RenameAcrossDisks,     // "Rename across disks"
};

// The fixed text of a condition, exactly as the user sees it.
std::string_view ConditionText(Condition condition);

class RunError final : public std::exception {
 public:
  RunError(Condition condition, std::source_location where) noexcept
      : condition_(condition), where_(where) {}

  Condition condition() const noexcept { return condition_; }
  const std::source_location& where() const noexcept { return where_; }
  const char* what() const noexcept override;

 private:
  Condition condition_;
  std::source_location where_;
};

// Throws a RunError for the condition, recording the caller's place.
[[noreturn]] void Raise(Condition condition,
                        std::source_location where = std::source_location::current());

}  // namespace talvero
