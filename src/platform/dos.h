// The DOS machine's file services, drives and program execution.
//
// Dos names, opens and creates files; each open file is a DosFile
// (platform/dos_file.h) that the caller owns. Every call is pure: a machine
// states each one, and a wrapper (platform/forwarding_dos.h) forwards each.
//
// The program sees one current drive, a current directory per drive, DOS names
// and DOS error codes; only the implementations of this interface know what the
// host underneath is. Every call either succeeds or returns the DOS error code
// that the corresponding system service would have reported. None of them ever
// asks the user anything: a critical error fails the call at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_file.h"
#include "platform/dos_name.h"

namespace platform {

// How a claimed file has changed since it was claimed (Dos::ClaimChanges):
// its size then and now, and whether anything changed at all (its size, its
// modification time, or its change time other than by the run's own rename).
struct ClaimChange {
  bool changed = false;
  std::uint64_t sizeThen = 0;
  std::uint64_t sizeNow = 0;
};

// Entries of the form NAME=value, in order.
using Environment = std::vector<std::string>;

class Dos {
 public:
  virtual ~Dos() = default;

  // Resolves a name against the current drive and that drive's current
  // directory: an optional drive letter and colon, "\" or "/" as separators,
  // "." and ".." resolved. Fails with InvalidName when the name breaks the
  // naming rules (empty, "*", "?", a byte below 20h, one of " + , : ; < = > [ ] |
  // other than the colon after a leading drive letter, too long, or ".." above
  // the root) and with InvalidDrive for a drive letter that does not exist.
  virtual std::expected<DosName, DosError> Resolve(std::string_view name) const = 0;

  // Resolves a name that the host itself holds, such as the path of a program
  // installed on it, as Resolve does, except that no character is refused:
  // the naming rules are for the names the program is given, and the host's
  // own names are what they are. InvalidName only for an empty or too long
  // name or ".." above the root; InvalidDrive as Resolve.
  virtual std::expected<DosName, DosError> ResolveHostName(std::string_view name) const = 0;

  // The entries that the name cannot choose between, for saying why it is
  // not found: where one of its components matches two or more entries of a
  // directory that differ only in letter case, their host paths as the host
  // spells them, sorted ("/tmp/BBS", "/tmp/bbs"). Empty when the name is not
  // ambiguous, as it never is on a host whose own lookup ignores case.
  virtual std::vector<std::string> AmbiguousEntries(const DosName& name) const = 0;

  // The current drive, 'A' to 'Z'. It never changes during a run.
  virtual char CurrentDrive() const = 0;

  // The current directory of a drive, or InvalidDrive.
  virtual std::expected<DosName, DosError> CurrentDirectory(char drive) const = 0;

  // Changes the current directory of the drive the path names (the current
  // drive when it names none) to that directory; the current drive stays.
  // The path is resolved like any name. PathNotFound when it is no directory,
  // AccessDenied when the host refuses to enter it, InvalidDrive for an unknown
  // drive.
  virtual std::expected<void, DosError> ChangeDirectory(std::string_view path) = 0;

  // The same change for a name resolved already (its directory flag is not
  // looked at), so that a directory whose full name holds characters the
  // naming rules refuse (one the host named: the start directory) can still
  // be entered by it.
  virtual std::expected<void, DosError> EnterDirectory(const DosName& directory) = 0;

  // Every operation that opens, creates, renames or runs a file takes only a
  // regular file: a name that denotes a directory, a device, a FIFO or a socket
  // is refused with AccessDenied, and a name resolved as a directory (its
  // directory flag set) with PathNotFound when it denotes no directory.

  // Opens an existing file for reading only, in compatibility sharing mode.
  virtual OpenedFile OpenRead(const DosName& name) = 0;

  // Opens an existing file for writing only, at its start; the content stays.
  virtual OpenedFile OpenWrite(const DosName& name) = 0;

  // Creates the file empty with ordinary attributes (an existing one is cut to
  // length 0) and returns it open for reading and writing. A new file gets the
  // last component as written; the directories on the way must exist.
  virtual OpenedFile Create(const DosName& name) = 0;

  // Opens a new, empty file of the run's own for writing only, in the
  // directory of `name`, that is to replace `name` whole: until
  // PutReplacementsInPlace the name keeps denoting what it denoted before (or
  // nothing), and a replacement that is never put in place leaves no file
  // behind. What stands under the name now is never opened for writing: a
  // link of that name is replaced as a name, and the file it leads to stays as
  // it is. Fails as Create fails for the name and its directory, and as
  // OpenWrite would fail on what stands there now: AccessDenied for a
  // read-only file, a directory or anything but a regular file or a link,
  // SharingViolation for a file that another program has open for sharing.
  // A host that has no way of its own to replace a file whole gives the file
  // itself, created or cut to length 0 as Create does.
  virtual OpenedFile CreateReplacement(const DosName& name) = 0;

  // Puts every replacement that has been closed in the place of its name, each
  // in one rename that replaces whatever stood there (an existing file keeps
  // its spelling), and then puts the directories on disk. The replacements'
  // data must be on disk already (CommitAll). This is the one rename that
  // replaces. The first failure; a replacement that could not be put in place
  // is discarded. Nothing, where a replacement is the file itself.
  virtual std::expected<void, DosError> PutReplacementsInPlace() = 0;

  // Discards every replacement not put in place, open or closed: its file is
  // gone, and its name denotes what it denoted before. Never fails. Nothing,
  // where a replacement is the file itself.
  virtual void DiscardReplacements() = 0;

