#include "run/FINISH.h"

#include <algorithm>
#include <expected>

#include "console/CONSOLE.h"
#include "files/DOSERRORS.h"
#include "files/TEXTFILE.h"
#include "base/RUNERROR.h"
#include "platform/host_names.h"
#include "platform/interrupts.h"
#include "run/TALVERO.h"

namespace talvero {
namespace {

using platform::DosError;

constexpr std::string_view ComspecEntry = "COMSPEC=";
constexpr char DefaultInterpreter[] = "\\COMMAND.COM";

// A change of directory knows two refusals; a name that breaks the naming
// rules is a directory that cannot be found, like any other. Critical disk
// errors are reported as everywhere else.
Condition ChangeDirectoryCondition(DosError error) {
  if (platform::IsCritical(error)) return CriticalDiskCondition(error);
  if (error == DosError::DiskFull) return Condition::DiskFull;
  if (error == DosError::AccessDenied) return Condition::PathFileAccessError;
  return Condition::PathNotFound;
}

platform::DosName ResolveForRename(const platform::Dos& dos, const Text& name) {
  const AtWork resolving;
  auto resolved = dos.Resolve(name);
  if (!resolved) Raise(ResolveCondition(name, resolved.error()), name);
  return *std::move(resolved);
}

// The drive prefix ("D:") that keeps the erase and the rename in the source's
// directory when that lies on a drive other than the current one, whose
// current directory is where a bare name would go; empty otherwise.
Text OtherDrivePrefix(const platform::Dos& dos, const Text& directory) {
  if (const auto drive = platform::DriveLetter(directory); drive && *drive != dos.CurrentDrive()) {
    return directory.substr(0, 2);
  }
  return {};
}

// A directory of the configuration is written without its trailing backslash,
// so a root directory is empty ("\SAVED.TXT") or only a drive ("D:\SAVED.TXT");
// the directory meant is that root.
Text DirectoryPath(const Text& directory) {
  if (directory.empty() || (directory.size() == 2 && platform::DrivePrefix(directory))) {
    return directory + "\\";
  }
  return directory;
}

// "Permission denied" when the source has been written to since the run
// claimed it (another program saved messages into it), "File not found" when
// its name denotes no file or another one; a disk that fails the look, as it
// fails.
void RefuseChangedSource(const platform::Dos& dos, const platform::DosName& source) {
  const AtWork looking;
  if (auto unchanged = dos.CheckClaimUnchanged(source); !unchanged) {
    const DosError error = unchanged.error();
    Raise(error == DosError::SharingViolation ? Condition::PermissionDenied
          : error == DosError::FileNotFound   ? Condition::FileNotFound
                                              : DosCondition(DosOperation::OpenInput, error),
          source.Canonical());
  }
}

// Holds what the guard of the backup holds until the finishing work is past
// its rename or has failed.
class BackupGuard {
 public:
  explicit BackupGuard(platform::Dos& dos) : dos_(dos) {}
  ~BackupGuard() { dos_.ReleaseBackup(); }
  BackupGuard(const BackupGuard&) = delete;
  BackupGuard& operator=(const BackupGuard&) = delete;

