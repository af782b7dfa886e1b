// The file services on a Windows host: opening, reading, writing and closing
// files, telling two of them apart, and committing what was written.
#include "platform/windows/host_dos.h"

#include <algorithm>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows/host_dos_internal.h"

namespace platform {

using namespace windows_detail;

namespace {

constexpr std::wstring_view TemporaryMark = L".talvero-";

// A name for the temporary beside `target`: the target, the mark and six
// hexadecimal digits that differ from run to run and call to call.
std::wstring TemporaryName(const std::wstring& target) {
  static unsigned calls = 0;
  const unsigned long long seed = (static_cast<unsigned long long>(::GetCurrentProcessId()) * 2654435761ull) ^
                                  ::GetTickCount64() ^ (static_cast<unsigned long long>(++calls) << 12);
  static constexpr wchar_t Digits[] = L"0123456789abcdef";
  std::wstring name = target + std::wstring(TemporaryMark);
  for (int i = 0; i < 6; ++i) name += Digits[(seed >> (4 * i)) & 0xF];
  return name;
}

std::wstring ParentOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Erases the temporaries of `target` that killed runs left beside it; one
// that a run still writes is open without sharing and is left alone.
void RemoveLeftTemporaries(const std::wstring& target) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = target + std::wstring(TemporaryMark) + L"*";
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::wstring directory = ParentOf(target);
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    ::DeleteFileW((directory + L"\\" + found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

class WindowsDos::File final : public DosFile {
 public:
  File(WindowsDos& dos, HANDLE handle, bool canRead, bool canWrite, bool written,
       std::optional<Replacement> replacement)
      : dos_(&dos),
        handle_(handle),
        canRead_(canRead),
        canWrite_(canWrite),
        written_(written),
        replacement_(std::move(replacement)) {
    dos_->open_.push_back(this);
  }
  // Closed as Close closes it, while the machine lasts.
  ~File() override {
    if (handle_ != INVALID_HANDLE_VALUE) (void)Close();
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::expected<std::size_t, DosError> Read(std::span<char> buffer) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(DosError::InvalidHandle);
    if (!canRead_) return Fail(DosError::AccessDenied);
    std::size_t done = 0;
    while (done < buffer.size()) {
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(handle_, buffer.data() + done, ask, &got, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        if (done > 0) break;
        return FailHost(WindowsOp::Read);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  std::expected<std::size_t, DosError> Write(std::span<const char> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(DosError::InvalidHandle);
    if (!canWrite_) return Fail(DosError::AccessDenied);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      DWORD put = 0;
      const BOOL ok = ::WriteFile(handle_, bytes.data() + done, ask, &put, nullptr);
      done += put;
      if (put > 0) written_ = true;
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

  // The host takes no blocks at once: one Write each, as the interface
  // describes them.
  std::expected<void, BlockWriteStop> WriteBlocks(std::span<const char> bytes,
                                                  std::size_t block) override {
    return WriteEachBlock(*this, bytes, block);
  }
  std::span<char> BlockRoom(std::size_t size) override { return room_.Lend(size); }
  std::expected<void, BlockWriteStop> WriteRoomBlocks(std::size_t size,
                                                      std::size_t block) override {
    return WriteBlocks(room_.First(size), block);
  }

  std::expected<void, DosError> Truncate() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(DosError::InvalidHandle);
    if (!canWrite_) return Fail(DosError::AccessDenied);
    if (!::SetEndOfFile(handle_)) return FailHost(WindowsOp::Truncate);
    written_ = true;
    return {};
  }

  std::expected<void, DosError> Seek(std::uint64_t offset) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(DosError::InvalidHandle);
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(FromWindowsError(WindowsOp::Seek, ERROR_NEGATIVE_SEEK));
    }
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return FailHost(WindowsOp::Seek);
    return {};
  }

  std::expected<void, DosError> Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(DosError::InvalidHandle);
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    std::erase(dos_->open_, this);
    std::expected<void, DosError> result;
    // The written file is on disk before its handle goes: CommitAll then owes
    // nothing to files closed before it, wherever they have been renamed to.
    if (written_ && !::FlushFileBuffers(handle)) result = FailHost(WindowsOp::Close);
    if (!::CloseHandle(handle) && result) result = FailHost(WindowsOp::Close);
    if (replacement_) {
      if (replacement_->discarded) {
        ::DeleteFileW(replacement_->temporary.c_str());
      } else {
        dos_->closedReplacements_.push_back(std::move(*replacement_));
      }
      replacement_.reset();
    }
    return result;
  }

  bool IsSameFile(const DosName& name) const override {
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    auto path = dos_->WidePath(name);
    if (!path) return false;
    const auto named = InformationOf(*path);
    const auto open = InformationOf(handle_);
    return named && open && named->dwVolumeSerialNumber == open->dwVolumeSerialNumber &&
           named->nFileIndexHigh == open->nFileIndexHigh &&
           named->nFileIndexLow == open->nFileIndexLow;
  }

  // Puts what was written on disk, for CommitAll: the first failure.
  std::expected<void, DosError> Flush() {
    if (!written_) return {};
    if (!::FlushFileBuffers(handle_)) return FailHost(WindowsOp::Sync);
    written_ = false;
    return {};
  }

  void DiscardReplacement() {
    if (replacement_) replacement_->discarded = true;
  }

  // The machine is going: the handle is closed as DOS closes what a program
  // leaves open, and a replacement never put in place leaves nothing.
  void Orphan() {
    ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    if (replacement_) ::DeleteFileW(replacement_->temporary.c_str());
    replacement_.reset();
  }

 private:
  WindowsDos* dos_;
  HANDLE handle_;
  bool canRead_;
  bool canWrite_;
  bool written_;  // written, cut or created since its last flush
  std::optional<Replacement> replacement_;
  LentRoom room_;
};

OpenedFile WindowsDos::Bind(HANDLE handle, bool canRead, bool canWrite, bool written,
                            std::optional<Replacement> replacement) {
  return std::make_unique<File>(*this, handle, canRead, canWrite, written, std::move(replacement));
}

void WindowsDos::CloseLeftOpen() {
  for (File* file : std::exchange(open_, {})) file->Orphan();
}

OpenedFile WindowsDos::Open(const DosName& name, const OpenMode& mode) {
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
  const HANDLE handle = ::CreateFileW(path->c_str(), mode.access, mode.share, nullptr,
                                     mode.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailHost(mode.op);
  // Only regular files on a disk, also when a name reaches something else.
  if (!IsRegularFile(handle)) {
    ::CloseHandle(handle);
    return Fail(DosError::AccessDenied);
  }
  return Bind(handle, (mode.access & GENERIC_READ) != 0, (mode.access & GENERIC_WRITE) != 0,
              mode.disposition == CREATE_ALWAYS);
}

OpenedFile WindowsDos::OpenRead(const DosName& name) {
  // Readers share: others may read the file meanwhile, no one write, rename
  // or erase it. A looking reader stands in no one's way.
  const DWORD share = reading_ == Reading::Look ? ShareEverything : FILE_SHARE_READ;
  return Open(name, {GENERIC_READ, share, OPEN_EXISTING, WindowsOp::Open});
}

OpenedFile WindowsDos::OpenWrite(const DosName& name) {
  // A writer is exclusive.
  return Open(name, {GENERIC_WRITE, 0, OPEN_EXISTING, WindowsOp::Open});
}

OpenedFile WindowsDos::Create(const DosName& name) {
  // CREATE_ALWAYS cuts an existing file only once the exclusive open has
  // succeeded, so a file that another program has open is left whole; a
  // read-only file is refused.
  return Open(name, {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, WindowsOp::Create});
}

OpenedFile WindowsDos::CreateReplacement(const DosName& name) {
  auto path = WidePath(name);
  if (!path) return std::unexpected(path.error());
  if (name.components.empty() || IsDeviceName(name.components.back())) {
    return Fail(DosError::AccessDenied);
  }
  std::wstring target = *path;
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (name.directory) return Fail(DosError::PathNotFound);
    if (error != ERROR_FILE_NOT_FOUND) return std::unexpected(FromWindowsError(WindowsOp::Create, error));
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // What stands there is looked at, never opened for writing: a directory
    // or a read-only file cannot be replaced, nor one that another program
    // has open (an open for no access that shares nothing says so).
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(DosError::AccessDenied);
    if (name.directory) return Fail(DosError::PathNotFound);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Fail(DosError::AccessDenied);
    const HANDLE probe = ::CreateFileW(path->c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_SHARING_VIOLATION) return Fail(DosError::SharingViolation);
    } else {
      ::CloseHandle(probe);
    }
    // An existing file keeps its spelling.
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path->c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      ::FindClose(search);
      target = ParentOf(*path) + L"\\" + found.cFileName;
    }
  } else if (name.directory) {
    return Fail(DosError::PathNotFound);
  }
  RemoveLeftTemporaries(target);

  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring temporary;
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = TemporaryName(target);
    handle = ::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) return FailHost(WindowsOp::Create);
  return Bind(handle, true, true, true, Replacement{temporary, target});
}

std::expected<void, DosError> WindowsDos::PutReplacementsInPlace() {
  std::expected<void, DosError> result;
  for (const Replacement& replacement : closedReplacements_) {
    // The one rename that replaces; a link of the name is replaced as a
    // name. The file's data was flushed when it was closed.
    if (!::MoveFileExW(replacement.temporary.c_str(), replacement.target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      if (result) result = FailHost(WindowsOp::Rename);
      ::DeleteFileW(replacement.temporary.c_str());
    }
  }
  closedReplacements_.clear();
  return result;
}

void WindowsDos::DiscardReplacements() {
  for (const Replacement& replacement : closedReplacements_) {
    ::DeleteFileW(replacement.temporary.c_str());
  }
  closedReplacements_.clear();
  for (File* file : open_) file->DiscardReplacement();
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
  for (File* file : open_) {
    if (auto flushed = file->Flush(); !flushed && result) result = flushed;
  }
  return result;
}

}  // namespace platform
