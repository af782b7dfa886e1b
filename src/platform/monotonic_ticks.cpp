#include <algorithm>
#include <thread>

#include "platform/monotonic_ticks.h"

namespace platform {

namespace {

// One tick is 65536/1193182 s: 54,925,401 ns and a fraction. The fraction is
// carried exactly, so that boundaries never drift.
constexpr std::int64_t TickNumerator = 65536LL * 1'000'000'000LL;
constexpr std::int64_t TickDenominator = 1193182;
constexpr std::int64_t TickWhole = TickNumerator / TickDenominator;
constexpr std::int64_t TickRemainder = TickNumerator % TickDenominator;

// How often a wait asks whether to stop: well within a tick.
constexpr std::chrono::milliseconds StopPoll{2};

}  // namespace

MonotonicTicks::MonotonicTicks() : epoch_(std::chrono::steady_clock::now()) {}

std::int64_t MonotonicTicks::BoundaryNanoseconds(std::int64_t k) {
  return k * TickWhole + k * TickRemainder / TickDenominator;
}

std::int64_t MonotonicTicks::WaitTicks(std::int64_t count, const StopCheck& stop) {
  if (count <= 0 || stop()) return 0;
  const auto elapsed = [this] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                epoch_)
        .count();
  };
  // The first boundary to count is the next one after now.
  const std::int64_t now = elapsed();
  std::int64_t k = now / TickWhole;
  while (k > 0 && BoundaryNanoseconds(k) > now) --k;
  while (BoundaryNanoseconds(k) <= now) ++k;

  for (std::int64_t passed = 0; passed < count; ++passed, ++k) {
    const std::int64_t boundary = BoundaryNanoseconds(k);
    while (true) {
      const std::int64_t left = boundary - elapsed();
      if (left <= 0) break;
      if (stop()) return passed;
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), StopPoll));
    }
  }
  return count;
}

void MonotonicTicks::Delay(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace platform
