#include "platform/posix/background_sync.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/posix/host_descriptors.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

// Every signal blocked on the calling thread for the life of the object, so
// that a thread started meanwhile takes none: signals are the program's, and
// its handlers expect to run on the program's own thread.
class SignalsBlocked final {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

std::atomic<BackgroundSync::SyncCall> syncCall{nullptr};

int SyncData(int fd) {
  const BackgroundSync::SyncCall call = syncCall.load(std::memory_order_relaxed);
  return call != nullptr ? call(fd) : ::fdatasync(fd);
}

}  // namespace

void BackgroundSync::SetSyncCall(SyncCall call) { syncCall.store(call, std::memory_order_relaxed); }

BackgroundSync::~BackgroundSync() { Finish(); }

int BackgroundSync::TakeFailure() {
  if (thread_.joinable()) thread_.join();
  return std::exchange(failure_, 0);
}

void BackgroundSync::Written(int fd, off_t end) {
  if (end - startedAt_ >= Every) Start(fd, end);
}

void BackgroundSync::Finish() {
  if (thread_.joinable()) thread_.join();
  CloseQuietly(std::exchange(fd_, -1));
}

void BackgroundSync::Start(int fd, off_t end) {
  if (unavailable_ || running_.load(std::memory_order_acquire)) return;
  if (thread_.joinable()) thread_.join();
  if (fd_ < 0) {
    // A description of its own, so that its sync's report of a failure
    // leaves the report to the file's own descriptor untouched.
    fd_ = ReopenReadOnly(fd);
    if (fd_ < 0) {
      unavailable_ = true;
      return;
    }
  }
  startedAt_ = end;
  running_.store(true, std::memory_order_relaxed);
  const SignalsBlocked blocked;
  try {
    thread_ = std::thread([this] {
      // A file system that cannot sync (EINVAL) is left to the commit to
      // report; a disk gone read-only is a failure like any other.
      if (Retry([&] { return SyncData(fd_); }) != 0 && failure_ == 0 && errno != EINVAL) {
        failure_ = errno;
      }
      running_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_relaxed);
    unavailable_ = true;
  }
}

}  // namespace platform