  // True when the two names denote one existing file, also through links
  // (the same device and inode on the host). False when either denotes no
  // file or cannot be looked up.
  virtual bool AreSameFile(const DosName& a, const DosName& b) const = 0;

  // Makes the file this run's own until the run ends (the machine is
  // destroyed, or the program ends): no other run of the program can claim
  // it meanwhile, and none can put it aside as an older backup to erase (see
  // GuardBackup). Claiming it notes its size and modification time. At most
  // one file is claimed: a new claim gives up the old one. SharingViolation
  // when another run has claimed the file; LockViolation when another program
  // has it open in a way that keeps the claim out (on Windows: for writing,
  // or sharing no reading); FileNotFound when the name denotes
  // no file any more once the claim is held (another run has just renamed it);
  // otherwise as OpenRead fails. A file system that cannot lock is claimed
  // without the guard against other runs, as files are shared there.
  virtual std::expected<void, DosError> Claim(const DosName& name) = 0;

  // Succeeds when the name still denotes the claimed file, with the size,
  // modification time and change time it had when it was claimed. FileNotFound when it
  // denotes no file or another one (or nothing is claimed); SharingViolation
  // when the file has been changed since (another program wrote to it); the
  // lookup's own error when the name cannot be looked up (a failing disk).
  virtual std::expected<void, DosError> CheckClaimUnchanged(const DosName& name) const = 0;

  // How the claimed file differs from the file as claimed, wherever it has
  // been renamed to since: grown, cut or rewritten by a program that still
  // had it open. Unchanged when nothing is claimed, or the host cannot tell.
  virtual ClaimChange ClaimChanges() const = 0;

  // Before an older backup is erased by a command: takes the guard of the
  // backup's directory, which other runs' finishing work takes too (waiting
  // for a run that holds it), and holds every file of the backup's name there
  // (in any letter case) so that no other run can claim one meanwhile.
  // SharingViolation when one of them is claimed by another run, or is this
  // run's own claimed file; the guard is then not held. Held until
  // ReleaseBackup.
  virtual std::expected<void, DosError> GuardBackup(const DosName& backup) = 0;

  // Gives up what GuardBackup holds; nothing when nothing is held.
  virtual void ReleaseBackup() = 0;

  // Renames a file within its drive; never replaces: AccessDenied when a file
  // of the new name exists in any letter case, FileNotFound when the old one
  // does not, PathNotFound for a missing directory, NotSameDevice when the
  // names lie on two drives, SharingViolation while the old file is open.
  virtual std::expected<void, DosError> Rename(const DosName& from, const DosName& to) = 0;

  // Writes every disk buffer the system holds: every file written and every
  // directory changed during the run is on disk when this returns.
  virtual std::expected<void, DosError> CommitAll() = 0;

  // The finishing work's looks before it changes anything, so that a run
  // that cannot finish fails before an older backup is erased or the source
  // renamed. None of them changes anything.

  // Whether the command interpreter's erase can take the files of this name
  // in their directory (in any letter case) at once, without asking and
  // without being refused: nothing of that name, or regular files that no
  // other program holds. AccessDenied when one is a directory or anything
  // but a regular file (an erase asks whether to empty a directory);
  // SharingViolation when another program has one open without sharing its
  // deletion.
  virtual std::expected<void, DosError> CheckErasable(const DosName& name) const = 0;

  // Makes sure that the file of this name (the claimed one) can be renamed
  // now: SharingViolation when another program has it open without sharing
  // its renaming, AccessDenied when the host would refuse to change its
  // directory. The claim is as it was afterwards.
  virtual std::expected<void, DosError> PrepareRename(const DosName& name) = 0;

  // Whether the directory can become the current one, as EnterDirectory
  // would fail, without entering it.
  virtual std::expected<void, DosError> CheckEnterable(const DosName& directory) const = 0;

  // Why the host cannot hold the name as a file (or as a directory, when it
  // must become current), in a few words for the user ("NUL is the name of a
  // device on Windows"); nothing when it can. On Windows: a device's name,
  // with or without an extension, in any component; for a directory to
  // enter, a final dot or space in a component (which the host drops from a
  // current directory) and a path too long for a current directory. Nothing
  // on a host whose naming rules are the program's.
  enum class NameUse { File, CurrentDirectory };
  virtual std::optional<std::string> HostNameRefusal(const DosName& name, NameUse use) const = 0;

  // How another program holds the file open, in a few words for the user
  // ("has it open for writing", "has it open and lets no other program read
  // it"), found by trying the opens it refuses; nothing when none is refused
  // or the host cannot tell.
  virtual std::optional<std::string> HolderOf(const DosName& name) const = 0;

  // Whether what the name denotes is a device or a pipe rather than a file
  // or a directory (for the diagnosis of a refused open). False when it
  // cannot be told.
  virtual bool IsDevice(const DosName& name) const = 0;

  // Loads and runs a program with the command tail (its text without the count
  // byte and the CR) and a copy of the environment, in the current directory of
  // the current drive and with the same standard streams, and waits for it to
  // end. Its exit status is not reported. FileNotFound or AccessDenied when the
  // program is missing or cannot be executed, InsufficientMemory when there is
  // no memory or no process slot for it.
  virtual std::expected<void, DosError> Execute(const DosName& program,
                                                std::string_view tail,
                                                const Environment& environment) = 0;

};

}  // namespace platform
