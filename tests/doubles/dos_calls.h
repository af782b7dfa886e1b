// The calls of platform::Dos and platform::DosFile by name, for the doubles
// that count, fail and trace them.
//
// DosCall, its names and its count come from the lists of calls
// (platform/dos_calls.h): the machine's calls first, then the open file's.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/dos_calls.h"

namespace doubles {

// The calls by name, in the order of the lists.
enum class DosCall {
#define TALVERO_DOS_CALL_ENUM(Name, ...) Name,
  TALVERO_DOS_CALLS(TALVERO_DOS_CALL_ENUM) TALVERO_DOS_FILE_CALLS(TALVERO_DOS_CALL_ENUM)
#undef TALVERO_DOS_CALL_ENUM
};

#define TALVERO_DOS_CALL_COUNT(...) +1
inline constexpr int DosCallKinds =
    0 TALVERO_DOS_CALLS(TALVERO_DOS_CALL_COUNT) TALVERO_DOS_FILE_CALLS(TALVERO_DOS_CALL_COUNT);
#undef TALVERO_DOS_CALL_COUNT

// "Write", "OpenRead", ...
inline std::string DosCallName(DosCall call) {
#define TALVERO_DOS_CALL_NAME(Name, ...) #Name,
  static constexpr std::string_view names[] = {
      TALVERO_DOS_CALLS(TALVERO_DOS_CALL_NAME) TALVERO_DOS_FILE_CALLS(TALVERO_DOS_CALL_NAME)};
#undef TALVERO_DOS_CALL_NAME
  const auto index = static_cast<std::size_t>(call);
  return index < std::size(names) ? std::string(names[index]) : "?";
}

// A call can fail when its result can carry an error: a DosError, or where a
// run of blocks stopped. CurrentDrive, AmbiguousEntries, AreSameFile,
// ReleaseBackup, DiscardReplacements, ClaimChanges, HostNameRefusal, HolderOf,
// IsDevice, BlockRoom and IsSameFile cannot.
template <typename Result>
inline constexpr bool CarriesError = false;
template <typename Value>
inline constexpr bool CarriesError<std::expected<Value, platform::DosError>> = true;
template <>
inline constexpr bool CarriesError<std::expected<void, platform::BlockWriteStop>> = true;

constexpr bool CanFail(DosCall call) {
#define TALVERO_DOS_CALL_FAILS(Name, Result, ...) CarriesError<Result>,
  constexpr bool fails[] = {TALVERO_DOS_CALLS(TALVERO_DOS_CALL_FAILS)
                                TALVERO_DOS_FILE_CALLS(TALVERO_DOS_CALL_FAILS)};
#undef TALVERO_DOS_CALL_FAILS
  return fails[static_cast<int>(call)];
}

// The calls that write bytes to a file, which a full disk cuts short.
constexpr bool Writes(DosCall call) {
  return call == DosCall::Write || call == DosCall::WriteBlocks ||
         call == DosCall::WriteRoomBlocks;
}

}  // namespace doubles
