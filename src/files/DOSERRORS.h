// DOSERRORS: the system's refusals as the program's conditions.
//
// The file services of the platform answer with DOS error codes; the program
// raises conditions. Which condition a code becomes depends on the operation
// that was refused ("File not found" when a file to read is missing, "Too many
// files" when an output file cannot be made), so every translation names its
// operation. The critical disk errors (codes 19 to 31) and the sharing and lock
// violations mean the same whatever was asked.
#pragma once

#include <source_location>

#include "platform/dos.h"
#include "base/RUNERROR.h"

namespace talvero {

// What the program was doing when the system refused.
enum class DosOperation {
  Resolve,          // turning a name into its resolved form
  OpenInput,        // opening an existing file for reading
  OpenOutput,       // opening a file for writing, creating it when missing
  Read,             // reading a block
  Write,            // writing a block out, or cutting the file before it
  Close,            // closing a handle
  Commit,           // writing the system's disk buffers
  ChangeDirectory,  // changing a drive's current directory
  Rename,           // renaming a file
};

// The condition of a critical disk error: 21 "Disk not ready", 19 (a
// write-protected disk) "Permission denied", 26 "Disk-media error", 29 "Device
// fault", 20 "Device unavailable", any other code from 19 to 31 "Device I/O
// error". Only meaningful for codes for which platform::IsCritical holds.
Condition CriticalDiskCondition(platform::DosError error);

// The condition for the operation refused with this code. Critical codes as
// CriticalDiskCondition, 32 and 33 (sharing and lock violations) "Permission
// denied", InvalidName "Bad file name", DiskFull (no room on the disk, for
// data, a sync or a directory's new entry) "Disk full"; otherwise per
// operation:
//   Resolve          InvalidDrive "Path not found" (see ResolveCondition)
//   OpenInput        3 "Path not found", 5 "Path/File access error",
//                    4 "Too many files", 8 "Out of memory", anything else
//                    "File not found"
//   OpenOutput       3 "Path not found", 5 "Path/File access error",
//                    2 "File not found" (missing right after its creation),
//                    8 "Out of memory", anything else "Too many files"
//   Read, Write, Close, Commit
//                    "Path/File access error"
//   ChangeDirectory  5 "Path/File access error", anything else "Path not found"
//   Rename           2 "File not found", 3 "Path not found", 5 "File already
//                    exists" (a rename never replaces), 17 "Rename across
//                    disks", anything else "Illegal function call"
Condition DosCondition(DosOperation operation, platform::DosError error);

// The condition for a name that Dos::Resolve refused: InvalidName "Bad file
// name"; InvalidDrive "Device unavailable" when the name is a drive letter and
// a colon with no "\" or "/" anywhere after it ("Q:FILE.TXT"), else "Path not
// found" ("Q:\FILE.TXT"), as for a path whose first directory is missing; any
// other code as DosCondition(Resolve, ...).
Condition ResolveCondition(std::string_view name, platform::DosError error);

// Raises DosCondition(operation, error) for the named file or directory.
[[noreturn]] void RaiseDosError(DosOperation operation, platform::DosError error,
                                std::string_view name,
                                std::source_location where = std::source_location::current());

}  // namespace talvero
