// FaultyDos: a Dos that fails on request.
//
// It wraps any Dos and passes every call through, as a ForwardingDos, except
// the ones a test has marked: the Nth call of one operation, or the Nth call of
// any operation that can fail (for a sweep that fails call 1, 2, 3, ... of a
// whole run), returns a chosen DosError instead of reaching the wrapped Dos; the Nth Write can also
// be made short, writing only k bytes for real and returning k. Each mark fires
// once. The wrapper counts the calls of every operation and records what fired.
//
//   FaultyDos dos(real);
//   dos.FailCall(DosCall::Write, 3, DosError::WriteFault);
//   dos.ShortWrite(2, 100);
//   dos.FailAnyCall(7, DosError::DriveNotReady);
//   dos.FailFromCall(7, DosError::DriveNotReady);  // a disk that dies at call 7
//
// It also keeps the trace of the whole run (every failable call, in order,
// with its outcome) and the handles that are open, so that a test can tell
// what was done in which order and that nothing was left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/forwarding_dos.h"

namespace support {

enum class DosCall {
  Resolve,
  CurrentDrive,
  CurrentDirectory,
  ChangeDirectory,
  OpenRead,
  OpenWrite,
  Create,
  Read,
  Write,
  Truncate,
  Seek,
  Close,
  IsSameFile,
  Rename,
  CommitAll,
  Execute,
  ResolveHostName,
  EnterDirectory,
  AreSameFile,
  Claim,
  CheckClaimUnchanged,
  GuardBackup,
  ReleaseBackup,
  CreateReplacement,
  PutReplacementsInPlace,
  DiscardReplacements,
};
inline constexpr int DosCallKinds = 26;

// "Write", "OpenRead", ...
std::string DosCallName(DosCall call);

// CurrentDrive, IsSameFile, AreSameFile, ReleaseBackup and
// DiscardReplacements return no error;
// every other call can fail.
constexpr bool CanFail(DosCall call) {
  return call != DosCall::CurrentDrive && call != DosCall::IsSameFile &&
         call != DosCall::AreSameFile && call != DosCall::ReleaseBackup &&
         call != DosCall::DiscardReplacements;
}

// An error returned instead of the call, or a write cut short.
struct Fault {
  platform::DosError error = platform::DosError::GeneralFailure;
  std::optional<std::size_t> written;  // set for a short write
  bool outOfMemory = false;             // the call throws std::bad_alloc

  static Fault Error(platform::DosError error) { return {error, std::nullopt}; }
  static Fault ShortWrite(std::size_t written) {
    return {platform::DosError::GeneralFailure, written};
  }
  static Fault OutOfMemory() { return {platform::DosError::InsufficientMemory, std::nullopt, true}; }
};

// A fault that fired: the operation, which call of that operation it was
// (from 1), which failable call of the whole run it was (from 1), the fault.
struct Fired {
  DosCall call;
  int callNumber;
  int anyNumber;
  Fault fault;
};

// "Write #3 (call 17): error 29" or "Write #2 (call 9): short write of 100".
std::string Describe(const Fired& fired);

// One failable call of the run as the caller saw it: failed when a fault
// fired or the wrapped Dos refused; a short write counts as failed.
struct Traced {
  DosCall call;
  bool failed;
};

class FaultyDos final : public ForwardingDos {
 public:
  explicit FaultyDos(platform::Dos& inner) : ForwardingDos(inner) {}

  // The nth call of the operation (counted from 1) returns the error.
  void FailCall(DosCall call, int nth, platform::DosError error);

  // The nth call of any operation that can fail returns the error.
  void FailAnyCall(int nth, platform::DosError error);

  // The nth Write writes only the first `written` bytes for real and returns
  // that count, as a full disk does.
  void ShortWrite(int nth, std::size_t written);

  // The nth call of the operation throws std::bad_alloc, as an exhausted
  // heap would somewhere inside it.
  void ExhaustMemory(DosCall call, int nth);

  // Every call that can fail, from the nth on, returns the error: a disk that
  // stops working for good.
  void FailFromCall(int nth, platform::DosError error);

  // Every Write from the nth on writes only the first `written` bytes, as a
  // disk that has filled up for good.
  void ShortWritesFrom(int nth, std::size_t written);

