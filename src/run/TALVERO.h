// TALVERO: the main module.
//
// RunSequence is the whole run: the banner, the configuration, the greeting,
// the conversion of the source into $QX7.txt, the finishing work and the
// farewell, in one straight sequence. Error stages decide how a failure ends
// the run: the failure screen of the stage in force, or the fatal report when
// none is. Every ending closes what is open and gives the console back.
#pragma once

#include <iosfwd>
#include <source_location>

#include "base/TEXTOPS.h"
#include "platform/system.h"

namespace talvero {

class TextFiles;

enum class ErrorStage { NoStage, ConfigStage, SourceStage, OutputStage };

// How a run ended; the value is the program's exit status.
enum class Ending : int {
  Success = 0,
  ConfigFailure = 1,
  SourceFailure = 2,
  OutputFailure = 3,
  FatalReport = 4,
  // A success, after which the source changed (grew, was cut or rewritten by
  // a program that still had it open): the backup holds text that is not in
  // $QX7.txt.
  SourceChangedAfterRename = 5,
};

// The two lines of TALVERO.cfg and what follows from them.
struct Configuration {
  Text ParchlyDir;
  Text SourcePath;
  Text SourceDir;
  Text SourceName;
};

inline constexpr char Banner[] = "TALVERO.EXE - DYX file converter v" TALVERO_VERSION;
static_assert(sizeof(Banner) - 1 == 38, "the banner fills 38 columns");

// Reads TALVERO.cfg from the current directory as text file 4 and derives the
// source directory and name, split at the last separator ("\" or "/").
// Raises on a missing or short file and on a source path without a
// separator; the file is closed before anything is derived from it.
Configuration LoadConfiguration(TextFiles& files);

// Runs the program once on the given machine and returns how it ended. Every
// ending has closed the files and restored the console when this returns. A
// signal held back during the conversion or the finishing work is raised
// again once the files are closed and the console given back; its handler
// then ends the program.
Ending RunSequence(platform::System& system);

// The same run; after a failure ending, once the console has been given back,
// one line goes to `errors` that says why: the stage, the condition, the DOS
// name involved and, for a recognisable mistake, a hint (see Diagnosis).
// Nothing goes there after a success.
Ending RunSequence(platform::System& system, std::ostream& errors);

// The fatal report of a program that found no memory before it had a
// console to show it on: its line, the condition and where it arose, on
// `errors`. Returns the ending, FatalReport.
Ending ReportExhaustedStart(std::ostream& errors, const std::source_location& where) noexcept;

// What a run on this machine would meet, found without changing anything:
// TALVERO.cfg and the source are read as RunSequence reads them and every
// message is converted as it converts them, into nothing, with no pause and
// nothing shown (the machine is the caller's: LookingDos and a console of no
// screen, see CHECK.h). A failure of the configuration or of the opening of
// the source writes the line a run would write on standard error, to `out`,
// and returns ConfigFailure or SourceFailure. Otherwise `out` gets a first
// line naming the source and Parchly's directory, the line of every failure
// that would stop a run (after one in a message, the check goes on at the
// next separator line), and a last line with the count of messages that
// would convert; Success when a run would convert the whole file, else
// OutputFailure. The output stage's own opening is looked at too, as far as
// can be without making a file.
Ending CheckSequence(platform::System& system, std::ostream& out);

}  // namespace talvero
