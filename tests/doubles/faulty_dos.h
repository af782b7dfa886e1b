// FaultyDos: a Dos that fails on request.
//
// It wraps any Dos and passes every call through, as a ForwardingDos, and
// every call of the files it opens, as a ForwardingFile, except the ones a
// test has marked: the Nth call of one operation, or the Nth call of any
// operation that can fail (for a sweep that fails call 1, 2, 3, ... of a
// whole run), returns a chosen DosError instead of reaching the wrapped Dos;
// the Nth write (Write, WriteBlocks or WriteRoomBlocks) can also be made
// short, writing only k bytes for real, as a full disk does. Each mark fires
// once. The wrapper counts the calls of every operation and records what
// fired.
//
//   FaultyDos dos(real);
//   dos.FailCall(DosCall::Write, 3, DosError::WriteFault);
//   dos.ShortWrite(2, 100);
//   dos.FailAnyCall(7, DosError::DriveNotReady);
//   dos.FailFromCall(7, DosError::DriveNotReady);  // a disk that dies at call 7
//
// It also keeps the trace of the whole run (every failable call, in order,
// with its outcome) and how many of its files are open, so that a test can
// tell what was done in which order and that nothing was left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "doubles/dos_calls.h"
#include "platform/dos_file.h"
#include "platform/forwarding_dos.h"

namespace doubles {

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

class FaultyDos final : public platform::ForwardingDos {
 public:
  explicit FaultyDos(platform::Dos& inner) : ForwardingDos(inner) {}
  // Its files must be gone before it is.
  ~FaultyDos() override = default;

  // The nth call of the operation (counted from 1) returns the error.
  void FailCall(DosCall call, int nth, platform::DosError error);

  // The nth call of any operation that can fail returns the error.
  void FailAnyCall(int nth, platform::DosError error);

  // The nth write (Write, WriteBlocks or WriteRoomBlocks, counted together)
  // writes only the first `written` bytes for real, as a full disk does: a
  // Write returns that count, a write of blocks stops at the block they end
  // in.
  void ShortWrite(int nth, std::size_t written);

  // The nth call of the operation fails as an allocation that finds no
  // memory somewhere inside it does (an OutOfMemoryError, a std::bad_alloc); also a call that cannot fail otherwise
  // (BlockRoom, whose room may have to be allocated).
  void ExhaustMemory(DosCall call, int nth);

  // Every call that can fail, from the nth on, returns the error: a disk that
  // stops working for good.
  void FailFromCall(int nth, platform::DosError error);

  // Every write from the nth on writes only the first `written` bytes, as a
  // disk that has filled up for good.
  void ShortWritesFrom(int nth, std::size_t written);

  // How many calls of the operation were made; every call counts, also the
  // failed ones. A Close that is made to fail still closes the file, as the
  // interface promises.
  int Calls(DosCall call) const { return calls_[static_cast<int>(call)]; }

  // How many calls of operations that can fail were made.
  int FailableCalls() const { return failable_; }

  // Every fault that fired, in order.
  const std::vector<Fired>& FiredFaults() const { return fired_; }

  // Every failable call so far, in order; entry i is call i + 1.
  const std::vector<Traced>& Trace() const { return trace_; }

  // How many files opened through the wrapper have not been closed by a
  // Close (one destroyed without it counts as left open).
  int OpenFiles() const { return open_; }

  // Calls `watch` at the start of every call, before it is counted: what the
  // watcher sees is the machine as the calls before it left it.
  void WatchEveryCall(std::function<void(DosCall)> watch) { watch_ = std::move(watch); }

#define TALVERO_FAULTY_CALL(Name, Result, Parameters, Arguments, Qualifier) \
  Result Name Parameters Qualifier override;
  TALVERO_DOS_CALLS(TALVERO_FAULTY_CALL)
#undef TALVERO_FAULTY_CALL

 private:
  class File;

  struct Mark {
    std::optional<DosCall> call;  // empty: any failable call
    int nth;
    Fault fault;
    bool onwards = false;  // fires for the nth call and every one after it
    bool writes = false;   // counts the writes only (call empty)
    bool used = false;
  };

  // Counts the call and returns the fault marked for it, if any.
  std::optional<Fault> Count(DosCall call) const;

  // One call: counted, failed when a mark fires for it, otherwise passed on
  // by `forward` and its outcome recorded. `arguments` are the call's own,
  // for the calls that do more than that (a short write, a failed close that
  // still closes, an open that gives a file to wrap); `file` is the target
  // of a call of a file, null for the machine's.
  template <DosCall call, typename Forward, typename Arguments>
  auto Pass(Forward forward, Arguments arguments, platform::DosFile* file) const
      -> decltype(forward());

  // A write of the file cut short after `fits` bytes.
  template <DosCall call, typename Arguments>
  auto WriteShort(platform::DosFile& file, Arguments arguments, std::size_t fits) const;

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
  mutable int writes_ = 0;
  mutable int open_ = 0;
  std::function<void(DosCall)> watch_;
};

}  // namespace doubles
