// A host call that a signal interrupts is made again.
//
// Every call of the platform layer that can fail with EINTR goes through
// Retry, so that an interruption is never seen as a failure. What a call's
// other answers mean (EAGAIN and a wait for the descriptor, a short write) is
// left to the caller. close(2) is never retried: on Linux the descriptor is
// gone even when it reports EINTR, and closing it again could close another.
#pragma once

#include <cerrno>

namespace platform {

// Makes the call, again for as long as it returns -1 with errno EINTR, and
// returns its last result; errno is then the call's own. Async-signal-safe
// when the call is.
template <typename Call>
auto Retry(Call call) noexcept(noexcept(call())) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace platform