 private:
  platform::Dos& dos_;
};

void Note(FinishObstacle* obstacle, FinishObstacle what) {
  if (obstacle != nullptr) *obstacle = what;
}

}  // namespace

platform::DosName BackupBeside(const platform::DosName& source) {
  platform::DosName backup = source;
  if (backup.components.empty()) return backup;
  backup.components.back() = BackupName;
  backup.hostSpelt = std::min(backup.hostSpelt, backup.components.size() - 1);
  backup.directory = false;
  return backup;
}

std::expected<platform::DosName, DosError> ResolveParchlyDirectory(const platform::Dos& dos,
                                                                  const Configuration& config) {
  return dos.Resolve(DirectoryPath(config.ParchlyDir));
}

void LookAheadOfFinishing(platform::Dos& dos, const Configuration& config,
                          const std::expected<platform::DosName, DosError>& parchly,
                          const platform::DosName& source, const platform::DosName& backup,
                          FinishObstacle* obstacle) {
  const AtWork looking;
  // An older backup that is a directory would have the interpreter ask
  // whether to empty it (and empty it, when answered), and no rename could
  // take its name after; one that another program holds would stay.
  // A disk that fails the look itself is told as it fails, not as what the
  // look looks for.
  if (auto erasable = dos.CheckErasable(backup); !erasable) {
    if (erasable.error() == DosError::SharingViolation) {
      Note(obstacle, FinishObstacle::BackupHeld);
      Raise(Condition::PermissionDenied, backup.Canonical());
    }
    if (erasable.error() != DosError::AccessDenied) {
      RaiseDosError(DosOperation::Rename, erasable.error(), backup.Canonical());
    }
    Note(obstacle, FinishObstacle::BackupNotAFile);
    Raise(Condition::FileAlreadyExists, backup.Canonical());
  }
  // The source must be renamable, or the older backup would be erased for
  // nothing.
  if (auto renamable = dos.PrepareRename(source); !renamable) {
    const bool held = renamable.error() == DosError::SharingViolation;
    if (!held && renamable.error() != DosError::AccessDenied) {
      RaiseDosError(DosOperation::Rename, renamable.error(), source.Canonical());
    }
    Note(obstacle, held ? FinishObstacle::SourceHeld : FinishObstacle::SourceDirectory);
    Raise(held ? Condition::PermissionDenied : Condition::FileAlreadyExists,
          (held ? source : backup).Canonical());
  }
  // And Parchly's directory must be one the run can enter at the end.
  const Text parchlyPath = DirectoryPath(config.ParchlyDir);
  if (!parchly) {
    Note(obstacle, FinishObstacle::ParchlyDirectory);
    Raise(ChangeDirectoryCondition(parchly.error()), parchlyPath);
  }
  if (auto enterable = dos.CheckEnterable(*parchly); !enterable) {
    Note(obstacle, FinishObstacle::ParchlyDirectory);
    Raise(ChangeDirectoryCondition(enterable.error()), parchly->Canonical());
  }
}

void ChangeDirectory(platform::Dos& dos, const Text& path) {
  const AtWork changing;
  if (auto changed = dos.ChangeDirectory(path); !changed) {
    Raise(ChangeDirectoryCondition(changed.error()), path);
  }
}

void RenameFile(platform::Dos& dos, const TextFiles& files, const Text& oldName,
                const Text& newName) {
  const AtWork renaming;
  const platform::DosName from = ResolveForRename(dos, oldName);
  const platform::DosName to = ResolveForRename(dos, newName);
  if (files.IsOpen(from)) Raise(Condition::FileAlreadyOpen, from.Canonical());
  if (files.IsOpen(to)) Raise(Condition::FileAlreadyOpen, to.Canonical());
  if (auto renamed = dos.Rename(from, to); !renamed) {
    // A refusal because the new name exists is about that name; every other
    // one about the file to be renamed.
    const Condition condition = DosCondition(DosOperation::Rename, renamed.error());
    Raise(condition, (condition == Condition::FileAlreadyExists ? to : from).Canonical());
  }
}

std::string CommandTail(const Text& command) {
  if (command.size() > static_cast<std::size_t>(MaxCommandLength)) {
    Raise(Condition::IllegalFunctionCall, NoName);
  }
  std::string tail;
  tail += static_cast<char>(3 + command.size());
  tail += "/C ";
  tail += command;
  tail += '\r';
  return tail;
}

Text CommandInterpreter(const platform::Environment& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with(ComspecEntry)) return entry.substr(ComspecEntry.size());
  }
  return DefaultInterpreter;
}

