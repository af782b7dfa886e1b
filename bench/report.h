// What the layer benchmarks share: their arguments ([MiB] [directory]), a
// clock, and one line a measurement, as MiB/s and seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Arguments {
  std::size_t mebibytes;             // how much to stream, 64 MiB unless told
  std::filesystem::path directory;  // where, absolute; the temporary directory unless told
};

inline Arguments ReadArguments(int argc, char** argv) {
  return {argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64,
          std::filesystem::absolute(argc > 2 ? std::filesystem::path(argv[2])
                                             : std::filesystem::temp_directory_path())};
}

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline void Report(const char* what, std::size_t bytes, double seconds) {
  std::printf("%-34s %8.1f MiB/s  %8.3f s\n", what,
              static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds, seconds);
}

}  // namespace bench
