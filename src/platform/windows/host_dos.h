// The DOS file services on a Windows host.
//
// Much of the DOS machine is native here: drive letters, names that ignore
// letter case, share modes, a rename that does not replace, the command
// interpreter behind COMSPEC. WindowsDos gives the program that machine through
// the wide-character calls, with the naming rules of the POSIX machine: each
// drive letter is rooted in a host directory (the shipped machine roots every
// drive of the host in itself), and each drive has its own current directory.
//
// Sharing is DOS's: a file open for reading lets others read it and no one
// write it; a file open for writing (or created) is the opener's alone. No
// open lets a file be renamed or erased while it is open, so a rename of a
// file that another program holds open fails with a sharing violation. An
// open, a lock, a rename or a replacement that another program's hold keeps
// out is tried again every 50 ms for a few seconds (host_locks.h) before it
// is refused, and the refusal's cause noted (host_cause.h); another run's
// claim is refused at once.
// A machine set to look (SetReading(Reading::Look), what `talvero --check`
// reads through) opens for reading in a sharing that refuses no one: others
// may read, write, rename and erase the file while it is open, so a run that
// starts meanwhile is never refused for the check's sake.
//
// A run owns its source (Claim) by two handles of its own on it. One shares
// reading only, so that no other program can write, erase or rename the file
// while the run lasts; the run lets go of it only for its own rename, and
// takes it again under the new name. The other shares everything and holds an
// exclusive lock on one byte far beyond any end of file: that lock is what
// another run's claim or backup guard finds taken, and it lasts across the
// rename, so that the backup the run has just made is still its own. Reading
// the file is never in the way of the lock, which covers no byte the file
// holds. That byte and no other is what tells a run's lock apart from
// another program's (which locks the whole file, or any range but that
// byte alone).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/host_names.h"
#include "platform/windows/host_errors.h"
#include "platform/windows/wide_text.h"

namespace platform {

class WindowsDos final : public Dos {
 public:
  // A machine with the given drives; currentDrive must be one of them. The
  // process's current directory is not touched here: the caller starts the
  // machine in the directory that the current drive's current directory
  // names (the shipped machine does so by construction).
  WindowsDos(std::vector<DriveRoot> drives, char currentDrive);
  ~WindowsDos() override;

  WindowsDos(const WindowsDos&) = delete;
  WindowsDos& operator=(const WindowsDos&) = delete;

  // The shipped machine: every drive letter the host has, rooted in itself,
  // each with the current directory the host keeps for it; the current drive
  // and its directory are the process's current directory. A process started
  // in a directory without a drive letter (a network share) or with a path
  // too long to name stays there; its drive's current directory is then
  // unknown, and a relative name fails with PathNotFound instead of being
  // looked for elsewhere.
  static std::unique_ptr<WindowsDos> ForHost();

  // How OpenRead opens: as DOS does, sharing reading only, or only looking,
  // sharing reading, writing and deletion, so that no other program's open,
  // rename or erase is refused (what a check that must not disturb a run
  // needs).
  enum class Reading { Shared, Look };
  void SetReading(Reading reading) { reading_ = reading; }

  std::expected<DosName, DosError> Resolve(std::string_view name) const override;
  std::expected<DosName, DosError> ResolveHostName(std::string_view name) const override;
  std::vector<std::string> AmbiguousEntries(const DosName& name) const override;
  char CurrentDrive() const override;
  std::expected<DosName, DosError> CurrentDirectory(char drive) const override;
  std::expected<void, DosError> ChangeDirectory(std::string_view path) override;
  std::expected<void, DosError> EnterDirectory(const DosName& directory) override;
  OpenedFile OpenRead(const DosName& name) override;
  OpenedFile OpenWrite(const DosName& name) override;
  OpenedFile Create(const DosName& name) override;
  OpenedFile CreateReplacement(const DosName& name) override;
  std::expected<void, DosError> PutReplacementsInPlace() override;
  void DiscardReplacements() override;
  bool AreSameFile(const DosName& a, const DosName& b) const override;
  std::expected<void, DosError> Claim(const DosName& name) override;
  std::expected<void, DosError> CheckClaimUnchanged(const DosName& name) const override;
  ClaimChange ClaimChanges() const override;
  std::expected<void, DosError> GuardBackup(const DosName& backup) override;
  void ReleaseBackup() override;
  std::expected<void, DosError> Rename(const DosName& from, const DosName& to) override;
  std::expected<void, DosError> CommitAll() override;
  std::expected<void, DosError> Execute(const DosName& program, std::string_view tail,
                                        const Environment& environment) override;
  std::expected<void, DosError> CheckErasable(const DosName& name) const override;
  std::expected<void, DosError> PrepareRename(const DosName& name) override;
  std::expected<void, DosError> CheckEnterable(const DosName& directory) const override;
  std::optional<std::string> HostNameRefusal(const DosName& name, NameUse use) const override;
  std::optional<std::string> HolderOf(const DosName& name) const override;
  bool IsDevice(const DosName& name) const override;

