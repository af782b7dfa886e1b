// The background sync of a file that grows large.
//
// A run's success waits for its final sync, and on a disk with a write cache
// of its own most of that wait is the disk putting its cache onto the medium.
// So a file that grows large is also synced in the background, on a thread of
// its own and through a descriptor of its own, each time another 16 MiB have
// been written, without waiting for it: by the final sync the disk has little
// left to do. Nothing depends on these syncs. Their failures are not looked
// at, because the host reports a failed write-back to every open description
// of the file at its next sync, and the final sync, through the file's own
// descriptor, is the one that counts. When a descriptor or a thread cannot be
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
};

}  // namespace platform
