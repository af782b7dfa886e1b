#include "platform/posix/background_sync.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

// The one helper thread that makes every background sync of the process, in
// the order they are asked for. It is started at the first sync asked for
// and lives as long as the process: at its end, it makes the syncs still
// asked for and stops. The files whose syncs it makes wait for their own
// before they go.
class SyncHelper final {
 public:
  // The helper, started now if it is not yet; null when no thread can be
  // had.
  static SyncHelper* Get() {
    static SyncHelper helper;
    return helper.thread_.joinable() ? &helper : nullptr;
  }

  // Asks for a sync of the owner's description; false when one is still
  // pending.
  bool Ask(BackgroundSync& owner) {
    {
      const std::lock_guard lock(mutex_);
      if (owner.pending_) return false;
      owner.pending_ = true;
      asked_.push_back(&owner);
    }
    work_.notify_one();
    return true;
  }

  // Waits until no sync of the owner is pending: the helper has done with
  // it until it is asked again.
  void Settle(const BackgroundSync& owner) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !owner.pending_; });
  }

  SyncHelper(const SyncHelper&) = delete;
  SyncHelper& operator=(const SyncHelper&) = delete;

 private:
  SyncHelper() {
    const SignalsBlocked blocked;
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      // No thread: no background syncs.
    }
  }

  ~SyncHelper() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !asked_.empty() || stopping_; });
      if (asked_.empty()) return;
      BackgroundSync& owner = *asked_.front();
      asked_.pop_front();
      const int fd = owner.fd_;
      lock.unlock();
      // A file system that cannot sync (EINVAL) is left to the commit to
      // report; a disk gone read-only is a failure like any other.
      const int error = Retry([&] { return SyncData(fd); }) != 0 ? errno : 0;
      lock.lock();
      if (error != 0 && error != EINVAL && owner.failure_ == 0) owner.failure_ = error;
      owner.pending_ = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<BackgroundSync*> asked_;
  bool stopping_ = false;
  // Last, so that the thread starts with everything it uses in place.
  std::thread thread_;
};

void BackgroundSync::SetSyncCall(SyncCall call) { syncCall.store(call, std::memory_order_relaxed); }

BackgroundSync::~BackgroundSync() { Finish(); }

void BackgroundSync::Settle() const {
  // A sync is asked for only once the descriptor is there.
  if (fd_ >= 0) SyncHelper::Get()->Settle(*this);
}

int BackgroundSync::TakeFailure() {
  Settle();
  return std::exchange(failure_, 0);
}

void BackgroundSync::Written(int fd, off_t end) {
  if (end - startedAt_ >= Every) Start(fd, end);
}

void BackgroundSync::Finish() {
  Settle();
  CloseQuietly(std::exchange(fd_, -1));
}

void BackgroundSync::Start(int fd, off_t end) {
  if (unavailable_) return;
  SyncHelper* const helper = SyncHelper::Get();
  if (helper == nullptr) {
    unavailable_ = true;
    return;
  }
  if (fd_ < 0) {
    // A description of its own, so that its sync's report of a failure
    // leaves the report to the file's own descriptor untouched.
    fd_ = ReopenReadOnly(fd);
    if (fd_ < 0) {
      unavailable_ = true;
      return;
    }
  }
  if (helper->Ask(*this)) startedAt_ = end;
}

}  // namespace platform
