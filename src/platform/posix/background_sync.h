// The background sync of a file that grows large.
//
// A run's success waits for its final sync, and on a disk with a write cache
// of its own most of that wait is the disk putting its cache onto the medium.
// So a file that grows large is also synced in the background, on a thread of
// its own and through a descriptor of its own, each time another 16 MiB have
// been written, without waiting for it: by the final sync the disk has little
// left to do. Nothing waits for these syncs, but every failure they meet is
// kept for the file's final commit to report: the host tells a failed
// write-back once to each open description, and the one these syncs go
// through may be the one it told. When a descriptor or a thread cannot be
// had, the file goes without.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace platform {

class BackgroundSync final {
 public:
  // A sync is started each time the file has grown by this much since the
  // last one started.
  static constexpr off_t Every = 16 * 1024 * 1024;

  BackgroundSync() = default;
  // As Finish.
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Told that the file open on `fd` is written out up to `end`: starts its
  // sync when it has grown by Every since the last one started and none is
  // still running. Never waits for a sync.
  void Written(int fd, off_t end);

  // Waits for a sync that is still running and closes the descriptor the
  // syncs went through.
  void Finish();

  // The errno of the first sync that failed, 0 when none has; the failure is
  // reported once: taking it clears it. Waits for a sync still running.
  int TakeFailure();

  // The call the syncs make, fdatasync(2) unless a test has put in one that
  // fails as a disk does; nullptr puts fdatasync back. For the whole process.
  using SyncCall = int (*)(int fd);
  static void SetSyncCall(SyncCall call);

 private:
  void Start(int fd, off_t end);

  // Where the file ended when the last sync started.
  off_t startedAt_ = 0;
  // The description of its own that the syncs go through.
  int fd_ = -1;
  // No descriptor or no thread could be had: no more syncs.
  bool unavailable_ = false;
  std::thread thread_;
  std::atomic<bool> running_{false};
  // The first errno of a failed sync; written by the sync's thread before it
  // clears running_, read after it is joined.
  int failure_ = 0;
};

}  // namespace platform
