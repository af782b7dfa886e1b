// What the file services do with a host descriptor as such: close it when its
// answer no longer matters, sync it, and open a description of its own on the
// same file.
#pragma once

#include <expected>

#include "platform/dos.h"

namespace platform {

// Closes a descriptor whose close can report nothing that matters any more;
// a negative one (none) is left alone.
void CloseQuietly(int fd);

// Puts what the descriptor's file holds on disk (fsync). A descriptor with
// nothing that could be synced (IsNothingToSync) succeeds; any other failure
// as FromErrno makes it for a sync.
std::expected<void, DosError> SyncDescriptor(int fd);

// A new open file description, read-only, of the file that `fd` is open on,
// found through /proc/self/fd so that it is the same file whatever its name
// is now; -1 when the host gives none. Being a description of its own, it
// holds none of the locks of `fd`, and a sync through it leaves the report of
// a failed write-back to a sync through `fd` untouched.
int ReopenReadOnly(int fd);

}  // namespace platform
