// The DOS file services on a POSIX host.
//
// PosixDos gives the program a DOS machine made of host directories: each drive
// letter is rooted in a host directory, each drive has its own current
// directory, and DOS names are looked up on the host one component at a time,
// ignoring the case of ASCII letters. Files are shared between processes as DOS
// compatibility mode shares them, by open-file-description locks on the whole
// file. Each open file is a HostFile (platform/posix/host_file.h), with its
// read-ahead, its writes kept behind in space reserved first, so that a full
// disk is still reported on exactly the write that does not fit, and its
// background sync.
//
// The host's limit on file sizes is a full disk too, as long as the process
// ignores SIGXFSZ, which is the process's own setting: talvero's main sets it,
// and so do the tests that lower the limit.
#pragma once

#include <sys/types.h>

#include <ctime>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/host_names.h"
#include "platform/posix/host_file.h"
#include "platform/posix/replacement_file.h"

namespace platform {

class PosixDos final : public Dos {
 public:
  // A machine with the given drives; currentDrive must be one of them. The
  // host working directory is not touched here: the caller starts the machine
  // in the directory that the current drive's current directory names (the
  // shipped machine does so by construction).
  PosixDos(std::vector<DriveRoot> drives, char currentDrive);
  ~PosixDos() override;

  PosixDos(const PosixDos&) = delete;
  PosixDos& operator=(const PosixDos&) = delete;

  // The shipped machine: drive C: is the host root "/", it is the current
  // drive, and its current directory is the host working directory
  // ("/home/ann/mail" is C:\HOME\ANN\MAIL). When the working directory cannot
  // be named (its path is longer than the host can hold, or it was removed),
  // the drive's current directory is unknown: the process stays where it is,
  // and a relative name fails with PathNotFound instead of being looked for in
  // another directory.
  static std::unique_ptr<PosixDos> ForHost();

  // How OpenRead opens: as DOS does, in the sharing of the other opens of the
  // file, or only looking, with no lock that could refuse another program's
  // open or rename (what a check that must not disturb a run needs).
  enum class Reading { Shared, Look };
  void SetReading(Reading reading) { reading_ = reading; }

  std::expected<DosName, DosError> Resolve(std::string_view name) const override;
  std::expected<DosName, DosError> ResolveHostName(std::string_view name) const override;
  char CurrentDrive() const override;
  std::expected<DosName, DosError> CurrentDirectory(char drive) const override;
  std::expected<void, DosError> ChangeDirectory(std::string_view path) override;
  std::expected<void, DosError> EnterDirectory(const DosName& directory) override;
  std::expected<Handle, DosError> OpenRead(const DosName& name) override;
  std::expected<Handle, DosError> OpenWrite(const DosName& name) override;
  std::expected<Handle, DosError> Create(const DosName& name) override;
  std::expected<Handle, DosError> CreateReplacement(const DosName& name) override;
  std::expected<void, DosError> PutReplacementsInPlace() override;
  void DiscardReplacements() override;
  std::expected<std::size_t, DosError> Read(Handle handle, std::span<char> buffer) override;
  std::expected<std::size_t, DosError> Write(Handle handle,
                                             std::span<const char> bytes) override;
  // One write of them all: the host file keeps them behind or writes them
  // through as it would one Write, and a full disk shows as a short count.
  std::expected<void, BlockWriteStop> WriteBlocks(Handle handle, std::span<const char> bytes,
                                                  std::size_t block) override;
  // The room lies in the host file's own buffer of bytes kept behind, where
  // it keeps them; the base's room when the file keeps none behind.
  std::span<char> BlockRoom(Handle handle, std::size_t size) override;
  std::expected<void, BlockWriteStop> WriteRoomBlocks(Handle handle, std::size_t size,
                                                      std::size_t block) override;
  std::expected<void, DosError> Truncate(Handle handle) override;
  std::expected<void, DosError> Seek(Handle handle, std::uint64_t offset) override;
  std::expected<void, DosError> Close(Handle handle) override;
  bool IsSameFile(const DosName& name, Handle handle) const override;
  bool AreSameFile(const DosName& a, const DosName& b) const override;
  std::expected<void, DosError> Claim(const DosName& name) override;
  std::expected<void, DosError> CheckClaimUnchanged(const DosName& name) const override;
  std::uint64_t ClaimGrowth() const override;
  std::expected<void, DosError> GuardBackup(const DosName& backup) override;
  void ReleaseBackup() override;
  std::expected<void, DosError> Rename(const DosName& from, const DosName& to) override;
  std::expected<void, DosError> CommitAll() override;
  std::expected<void, DosError> Execute(const DosName& program, std::string_view tail,
                                        const Environment& environment) override;
  std::expected<void, DosError> CheckErasable(const DosName& name) const override;
  std::expected<void, DosError> PrepareRename(const DosName& name) override;
  std::expected<void, DosError> CheckEnterable(const DosName& directory) const override;
  bool IsDevice(const DosName& name) const override;

