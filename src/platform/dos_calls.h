// The calls of Dos and of DosFile, listed once.
//
// Everything that stands for a whole machine or sits over one takes its calls
// from these lists: the forwarding machine and file (forwarding_dos.h), and
// the test doubles built on them (their names, count and numbering of the
// calls, the counting and failing of each). A call added to Dos or DosFile is
// added here once; the compiler finds the list out when it misses one (the
// forwarding machine or file stays abstract) or names one that is not there
// (an override of nothing).
//
// Each entry is X(Name, Result, Parameters, Arguments, Qualifier): the
// call's name, its result type (char, bool, void or one of the aliases
// below), its parameter list in parentheses, the same names as an argument
// list, and `const` for a call that leaves the machine or the file as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_file.h"

namespace platform::calls {

// The result types of the calls, named so that the lists hold no comma in
// them.
using NameResult = std::expected<DosName, DosError>;
using SizeResult = std::expected<std::size_t, DosError>;
using VoidResult = std::expected<void, DosError>;
using BlocksResult = std::expected<void, BlockWriteStop>;
using Room = std::span<char>;
using Refusal = std::optional<std::string>;
using Entries = std::vector<std::string>;

}  // namespace platform::calls

// The calls of Dos.
#define TALVERO_DOS_CALLS(X)                                                                     \
  X(Resolve, ::platform::calls::NameResult, (std::string_view name), (name), const)              \
  X(ResolveHostName, ::platform::calls::NameResult, (std::string_view name), (name), const)      \
  X(AmbiguousEntries, ::platform::calls::Entries, (const ::platform::DosName& name), (name),     \
    const)                                                                                       \
  X(CurrentDrive, char, (), (), const)                                                           \
  X(CurrentDirectory, ::platform::calls::NameResult, (char drive), (drive), const)               \
  X(ChangeDirectory, ::platform::calls::VoidResult, (std::string_view path), (path), )           \
  X(EnterDirectory, ::platform::calls::VoidResult, (const ::platform::DosName& directory),       \
    (directory), )                                                                               \
  X(OpenRead, ::platform::OpenedFile, (const ::platform::DosName& name), (name), )               \
  X(OpenWrite, ::platform::OpenedFile, (const ::platform::DosName& name), (name), )              \
  X(Create, ::platform::OpenedFile, (const ::platform::DosName& name), (name), )                 \
  X(CreateReplacement, ::platform::OpenedFile, (const ::platform::DosName& name), (name), )      \
  X(PutReplacementsInPlace, ::platform::calls::VoidResult, (), (), )                             \
  X(DiscardReplacements, void, (), (), )                                                         \
  X(AreSameFile, bool, (const ::platform::DosName& a, const ::platform::DosName& b), (a, b),     \
    const)                                                                                       \
  X(Claim, ::platform::calls::VoidResult, (const ::platform::DosName& name), (name), )           \
  X(CheckClaimUnchanged, ::platform::calls::VoidResult, (const ::platform::DosName& name),       \
    (name), const)                                                                               \
  X(ClaimChanges, ::platform::ClaimChange, (), (), const)                                        \
  X(GuardBackup, ::platform::calls::VoidResult, (const ::platform::DosName& backup), (backup), ) \
  X(ReleaseBackup, void, (), (), )                                                               \
  X(Rename, ::platform::calls::VoidResult,                                                       \
    (const ::platform::DosName& from, const ::platform::DosName& to), (from, to), )              \
  X(CommitAll, ::platform::calls::VoidResult, (), (), )                                          \
  X(CheckErasable, ::platform::calls::VoidResult, (const ::platform::DosName& name), (name),      \
    const)                                                                                       \
  X(PrepareRename, ::platform::calls::VoidResult, (const ::platform::DosName& name), (name), )   \
  X(CheckEnterable, ::platform::calls::VoidResult, (const ::platform::DosName& directory),       \
    (directory), const)                                                                          \
  X(HostNameRefusal, ::platform::calls::Refusal,                                                 \
    (const ::platform::DosName& name, ::platform::Dos::NameUse use), (name, use), const)         \
  X(HolderOf, ::platform::calls::Refusal, (const ::platform::DosName& name), (name), const)      \
  X(IsDevice, bool, (const ::platform::DosName& name), (name), const)                            \
  X(Execute, ::platform::calls::VoidResult,                                                      \
    (const ::platform::DosName& program, std::string_view tail,                                  \
     const ::platform::Environment& environment),                                                \
    (program, tail, environment), )

// The calls of DosFile.
#define TALVERO_DOS_FILE_CALLS(X)                                                                \
  X(Read, ::platform::calls::SizeResult, (std::span<char> buffer), (buffer), )                   \
  X(Write, ::platform::calls::SizeResult, (std::span<const char> bytes), (bytes), )              \
  X(WriteBlocks, ::platform::calls::BlocksResult, (std::span<const char> bytes, std::size_t block), \
    (bytes, block), )                                                                            \
  X(BlockRoom, ::platform::calls::Room, (std::size_t size), (size), )                            \
  X(WriteRoomBlocks, ::platform::calls::BlocksResult, (std::size_t size, std::size_t block),     \
    (size, block), )                                                                             \
  X(Truncate, ::platform::calls::VoidResult, (), (), )                                           \
  X(Seek, ::platform::calls::VoidResult, (std::uint64_t offset), (offset), )                     \
  X(Close, ::platform::calls::VoidResult, (), (), )                                              \
  X(IsSameFile, bool, (const ::platform::DosName& name), (name), const)
