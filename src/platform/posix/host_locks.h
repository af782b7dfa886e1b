// Locks that another holds: who holds them, and a lock taken without waiting
// for ever. Runs of talvero lock their sources, their outputs and the
// directories they put backups in; other programs may lock the same files
// (flock, fcntl), and a run must neither hang on such a lock nor take it for
// one of another run's. Internal to the POSIX host.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/dos.h"

namespace platform {

// How long a lock that another program holds is waited for: it is tried
// without blocking, and again every 50 ms for this long.
inline constexpr std::chrono::milliseconds LockPatience{5000};

// Who holds a lock on the file that `fd` is open on, by the host's list of
// locks (/proc/locks) and the holder's process: a run of talvero (this
// process among them, where a test runs two), or another program, named as
// far as the host tells ("another program (flock, process 4242, vim)").
struct LockHolder {
  bool talvero = false;
  std::string description;
};
LockHolder FindLockHolder(int fd);

// Takes an exclusive flock(2) lock on the file, waiting at most `patience`
// for another holder to let go, and not at all for a run of talvero when
// `waitForTalvero` is No. A signal that ends the run, held back meanwhile,
// ends the wait at once. SharingViolation when the lock is still held then,
// with `holder` set to who holds it; a file system that cannot lock takes no
// lock and no refusal; another failure as FromErrno makes it for a lock.
enum class WaitForTalvero { No, Yes };
std::expected<void, DosError> LockExclusivelyWithin(int fd, WaitForTalvero waitForTalvero,
                                                    LockHolder& holder,
                                                    std::chrono::milliseconds patience = LockPatience);

}  // namespace platform
