// What the parts of the Windows file services share: the refusals, the
// limits of the names they hand to the host, the byte that claims lock, and
// the looks at a file that every part takes.
//
// Internal to src/platform/windows/: the file services are split by what they
// do (names, drives and directories in host_dos.cpp; open files in
// host_open_files.cpp; claims, guards and the rename in
// host_claims.cpp; running a program in host_execute.cpp), and these
// helpers are the ones that more than one part needs.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ASCII.h"
#include "platform/dos.h"
#include "platform/windows/host_errors.h"
#include "platform/windows/wide_text.h"

namespace platform::windows_detail {

using talvero::EqualIgnoringCase;
using talvero::UpperAscii;

inline std::unexpected<DosError> Fail(DosError error) { return std::unexpected(error); }
inline std::unexpected<DosError> FailHost(WindowsOp op) {
  return std::unexpected(FromWindowsError(op, ::GetLastError()));
}

// The longest component and the longest whole host path that the file
// services hand to the host: every name goes as "\\?\" (or "\\?\UNC\")
// and the path, which the host takes up to 32,767 characters in all.
constexpr std::size_t MaxComponent = 255;
constexpr std::size_t MaxHostPath = 32767 - 8;
// The longest path a current directory can have (without its final
// backslash): the host keeps a process's current directory within MAX_PATH.
constexpr std::size_t MaxCurrentDirectoryPath = MAX_PATH - 2;

// The byte of every file that the claims and the backup guards lock: far
// beyond the end of any file, so that the lock is never in the way of a read
// or a write.
constexpr DWORD ClaimByteHigh = 0x7FFFFFFF;
constexpr DWORD ClaimByteLow = 0xFFFFFFFE;

constexpr DWORD ShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline std::wstring JoinWide(const std::wstring& root, const std::vector<std::string>& components) {
  std::wstring path = root;
  for (const auto& component : components) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path += WideFromBytes(component);
  }
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  return path;
}

// The path in the host's verbatim form ("\\?\C:\MAIL\SAVED.TXT ",
// "\\?\UNC\server\share\..."), which the host takes as it is: a trailing dot
// or space stays part of its name, and a device's name (NUL, CON, COM1) is a
// name like any other. Every name of a file or directory that the file
// services hand to the host goes this way, so that it reaches the entry the
// program resolved and no other, as on POSIX. A path that is not absolute
// (which no drive root is) stays as it is.
inline std::wstring Verbatim(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
  return path;
}

// Whether the name is one that the host, outside its verbatim form, takes
// for a device in every directory (CON, NUL, COM1, ...), with or without an
// extension. Such a file is never created: other programs could not open it.
inline bool IsDeviceName(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = UpperAscii(c);
  static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                 "CONOUT$", "CLOCK$"};
  if (std::ranges::find(devices, base) != std::end(devices)) return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

// What the host knows of the file a path reaches (a link's target), looked at
// through a handle that shares everything and asks for no data, so that the
// look never disturbs an open of the file. Nothing when it cannot be had.
inline std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(const std::wstring& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, ShareEverything, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  return info;
}

inline std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

// A handle on a regular file on a disk; anything else (a device, a pipe, a
// directory) is closed and refused.
inline bool IsRegularFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether the path reaches a device or a pipe rather than a file or a
// directory: its handle is no disk's, or (under wine, for a FIFO or a device
// of the Unix host) the host refuses to open it as a file at all.
inline bool IsDeviceOrPipe(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  const HANDLE look = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, ShareEverything, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (look == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  const bool device = ::GetFileType(look) != FILE_TYPE_DISK;
  ::CloseHandle(look);
  return device;
}

inline void CloseIfOpen(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

}  // namespace platform::windows_detail
