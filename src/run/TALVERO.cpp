#include "run/TALVERO.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <ostream>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/DOSERRORS.h"
#include "run/DIAGNOSIS.h"
#include "run/FINISH.h"
#include "run/RUN.h"
#include "files/TEXTFILE.h"
#include "base/ASCII.h"
#include "base/RUNERROR.h"
#include "platform/display.h"
#include "platform/host_cause.h"
#include "platform/host_names.h"
#include "platform/host_text.h"
#include "platform/interrupts.h"

namespace talvero {

// The ending of a failure in the stage.
Ending EndingOf(ErrorStage failed) {
  switch (failed) {
    case ErrorStage::ConfigStage: return Ending::ConfigFailure;
    case ErrorStage::SourceStage: return Ending::SourceFailure;
    case ErrorStage::OutputStage:
    case ErrorStage::NoStage: break;
  }
  return Ending::OutputFailure;
}

// The failure screen's message of an ending, one console line per text.
std::span<const std::string_view> FailureMessage(Ending ending) {
  static constexpr std::string_view Config[] = {
      " Cannot find TALVERO.CFG file in this directory!"};
  static constexpr std::string_view Source[] = {
      " Either this file has already been converted or your TALVERO.CFG file is wrong."};
  static constexpr std::string_view Output[] = {" The path to your Parchly Directory is invalid!",
                                                " Please correct your TALVERO.CFG file."};
  if (ending == Ending::ConfigFailure) return Config;
  if (ending == Ending::SourceFailure) return Source;
  return Output;
}

namespace {

constexpr int ConfigNumber = 4;

// Where the error arose, in the program's own terms: its module and line.
Text DescribePlace(const std::source_location& where) {
  return " in module " + platform::SourceModule(where.file_name()) + " at line " +
         std::to_string(where.line());
}

// The fatal report's line: the condition and where it arose. With no memory
// left even for the words of the place, the condition alone.
Text ReportLine(const RunError& error) {
  try {
    return Text(ConditionText(error.condition())) + DescribePlace(error.where());
  } catch (const std::bad_alloc&) {
    return Text(ConditionText(error.condition()));
  }
}

}  // namespace

Ending Run::Sequence() {
  // What the host said of an earlier run's refusals is not this run's.
  platform::ForgetHostCause();
  try {
    const AtWork running;
    console_.SetWidth(40);
    console_.SetColours(0, 3, 3);
    console_.PrintLine(Banner);
    console_.Pause(2);

    stage_ = ErrorStage::ConfigStage;
    record_.config = LoadConfiguration(files_);
    console_.ClearScreen();
    console_.PrintLine("");
    console_.PrintLine(" Hi ya!   :)");
    console_.PrintLine("");
    console_.PrintLine(" Converting your DYX files now.");

    stage_ = ErrorStage::SourceStage;
    const platform::DosName source = ResolveSource();
    record_.sourceName = source.Canonical();
    RefuseBackupAsSource(source);
    ClaimSource(source);
    files_.OpenInput(source, SourceFileNumber);
    RefuseUtf16Source();

    stage_ = ErrorStage::OutputStage;
    // From here until the finishing work is done, a signal that ends the run
    // ends it at the next safe point, with whole lines in the output and the
    // source where it stands.
    platform::HoldEndingSignals();
    const Text outputPath = Join(record_.config.ParchlyDir, OutputFileName);
    // $QX7.txt is written into a new file that takes its name only when the
    // finishing work completes it: a run that fails or is killed leaves the
    // earlier one as it was, and Parchly never reads half a file.
    RefuseParchlyHostName(outputPath);
    files_.OpenOutput(outputPath, OutputFileNumber, TextFiles::Writing::Replace);
    ConvertMessages(files_, console_, record_.place);
    FinishRun(record_.config, RunMachine{files_, console_, system_, &record_.obstacle});
    platform::ReleaseEndingSignals();

    console_.ClearScreen();
    console_.PrintLine("");
    console_.PrintLine("  Thanks for using Parchly!  :)");
    console_.Pause(1);
    console_.SetWidth(80);
    files_.CloseAll();
    // A program that still held the source open may have written into it
    // after its conversion, up to now: those bytes are in the backup alone.
    record_.sourceChange = system_.dos.ClaimChanges();
  } catch (const RunError& error) {
    if (stage_ == ErrorStage::NoStage) return FatalReport(error);
    record_.error = error;
    if (stage_ == ErrorStage::OutputStage) record_.linesAtFailure = files_.LinesRead(SourceFileNumber);
    return FailureScreen(stage_);
  } catch (const platform::HeldSignal&) {
    return EndBySignal();
  } catch (const std::bad_alloc& exhausted) {
    // An exhausted internal resource is no failure a stage speaks of: it ends
    // in the fatal report, with the files closed and the console given back,
    // instead of tearing the program down with both left as they were. The
    // report names the operation it arose in.
    return FatalReport(RunError(Condition::OutOfMemory, NoName, PlaceOf(exhausted)));
  }
  console_.RestoreConsole();
  return record_.sourceChange.changed ? Ending::SourceChangedAfterRename : Ending::Success;
}

// The source's name, resolved once: the backup check, the claim and the
// opening all take this one name, so that they speak of the same file. A name
// that cannot be resolved fails here as its opening would fail: the backup
// check must not be skipped by a refusal that the opening might not meet.
platform::DosName Run::ResolveSource() {
  const AtWork resolving;
  auto source = system_.dos.Resolve(record_.config.SourcePath);
  if (!source) Raise(ResolveCondition(record_.config.SourcePath, source.error()), record_.config.SourcePath);
  // A name the host cannot hold as a file, or a directory of it that the
  // finishing work could not make current, is refused before anything is
  // written, as a name that breaks the naming rules is.
  using Use = platform::Dos::NameUse;
  auto refusal = system_.dos.HostNameRefusal(*source, Use::File);
  if (!refusal && !source->components.empty()) {
    platform::DosName directory = *source;
    directory.components.pop_back();
    directory.directory = true;
    directory.hostSpelt = std::min(directory.hostSpelt, directory.components.size());
    refusal = system_.dos.HostNameRefusal(directory, Use::CurrentDirectory);
  }
  if (refusal) {
    record_.hostNameRefusal = *refusal;
    Raise(Condition::BadFileName, source->Canonical());
  }
  return *std::move(source);
}

// A source saved as UTF-16 would convert into nonsense (its NULs dropped,
// its byte-order mark in the first header): it is refused before anything
// is written.
void Run::RefuseUtf16Source() {
  const AtWork looking;
  if (LooksLikeUtf16(files_.FirstBytes(SourceFileNumber))) {
    record_.utf16Source = true;
    Raise(Condition::BadFileMode, record_.sourceName);
  }
}

// Parchly's directory, which must become current at the end, is refused
// before the output is opened when the host could not make it current. The
// output's name is resolved as its opening resolves it, and fails as that
// would.
void Run::RefuseParchlyHostName(const Text& outputPath) {
  const AtWork looking;
  auto output = system_.dos.Resolve(outputPath);
  if (!output) Raise(ResolveCondition(outputPath, output.error()), outputPath);
  if (output->components.empty()) return;
  platform::DosName parchly = *std::move(output);
  parchly.components.pop_back();
  parchly.directory = true;
  parchly.hostSpelt = std::min(parchly.hostSpelt, parchly.components.size());
  if (auto refusal =
          system_.dos.HostNameRefusal(parchly, platform::Dos::NameUse::CurrentDirectory)) {
    record_.hostNameRefusal = *refusal;
    Raise(Condition::BadFileName, parchly.Canonical());
  }
}

// A source that already bears the backup name would be erased by the
// finishing work's own erase command right after its conversion. It is the
// case the source stage's message speaks of ("already been converted"), so it
// ends there, before anything is written.
void Run::RefuseBackupAsSource(const platform::DosName& source) {
  const AtWork looking;
  if (source.components.empty()) return;  // the opening reports it
  platform::DosName last{source.drive, {source.components.back()}};
  if (last.Canonical() == platform::DosName{source.drive, {BackupName}}.Canonical()) {
    Raise(Condition::FileAlreadyExists, record_.sourceName);
  }
  // The same holds for a source that is the backup under another name: a
  // link to it, in any letter case.
  const platform::DosName backup = BackupBeside(source);
  if (system_.dos.AreSameFile(source, backup)) Raise(Condition::FileAlreadyExists, record_.sourceName);
}

// The source is this run's from its opening to the end of the run: a second
// run started meanwhile cannot convert it, nor erase it once it is the backup,
// and ends here, before anything is written.
void Run::ClaimSource(const platform::DosName& source) {
  const AtWork claiming;
  if (auto claimed = system_.dos.Claim(source); !claimed) {
    record_.claimRefusal = claimed.error();
    RaiseDosError(DosOperation::OpenInput, claimed.error(), source.Canonical());
  }
}

// A signal held back during the conversion or the finishing work: the files
// are closed (the output ends with its last whole line), the console is given
// back, and the signal is raised again to end the run by it.
Ending Run::EndBySignal() {
  stage_ = ErrorStage::NoStage;
  CloseEverything();
  // The screen stays as it was drawn, as when a signal ends a pause.
  console_.RestoreConsole(AtEnd::AsDrawn);
  platform::ReleaseEndingSignals();
  // Not reached when the signal's handler ends the run, as it does.
  return Ending::OutputFailure;
}

Ending Run::FailureScreen(ErrorStage failed) {
  stage_ = ErrorStage::NoStage;
  // A signal that ends the run is held back until the line that says why has
  // been written (RunSequence): the pause of the failure screen ends at once
  // on one, and one held back before the failure ends it once the files are
  // closed, before anything is shown.
  platform::HoldEndingSignals();
  try {
    const AtWork failing;
    // What the output's buffer holds is still written out, so that a full
    // disk is reported; then the new output is discarded.
    files_.CloseAll(TextFiles::Replacements::Discard);
    if (platform::HeldSignalNumber() != 0) {
      console_.RestoreConsole();
      return EndingOf(failed);
    }
    console_.SetWidth(80);
    console_.PrintLine("");
    const Ending ending = EndingOf(failed);
    for (const std::string_view line : FailureMessage(ending)) console_.PrintLine(Text(line));
    console_.Beep();
    console_.Beep();
    console_.Beep();
    console_.Pause(5);
    files_.CloseAll();
    console_.RestoreConsole();
    return ending;
  } catch (const RunError& error) {
    return FatalReport(error);
  } catch (const std::bad_alloc& exhausted) {
    return FatalReport(RunError(Condition::OutOfMemory, NoName, PlaceOf(exhausted)));
  }
}

Ending Run::FatalReport(const RunError& error) {
  stage_ = ErrorStage::NoStage;
  record_.error = error;
  // As on the failure screens, a signal that ends the run is held back until
  // the line that says why has been written (RunSequence): it ends the wait
  // for a key, and one held back before the report skips the wait.
  platform::HoldEndingSignals();
  console_.PrintLine(ReportLine(error));
  CloseEverything();
  if (platform::HeldSignalNumber() == 0 && console_.KeyboardAndScreenAreConsole()) {
    console_.PrintLine("Hit any key to return to system");
    console_.ShortDelay();
    console_.DiscardWaitingKeys();
    console_.WaitForKey();
  }
  console_.RestoreConsole();
  return Ending::FatalReport;
}

// Closes every file that is still open. A file whose closing fails is closed
// all the same, so the loop ends; the failure itself has nowhere left to go.
// With no memory left even to close, what is still open is left to the end
// of the process, which closes it (a new output never put in place vanishes
// with it).
void Run::CloseEverything() noexcept {
  try {
    while (files_.AnyOpen()) {
      try {
        files_.CloseAll();
      } catch (const RunError&) {
      }
    }
    // A new output closed by the failure itself (a full disk) is discarded
    // here, since no CloseAll that would discard it got so far.
    system_.dos.DiscardReplacements();
  } catch (const std::bad_alloc&) {
  }
}

Configuration LoadConfiguration(TextFiles& files) {
  const AtWork loading;
  Configuration config;
  // Every name the run looks for, made known before it looks, so that the
  // host reads each directory once: the ones it always uses, and then the
  // two of the configuration.
  for (const char* name : {ConfigName, OutputFileName, BackupName}) platform::ExpectLookups(name);
  files.OpenInput(ConfigName, ConfigNumber);
  config.ParchlyDir = files.ReadLine(ConfigNumber);
  config.SourcePath = files.ReadLine(ConfigNumber);
  files.CloseFile(ConfigNumber);
  platform::ExpectLookups(config.ParchlyDir);
  platform::ExpectLookups(config.SourcePath);
  // Both "\\" and "/" separate the directories of a name, so the source's
  // directory ends at the last of either.
  const int p = std::max(LastPos(config.SourcePath, "\\"), LastPos(config.SourcePath, "/"));
  config.SourceDir = LeftPart(config.SourcePath, p - 1);
  config.SourceName =
      RightPart(config.SourcePath, static_cast<int>(config.SourcePath.size()) - p);
  return config;
}

Ending RunSequence(platform::System& system) {
  Ending ending = Ending::Success;
  {
    Run run(system);
    ending = run.Sequence();
  }
  // A signal held back through the failure screen ends the run now.
  platform::ReleaseEndingSignals();
  return ending;
}

Ending RunSequence(platform::System& system, std::ostream& errors) {
  Ending ending = Ending::Success;
  {
    Run run(system);
    ending = run.Sequence();
    if (ending != Ending::Success) {
      try {
        errors << run.Diagnosis(ending) << '\n' << std::flush;
      } catch (...) {
        // No memory left to say why: the ending itself still holds.
      }
    }
  }
  // A signal held back through the failure screen ends the run now that the
  // line that says why has been written.
  platform::ReleaseEndingSignals();
  return ending;
}

Ending ReportExhaustedStart(std::ostream& errors, const std::source_location& where) noexcept {
  // Written a piece at a time, so that nothing needs memory: a module's name
  // is short enough to be held without any.
  try {
    errors << "talvero: fatal report: " << ConditionText(Condition::OutOfMemory) << " in module "
           << platform::SourceModule(where.file_name()) << " at line " << where.line() << '\n'
           << std::flush;
  } catch (...) {
    // Not even the words could be made: the status says it.
  }
  return Ending::FatalReport;
}

}  // namespace talvero
