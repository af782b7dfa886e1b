#include "run/TALVERO.h"

#include <algorithm>
#include <new>
#include <source_location>
#include <string>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/DOSERRORS.h"
#include "run/FINISH.h"
#include "files/TEXTFILE.h"
#include "base/RUNERROR.h"
#include "platform/interrupts.h"

namespace talvero {

namespace {

constexpr int ConfigNumber = 4;

constexpr char ConfigName[] = "TALVERO.cfg";
constexpr char OutputFileName[] = "\\$QX7.txt";

// The whole state of one run, owned by the run control.
class Run {
 public:
  explicit Run(platform::System& system)
      : system_(system),
        files_(system.dos),
        console_(system.display, system.keyboard, system.ticks) {}

  Ending Sequence();

 private:
  void RefuseBackupAsSource() const;
  void ClaimSource();
  Ending EndBySignal();
  Ending FailureScreen(ErrorStage failed);
  Ending FatalReport(const RunError& error);
  void CloseEverything() noexcept;

  platform::System& system_;
  TextFiles files_;
  Console console_;
  ErrorStage stage_ = ErrorStage::NoStage;
  Configuration config_;
};

Ending Run::Sequence() {
  try {
    console_.SetWidth(40);
    console_.SetColours(0, 3, 3);
    console_.PrintLine(Banner);
    console_.Pause(2);

    stage_ = ErrorStage::ConfigStage;
    config_ = LoadConfiguration(files_);
    console_.ClearScreen();
    console_.PrintLine("");
    console_.PrintLine(" Hi ya!   :)");
    console_.PrintLine("");
    console_.PrintLine(" Converting your DYX files now.");

    stage_ = ErrorStage::SourceStage;
    RefuseBackupAsSource();
    ClaimSource();
    files_.OpenInput(config_.SourcePath, SourceFileNumber);

    stage_ = ErrorStage::OutputStage;
    // From here until the finishing work is done, a signal that ends the run
    // ends it at the next safe point, with whole lines in the output and the
    // source where it stands.
    platform::HoldEndingSignals();
    const Text outputPath = Join(config_.ParchlyDir, OutputFileName);
    files_.OpenOutput(outputPath, OutputFileNumber);
    ConvertMessages(files_, console_);
    FinishRun(files_, console_, system_.dos, system_.environment, config_.SourceDir,
              config_.SourceName, config_.ParchlyDir);
    platform::ReleaseEndingSignals();

    console_.ClearScreen();
    console_.PrintLine("");
    console_.PrintLine("  Thanks for using Parchly!  :)");
    console_.Pause(1);
    console_.SetWidth(80);
    files_.CloseAll();
  } catch (const RunError& error) {
    if (stage_ == ErrorStage::NoStage) return FatalReport(error);
    return FailureScreen(stage_);
  } catch (const platform::HeldSignal&) {
    return EndBySignal();
  } catch (const std::bad_alloc&) {
    // An exhausted internal resource is no failure a stage speaks of: it ends
    // in the fatal report, with the files closed and the console given back,
    // instead of tearing the program down with both left as they were.
    return FatalReport(RunError(Condition::OutOfMemory, std::source_location::current()));
  }
  console_.RestoreConsole();
  return Ending::Success;
}

// A source that already bears the backup name would be erased by the
// finishing work's own erase command right after its conversion. It is the
// case the source stage's message speaks of ("already been converted"), so it
// ends there, before anything is written.
void Run::RefuseBackupAsSource() const {
  const auto source = system_.dos.Resolve(config_.SourcePath);
  // A name that cannot be resolved fails here as its opening would fail: the
  // check must not be skipped by a refusal that the opening might not meet.
  if (!source) Raise(ResolveCondition(config_.SourcePath, source.error()));
  if (source->components.empty()) return;  // the opening reports it
  platform::DosName last{source->drive, {source->components.back()}};
  if (last.Canonical() == platform::DosName{source->drive, {BackupName}}.Canonical()) {
    Raise(Condition::FileAlreadyExists);
  }
  // The same holds for a source that is the backup under another name: a
  // link to it, in any letter case.
  platform::DosName backup = *source;
  backup.components.back() = BackupName;
  backup.directory = false;
  if (system_.dos.AreSameFile(*source, backup)) Raise(Condition::FileAlreadyExists);
}

// The source is this run's from its opening to the end of the run: a second
// run started meanwhile cannot convert it, nor erase it once it is the backup,
// and ends here, before anything is written.
void Run::ClaimSource() {
  const auto source = system_.dos.Resolve(config_.SourcePath);
  if (!source) Raise(ResolveCondition(config_.SourcePath, source.error()));
  if (auto claimed = system_.dos.Claim(*source); !claimed) {
    RaiseDosError(DosOperation::OpenInput, claimed.error());
  }
}

// A signal held back during the conversion or the finishing work: the files
// are closed (the output ends with its last whole line), the console is given
// back, and the signal is raised again to end the run by it.
Ending Run::EndBySignal() {
  stage_ = ErrorStage::NoStage;
  CloseEverything();
  console_.RestoreConsole();
  platform::ReleaseEndingSignals();
  // Not reached when the signal's handler ends the run, as it does.
  return Ending::OutputFailure;
}

Ending Run::FailureScreen(ErrorStage failed) {
  stage_ = ErrorStage::NoStage;
  try {
    files_.CloseAll();
    // The pause of the failure screen ends at once on a signal, and a signal
    // held back before the failure ends the run now that the files are closed.
    platform::ReleaseEndingSignals();
    console_.SetWidth(80);
    console_.PrintLine("");
    Ending ending = Ending::OutputFailure;
    switch (failed) {
      case ErrorStage::ConfigStage:
        console_.PrintLine(" Cannot find TALVERO.CFG file in this directory!");
        ending = Ending::ConfigFailure;
        break;
      case ErrorStage::SourceStage:
        console_.PrintLine(
            " Either this file has already been converted or your TALVERO.CFG file is wrong.");
        ending = Ending::SourceFailure;
        break;
      case ErrorStage::OutputStage:
      case ErrorStage::NoStage:
        console_.PrintLine(" The path to your Parchly Directory is invalid!");
        console_.PrintLine(" Please correct your TALVERO.CFG file.");
        break;
    }
    console_.Beep();
    console_.Beep();
    console_.Beep();
    console_.Pause(5);
    files_.CloseAll();
    console_.RestoreConsole();
    return ending;
  } catch (const RunError& error) {
    return FatalReport(error);
  } catch (const std::bad_alloc&) {
    return FatalReport(RunError(Condition::OutOfMemory, std::source_location::current()));
  }
}

// Where the error arose, in the program's own terms: its module and line.
Text DescribePlace(const std::source_location& where) {
  std::string module = where.file_name();
  if (const auto slash = module.find_last_of('/'); slash != std::string::npos) {
    module.erase(0, slash + 1);
  }
  if (const auto dot = module.find('.'); dot != std::string::npos) module.erase(dot);
  return " in module " + module + " at line " + std::to_string(where.line());
}

Ending Run::FatalReport(const RunError& error) {
  stage_ = ErrorStage::NoStage;
  console_.PrintLine(Text(ConditionText(error.condition())) + DescribePlace(error.where()));
  CloseEverything();
  platform::ReleaseEndingSignals();
  if (console_.KeyboardAndScreenAreConsole()) {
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
void Run::CloseEverything() noexcept {
  while (files_.AnyOpen()) {
    try {
      files_.CloseAll();
    } catch (const RunError&) {
    }
  }
}

}  // namespace

Configuration LoadConfiguration(TextFiles& files) {
  Configuration config;
  files.OpenInput(ConfigName, ConfigNumber);
  config.ParchlyDir = files.ReadLine(ConfigNumber);
  config.SourcePath = files.ReadLine(ConfigNumber);
  files.CloseFile(ConfigNumber);
  // Both "\\" and "/" separate the directories of a name, so the source's
  // directory ends at the last of either.
  const int p = std::max(LastPos(config.SourcePath, "\\"), LastPos(config.SourcePath, "/"));
  config.SourceDir = LeftPart(config.SourcePath, p - 1);
  config.SourceName =
      RightPart(config.SourcePath, static_cast<int>(config.SourcePath.size()) - p);
  return config;
}

Ending RunSequence(platform::System& system) {
  Run run(system);
  return run.Sequence();
}

}  // namespace talvero
