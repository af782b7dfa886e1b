/*
 * Takes the claim byte's lock, or opens a file, by tries that do not block, and works out whom to
 * name when another holder keeps the run out. Both retry loops create one Patience before their
 * first try, so its deadline bounds the whole wait rather than each pause. A refused lock is first
 * judged by the bytes beside the claim byte. Only when these are not both free is the restart
 * manager asked for a process, and every failure there ends in the unnamed wording instead of an
 * error.
 */
#include "platform/windows/host_locks.h"

#include <restartmanager.h>

#include <string_view>
#include <thread>
#include <vector>

#include "platform/interrupts.h"
#include "platform/windows/host_dos_internal.h"
#include "platform/windows/host_errors.h"
#include "platform/windows/wide_text.h"

namespace platform::windows_detail {

namespace {

// The OVERLAPPED carries only the 64-bit offset of the one byte, so the file position plays no
// part. Without LOCKFILE_FAIL_IMMEDIATELY the call could block on a held byte, and the patience of
// the callers would bound nothing.
bool LockByte(HANDLE handle, DWORD low) {
  OVERLAPPED at{};
  at.Offset = low;
  at.OffsetHigh = ClaimByteHigh;
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
         0;
}

// The range must be exactly the one LockByte took, since Windows does not release part of a lock
// or a different range.
void UnlockByte(HANDLE handle, DWORD low) {
  OVERLAPPED at{};
  at.Offset = low;
  at.OffsetHigh = ClaimByteHigh;
  ::UnlockFileEx(handle, 0, 1, 0, &at);
}

// Whether the byte can be locked now; the lock is given back at once.
bool IsByteFree(HANDLE handle, DWORD low) {
  // Any failure counts as not free, not only a lock violation, so FindLockHolder then leans
  // towards another program.
  if (!LockByte(handle, low)) return false;
  UnlockByte(handle, low);
  return true;
}

// The path as the restart manager takes it: without the verbatim prefix.
std::wstring PlainPath(const std::wstring& path) {
  // The UNC form is tested first because the shorter prefix matches it too: \\?\UNC\server\share
  // becomes \\server\share, while \\?\C:\a becomes C:\a.
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// The restart manager's calls, from the system's own rstrtmgr.dll, loaded
// only when a holder is to be named (the program starts without it).
struct RestartManager {
  using Start = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
  using Register = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT,
                                  LPCWSTR*);
  using List = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
  using End = DWORD(WINAPI*)(DWORD);
  Start start = nullptr;
  Register registerFiles = nullptr;
  List list = nullptr;
  End end = nullptr;
};

const RestartManager* LoadRestartManager() {
  // Initialized once, on the first call, and a failed load is remembered as well. The library is
  // not freed, so the addresses stay valid.
  static const RestartManager loaded = [] {
    RestartManager calls;
    const HMODULE library = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return calls;
    // The calls' types are the header's own; only their addresses come from
    // the library.
    calls.start = reinterpret_cast<RestartManager::Start>(
        reinterpret_cast<void*>(::GetProcAddress(library, "RmStartSession")));
    calls.registerFiles = reinterpret_cast<RestartManager::Register>(
        reinterpret_cast<void*>(::GetProcAddress(library, "RmRegisterResources")));
    calls.list = reinterpret_cast<RestartManager::List>(
        reinterpret_cast<void*>(::GetProcAddress(library, "RmGetList")));
    calls.end = reinterpret_cast<RestartManager::End>(
        reinterpret_cast<void*>(::GetProcAddress(library, "RmEndSession")));
    return calls;
  }();
  // One missing call makes the whole set unusable; after a failed load all four are null.
  if (loaded.start == nullptr || loaded.registerFiles == nullptr || loaded.list == nullptr ||
      loaded.end == nullptr) {
    return nullptr;
  }
  return &loaded;
}

}  // namespace

std::string WaitedWords() {
  return " (waited " + std::to_string(LockPatience.count() / 1000) + " seconds)";
}

Patience::Patience(std::chrono::milliseconds patience)
    : until_(std::chrono::steady_clock::now() + patience) {}

bool Patience::WaitToRetry() {
  // A held signal is looked for every 10 ms, so that it ends the wait at
  // once; the next try comes after the whole interval.
  constexpr auto Slice = std::chrono::milliseconds(10);
  // With 50 ms between tries and slices of 10 ms this makes five short sleeps, each preceded by a
  // look at the signal and the deadline.
  for (auto waited = std::chrono::milliseconds(0); waited < RetryInterval; waited += Slice) {
    if (HeldSignalNumber() != 0 || std::chrono::steady_clock::now() >= until_) return false;
    std::this_thread::sleep_for(Slice);
  }
  // Looked at once more, as either may have come during the last sleep.
  return HeldSignalNumber() == 0 && std::chrono::steady_clock::now() < until_;
}

std::string OtherProgramHolding(const std::wstring& path) {
  const std::string unnamed = "another program (Windows does not say which)";
  const RestartManager* manager = LoadRestartManager();
  if (manager == nullptr) return unnamed;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  // Once the session has started, each path below must reach the end call, so failures from here
  // on do not return early.
  if (manager->start(&session, 0, key) != ERROR_SUCCESS) return unnamed;
  const std::wstring plain = PlainPath(path);
  LPCWSTR names[] = {plain.c_str()};
  std::vector<RM_PROCESS_INFO> found;
  if (manager->registerFiles(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    // The list may grow between the count and the fetch: asked again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
      UINT needed = 0;
      // The first round passes no buffer and a count of 0. If two processes are found, it answers
      // ERROR_MORE_DATA with needed at 2, and the next round offers 6 entries, four of them spare
      // for newcomers.
      UINT count = static_cast<UINT>(found.size());
      DWORD reasons = 0;
      const DWORD listed =
          manager->list(session, &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
      if (listed == ERROR_SUCCESS) {
        // On success count is the number of entries filled in, so the spare ones are cut off.
        found.resize(count);
        break;
      }
      found.clear();
      if (listed != ERROR_MORE_DATA) break;
      found.resize(needed + 4);
    }
  }
  manager->end(session);
  // This run usually has the file open itself, through the handle it tries to lock, and must not
  // be named as the other program.
  std::erase_if(found, [](const RM_PROCESS_INFO& info) {
    return info.Process.dwProcessId == ::GetCurrentProcessId();
  });
  if (found.empty()) return unnamed;
  const RM_PROCESS_INFO& first = found.front();
  std::string words = "another program (process " + std::to_string(first.Process.dwProcessId);
  if (const std::string name = Utf8FromWide(first.strAppName); !name.empty()) words += ", " + name;
  // The first process is named and the rest are counted: three found give "and 2 more".
  if (found.size() > 1) {
    words += ", and " + std::to_string(found.size() - 1) + " more that have it open";
  }
  return words + ")";
}

LockHolder FindLockHolder(HANDLE handle, const std::wstring& path) {
  if (IsByteFree(handle, ClaimByteLow - 1) && IsByteFree(handle, ClaimByteLow + 1)) {
    return {true, "another run of talvero"};
  }
  return {false, OtherProgramHolding(path)};
}

std::expected<bool, DosError> LockClaimByteWithin(HANDLE handle, const std::wstring& path,
                                                  WaitForTalvero waitForTalvero,
                                                  LockHolder& holder) {
  Patience patience;
  // The holder is looked up at the first refusal, to decide whether to wait at all, and again when
  // the wait ends, because another may hold the byte by then. A lock won on a later try leaves the
  // first answer in holder, so it describes the present holder only with SharingViolation.
  for (bool first = true;; first = false) {
    if (LockByte(handle, ClaimByteLow)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return false;
    if (error != ERROR_LOCK_VIOLATION) {
      return std::unexpected(FromWindowsError(WindowsOp::Lock, error));
    }
    if (first) {
      holder = FindLockHolder(handle, path);
      if (holder.talvero && waitForTalvero == WaitForTalvero::No) break;
    }
    if (!patience.WaitToRetry()) {
      holder = FindLockHolder(handle, path);
      break;
    }
  }
  return std::unexpected(DosError::SharingViolation);
}

void UnlockClaimByte(HANDLE handle) { UnlockByte(handle, ClaimByteLow); }

HANDLE OpenWithin(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags) {
  Patience patience;
  for (;;) {
    const HANDLE handle =
        ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    // Kept at once, since the calls made while waiting may overwrite the last error that the
    // caller is to read.
    const DWORD error = ::GetLastError();
    // The order matters: an error that is no hold, such as a missing file, returns without any
    // wait.
    if (!IsHeldByAnother(error) || !patience.WaitToRetry()) {
      ::SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
}

}  // namespace platform::windows_detail
