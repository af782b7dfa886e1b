// Ticks of the PC timer on the host's monotonic clock (std::chrono), the same
// on every host.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/ticks.h"

namespace platform {

// Ticks of the PC timer on the monotonic clock, counted from its creation.
class MonotonicTicks final : public Ticks {
 public:
  MonotonicTicks();
  std::int64_t WaitTicks(std::int64_t count, const StopCheck& stop) override;
  void Delay(std::chrono::milliseconds duration) override;

  // The time of tick boundary k after the epoch, in nanoseconds.
  static std::int64_t BoundaryNanoseconds(std::int64_t k);

 private:
  std::chrono::steady_clock::time_point epoch_;
};

}  // namespace platform
