// The one error the program raises.
//
// Every operation of the program that fails throws a RunError: it carries the
// condition (a fixed text such as "File not found"), the DOS name of the file
// or directory the failing operation worked on, and the place in the source
// where the failure arose. Nothing between the failing operation and the run
// control catches it; the run control chooses the ending from the error stage in
// force, and only the fatal report shows the condition's text and place on the
// screen. The condition and the name go to standard error after every failure.
//
// An allocation that finds no memory arises in the standard library, which
// knows no place of the program's: the program's operations mark themselves
// at work (AtWork), and such an allocation fails with the place of the
// innermost one (OutOfMemoryError), which the fatal report names.
#pragma once

#include <exception>
#include <memory>
#include <new>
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

// An allocation that found no memory, with the place of the program where it
// arose: the operation at work then (AtWork).
class OutOfMemoryError final : public std::bad_alloc {
 public:
  explicit OutOfMemoryError(std::source_location where) noexcept : where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// An operation of the program at work, for as long as the object lives: an
// allocation that finds no memory meanwhile, in the operation or in anything
// it calls, fails with the place of the innermost one still at work. Made at
// the top of an operation, it costs two stores.
class AtWork {
 public:
  explicit AtWork(std::source_location where = std::source_location::current()) noexcept;
  ~AtWork();
  AtWork(const AtWork&) = delete;
  AtWork& operator=(const AtWork&) = delete;

  // The place of the innermost operation at work; `otherwise` when none is.
  static std::source_location Innermost(std::source_location otherwise) noexcept;

 private:
  std::source_location where_;
  const AtWork* outer_;
};

// Fails as an allocation that finds no memory: throws an OutOfMemoryError
// with the place of the innermost operation at work, or `otherwise`.
[[noreturn]] void RaiseOutOfMemory(std::source_location otherwise = std::source_location::current());

// Where an exhausted allocation arose: the place it carries, or `otherwise`
// for one that carries none (no operation was at work, or it was a
// std::bad_alloc of another's making).
std::source_location PlaceOf(const std::bad_alloc& exhausted,
                             std::source_location otherwise = std::source_location::current());

// Makes every allocation of the program that finds no memory fail as
// RaiseOutOfMemory says, and sets a little memory aside, given back at the
// first such failure, so that the error can still be raised, the files
// closed and the ending shown when nothing at all was left (the C++ runtime
// needs memory to raise an error, and has none of its own when the process
// started short). False when not even that much memory is there: the program
// cannot run. Called once, at the start of main.
bool PrepareForExhaustion() noexcept;

}  // namespace talvero
