/*
 * Holds one writer and the thread that named it for the whole process, and runs it only on that
 * thread.
 */
#include "platform/held_output.h"

#include <thread>
#include <utility>

namespace platform {

namespace {

struct HeldOutput {
  std::function<void()> writer;
  std::thread::id owner;
};

// Constructed at first use, whatever the order of static initialisation.
HeldOutput& Held() {
  static HeldOutput held;
  return held;
}

}  // namespace

void SetHeldOutputWriter(std::function<void()> writer) {
  HeldOutput& held = Held();
  held.writer = std::move(writer);
  held.owner = std::this_thread::get_id();
}

void WriteHeldOutput() {
  HeldOutput& held = Held();
  if (held.writer && held.owner == std::this_thread::get_id()) held.writer();
}

}  // namespace platform
