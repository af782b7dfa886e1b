#include "run/FINISH.h"

#include <expected>

#include "console/CONSOLE.h"
#include "files/DOSERRORS.h"
#include "files/TEXTFILE.h"
#include "base/RUNERROR.h"
#include "platform/host_names.h"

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
  if (error == DosError::AccessDenied) return Condition::PathFileAccessError;
  return Condition::PathNotFound;
}

platform::DosName ResolveForRename(const platform::Dos& dos, const Text& name) {
  auto resolved = dos.Resolve(name);
  if (!resolved) Raise(ResolveCondition(name, resolved.error()));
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

// A directory named relative to the current directory, written as the full
// path it names now, in the letter case written. A name that cannot be
// resolved keeps its refusal for the change of directory to report.
std::expected<Text, DosError> FullPathNow(const platform::Dos& dos, const Text& directory) {
  const auto resolved = dos.Resolve(directory);
  if (!resolved) return std::unexpected(resolved.error());
  Text path{resolved->drive, ':', '\\'};
  for (std::size_t i = 0; i < resolved->components.size(); ++i) {
    if (i > 0) path += '\\';
    path += resolved->components[i];
  }
  return path;
}

}  // namespace

void ChangeDirectory(platform::Dos& dos, const Text& path) {
  if (auto changed = dos.ChangeDirectory(path); !changed) {
    Raise(ChangeDirectoryCondition(changed.error()));
  }
}

void RenameFile(platform::Dos& dos, const TextFiles& files, const Text& oldName,
                const Text& newName) {
  const platform::DosName from = ResolveForRename(dos, oldName);
  const platform::DosName to = ResolveForRename(dos, newName);
  if (files.IsOpen(from) || files.IsOpen(to)) Raise(Condition::FileAlreadyOpen);
  if (auto renamed = dos.Rename(from, to); !renamed) {
    RaiseDosError(DosOperation::Rename, renamed.error());
  }
}

std::string CommandTail(const Text& command) {
  if (command.size() > static_cast<std::size_t>(MaxCommandLength)) {
    Raise(Condition::IllegalFunctionCall);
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

void RunCommand(platform::Dos& dos, Console& console, const platform::Environment& environment,
                const Text& command) {
  const std::string tail = CommandTail(command);
  // The system takes the tail's text, without its count byte and its CR.
  const std::string_view text = std::string_view(tail).substr(1, tail.size() - 2);

  std::expected<void, DosError> ran;
  {
    // The interpreter has the console while it runs; it is taken back on
    // every way out of here, also when starting the interpreter fails.
    const ConsoleLease lease(console);
    const auto program = dos.Resolve(CommandInterpreter(environment));
    ran = program ? dos.Execute(*program, text, environment) : std::unexpected(program.error());
  }
  if (!ran) {
    Raise(ran.error() == DosError::InsufficientMemory ? Condition::OutOfMemory
                                                      : Condition::IllegalFunctionCall);
  }
}

void FinishRun(TextFiles& files, Console& console, platform::Dos& dos,
               const platform::Environment& environment, const Text& sourceDir,
               const Text& sourceName, const Text& parchlyDir) {
  const Text prefix = OtherDrivePrefix(dos, sourceDir);
  // The output file was opened in parchlyDir as it stood at the start; a
  // relative parchlyDir must still name that directory after the change to
  // sourceDir.
  const auto parchlyDirectory = FullPathNow(dos, DirectoryPath(parchlyDir));

  files.CloseAll();
  ChangeDirectory(dos, DirectoryPath(sourceDir));
  Text erase = EraseCommand;
  erase.insert(erase.find(' ') + 1, prefix);  // "ERASE D:TALVERO.bak"
  RunCommand(dos, console, environment, erase);
  RenameFile(dos, files, prefix + sourceName, prefix + BackupName);
  if (!parchlyDirectory) Raise(ChangeDirectoryCondition(parchlyDirectory.error()));
  ChangeDirectory(dos, *parchlyDirectory);
  files.CloseAll();
}

}  // namespace talvero
