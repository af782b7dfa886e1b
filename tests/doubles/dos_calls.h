// The calls of platform::Dos, listed once.
//
// Every double that stands for a whole Dos or sits over one takes its calls
// from this list: the names and the count of FaultyDos's DosCall, every
// call of ForwardingDos, and FaultyDos's counting of each call. A call added
// to platform::Dos is added here once; the compiler finds the list out when
// it misses one (ForwardingDos stays abstract) or names one that is not
// there (an override of nothing).
//
// Each entry is X(Name, Result, Parameters, Arguments, Qualifier): the
// call's name, its result type (char, bool, void or one of the aliases
// below), its parameter list in parentheses, the same names as an
// argument list, and `const` for a call that leaves the machine as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/dos.h"

namespace doubles {

// The result types of the calls, named so that the list holds no comma in
// them.
using NameResult = std::expected<platform::DosName, platform::DosError>;
using HandleResult = std::expected<platform::Handle, platform::DosError>;
using SizeResult = std::expected<std::size_t, platform::DosError>;
using VoidResult = std::expected<void, platform::DosError>;

}  // namespace doubles

// The list keeps the order in which DosCall has always numbered the calls.
#define TALVERO_DOS_CALLS(X)                                                              \
  X(Resolve, NameResult, (std::string_view name), (name), const)                          \
  X(CurrentDrive, char, (), (), const)                                                    \
  X(CurrentDirectory, NameResult, (char drive), (drive), const)                           \
  X(ChangeDirectory, VoidResult, (std::string_view path), (path), )                       \
  X(OpenRead, HandleResult, (const platform::DosName& name), (name), )                    \
  X(OpenWrite, HandleResult, (const platform::DosName& name), (name), )                   \
  X(Create, HandleResult, (const platform::DosName& name), (name), )                      \
  X(Read, SizeResult, (platform::Handle handle, std::span<char> buffer), (handle, buffer), ) \
  X(Write, SizeResult, (platform::Handle handle, std::span<const char> bytes),            \
    (handle, bytes), )                                                                    \
  X(Truncate, VoidResult, (platform::Handle handle), (handle), )                          \
  X(Seek, VoidResult, (platform::Handle handle, std::uint64_t offset), (handle, offset), ) \
  X(Close, VoidResult, (platform::Handle handle), (handle), )                             \
  X(IsSameFile, bool, (const platform::DosName& name, platform::Handle handle),           \
    (name, handle), const)                                                                \
  X(Rename, VoidResult, (const platform::DosName& from, const platform::DosName& to),     \
    (from, to), )                                                                         \
  X(CommitAll, VoidResult, (), (), )                                                      \
  X(Execute, VoidResult,                                                                  \
    (const platform::DosName& program, std::string_view tail,                             \
     const platform::Environment& environment),                                           \
    (program, tail, environment), )                                                       \
  X(ResolveHostName, NameResult, (std::string_view name), (name), const)                  \
  X(EnterDirectory, VoidResult, (const platform::DosName& directory), (directory), )      \
  X(AreSameFile, bool, (const platform::DosName& a, const platform::DosName& b), (a, b),  \
    const)                                                                                \
  X(Claim, VoidResult, (const platform::DosName& name), (name), )                         \
  X(CheckClaimUnchanged, VoidResult, (const platform::DosName& name), (name), const)      \
  X(GuardBackup, VoidResult, (const platform::DosName& backup), (backup), )               \
  X(ReleaseBackup, void, (), (), )                                                        \
  X(CreateReplacement, HandleResult, (const platform::DosName& name), (name), )           \
  X(PutReplacementsInPlace, VoidResult, (), (), )                                         \
  X(DiscardReplacements, void, (), (), )                                                  \
  X(ClaimChanges, platform::ClaimChange, (), (), const)

namespace doubles {

// The calls by name, in the order of the list.
enum class DosCall {
#define TALVERO_DOS_CALL_ENUM(Name, ...) Name,
  TALVERO_DOS_CALLS(TALVERO_DOS_CALL_ENUM)
#undef TALVERO_DOS_CALL_ENUM
};

#define TALVERO_DOS_CALL_COUNT(...) +1
inline constexpr int DosCallKinds = 0 TALVERO_DOS_CALLS(TALVERO_DOS_CALL_COUNT);
#undef TALVERO_DOS_CALL_COUNT

// "Write", "OpenRead", ...
inline std::string DosCallName(DosCall call) {
#define TALVERO_DOS_CALL_NAME(Name, ...) #Name,
  static constexpr std::string_view names[] = {TALVERO_DOS_CALLS(TALVERO_DOS_CALL_NAME)};
#undef TALVERO_DOS_CALL_NAME
  const auto index = static_cast<std::size_t>(call);
  return index < std::size(names) ? std::string(names[index]) : "?";
}

// A call can fail when its result can carry a DosError; CurrentDrive,
// IsSameFile, AreSameFile, ReleaseBackup, DiscardReplacements and
// ClaimChanges cannot.
template <typename Result>
inline constexpr bool CarriesError = false;
template <typename Value>
inline constexpr bool CarriesError<std::expected<Value, platform::DosError>> = true;

constexpr bool CanFail(DosCall call) {
#define TALVERO_DOS_CALL_FAILS(Name, Result, ...) CarriesError<Result>,
  constexpr bool fails[] = {TALVERO_DOS_CALLS(TALVERO_DOS_CALL_FAILS)};
#undef TALVERO_DOS_CALL_FAILS
  return fails[static_cast<int>(call)];
}

}  // namespace doubles
