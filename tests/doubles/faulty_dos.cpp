/*
 * Sends the calls of a Dos and of the files it opens through one template, which counts the call,
 * checks it against the marks a test has set, and then fails it, cuts it short or forwards it.
 * Opened files are wrapped in turn and report to the same owner, so the counters, the trace and
 * the fired faults cover the whole run. The files hold a reference to that owner, which must
 * outlive them. Numbers run from the wrapper's first call, so a mark has to be set before the call
 * it aims at.
 */
#include "doubles/faulty_dos.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/RUNERROR.h"

namespace doubles {

using platform::BlockWriteStop;
using platform::DosError;
using platform::DosFile;
using platform::DosName;
using platform::OpenedFile;
namespace calls = platform::calls;

// A file opened through the wrapper: every call counted, failed or passed on
// as the wrapper's own calls are.
class FaultyDos::File final : public platform::ForwardingFile {
 public:
  File(std::unique_ptr<DosFile> target, const FaultyDos& owner)
      : ForwardingFile(std::move(target)), owner_(owner) {
    ++owner_.open_;
  }
  ~File() override = default;

// The close is noted before the call is passed on, so a Close that fails still lowers the open
// count, and closed_ keeps a second Close from lowering it again. The qualified ForwardingFile
// call avoids virtual dispatch, which would come back to this override.
#define TALVERO_FAULTY_FILE_CALL(Name, Result, Parameters, Arguments, Qualifier)              \
  Result Name Parameters Qualifier override {                                                 \
    if constexpr (DosCall::Name == DosCall::Close) {                                          \
      if (!closed_) --owner_.open_;                                                           \
      closed_ = true;                                                                         \
    }                                                                                         \
    return owner_.Pass<DosCall::Name>([&] { return ForwardingFile::Name Arguments; },         \
                                      std::forward_as_tuple Arguments, &Target());            \
  }
  TALVERO_DOS_FILE_CALLS(TALVERO_FAULTY_FILE_CALL)
#undef TALVERO_FAULTY_FILE_CALL

