// FINISH: the work that follows a complete conversion.
//
// FinishRun closes all files, which completes the output file, has the
// system's command interpreter erase an older backup in the source file's
// directory, renames the converted source to the backup name there, and makes
// Parchly's directory the current directory of its drive. The platform
// operations it is built from (ChangeDirectory, RunCommand, RenameFile) turn
// the system's refusals into the program's conditions. Every routine either
// does its whole work or raises a RunError; nothing done before a failure is
// undone.
#pragma once

#include <expected>
#include <string>

#include "base/TEXTOPS.h"
#include "platform/dos.h"
#include "platform/system.h"

namespace talvero {

class Console;
class TextFiles;
struct Configuration;

// What the finishing work works with: the run's open files, its console and
// the machine the run was given (file services, environment, the bundled
// interpreter's place).
// What the look ahead of the finishing work found in its way, for the
// diagnosis to tell: each is found before anything is erased or renamed.
enum class FinishObstacle {
  None,
  BackupNotAFile,    // TALVERO.BAK is a directory or no ordinary file
  BackupHeld,        // another program has TALVERO.BAK open
  SourceHeld,        // another program has the source open, not sharing its renaming
  SourceDirectory,   // the host would refuse the rename in the source's directory
  ParchlyDirectory,  // Parchly's directory cannot become the current one
};

struct RunMachine {
  TextFiles& files;
  Console& console;
  platform::System& system;
  // Where the finishing work says what stood in its way; nowhere when null.
  FinishObstacle* obstacle = nullptr;
};

// The command the finishing work gives the interpreter, and the backup name.
// Both name one file: names ignore letter case.
inline constexpr char EraseCommand[] = "ERASE TALVERO.bak";
inline constexpr char BackupName[] = "TALVERO.BAK";

// The longest command RunCommand accepts: with "/C " in front of it, the
// count byte of the tail reaches 127, the most a program's command line holds.
inline constexpr int MaxCommandLength = 124;

// Changes the current directory of the drive the path names (the current
// drive when it names none); the current drive never changes. The path goes to
// the system unchanged. Fails "Path/File access error" when access is denied,
// "Path not found" for any other refusal (no such directory, no such drive).
void ChangeDirectory(platform::Dos& dos, const Text& path);

// Renames a file within its drive. Both names are resolved as the text line
// files resolve them. Fails "Bad file name" for a name that breaks the naming
// rules (a wildcard among them), "File already open" when either name is that
// of an open file, and then as the system refuses: "File not found", "Path not
// found", "File already exists" (a file of the new name exists), "Rename across
// disks", a critical disk error as the text line files report it, and
// "Illegal function call" for anything else.
void RenameFile(platform::Dos& dos, const TextFiles& files, const Text& oldName,
                const Text& newName);

// The command tail of a program: a count byte, "/C ", the command and a CR;
// the count is the number of bytes in front of the CR. Fails "Illegal function
// call" for a command over MaxCommandLength characters.
std::string CommandTail(const Text& command);

// The interpreter RunCommand starts: the COMSPEC entry of the environment, or
// "\COMMAND.COM" in the root of the current drive when there is none.
Text CommandInterpreter(const platform::Environment& environment);

// Runs the command interpreter on one command and waits for it; the console
// is released to it and resumed afterwards, also when the interpreter could not
// be started. The bundled interpreter that the platform named in COMSPEC is
// resolved by its host name as it is; any other COMSPEC obeys the naming
// rules. Its exit status is ignored. Fails "Illegal function call" for a
// command over MaxCommandLength characters (before anything runs), then "Out
// of memory" when there is no memory to start the interpreter and "Illegal
// function call" when it cannot be started for any other reason.
void RunCommand(const RunMachine& machine, const Text& command);

// The finishing work on the configuration's SourceDir, SourceName and
// ParchlyDir (sourceDir, sourceName and parchlyDir below), on the run's
// machine, in this order: CloseAll, which puts the output in place;
// ChangeDirectory(sourceDir);
// the source must still be as the run claimed it; the older backups there are
// guarded against other runs; RunCommand(EraseCommand); the source must still
// be as claimed; RenameFile(sourceName, BackupName); the guard given back;
// ChangeDirectory(parchlyDir); CloseAll. The first failure is raised at once
// and leaves the earlier steps done; the guard is given back whatever fails.
// A source written to since it was claimed fails "Permission denied", one
// whose name now denotes another file or none "File not found", and an older
// backup that is another run's source "Permission denied", before the erase.
// Between the steps, a signal held back ends the run (platform::HeldSignal).
// The caller has claimed the source (Dos::Claim) and never hands it a source
// that bears the backup name: the erase would take the converted source with
// it. Three cases are kept sound:
//  - an empty directory or a bare drive ("", "D:") is that drive's root, the
//    directory the configuration meant;
//  - a relative parchlyDir is resolved before sourceDir becomes current and
//    entered by its resolved name, so that it still names the directory the
//    output file was opened in, also below a start directory whose host name
//    holds characters the naming rules refuse;
//  - a sourceDir on a drive other than the current one gets its drive in front
//    of the erased and the renamed names ("ERASE D:TALVERO.bak"), so that
//    nothing is erased in the current drive's directory, which is not the
//    source's.
// Looks at what the finishing work would meet once the source is converted,
// as the run's finishing work looks before it erases anything, and raises
// what it would raise: an older backup that the erase could not take at
// once, a source that could not be renamed, a Parchly directory that could
// not become current. Changes nothing. `source` is the source's resolved
// name, `backup` the backup's beside it, `parchly` Parchly's directory as
// ResolveParchlyDirectory resolved it before any directory changed.
void LookAheadOfFinishing(platform::Dos& dos, const Configuration& config,
                          const std::expected<platform::DosName, platform::DosError>& parchly,
                          const platform::DosName& source, const platform::DosName& backup,
                          FinishObstacle* obstacle);

// Parchly's directory of the configuration, resolved against the current
// directories as they stand (a root written as "" or "D:" is that root).
std::expected<platform::DosName, platform::DosError> ResolveParchlyDirectory(
    const platform::Dos& dos, const Configuration& config);

// The backup's name beside a resolved source name.
platform::DosName BackupBeside(const platform::DosName& source);

void FinishRun(const Configuration& config, const RunMachine& machine);

}  // namespace talvero
