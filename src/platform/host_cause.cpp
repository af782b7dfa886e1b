/*
 * Keeps the latest cause as one process-wide text, which each note replaces whole.
 */
#include "platform/host_cause.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex causeMutex;
std::string cause;

}  // namespace

void NoteHostCause(std::string text) {
  const std::lock_guard lock(causeMutex);
  cause = std::move(text);
}

void ForgetHostCause() {
  const std::lock_guard lock(causeMutex);
  cause.clear();
}

// The copy is made under the lock, so later notes leave it alone.
std::string LastHostCause() {
  const std::lock_guard lock(causeMutex);
  return cause;
}

}  // namespace platform
