// A library that the end-to-end tests preload into the built program to make
// an allocation fail as an exhausted heap does: the Nth call of operator new
// of the process (counted from its start) calls the program's handler of a
// failed allocation, or throws std::bad_alloc without one. The variable is
// taken out of the environment at the start, so that the programs the run
// starts allocate as they will; the file TALVERO_FAIL_FIRED names gets a line
// when the fault fires.
//
//   TALVERO_FAIL_NEW         "120": which allocation fails
//   TALVERO_FAIL_FIRED       the file that says the fault fired
//
// It replaces operator new, so it is a library of its own: a program built
// with the sanitizers has theirs, which the fault library's other faults must
// leave alone.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Which allocation fails, 0 for none: read once, before main, and taken out
// of the environment.
long failingAllocation = 0;
std::atomic<long> allocationsSeen{0};

__attribute__((constructor)) void ReadAllocationFault() {
  if (const char* nth = std::getenv("TALVERO_FAIL_NEW")) {
    failingAllocation = std::atol(nth);
    ::unsetenv("TALVERO_FAIL_NEW");
  }
}

void* Allocate(std::size_t size) {
  if (failingAllocation > 0 && ++allocationsSeen == failingAllocation) {
    if (const char* fired = std::getenv("TALVERO_FAIL_FIRED")) {
      const int out = ::open(fired, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out >= 0) {
        (void)::write(out, "operator new\n", 13);
        ::close(out);
      }
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();  // a handler that returns has made memory free: the allocation is tried again
  }
  for (;;) {
    if (void* bytes = std::malloc(size == 0 ? 1 : size)) return bytes;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
