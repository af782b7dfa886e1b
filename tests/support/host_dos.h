// The host's real DOS file services, for tests that play a machine in a
// temporary directory: PosixDos on POSIX, WindowsDos on Windows. Both take
// the same drive table.
#pragma once

#ifdef _WIN32
#include "platform/windows/host_dos.h"
namespace support {
using HostDos = platform::WindowsDos;
inline constexpr char ExecutableSuffix[] = ".exe";
}  // namespace support
#else
#include "platform/posix/host_dos.h"
namespace support {
using HostDos = platform::PosixDos;
inline constexpr char ExecutableSuffix[] = "";
}  // namespace support
#endif
