// How the host's errors become DOS errors on Windows: the one table every
// GetLastError value of the Windows platform goes through (host_errors.cpp
// shows it in full), shared by the file services and the host lookup of names.
#pragma once

#include <windows.h>

#include "platform/dos.h"

namespace platform {

// What the file services were doing when the host refused; each has its own
// column in the table of FromWindowsError.
enum class WindowsOp {
  Lookup,           // looking at a name: attributes, the same-file check
  Open,             // opening an existing file
  Create,           // creating or emptying a file
  Lock,             // the lock of a claim or of a backup guard
  Read,
  Write,
  Truncate,
  Seek,
  Close,            // closing, with the flush of a written file
  Sync,             // the flush of CommitAll
  ChangeDirectory,
  Rename,
  Execute,
};

// The one place where a GetLastError value becomes a DOS error code, for the
// operation that got it. A value without a mapping is written to standard
// error once per operation and becomes GeneralFailure.
DosError FromWindowsError(WindowsOp op, DWORD error);

}  // namespace platform
