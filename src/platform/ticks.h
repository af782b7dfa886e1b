// Ticks: the PC system timer.
//
// One tick is 65536/1193182 s (about 54.925 ms). A wait counts tick boundaries
// from the next one on, so a wait of n ticks lasts between n - 1 and n tick
// periods. The clock is monotonic: the time of day never matters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

// Asked repeatedly during a wait; true ends it.
using StopCheck = std::function<bool()>;

class Ticks {
 public:
  virtual ~Ticks() = default;

  // Waits until `count` tick boundaries have passed, or until stop() is true,
  // whichever comes first; stop is asked before the first boundary and often
  // enough that a stop is noticed well within one tick. Returns the number of
  // boundaries that passed. A count of 0 or less returns 0 at once.
  virtual std::int64_t WaitTicks(std::int64_t count, const StopCheck& stop) = 0;

  // A fixed short delay that is not measured in ticks.
  virtual void Delay(std::chrono::milliseconds duration) = 0;
};

}  // namespace platform
