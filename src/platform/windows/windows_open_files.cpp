// The file services on a Windows host: opening, reading, writing and closing
// files, telling two of them apart, and committing what was written.
#include "platform/windows/windows_dos.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/windows/windows_dos_internal.h"

namespace platform {

using namespace windows_detail;

namespace {

constexpr Handle FirstHandle = 5;

}  // namespace

std::expected<Handle, DosError> WindowsDos::Open(const DosName& name, const OpenMode& mode) {
  std::expected<std::wstring, DosError> path;
  if (mode.disposition == OPEN_EXISTING) {
    path = RegularFilePath(name, mode.op);
  } else {
    // A file to create may be missing; what exists must be a regular file.
    path = WidePath(name);
    if (path && name.components.empty()) path = Fail(DosError::AccessDenied);
    // A file of a device's name would be one that other programs cannot
    // open (they reach the device): it is never made.
    if (path && IsDeviceName(name.components.back())) path = Fail(DosError::AccessDenied);
    if (path) {
      const DWORD attributes = ::GetFileAttributesW(path->c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (name.directory) path = Fail(DosError::PathNotFound);
      } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        path = Fail(DosError::AccessDenied);
      } else if (name.directory) {
        path = Fail(DosError::PathNotFound);
      }
    }
  }
  if (!path) return std::unexpected(path.error());
  // A read-only file is refused to a writer before anything is opened (or,
  // for Create, cut), also where the host would let this user write it.
  if ((mode.access & GENERIC_WRITE) != 0) {
    const DWORD attributes = ::GetFileAttributesW(path->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Fail(DosError::AccessDenied);
    }
  }
  OpenFile file;
  file.canRead = (mode.access & GENERIC_READ) != 0;
  file.canWrite = (mode.access & GENERIC_WRITE) != 0;
  file.handle = ::CreateFileW(path->c_str(), mode.access, mode.share, nullptr, mode.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return FailHost(mode.op);
  // Only regular files on a disk, also when a name reaches something else.
  if (!IsRegularFile(file.handle)) {
    ::CloseHandle(file.handle);
    return Fail(DosError::AccessDenied);
  }
  file.written = mode.disposition == CREATE_ALWAYS;
  Handle handle = FirstHandle;
  while (files_.contains(handle)) ++handle;
  files_.emplace(handle, file);
  return handle;
}

std::expected<Handle, DosError> WindowsDos::OpenRead(const DosName& name) {
  // Readers share: others may read the file meanwhile, no one write, rename
  // or erase it.
  return Open(name, {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, WindowsOp::Open});
}

std::expected<Handle, DosError> WindowsDos::OpenWrite(const DosName& name) {
  // A writer is exclusive.
  return Open(name, {GENERIC_WRITE, 0, OPEN_EXISTING, WindowsOp::Open});
}

std::expected<Handle, DosError> WindowsDos::Create(const DosName& name) {
  // CREATE_ALWAYS cuts an existing file only once the exclusive open has
  // succeeded, so a file that another program has open is left whole; a
  // read-only file is refused.
  return Open(name, {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, WindowsOp::Create});
}

std::expected<std::size_t, DosError> WindowsDos::Read(Handle handle, std::span<char> buffer) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canRead) return Fail(DosError::AccessDenied);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file->handle, buffer.data() + done, ask, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      if (done > 0) break;
      return FailHost(WindowsOp::Read);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::expected<std::size_t, DosError> WindowsDos::Write(Handle handle,
                                                       std::span<const char> bytes) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    const BOOL ok = ::WriteFile(file->handle, bytes.data() + done, ask, &put, nullptr);
    done += put;
    if (put > 0) file->written = true;
    if (!ok) {
      const DWORD error = ::GetLastError();
      // Out of room: the bytes that fit are the answer.
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) break;
      return std::unexpected(FromWindowsError(WindowsOp::Write, error));
    }
    if (put == 0) break;
  }
  return done;
}

std::expected<void, DosError> WindowsDos::Truncate(Handle handle) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  if (!::SetEndOfFile(file->handle)) return FailHost(WindowsOp::Truncate);
  file->written = true;
  return {};
}

std::expected<void, DosError> WindowsDos::Seek(Handle handle, std::uint64_t offset) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(FromWindowsError(WindowsOp::Seek, ERROR_NEGATIVE_SEEK));
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file->handle, to, nullptr, FILE_BEGIN)) return FailHost(WindowsOp::Seek);
  return {};
}

std::expected<void, DosError> WindowsDos::Close(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return Fail(DosError::InvalidHandle);
  const OpenFile file = it->second;
  files_.erase(it);
  std::expected<void, DosError> result;
  // The written file is on disk before its handle goes: CommitAll then owes
  // nothing to files closed before it, wherever they have been renamed to.
  if (file.written && !::FlushFileBuffers(file.handle)) result = FailHost(WindowsOp::Close);
  if (!::CloseHandle(file.handle) && result) result = FailHost(WindowsOp::Close);
  return result;
}

bool WindowsDos::IsSameFile(const DosName& name, Handle handle) const {
  const OpenFile* file = FindFile(handle);
  if (file == nullptr) return false;
  auto path = WidePath(name);
  if (!path) return false;
  const auto named = InformationOf(*path);
  const auto open = InformationOf(file->handle);
  return named && open && named->dwVolumeSerialNumber == open->dwVolumeSerialNumber &&
         named->nFileIndexHigh == open->nFileIndexHigh &&
         named->nFileIndexLow == open->nFileIndexLow;
}

bool WindowsDos::AreSameFile(const DosName& a, const DosName& b) const {
  auto first = WidePath(a);
  auto second = WidePath(b);
  if (!first || !second) return false;
  const auto one = InformationOf(*first);
  const auto other = InformationOf(*second);
  return one && other && one->dwVolumeSerialNumber == other->dwVolumeSerialNumber &&
         one->nFileIndexHigh == other->nFileIndexHigh && one->nFileIndexLow == other->nFileIndexLow;
}

std::expected<void, DosError> WindowsDos::CommitAll() {
  std::expected<void, DosError> result;
  for (auto& [handle, file] : files_) {
    if (!file.written) continue;
    if (!::FlushFileBuffers(file.handle)) {
      if (result) result = FailHost(WindowsOp::Sync);
      continue;
    }
    file.written = false;
  }
  return result;
}

}  // namespace platform
