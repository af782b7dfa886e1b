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

// Puts what the descriptor's file holds on disk (fsync). Every failure is
// one, as FromErrno makes it for a sync: a read-only file system (EROFS), a
// failed write-back (EIO), delayed blocks without room (ENOSPC, EDQUOT).
std::expected<void, DosError> SyncFile(int fd);

// Puts a directory's entries on disk (fsync of the directory). Only a file
// system that cannot sync a directory at all (IsDirectoryUnsyncable) is let
// pass, said once on standard error; every other failure as SyncFile's.
std::expected<void, DosError> SyncDirectory(int fd);

// Puts the whole file system that the descriptor's file lies on on disk
// (syncfs), for a directory that cannot be opened to be synced by itself:
// its entries are on disk with everything else. Failures as SyncFile's.
std::expected<void, DosError> SyncFileSystem(int fd);

// A new open file description, read-only, of the file that `fd` is open on,
// found through /proc/self/fd so that it is the same file whatever its name
// is now; -1 when the host gives none. Being a description of its own, it
// holds none of the locks of `fd`, and a sync through it leaves the report of
// a failed write-back to a sync through `fd` untouched.
int ReopenReadOnly(int fd);

}  // namespace platform