  // The host path that a resolved name denotes (UTF-8), or InvalidDrive.
  // Meant for tests and diagnostics.
  std::expected<std::string, DosError> HostPath(const DosName& name) const;

 private:

  // One open file (windows_open_files.cpp). The access and the share mode
  // are those it was opened with; a file opened for writing is flushed when
  // it is closed, so that CommitAll owes nothing to files closed before it.
  class File;
  // A new output written under a temporary name beside its target, which it
  // replaces in one MoveFileExW once it is put in place; discarded when it
  // is discarded while still open, as soon as it is closed.
  struct Replacement {
    std::wstring temporary;
    std::wstring target;
    bool discarded = false;
  };

  // How a file is opened: the access asked for, what others may do
  // meanwhile, and whether it is made.
  struct OpenMode {
    DWORD access;
    DWORD share;
    DWORD disposition;
    WindowsOp op;
  };

  // Which file a handle or name reaches: its volume and its index there.
  struct FileId {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };

  // What a look at a file sees of it: which file it is, its size, its last
  // write time and its change time (which any change of the file or of its
  // entry moves, a write whose write time is set back included).
  struct FileLook {
    FileId id;
    std::uint64_t size = 0;
    LONGLONG written = 0;
    LONGLONG changed = 0;
  };

  // The file this run owns (see above) and the file as it was when claimed.
  // The run's own rename moves the change time (and on FAT the write time):
  // what it left is what later looks compare.
  struct Claimed {
    HANDLE lock = INVALID_HANDLE_VALUE;   // shares everything; holds the lock
    HANDLE guard = INVALID_HANDLE_VALUE;  // shares reading only
    bool locked = false;                  // false where the file system cannot lock
    FileId id;
    std::uint64_t size = 0;
    LONGLONG written = 0;
    LONGLONG changed = 0;
    struct Times {
      LONGLONG written;
      LONGLONG changed;
    };
    std::optional<Times> timesAfterRename;
  };

  // ResolveDosName over this machine's drives, with the host's limit on the
  // length of a path.
  std::expected<DosName, DosError> ResolveName(std::string_view name, NameSource source) const;
  const DriveRoot* FindDrive(char letter) const;
  // A drive's root in the host's wide characters.
  static std::wstring WideRoot(const DriveRoot& drive);
  std::expected<std::wstring, DosError> WidePath(const DosName& name) const;
  std::expected<std::wstring, DosError> RegularFilePath(const DosName& name,
                                                        WindowsOp op) const;
  OpenedFile Open(const DosName& name, const OpenMode& mode);
  // The open file for a host handle just opened, and the replacement it
  // writes, if any.
  OpenedFile Bind(HANDLE handle, bool canRead, bool canWrite, bool written,
                  std::optional<Replacement> replacement = std::nullopt);
  // The machine is going: every file left open is closed, and a replacement
  // among them discarded.
  void CloseLeftOpen();
  std::expected<void, DosError> ReplaceWith(const std::wstring& from, const std::wstring& to);
  void GiveUpClaim();
  // Refuses a claim that another program's open keeps out after the wait:
  // LockViolation, with the cause noted (who holds it and how).
  std::unexpected<DosError> RefuseHeldSource(const DosName& name, const std::wstring& path) const;
  // What a look sees through the handle, or through a handle on the path
  // that shares everything and asks for no data; nothing when it cannot be
  // had.
  static std::optional<FileLook> LookAt(HANDLE handle);
  static std::optional<FileLook> LookAt(const std::wstring& path);
  // True when the look differs from the claimed file as claimed (or as the
  // run's own rename left it).
  bool ChangedSinceClaim(const FileLook& now) const;
  void ReleaseGuardedBackups();
  // Takes the guard of a directory's backups, when it can be had, waiting
  // for another run's within the patience of locks; SharingViolation (the
  // cause noted) when it is still held then.
  std::expected<void, DosError> TakeDirectoryGuard(const std::wstring& directory,
                                                   const DosName& parent);
  // Holds one file of the backup's name: locked and kept open, left alone
  // when it is no regular file or is gone; SharingViolation when it is this
  // run's claimed source, and another run's claim as the lock finds it, and
  // another program's lock once it has been waited for (the cause noted).
  std::expected<void, DosError> HoldBackup(const std::wstring& path, const DosName& backup);

  // The roots kept as UTF-8, absolute, without a trailing separator except
  // "X:\".
  DriveTable drives_;
  // The files open, in the order they were opened.
  std::vector<File*> open_;
  Reading reading_ = Reading::Shared;
  // Replacements closed and waiting to be put in place (an open one is its
  // file's).
  std::vector<Replacement> closedReplacements_;
  Claimed claim_;
  // What GuardBackup holds: the guard of the directory (a mutex that every
  // run names after that directory), the backup's canonical name, and a
  // locked handle on each file of that name there.
  HANDLE guardedDirectory_ = nullptr;
  std::string guardedName_;
  std::vector<HANDLE> guardedBackups_;
};

}  // namespace platform
