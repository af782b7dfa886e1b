#include "doubles/faulty_dos.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace doubles {

using platform::DosError;
using platform::DosName;
using platform::Handle;

std::string Describe(const Fired& fired) {
  std::string text = DosCallName(fired.call) + " #" + std::to_string(fired.callNumber) +
                     " (call " + std::to_string(fired.anyNumber) + "): ";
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
  marks_.push_back({DosCall::Write, nth, Fault::ShortWrite(written)});
}

void FaultyDos::ExhaustMemory(DosCall call, int nth) {
  marks_.push_back({call, nth, Fault::OutOfMemory()});
}

void FaultyDos::FailFromCall(int nth, DosError error) {
  marks_.push_back({std::nullopt, nth, Fault::Error(error), true});
}

void FaultyDos::ShortWritesFrom(int nth, std::size_t written) {
  marks_.push_back({DosCall::Write, nth, Fault::ShortWrite(written), true});
}

std::optional<Fault> FaultyDos::Count(DosCall call) const {
  if (watch_) watch_(call);
  const int callNumber = ++calls_[static_cast<int>(call)];
  if (!CanFail(call)) return std::nullopt;
  const int anyNumber = ++failable_;
  trace_.push_back({call, false});
  for (Mark& mark : marks_) {
    if (mark.used) continue;
    const int number = mark.call ? callNumber : anyNumber;
    if (mark.call && *mark.call != call) continue;
    if (mark.onwards ? number < mark.nth : number != mark.nth) continue;
    if (!mark.onwards) mark.used = true;
    fired_.push_back({call, callNumber, anyNumber, mark.fault});
    trace_.back().failed = true;
    if (mark.fault.outOfMemory) throw std::bad_alloc();
    return mark.fault;
  }
  return std::nullopt;
}

template <DosCall call, typename Forward, typename Arguments>
auto FaultyDos::Pass(Forward forward, Arguments arguments) const -> decltype(forward()) {
  using Result = decltype(forward());
  // The handle is gone even when the close fails, as the interface says.
  if constexpr (call == DosCall::Close) open_.erase(std::get<0>(arguments));
  const std::optional<Fault> fault = Count(call);
  if constexpr (!CarriesError<Result>) {
    return forward();
  } else {
    if (fault) {
      if constexpr (call == DosCall::Write) {
        if (fault->written) {
          const auto& [handle, bytes] = arguments;
          const std::size_t k = std::min(*fault->written, bytes.size());
          if (k == 0) return 0;
          return Target().Write(handle, bytes.first(k));
        }
      }
      if constexpr (call == DosCall::Close) (void)forward();
      return std::unexpected(fault->error);
    }
    Result result = Note(forward());
    if constexpr (std::is_same_v<Result, HandleResult>) {
      if (result) open_.insert(*result);
    }
    if constexpr (call == DosCall::Write) {
      if (result && *result < std::get<1>(arguments).size()) trace_.back().failed = true;
    }
    return result;
  }
}

#define TALVERO_FAULTY_CALL(Name, Result, Parameters, Arguments, Qualifier)                    \
  Result FaultyDos::Name Parameters Qualifier {                                                \
    return Pass<DosCall::Name>([&] { return ForwardingDos::Name Arguments; },                  \
                               std::forward_as_tuple Arguments);                               \
  }
TALVERO_DOS_CALLS(TALVERO_FAULTY_CALL)
#undef TALVERO_FAULTY_CALL

}  // namespace doubles