  // How many calls of the operation were made; every call counts, also the
  // failed ones. A Close that is made to fail still closes the handle, as the
  // interface promises.
  int Calls(DosCall call) const { return calls_[static_cast<int>(call)]; }

  // How many calls of operations that can fail were made.
  int FailableCalls() const { return failable_; }

  // Every fault that fired, in order.
  const std::vector<Fired>& FiredFaults() const { return fired_; }

  // Every failable call so far, in order; entry i is call i + 1.
  const std::vector<Traced>& Trace() const { return trace_; }

  // Calls `watch` at the start of every call, before it is counted: what the
  // watcher sees is the machine as the calls before it left it.
  void WatchEveryCall(std::function<void(DosCall)> watch) { watch_ = std::move(watch); }

  // The handles opened through the wrapper and not closed yet.
  const std::set<platform::Handle>& OpenHandles() const { return open_; }

  std::expected<platform::DosName, platform::DosError> Resolve(std::string_view name) const override;
  std::expected<platform::DosName, platform::DosError> ResolveHostName(
      std::string_view name) const override;
  char CurrentDrive() const override;
  std::expected<platform::DosName, platform::DosError> CurrentDirectory(char drive) const override;
  std::expected<void, platform::DosError> ChangeDirectory(std::string_view path) override;
  std::expected<void, platform::DosError> EnterDirectory(const platform::DosName& directory) override;
  std::expected<platform::Handle, platform::DosError> OpenRead(const platform::DosName& name) override;
  std::expected<platform::Handle, platform::DosError> OpenWrite(const platform::DosName& name) override;
  std::expected<platform::Handle, platform::DosError> Create(const platform::DosName& name) override;
  std::expected<platform::Handle, platform::DosError> CreateReplacement(
      const platform::DosName& name) override;
  std::expected<void, platform::DosError> PutReplacementsInPlace() override;
  void DiscardReplacements() override;
  std::expected<std::size_t, platform::DosError> Read(platform::Handle handle,
                                                      std::span<char> buffer) override;
  std::expected<std::size_t, platform::DosError> Write(platform::Handle handle,
                                                       std::span<const char> bytes) override;
  std::expected<void, platform::DosError> Truncate(platform::Handle handle) override;
  std::expected<void, platform::DosError> Seek(platform::Handle handle,
                                               std::uint64_t offset) override;
  std::expected<void, platform::DosError> Close(platform::Handle handle) override;
  bool IsSameFile(const platform::DosName& name, platform::Handle handle) const override;
  bool AreSameFile(const platform::DosName& a, const platform::DosName& b) const override;
  std::expected<void, platform::DosError> Claim(const platform::DosName& name) override;
  std::expected<void, platform::DosError> CheckClaimUnchanged(
      const platform::DosName& name) const override;
  std::expected<void, platform::DosError> GuardBackup(const platform::DosName& backup) override;
  void ReleaseBackup() override;
  std::expected<void, platform::DosError> Rename(const platform::DosName& from,
                                                 const platform::DosName& to) override;
  std::expected<void, platform::DosError> CommitAll() override;
  std::expected<void, platform::DosError> Execute(const platform::DosName& program,
                                                  std::string_view tail,
                                                  const platform::Environment& environment) override;

 private:
  struct Mark {
    std::optional<DosCall> call;  // empty: any failable call
    int nth;
    Fault fault;
    bool onwards = false;  // fires for the nth call and every one after it
    bool used = false;
  };

  // Counts the call and returns the fault marked for it, if any.
  std::optional<Fault> Count(DosCall call) const;

  // Notes a handle that the wrapped Dos opened, and the outcome.
  std::expected<platform::Handle, platform::DosError> Opened(
      std::expected<platform::Handle, platform::DosError> handle);

  // Records the outcome of the call just counted and hands the result on.
  template <typename Result>
  Result Note(Result result) const {
    if (!result && !trace_.empty()) trace_.back().failed = true;
    return result;
  }

  // The wrapper's bookkeeping changes in const calls (Resolve) as well.
  mutable std::vector<Mark> marks_;
  mutable int calls_[DosCallKinds] = {};
  mutable int failable_ = 0;
  mutable std::vector<Fired> fired_;
  mutable std::vector<Traced> trace_;
  std::set<platform::Handle> open_;
  std::function<void(DosCall)> watch_;
};

}  // namespace support
