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
// write-back started on the way.
//
// The host's limit on file sizes is a full disk too, as long as the process
// ignores SIGXFSZ, which is the process's own setting: talvero's main sets it,
// and so do the tests that lower the limit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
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

  // The host path that a resolved name denotes now: every existing component
  // spelt as the host spells it, a missing last component as written.
  // PathNotFound when a directory on the way is missing, InvalidDrive for an
  // unknown drive. Meant for tests and diagnostics.
  std::expected<std::string, DosError> HostPath(const DosName& name) const;

 private:
  // The file this run owns (Claim): a descriptor that holds an exclusive
  // flock(2) lock on it, which other runs' claims and backup guards test, and
  // the file as it was when claimed.
  struct Claimed {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    // The modification and change times after the run's own rename of the
    // file, which changes the change time everywhere and, on a FAT file
    // system through FUSE, the modification time as well (the new directory
    // entry gets the time of the rename); compared from then on instead of
    // `modified` and `changed`.
    struct Times {
      timespec modified{};
      timespec changed{};
    };
    std::optional<Times> timesAfterRename;
  };

  // True when the claimed file, as `now` shows it, is not as it was claimed.
  bool ChangedSinceClaim(const struct stat& now) const;
  // A name resolved over this machine's drives, with the host's limit on the
  // length of a path.
  std::expected<DosName, DosError> ResolveName(std::string_view name, NameSource source) const;
  // The host path of the regular file that `name` denotes, for opening,
  // claiming or running it: InvalidDrive for an unknown drive, the lookup's
  // failure, FileNotFound or PathNotFound when nothing has the name,
  // AccessDenied for anything but a regular file, and a failed look at it as
  // FromErrno makes it for `operation`.
  std::expected<std::string, DosError> RegularFilePath(const DosName& name,
                                                       HostOperation operation) const;

  // One open file of this machine (host_dos.cpp): its HostFile, and the
  // replacement it writes, if it is one.
  class File;

  const DriveRoot* FindDrive(char letter) const;
  OpenedFile Open(const DosName& name, Opening opening);
  // The open file for a host file just opened, and the replacement it
  // writes, if any; the opening's failure as it is.
  OpenedFile Bind(std::expected<std::unique_ptr<HostFile>, DosError> file,
                  std::unique_ptr<ReplacementFile> replacement = nullptr);
  // The user's own writable output at `path` in a directory that refuses
  // new files, opened to be written in place; nothing when it is not that.
  std::optional<OpenedFile> OpenOwnOutputInPlace(const std::string& path);
  // Holds the directory open for CommitAll to sync. One that cannot be
  // opened for reading (writable, not readable) is synced with its whole file
  // system, through `fileThere`, the host path of a file on it.
  void RememberDirectory(const std::string& hostDirectory, const std::string& fileThere);
  std::expected<void, DosError> FlushAll();

  DriveTable drives_;
  Reading reading_ = Reading::Shared;
  // The files open, in the order they were opened.
  std::vector<File*> open_;
  // Written files already closed, each still held by the description that
  // wrote it (its sharing lock given up), so that CommitAll syncs it wherever
  // it has been renamed to and learns of every failed write-back of it.
  std::vector<KeptForCommit> closedWritten_;
  // Replacements closed and waiting to be put in place (an open one is its
  // file's).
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