  // The host path that a resolved name denotes now: every existing component
  // spelt as the host spells it, a missing last component as written.
  // PathNotFound when a directory on the way is missing, InvalidDrive for an
  // unknown drive. Meant for tests and diagnostics.
  std::expected<std::string, DosError> HostPath(const DosName& name) const;

 private:
  struct Drive {
    std::string hostRoot;
    std::vector<std::string> current;
    bool currentKnown = true;
  };
  // The file this run owns (Claim): a descriptor that holds an exclusive
  // flock(2) lock on it, which other runs' claims and backup guards test, and
  // the file as it was when claimed.
  struct Claimed {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
  };

  // ResolveDosName over this machine's drives, with the host's limit on the
  // length of a path.
  std::expected<DosName, DosError> ResolveName(std::string_view name, NameSource source) const;
  // The host path of the regular file that `name` denotes, for opening,
  // claiming or running it: InvalidDrive for an unknown drive, the lookup's
  // failure, FileNotFound or PathNotFound when nothing has the name,
  // AccessDenied for anything but a regular file, and a failed look at it as
  // FromErrno makes it for `operation`.
  std::expected<std::string, DosError> RegularFilePath(const DosName& name,
                                                       HostOperation operation) const;

  const Drive* FindDrive(char letter) const;
  HostFile* FindFile(Handle handle);
  const HostFile* FindFile(Handle handle) const;
  std::expected<Handle, DosError> Open(const DosName& name, Opening opening);
  // The lowest free handle for a file just opened; the opening's failure as
  // it is.
  std::expected<Handle, DosError> Bind(std::expected<std::unique_ptr<HostFile>, DosError> file);
  // Holds the directory open for CommitAll to sync. One that cannot be
  // opened for reading (writable, not readable) is synced with its whole file
  // system, through `fileThere`, the host path of a file on it.
  void RememberDirectory(const std::string& hostDirectory, const std::string& fileThere);
  std::expected<void, DosError> FlushAll();

  std::map<char, Drive> drives_;
  char currentDrive_;
  Reading reading_ = Reading::Shared;
  std::map<Handle, std::unique_ptr<HostFile>> files_;
  // The file whose own buffer holds the room BlockRoom lent, if any.
  std::optional<Handle> roomFile_;
  // Written files already closed, each still held by the description that
  // wrote it (its sharing lock given up), so that CommitAll syncs it wherever
  // it has been renamed to and learns of every failed write-back of it.
  std::vector<KeptForCommit> closedWritten_;
  // Replacements still open, by handle, and those closed and waiting to be
  // put in place.
  std::map<Handle, std::unique_ptr<ReplacementFile>> openReplacements_;
  std::vector<std::unique_ptr<ReplacementFile>> closedReplacements_;
  // Directories whose entries changed, each held open for CommitAll, keyed by
  // device and inode so that each is synced once; those that could not be
  // opened, by a file on their file system, to be synced with it whole.
  std::map<std::pair<dev_t, ino_t>, int> changedDirectories_;
  std::vector<int> changedFileSystems_;
  // A changed directory that could not be synced in any way, for CommitAll
  // to report.
  std::optional<DosError> unsyncedDirectory_;
  Claimed claim_;
  // What GuardBackup holds: the directory's lock and the backups in it.
  int guardedDirectory_ = -1;
  std::vector<int> guardedBackups_;
};

}  // namespace platform
