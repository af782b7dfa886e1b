// Locks and opens that another holds on a Windows host: who holds them, and
// a lock or an open tried without waiting for ever. Runs of talvero lock one
// byte of their sources and of the backups they guard, and name a mutex
// after each directory whose backups they guard; other programs may lock
// the same files (any byte range) or hold them open in a sharing that keeps
// the run out. A run must neither hang on such a hold nor take it for one of
// another run's. Internal to src/platform/windows/.
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <string>

#include "platform/dos.h"

namespace platform::windows_detail {

// How long a lock or an open that another program holds is waited for: it
// is tried without blocking, and again every 50 ms for this long, as on the
// POSIX host.
inline constexpr std::chrono::milliseconds LockPatience{5000};
inline constexpr std::chrono::milliseconds RetryInterval{50};

// " (waited 5 seconds)", for the words that name a holder after the wait.
std::string WaitedWords();

// The bounded wait between tries of one lock or open.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds patience = LockPatience);

  // Waits until the next try is due: true then, false when the patience is
  // over or a signal that ends the run has been held back (Ctrl-C, closing
  // the window), which ends the wait at once. Outside the window in which
  // such signals are held back, the console's control handler ends the run
  // itself.
  bool WaitToRetry();

 private:
  std::chrono::steady_clock::time_point until_;
};

// Who holds a file open or locked, as far as the host says: a run of
// talvero (this process among them, where a test runs two), or another
// program, named by the host's restart manager where it can name one
// ("another program (process 4242, Notepad)") and said to be unnamed where
// it cannot ("another program (Windows does not say which)").
struct LockHolder {
  bool talvero = false;
  std::string description;
};

// The programs other than this one that have the file at `path` open, in
// the words of LockHolder's description.
std::string OtherProgramHolding(const std::wstring& path);

// Who holds the claim byte of the file that `handle` is open on (and
// `path` names). A run of talvero locks that byte alone: when the bytes on
// either side of it are free, the holder is a run; a lock that covers more
// (a program that locks the whole file) is another program's.
LockHolder FindLockHolder(HANDLE handle, const std::wstring& path);

// Takes the claim byte's exclusive lock on a handle, waiting at most the
// patience for another holder to let go, and not at all for a run of
// talvero when `waitForTalvero` is No. True when it is held, false when the
// file system cannot lock; SharingViolation when it is still held by
// another then, with `holder` set to who holds it; another failure as
// FromWindowsError makes it for a lock.
enum class WaitForTalvero { No, Yes };
std::expected<bool, DosError> LockClaimByteWithin(HANDLE handle, const std::wstring& path,
                                                  WaitForTalvero waitForTalvero,
                                                  LockHolder& holder);

// Gives the claim byte's lock back.
void UnlockClaimByte(HANDLE handle);

// Opens as CreateFileW does, trying again while another program's open
// keeps this one out (a sharing or lock violation), within the patience.
// INVALID_HANDLE_VALUE with the last error set when it cannot be had.
HANDLE OpenWithin(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags);

// Whether a Windows error says that another program's open or lock keeps
// an open, a rename or a lock out.
inline bool IsHeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace platform::windows_detail
