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
// file that another program holds open fails with a sharing violation.
//
// A file that the run has renamed stays the run's until the machine ends: a
// handle of its own (reading, sharing reading and writing, never deletion)
// is kept on it under its new name. So no other run can erase the backup
// that this run has just made of its source (the second of two runs of one
// configuration erasing "the older backup"), while the run lasts; others may
// still read it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace platform {

// One drive of the machine: its letter, the host directory that is its root
// ("D:\" for a drive of the host itself, any directory for a test's drive),
// and the components of its current directory below that root.
struct DriveRoot {
  char letter = 'C';
  std::string hostRoot;
  std::vector<std::string> currentDirectory;
};

// What the file services were doing when the host refused; each has its own
// column in the table of FromWindowsError.
enum class WindowsOp {
  Lookup,           // looking at a name: attributes, the same-file check
  Open,             // opening an existing file
  Create,           // creating or emptying a file
  Read,
  Write,
  Truncate,
  Seek,
  Close,            // closing, with the flush of a written file
  Sync,             // the flush of CommitAll
  ChangeDirectory,
  Rename,
  Execute,
};

// The one place where a GetLastError value becomes a DOS error code, for the
// operation that got it. A value without a mapping is written to standard
// error once per operation and becomes GeneralFailure.
DosError FromWindowsError(WindowsOp op, DWORD error);

// A name's bytes as the host's wide characters: UTF-8 when they are valid
// UTF-8 (which plain ASCII is), else the bytes of the OEM code page, the
// code page of the console and of files written on DOS.
std::wstring WideFromBytes(std::string_view bytes);

// Wide characters as UTF-8.
std::string Utf8FromWide(std::wstring_view wide);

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
  // in a directory without a drive letter (a network share) starts in the
  // root of C: instead.
  static std::unique_ptr<WindowsDos> ForHost();

  std::expected<DosName, DosError> Resolve(std::string_view name) const override;
  char CurrentDrive() const override;
  std::expected<DosName, DosError> CurrentDirectory(char drive) const override;
  std::expected<void, DosError> ChangeDirectory(std::string_view path) override;
  std::expected<Handle, DosError> OpenRead(const DosName& name) override;
  std::expected<Handle, DosError> OpenWrite(const DosName& name) override;
  std::expected<Handle, DosError> Create(const DosName& name) override;
  std::expected<std::size_t, DosError> Read(Handle handle, std::span<char> buffer) override;
  std::expected<std::size_t, DosError> Write(Handle handle,
                                             std::span<const char> bytes) override;
  std::expected<void, DosError> Truncate(Handle handle) override;
  std::expected<void, DosError> Seek(Handle handle, std::uint64_t offset) override;
  std::expected<void, DosError> Close(Handle handle) override;
  bool IsSameFile(const DosName& name, Handle handle) const override;
  std::expected<void, DosError> Rename(const DosName& from, const DosName& to) override;
  std::expected<void, DosError> CommitAll() override;
  std::expected<void, DosError> Execute(const DosName& program, std::string_view tail,
                                        const Environment& environment) override;

  // The host path that a resolved name denotes (UTF-8), or InvalidDrive.
  // Meant for tests and diagnostics.
  std::expected<std::string, DosError> HostPath(const DosName& name) const;

 private:
  struct Drive {
    std::wstring hostRoot;  // without a trailing separator, except "X:\"
    std::vector<std::string> current;
  };

  // One open file. The access and the share mode are those it was opened
  // with; a file opened for writing is flushed when it is closed, so that
  // CommitAll owes nothing to files closed before it.
  struct OpenFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool canRead = false;
    bool canWrite = false;
    bool written = false;  // written, cut or created since its last flush
  };

  // How a file is opened: the access asked for, what others may do
  // meanwhile, and whether it is made.
  struct OpenMode {
    DWORD access;
    DWORD share;
    DWORD disposition;
    WindowsOp op;
  };

  const Drive* FindDrive(char letter) const;
  OpenFile* FindFile(Handle handle);
  const OpenFile* FindFile(Handle handle) const;
  std::expected<std::wstring, DosError> WidePath(const DosName& name) const;
  std::expected<Handle, DosError> Open(const DosName& name, const OpenMode& mode);

  void Keep(const DosName& name, const std::wstring& path);
  void Release(const DosName& name);

  std::map<char, Drive> drives_;
  char currentDrive_;
  std::map<Handle, OpenFile> files_;
  // The files the run has read, by canonical name, each with its own handle.
  std::map<std::string, HANDLE> kept_;
};

}  // namespace platform
