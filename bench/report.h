// What the layer benchmarks share: a clock, and one line a measurement, as
// MiB/s and seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline void Report(const char* what, std::size_t bytes, double seconds) {
  std::printf("%-34s %8.1f MiB/s  %8.3f s\n", what,
              static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds, seconds);
}

}  // namespace bench