void RunCommand(const RunMachine& machine, const Text& command) {
  const AtWork running;
  platform::Dos& dos = machine.system.dos;
  const platform::Environment& environment = machine.system.environment;
  const std::string tail = CommandTail(command);
  // The system takes the tail's text, without its count byte and its CR.
  const std::string_view text = std::string_view(tail).substr(1, tail.size() - 2);

  // The interpreter installed beside the program is named by its host path,
  // which is used as it is; a COMSPEC of the user's obeys the naming rules.
  // The interpreter as it was found, or as it was named when it could not be,
  // is what a failure names.
  Text interpreter = CommandInterpreter(environment);
  const bool bundled =
      !interpreter.empty() && interpreter == machine.system.bundledInterpreter;

  std::expected<void, DosError> ran;
  {
    // The interpreter has the console while it runs; it is taken back on
    // every way out of here, also when starting the interpreter fails.
    const ConsoleLease lease(machine.console);
    const auto program = bundled ? dos.ResolveHostName(interpreter) : dos.Resolve(interpreter);
    if (program) interpreter = program->Canonical();
    ran = program ? dos.Execute(*program, text, environment) : std::unexpected(program.error());
  }
  if (!ran) {
    Raise(ran.error() == DosError::InsufficientMemory ? Condition::OutOfMemory
                                                      : Condition::IllegalFunctionCall,
          interpreter);
  }
}

void FinishRun(const Configuration& config, const RunMachine& machine) {
  const AtWork finishing;
  TextFiles& files = machine.files;
  platform::Dos& dos = machine.system.dos;
  const Text& sourceDir = config.SourceDir;
  const Text& sourceName = config.SourceName;
  const Text& parchlyDir = config.ParchlyDir;
  const Text prefix = OtherDrivePrefix(dos, sourceDir);
  // The output file was opened in parchlyDir as it stood at the start; a
  // relative parchlyDir must still name that directory after the change to
  // sourceDir. It is resolved now and entered by its resolved name, since the
  // full path of a directory that the host named (the start directory) may
  // hold characters that a name the program is given may not.
  const auto parchlyDirectory = ResolveParchlyDirectory(dos, config);

  // The output is complete and on disk here, and takes its name: before the
  // older backup is erased and the source put aside.
  files.CloseAll(TextFiles::Replacements::PutInPlace);
  platform::ReachSafePoint();
  ChangeDirectory(dos, DirectoryPath(sourceDir));
  platform::ReachSafePoint();

  // The source is put aside only as it was converted: a source that grew
  // meanwhile keeps its name, so that the next run converts all of it. It is
  // looked at before the older backup is erased, which a changed source then
  // leaves in place, and again just before the rename.
  const platform::DosName source = ResolveForRename(dos, prefix + sourceName);
  RefuseChangedSource(dos, source);

  // No other run's source may be erased as an older backup, nor become one
  // while this run erases and renames: the backups are guarded first.
  const Text backupName = prefix + BackupName;
  const platform::DosName backup = ResolveForRename(dos, backupName);
  BackupGuard guard(dos);
  if (auto guarded = dos.GuardBackup(backup); !guarded) {
    // A signal that ended the wait for a lock ends the run.
    platform::ReachSafePoint();
    RaiseDosError(DosOperation::Rename, guarded.error(), backup.Canonical());
  }
  // Nothing is erased before the run knows that it can finish.
  LookAheadOfFinishing(dos, config, parchlyDirectory, source, backup, machine.obstacle);
  Text erase = EraseCommand;
  erase.insert(erase.find(' ') + 1, prefix);  // "ERASE D:TALVERO.bak"
  RunCommand(machine, erase);
  platform::ReachSafePoint();

  RefuseChangedSource(dos, source);
  RenameFile(dos, files, prefix + sourceName, backupName);
  dos.ReleaseBackup();
  platform::ReachSafePoint();

  if (!parchlyDirectory) {
    Raise(ChangeDirectoryCondition(parchlyDirectory.error()), DirectoryPath(parchlyDir));
  }
  if (auto entered = dos.EnterDirectory(*parchlyDirectory); !entered) {
    Raise(ChangeDirectoryCondition(entered.error()), parchlyDirectory->Canonical());
  }
  files.CloseAll();
}

}  // namespace talvero
