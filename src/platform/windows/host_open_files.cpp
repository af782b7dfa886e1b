// The file services on a Windows host: opening, reading, writing and closing
// files, telling two of them apart, and committing what was written.
#include "platform/windows/host_dos.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_cause.h"
#include "platform/windows/host_dos_internal.h"
#include "platform/windows/host_locks.h"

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

// The attributes a temporary is made with: the mark by which a later run
// knows it for the program's own (hidden, and temporary where the file
// system keeps that too). They are taken off before it takes its name.
constexpr DWORD TemporaryAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY;

// True when `name` is exactly a temporary's name for the target named
// `targetName`: the target's name, the mark and six hexadecimal digits.
bool IsTemporaryName(std::wstring_view name, std::wstring_view targetName) {
  const std::wstring prefix = std::wstring(targetName) + std::wstring(TemporaryMark);
  if (name.size() != prefix.size() + 6) return false;
  if (::CompareStringOrdinal(name.data(), static_cast<int>(prefix.size()), prefix.data(),
                             static_cast<int>(prefix.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix.size()), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
  });
}

// Erases the temporaries of `target` that killed runs left beside it. Only
// the program's own: a file of exactly a temporary's name that bears the
// mark; a user's file of a like name is left alone, and so is one that a run
// still writes, which is open without sharing.
void RemoveLeftTemporaries(const std::wstring& target) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = target + std::wstring(TemporaryMark) + L"*";
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::wstring directory = ParentOf(target);
  const std::wstring targetName = target.substr(target.find_last_of(L'\\') + 1);
  do {
    const DWORD attributes = found.dwFileAttributes;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if ((attributes & FILE_ATTRIBUTE_HIDDEN) == 0) continue;
    if (!IsTemporaryName(found.cFileName, targetName)) continue;
    // Erased once closed, if no one else has it open.
    const HANDLE left = ::CreateFileW((directory + L"\\" + found.cFileName).c_str(), DELETE, 0,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (left != INVALID_HANDLE_VALUE) ::CloseHandle(left);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// A rename of `from` that replaces `to` with POSIX semantics, where the host
// has them: a file that another program has open, sharing its deletion, is
// replaced at once (that program keeps reading what it opened).
bool ReplaceOpenFile(const std::wstring& from, const std::wstring& to) {
  // The class and flags of the host's rename with flags (FileRenameInfoEx,
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS).
  constexpr auto RenameWithFlags = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD ReplaceWithPosixSemantics = 0x1 | 0x2;
  // The new name in the system's own form: "\??\C:\..." for "\\?\C:\...".
  std::wstring name = to;
  if (name.starts_with(L"\\\\?\\")) name[1] = L'?';
  struct {
    DWORD flags;
    HANDLE root;
    DWORD length;
    wchar_t text[1];
  } header{};
  std::vector<std::byte> info(sizeof header + name.size() * sizeof(wchar_t));
  header.flags = ReplaceWithPosixSemantics;
  header.root = nullptr;
  header.length = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info.data(), &header, offsetof(decltype(header), text));
  std::memcpy(info.data() + offsetof(decltype(header), text), name.data(), header.length);
  const HANDLE file = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool renamed = ::SetFileInformationByHandle(file, RenameWithFlags, info.data(),
                                                    static_cast<DWORD>(info.size())) != 0;
  ::CloseHandle(file);
  return renamed;
}

bool IsHeldRefusal(DosError error) {
  return error == DosError::SharingViolation || error == DosError::LockViolation;
}

// Refuses an output whose name another program holds so that it cannot be
// replaced, after the wait: SharingViolation, with the cause noted.
std::unexpected<DosError> RefuseHeldOutput(const std::wstring& target) {
  const std::string name = Utf8FromWide(target.substr(target.find_last_of(L'\\') + 1));
  NoteHostCause(OtherProgramHolding(target) + " has " + name +
                " open and does not let it be replaced" + WaitedWords() +
                ": close it, or wait until it has printed; nothing was changed");
  return Fail(DosError::SharingViolation);
}

}  // namespace

// `from` takes the name `to` in one rename that replaces it. A `to` that
// another program has open is replaced where the host lets it be (it
// shares deletion, and the host has POSIX semantics); otherwise the refusal
// is SharingViolation, and `to` stays as it was.
std::expected<void, DosError> WindowsDos::ReplaceWith(const std::wstring& from,
                                                      const std::wstring& to) {
  // The file takes its name as an ordinary file, without the mark.
  if (!::SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL)) return FailHost(WindowsOp::Rename);
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
    return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
  }
  if (ReplaceOpenFile(from, to)) return {};
  // Without POSIX semantics, a file held open with its deletion shared can
  // still step aside under a name of the run's own: the new file takes its
  // name, and the old one is erased (gone once its holder has closed it).
  const std::wstring aside = TemporaryName(to);
  if (::MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      ::DeleteFileW(aside.c_str());
      return {};
    }
    const DWORD refused = ::GetLastError();
    ::MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    return std::unexpected(FromWindowsError(WindowsOp::Rename, refused));
  }
  // Held by another program: an open that shares nothing is refused.
  const HANDLE look = ::CreateFileW(to.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (look == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    return Fail(DosError::SharingViolation);
  }
  if (look != INVALID_HANDLE_VALUE) ::CloseHandle(look);
  return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
}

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
  // What killed runs left is removed first, whatever this run meets next.
  RemoveLeftTemporaries(*path);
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
    // Such a program is waited for within the patience of locks.
    const HANDLE probe = OpenWithin(*path, 0, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE) {
      if (IsHeldByAnother(::GetLastError())) return RefuseHeldOutput(*path);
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
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring temporary;
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = TemporaryName(target);
    handle = ::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, TemporaryAttributes, nullptr);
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
    // name. The file's data was flushed when it was closed. A program that
    // holds the name so that it cannot be replaced is waited for within the
    // patience of locks.
    Patience patience;
    auto placed = ReplaceWith(replacement.temporary, replacement.target);
    while (!placed && IsHeldRefusal(placed.error())) {
      // Meanwhile the temporary bears its mark again, so that a run killed
      // while it waits leaves nothing that the next run does not remove.
      ::SetFileAttributesW(replacement.temporary.c_str(), TemporaryAttributes);
      if (!patience.WaitToRetry()) break;
      placed = ReplaceWith(replacement.temporary, replacement.target);
    }
    if (!placed && IsHeldRefusal(placed.error())) (void)RefuseHeldOutput(replacement.target);
    if (!placed) {
      if (result) result = placed;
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
