// The background sync of a file that grows large.
//
// A run's success waits for its final sync, and on a disk with a write cache
// of its own most of that wait is the disk putting its cache onto the medium.
// So a file that grows large is also synced in the background, through a
// descriptor of its own, each time another 16 MiB have been written, without
// waiting for it: by the final sync the disk has little left to do. Every
// file's syncs are made by one helper thread of the process, started at the
// first of them and kept until the process ends, which takes them in the
// order they come. Nothing waits for these syncs, but every failure they meet
// is kept for the file's final commit to report: the host tells a failed
// write-back once to each open description, and the one these syncs go
// through may be the one it told. When a descriptor or the thread cannot be
// had, the file goes without.
#pragma once

#include <sys/types.h>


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

  // Told that the file open on `fd` is written out up to `end`: asks for its
  // sync when it has grown by Every since the last one was asked for and
  // that one is done. Never waits for a sync.
  void Written(int fd, off_t end);

  // Waits for a sync still asked for or running and closes the descriptor
  // the syncs went through.
  void Finish();

  // The errno of the first sync that failed, 0 when none has; the failure is
  // reported once: taking it clears it. Waits for a sync still asked for or
  // running.
  int TakeFailure();

  // The call the syncs make, fdatasync(2) unless a test has put in one that
  // fails as a disk does; nullptr puts fdatasync back. For the whole process.
  using SyncCall = int (*)(int fd);
  static void SetSyncCall(SyncCall call);

 private:
  friend class SyncHelper;
  void Start(int fd, off_t end);
  // Waits until no sync of this file is asked for or running.
  void Settle() const;

  // Where the file ended when the last sync was asked for.
  off_t startedAt_ = 0;
  // The description of its own that the syncs go through.
  int fd_ = -1;
  // No descriptor or no thread could be had: no more syncs.
  bool unavailable_ = false;
  // A sync of this file is asked for or running; set here, cleared by the
  // helper thread, both under the helper's lock.
  bool pending_ = false;
  // The first errno of a failed sync; written by the helper thread, read
  // once no sync is pending, both under the helper's lock.
  int failure_ = 0;
};

}  // namespace platform
