// The program's environment on the host.
//
// A DOS start-up leaves a COMSPEC entry naming the command interpreter; on the
// host the environment is the process's own, and when it has no COMSPEC the
// platform adds one naming the bundled interpreter, talvero-command, installed
// beside the running program or, from a package, in libexec/talvero. The entry holds a DOS path on drive C:, the
// host's root, in the host's own spelling, so that the case-insensitive lookup
// of names finds exactly that file first.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos.h"

namespace platform {

inline constexpr char BundledInterpreterName[] = "talvero-command";

// The DOS name of the bundled interpreter of the running program, as
// HostEnvironment adds it ("C:\opt\c++\bin\talvero-command"), or empty when
// the running program's location cannot be read. It is the one beside the
// program when that can be run; else, on POSIX, the one in
// ../libexec/talvero/ from the program's directory (where the Debian package
// installs it) when that can be run; else the name beside the program, which
// the run then fails to start. It is a name the
// host holds, used as it is: the naming rules of the names the program is
// given do not apply to it.
std::string BundledInterpreter();

// The same for the program at this host path; empty for a path without "/"
// (on Windows, without "\" or "/"). This is the one place that decides where
// the interpreter is looked for.
std::string BundledInterpreter(std::string_view programPath);

// The process environment, with COMSPEC added when it lacks one (and the
// running program's location can be read from /proc/self/exe).
Environment HostEnvironment();

// The same from given parts: the entries (a null-terminated array, as environ)
// and the host path of the running program; an empty path adds nothing.
Environment HostEnvironment(const char* const* entries, std::string_view programPath);

// An absolute host path written the DOS way for drive C: = "/":
// "/usr/bin/talvero-command" is "C:\usr\bin\talvero-command".
std::string HostPathToDos(std::string_view hostPath);

}  // namespace platform
