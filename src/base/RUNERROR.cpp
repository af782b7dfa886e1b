#include "base/RUNERROR.h"

#include <cstdlib>

namespace talvero {

namespace {

// The innermost operation at work on this thread.
thread_local const AtWork* innermost = nullptr;

// Memory set aside for raising and reporting the first exhausted allocation.
constexpr std::size_t ReserveSize = 16 * 1024;
void* reserve = nullptr;

// The handler of an allocation that finds no memory: the reserve goes back,
// so that the error can be made and the run ended in order, and the
// allocation fails where it arose. With no operation at work, the place is
// left to whoever catches it.
void OnExhaustion() {
  std::free(reserve);
  reserve = nullptr;
  throw OutOfMemoryError(AtWork::Innermost(std::source_location()));
}

// The reserve given back at the program's end, so that nothing of it is
// left behind (a memory checker counts what is still held at exit).
void GiveBackReserve() {
  std::set_new_handler(nullptr);
  std::free(reserve);
  reserve = nullptr;
}

}  // namespace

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

AtWork::AtWork(std::source_location where) noexcept : where_(where), outer_(innermost) {
  innermost = this;
}

AtWork::~AtWork() { innermost = outer_; }

std::source_location AtWork::Innermost(std::source_location otherwise) noexcept {
  return innermost != nullptr ? innermost->where_ : otherwise;
}

void RaiseOutOfMemory(std::source_location otherwise) {
  throw OutOfMemoryError(AtWork::Innermost(otherwise));
}

std::source_location PlaceOf(const std::bad_alloc& exhausted, std::source_location otherwise) {
  const auto* placed = dynamic_cast<const OutOfMemoryError*>(&exhausted);
  return placed != nullptr && placed->where().line() != 0 ? placed->where() : otherwise;
}

bool PrepareForExhaustion() noexcept {
  [[maybe_unused]] static const int givenBackAtExit = std::atexit(GiveBackReserve);
  if (reserve == nullptr) reserve = std::malloc(ReserveSize);
  if (reserve == nullptr) return false;
  std::set_new_handler(OnExhaustion);
  return true;
}

}  // namespace talvero