 private:
  const FaultyDos& owner_;
  mutable bool closed_ = false;  // set by Close, which the list makes one body of all
};


std::string Describe(const Fired& fired) {
  std::string text = DosCallName(fired.call) + " #" + std::to_string(fired.callNumber) +
                     " (call " + std::to_string(fired.anyNumber) + "): ";
  // Tested before the error, because a short write also carries an error value that no call
  // returns.
  if (fired.fault.written) return text + "short write of " + std::to_string(*fired.fault.written);
  if (fired.fault.outOfMemory) return text + "out of memory";
  return text + "error " + std::to_string(static_cast<int>(fired.fault.error));
}

void FaultyDos::FailCall(DosCall call, int nth, DosError error) {
  marks_.push_back({call, nth, Fault::Error(error)});
}

void FaultyDos::FailAnyCall(int nth, DosError error) {
  marks_.push_back({std::nullopt, nth, Fault::Error(error)});
}

void FaultyDos::ShortWrite(int nth, std::size_t written) {
  marks_.push_back({std::nullopt, nth, Fault::ShortWrite(written), false, true});
}

void FaultyDos::ExhaustMemory(DosCall call, int nth) {
  marks_.push_back({call, nth, Fault::OutOfMemory()});
}

void FaultyDos::FailFromCall(int nth, DosError error) {
  marks_.push_back({std::nullopt, nth, Fault::Error(error), true});
}

void FaultyDos::ShortWritesFrom(int nth, std::size_t written) {
  marks_.push_back({std::nullopt, nth, Fault::ShortWrite(written), true, true});
}

std::optional<Fault> FaultyDos::Count(DosCall call) const {
  if (watch_) watch_(call);
  const int callNumber = ++calls_[static_cast<int>(call)];
  // A call that cannot fail can still run out of memory.
  const bool failable = CanFail(call);
  // A call that cannot fail leaves this number unchanged, so failable_ grows in step with trace_.
  const int anyNumber = failable ? ++failable_ : failable_;
  const int writeNumber = Writes(call) ? ++writes_ : 0;
  if (failable) trace_.push_back({call, false});
  // The first mark that matches wins. Another mark for the same exact number then stays unused for
  // good, because the counts only rise.
  for (Mark& mark : marks_) {
    if (mark.used) continue;
    if (!failable && !(mark.call && mark.fault.outOfMemory)) continue;
    if (mark.writes && !Writes(call)) continue;
    const int number = mark.call ? callNumber : mark.writes ? writeNumber : anyNumber;
    if (mark.call && *mark.call != call) continue;
    // With nth 7, a plain mark fires at number 7 alone and an onward one at 7, 8 and so on, which
    // is why only plain marks are used up.
    if (mark.onwards ? number < mark.nth : number != mark.nth) continue;
    if (!mark.onwards) mark.used = true;
    fired_.push_back({call, callNumber, anyNumber, mark.fault});
    if (failable) trace_.back().failed = true;
    // Comes after the recording, so a test that catches the exception still finds the fault in
    // FiredFaults.
    if (mark.fault.outOfMemory) talvero::RaiseOutOfMemory();
    return mark.fault;
  }
  return std::nullopt;
}

template <DosCall call, typename Forward, typename Arguments>
auto FaultyDos::Pass(Forward forward, Arguments arguments, DosFile* file) const
    -> decltype(forward()) {
  using Result = decltype(forward());
  const std::optional<Fault> fault = Count(call);
  if constexpr (!CarriesError<Result>) {
    // No fault is dropped here: for a call without an error result only a memory fault can match,
    // and that leaves Count as an exception.
    return forward();
  } else {
    if (fault) {
      if constexpr (Writes(call)) {
        if (fault->written) return WriteShort<call>(*file, arguments, *fault->written);
      }
      // The file is closed even when the close fails, as the interface says.
      if constexpr (call == DosCall::Close) (void)forward();
      if constexpr (std::is_same_v<Result, calls::BlocksResult>) {
        return std::unexpected(BlockWriteStop{0, fault->error});
      } else {
        return std::unexpected(fault->error);
      }
    }
    // Note marks trace_.back(), which is this call's entry only as long as forwarding makes no
    // other call through this wrapper.
    Result result = Note(forward());
    if constexpr (std::is_same_v<Result, OpenedFile>) {
      if (result) result = std::make_unique<File>(*std::move(result), *this);
    }
    if constexpr (call == DosCall::Write) {
      // Writing fewer bytes than asked still returns a value, so Note does not catch it.
      if (result && *result < std::get<0>(arguments).size()) trace_.back().failed = true;
    }
    return result;
  }
}

// Writes straight to the wrapped file, so the shortened write is not counted a second time.
template <DosCall call, typename Arguments>
auto FaultyDos::WriteShort(DosFile& file, Arguments arguments, std::size_t fits) const {
  if constexpr (call == DosCall::Write) {
    const auto bytes = std::get<0>(arguments);
    const std::size_t k = std::min(fits, bytes.size());
    return k == 0 ? calls::SizeResult(0) : file.Write(bytes.first(k));
  } else {
    // The blocks that fit whole are written, and the part of the one after
    // them; the write stops there, short, as on a full disk.
    const std::size_t size = [&] {
      if constexpr (call == DosCall::WriteBlocks) {
        return std::get<0>(arguments).size();
      } else {
        return std::get<0>(arguments);
      }
    }();
    const std::size_t block = std::get<1>(arguments);
    const std::size_t k = std::min(fits, size);
    if (k > 0) {
      calls::BlocksResult written;
      if constexpr (call == DosCall::WriteBlocks) {
        written = file.WriteBlocks(std::get<0>(arguments).first(k), block);
      } else {
        written = file.WriteRoomBlocks(k, block);
      }
      // A real failure, or a write that fits whole, is reported as the file gave it.
      if (!written || k == size) return written;
    }
    // Integer division leaves the whole blocks: of 200 bytes in blocks of 64 with room for 100,
    // 100 are written and the stop is given as 1, without an error code.
    return calls::BlocksResult(std::unexpected(BlockWriteStop{k / block, std::nullopt}));
  }
}

// The machine's calls have no file, hence the null pointer, which Pass dereferences only for
// writes.
#define TALVERO_FAULTY_CALL(Name, Result, Parameters, Arguments, Qualifier)                    \
  Result FaultyDos::Name Parameters Qualifier {                                                \
    return Pass<DosCall::Name>([&] { return ForwardingDos::Name Arguments; },                  \
                               std::forward_as_tuple Arguments, nullptr);                      \
  }
TALVERO_DOS_CALLS(TALVERO_FAULTY_CALL)
#undef TALVERO_FAULTY_CALL

}  // namespace doubles
