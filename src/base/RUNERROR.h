// The one error the program raises.
//
// Every operation of the program that fails throws a RunError: it carries the
// condition (a fixed text such as "File not found"), the DOS name of the file
// or directory the failing operation worked on, and the place in the source
// where the failure arose. Nothing between the failing operation and the run
// control catches it; the run control chooses the ending from the error stage in
// force, and only the fatal report shows the condition's text and place on the
// screen. The condition and the name go to standard error after every failure.
#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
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

// The name a failure gives when its operation worked on no file or directory
// (a text operation, the console).
inline constexpr std::string_view NoName{};

class RunError final : public std::exception {
 public:
  // The name is the DOS name of the file or directory involved: its full
  // canonical form once it has been resolved ("C:\MAIL\SAVED.TXT"), else as
  // the program was given it; NoName when the operation involved none. Copies
  // share the name, so that copying an error never fails.
  RunError(Condition condition, std::string_view name, std::source_location where)
      : condition_(condition),
        name_(name.empty() ? nullptr : std::make_shared<const std::string>(name)),
        where_(where) {}

  Condition condition() const noexcept { return condition_; }
  std::string_view name() const noexcept { return name_ ? std::string_view(*name_) : NoName; }
  const std::source_location& where() const noexcept { return where_; }
  const char* what() const noexcept override;

 private:
  Condition condition_;
  std::shared_ptr<const std::string> name_;
  std::source_location where_;
};

// Throws a RunError for the condition and the name involved, recording the
// caller's place.
[[noreturn]] void Raise(Condition condition, std::string_view name,
                        std::source_location where = std::source_location::current());

}  // namespace talvero
