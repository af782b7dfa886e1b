#include "run/TALVERO.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <new>
#include <optional>
#include <ostream>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/DOSERRORS.h"
#include "run/DIAGNOSIS.h"
#include "run/FINISH.h"
#include "files/TEXTFILE.h"
#include "base/ASCII.h"
#include "base/RUNERROR.h"
#include "platform/display.h"
#include "platform/environment.h"
#include "platform/host_names.h"
#include "platform/host_text.h"
#include "platform/interrupts.h"

namespace talvero {

namespace {

constexpr int ConfigNumber = 4;

constexpr char ConfigName[] = "TALVERO.cfg";
constexpr char OutputFileName[] = "\\$QX7.txt";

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

// The whole state of one run, owned by the run control.
class Run {
 public:
  explicit Run(platform::System& system)
      : system_(system),
        files_(system.dos),
        console_(system.display, system.keyboard, system.ticks) {
    // One message's body can be hundreds of megabytes, read without a
    // message's screen update between: the screen is kept up as the source
    // is read, so that a stop or a resize meanwhile is repainted at once.
    files_.SetProgress([this] { console_.KeepUp(); });
  }

  Ending Sequence();

  // The check: the configuration, the source and every message read and
  // converted as Sequence does, into nothing; one line on `out` for each
  // failure a run would end by, and a last line with the count of messages.
  Ending Check(std::ostream& out);

  // The line for standard error after a failure ending: "talvero: ", the
  // stage, the condition's text, the DOS name involved, for a failure of the
  // conversion the message and line at fault, and maybe a hint.
  Text Diagnosis(Ending ending) const;

 private:
  platform::DosName ResolveSource() const;
  void RefuseBackupAsSource(const platform::DosName& source);
  void ClaimSource(const platform::DosName& source);
  Ending EndBySignal();
  Ending FailureScreen(ErrorStage failed);
  Ending FatalReport(const RunError& error);
  void CloseEverything() noexcept;
  Text Hint(Ending ending) const;
  Text ConfigurationHint(Ending ending) const;
  Text FinishingHint() const;
  bool RenameRefusedWithoutBackup() const;
  Text UserName() const;
  bool SourceAtFault() const;
  Text ConversionFailure() const;
  Text BackupBesideSource() const;
  bool SourceRenamed() const;
  std::optional<std::string> FirstBytes(const Text& name) const;
  bool SkipToSeparator();
  bool ReopenAtLine(std::uint64_t line);

  platform::System& system_;
  TextFiles files_;
  Console console_;
  ErrorStage stage_ = ErrorStage::NoStage;
  Configuration config_;
  // The source as it was resolved when it was opened.
  Text sourceName_;
  // The error that ended the run, for its diagnosis.
  std::optional<RunError> error_;
  // Where the conversion stood, and how many lines of the source had been
  // read, when the error came.
  ConversionPlace place_;
  std::uint64_t linesAtFailure_ = 0;
  // The source's lines read again for the diagnosis, made when first needed.
  mutable std::optional<SourceLines> sourceLines_;
  // How many bytes the source grew by after its conversion, by the end of a
  // run that put it aside.
  std::uint64_t grewBy_ = 0;
  // Why the source could not be claimed, for the diagnosis: another run of
  // the program, or another program.
  std::optional<platform::DosError> claimRefusal_;
  // True for a check, which writes nothing: its lines say nothing of what a
  // run left of $QX7.txt.
  bool checking_ = false;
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
    const platform::DosName source = ResolveSource();
    sourceName_ = source.Canonical();
    RefuseBackupAsSource(source);
    ClaimSource(source);
    files_.OpenInput(source, SourceFileNumber);

    stage_ = ErrorStage::OutputStage;
    // From here until the finishing work is done, a signal that ends the run
    // ends it at the next safe point, with whole lines in the output and the
    // source where it stands.
    platform::HoldEndingSignals();
    const Text outputPath = Join(config_.ParchlyDir, OutputFileName);
    // $QX7.txt is written into a new file that takes its name only when the
    // finishing work completes it: a run that fails or is killed leaves the
    // earlier one as it was, and Parchly never reads half a file.
    files_.OpenOutput(outputPath, OutputFileNumber, TextFiles::Writing::Replace);
    ConvertMessages(files_, console_, place_);
    FinishRun(config_, RunMachine{files_, console_, system_});
    platform::ReleaseEndingSignals();

    console_.ClearScreen();
    console_.PrintLine("");
    console_.PrintLine("  Thanks for using Parchly!  :)");
    console_.Pause(1);
    console_.SetWidth(80);
    files_.CloseAll();
    // A program that still held the source open may have written into it
    // after its conversion, up to now: those bytes are in the backup alone.
    grewBy_ = system_.dos.ClaimGrowth();
  } catch (const RunError& error) {
    if (stage_ == ErrorStage::NoStage) return FatalReport(error);
    error_ = error;
    if (stage_ == ErrorStage::OutputStage) linesAtFailure_ = files_.LinesRead(SourceFileNumber);
    return FailureScreen(stage_);
  } catch (const platform::HeldSignal&) {
    return EndBySignal();
  } catch (const std::bad_alloc&) {
    // An exhausted internal resource is no failure a stage speaks of: it ends
    // in the fatal report, with the files closed and the console given back,
    // instead of tearing the program down with both left as they were.
    return FatalReport(RunError(Condition::OutOfMemory, NoName, std::source_location::current()));
  }
  console_.RestoreConsole();
  return grewBy_ > 0 ? Ending::SourceGrewAfterRename : Ending::Success;
}

Ending Run::Check(std::ostream& out) {
  checking_ = true;
  try {
    stage_ = ErrorStage::ConfigStage;
    config_ = LoadConfiguration(files_);
    stage_ = ErrorStage::SourceStage;
    const platform::DosName source = ResolveSource();
    sourceName_ = source.Canonical();
    RefuseBackupAsSource(source);
    files_.OpenInput(source, SourceFileNumber);
  } catch (const RunError& error) {
    error_ = error;
    const Ending ending = EndingOf(stage_);
    out << Diagnosis(ending) << '\n';
    return ending;
  }
  stage_ = ErrorStage::OutputStage;
  const Text outputPath = Join(config_.ParchlyDir, OutputFileName);
  const auto resolvedOutput = system_.dos.Resolve(outputPath);
  out << "talvero --check: " << Printable(sourceName_) << " into "
      << Printable(resolvedOutput ? resolvedOutput->Canonical() : outputPath) << '\n';

  bool stops = false;
  auto report = [&](const RunError& error) {
    error_ = error;
    out << Diagnosis(Ending::OutputFailure) << '\n';
    stops = true;
  };
  // The output is opened as a run opens it, into nothing. What the run's
  // opening would meet in Parchly's directory is looked at without making a
  // file there: a missing directory, a $QX7.txt that is no file.
  bool opened = false;
  try {
    files_.OpenOutput(outputPath, OutputFileNumber, TextFiles::Writing::Replace);
    opened = true;
    const auto output = system_.dos.Resolve(outputPath);
    if (output) {
      if (auto handle = system_.dos.OpenRead(*output); handle) {
        (void)system_.dos.Close(*handle);
      } else if (handle.error() != platform::DosError::FileNotFound) {
        RaiseDosError(DosOperation::OpenOutput, handle.error(), output->Canonical());
      }
    }
  } catch (const RunError& error) {
    report(error);
    if (!opened) {
      out << "no message can be converted: the output cannot be opened\n";
      return Ending::OutputFailure;
    }
  }

  std::uint64_t failures = 0;
  std::uint64_t firstFailed = 0;
  ConversionStart start = ConversionStart::FirstMessage;
  for (;;) {
    try {
      ConvertMessages(files_, console_, place_, start);
      break;
    } catch (const RunError& error) {
      linesAtFailure_ = files_.LinesRead(SourceFileNumber);
      report(error);
      if (!SourceAtFault()) break;  // not the source's fault: nothing to go on with
      ++failures;
      if (firstFailed == 0) firstFailed = place_.message;
    }
    // A header that took in a separator line has the next message's start
    // in it: the check goes on from that line. Otherwise from the next
    // separator line; a source at its end ends the check.
    start = ConversionStart::AfterSeparator;
    const ConversionPlace failed = place_;
    if (failed.separatorSlot != 0 && failed.phase != ConversionPlace::Phase::Body) {
      const std::uint64_t separator =
          failed.headerLine + static_cast<std::uint64_t>(failed.separatorSlot) - 1;
      if (!ReopenAtLine(separator)) break;
      continue;
    }
    if (failed.phase == ConversionPlace::Phase::HeaderRead &&
        error_->condition() == Condition::InputPastEndOfFile) {
      break;
    }
    if (!SkipToSeparator()) break;
  }
  const std::uint64_t messages = place_.message;
  // An empty source holds nothing to convert: the source is at fault, as
  // when it cannot be opened.
  if (messages == 1 && failures == 1 && place_.phase == ConversionPlace::Phase::HeaderRead &&
      place_.slot == 1 && error_->condition() == Condition::InputPastEndOfFile) {
    out << "no message: the file to convert is empty\n";
    return Ending::SourceFailure;
  }
  if (failures == 0 && !stops) {
    out << Grouped(messages) << (messages == 1 ? " message" : " messages")
        << ": a run would convert all of the file\n";
    return Ending::Success;
  }
  if (failures == 0) {
    out << Grouped(messages) << (messages == 1 ? " message" : " messages")
        << " would convert, but a run would stop before the first: $QX7.txt cannot be made\n";
    return Ending::OutputFailure;
  }
  out << Grouped(messages - failures) << " of " << Grouped(messages)
      << (messages == 1 ? " message" : " messages") << " would convert; ";
  {
    out << Grouped(failures) << (failures == 1 ? " stops" : " stop")
        << " a run, which would end at message " << Grouped(firstFailed) << " with "
        << Grouped(firstFailed - 1) << " converted before it\n";
  }
  return Ending::OutputFailure;
}

// Reads the source on to the line after the next separator line; false at
// its end. A line too long to be read is passed over as the check goes on.
bool Run::SkipToSeparator() {
  const Text separator(73, '=');
  Text line;
  for (;;) {
    if (files_.AtEnd(SourceFileNumber)) return false;
    try {
      files_.ReadLine(SourceFileNumber, line);
    } catch (const RunError& error) {
      if (error.condition() != Condition::IllegalFunctionCall) throw;
      continue;
    }
    if (line == separator) return true;
  }
}

// Opens the source again and reads it up to and including line `line`;
// false when it does not hold that many.
bool Run::ReopenAtLine(std::uint64_t line) {
  files_.CloseFile(SourceFileNumber);
  files_.OpenInput(ResolveSource(), SourceFileNumber);
  Text text;
  while (files_.LinesRead(SourceFileNumber) < line) {
    if (files_.AtEnd(SourceFileNumber)) return false;
    try {
      files_.ReadLine(SourceFileNumber, text);
    } catch (const RunError& error) {
      if (error.condition() != Condition::IllegalFunctionCall) throw;
    }
  }
  return true;
}

// The source's name, resolved once: the backup check, the claim and the
// opening all take this one name, so that they speak of the same file. A name
// that cannot be resolved fails here as its opening would fail: the backup
// check must not be skipped by a refusal that the opening might not meet.
platform::DosName Run::ResolveSource() const {
  auto source = system_.dos.Resolve(config_.SourcePath);
  if (!source) Raise(ResolveCondition(config_.SourcePath, source.error()), config_.SourcePath);
  return *std::move(source);
}

// A source that already bears the backup name would be erased by the
// finishing work's own erase command right after its conversion. It is the
// case the source stage's message speaks of ("already been converted"), so it
// ends there, before anything is written.
void Run::RefuseBackupAsSource(const platform::DosName& source) {
  if (source.components.empty()) return;  // the opening reports it
  platform::DosName last{source.drive, {source.components.back()}};
  if (last.Canonical() == platform::DosName{source.drive, {BackupName}}.Canonical()) {
    Raise(Condition::FileAlreadyExists, sourceName_);
  }
  // The same holds for a source that is the backup under another name: a
  // link to it, in any letter case.
  platform::DosName backup = source;
  backup.components.back() = BackupName;
  backup.hostSpelt = std::min(backup.hostSpelt, backup.components.size() - 1);
  backup.directory = false;
  if (system_.dos.AreSameFile(source, backup)) Raise(Condition::FileAlreadyExists, sourceName_);
}

// The source is this run's from its opening to the end of the run: a second
// run started meanwhile cannot convert it, nor erase it once it is the backup,
// and ends here, before anything is written.
void Run::ClaimSource(const platform::DosName& source) {
  if (auto claimed = system_.dos.Claim(source); !claimed) {
    claimRefusal_ = claimed.error();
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
  } catch (const std::bad_alloc&) {
    return FatalReport(RunError(Condition::OutOfMemory, NoName, std::source_location::current()));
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
  error_ = error;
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
  // A new output closed by the failure itself (a full disk) is discarded
  // here, since no CloseAll that would discard it got so far.
  system_.dos.DiscardReplacements();
}

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// True when the bytes hold an LF that follows no CR: a line end of LF alone.
bool HasBareLineFeed(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

// The second line of the bytes when it is a whole line (CR at its end).
std::optional<std::string_view> SecondLine(std::string_view bytes) {
  const std::size_t first = bytes.find('\r');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t start = first + 1;
  if (start < bytes.size() && bytes[start] == '\n') ++start;
  const std::size_t second = bytes.find('\r', start);
  if (second == std::string_view::npos) return std::nullopt;
  return bytes.substr(start, second - start);
}

std::string_view StageName(Ending ending) {
  switch (ending) {
    case Ending::ConfigFailure: return "configuration stage";
    case Ending::SourceFailure: return "source stage";
    case Ending::OutputFailure: return "output stage";
    case Ending::Success:
    case Ending::SourceGrewAfterRename:
    case Ending::FatalReport: break;
  }
  return "fatal report";
}

// The first bytes of a file, read after the run, or nothing when it cannot be
// read; it only serves a hint.
std::optional<std::string> Run::FirstBytes(const Text& name) const {
  const auto resolved = system_.dos.Resolve(name);
  if (!resolved) return std::nullopt;
  const auto handle = system_.dos.OpenRead(*resolved);
  if (!handle) return std::nullopt;
  std::string bytes(4096, '\0');
  const auto got = system_.dos.Read(*handle, std::span<char>(bytes));
  (void)system_.dos.Close(*handle);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

// A short word on the mistakes users make most often with the two files:
// lines ended by LF alone (a file written on Linux), a byte-order mark in
// front of the configuration, a second line that is no DOS path; empty when
// none of them is seen.
Text Run::Hint(Ending ending) const {
  const Text lfConfig = "the lines of TALVERO.cfg end in LF alone; they need CR LF: " +
                        platform::LineEndCommand("TALVERO.cfg");
  const Text bomConfig =
      "TALVERO.cfg begins with a UTF-8 byte-order mark; save it without one";
  // Opening a file to read fails so only for want of a file handle; making
  // one may also find no room for it.
  if (error_ && error_->condition() == Condition::TooManyFiles) {
    if (ending == Ending::OutputFailure) {
      return "the system gave the run no file handle (too many files open; see ulimit -n), or "
             "the disk has no room for a new file";
    }
    return "the system gave the run no file handle: too many files are open (see ulimit -n)";
  }
  if (ending == Ending::ConfigFailure) {
    // A start directory the host cannot name (too long, or removed) resolves
    // no relative name: the run never looks for TALVERO.cfg anywhere else.
    if (!system_.dos.CurrentDirectory(system_.dos.CurrentDrive())) {
      return "the directory talvero was started in cannot be named (its path is too long, or it "
             "was removed); start it in another one";
    }
    // The configuration stage ends before any directory has changed, so the
    // configuration is still the one in the current directory.
    const auto config = FirstBytes(ConfigName);
    if (!config) return {};
    if (HasBareLineFeed(*config)) return lfConfig;
    const auto line2 = SecondLine(*config);
    if (line2 && line2->find('\\') == std::string_view::npos) {
      return "line 2 of TALVERO.cfg holds no backslash; it must be the full DOS path of the file "
             "to convert, such as C:\\MAIL\\SAVED.TXT";
    }
    if (config->starts_with(ByteOrderMark)) return bomConfig;
    return {};
  }
  if (ending != Ending::SourceFailure && ending != Ending::OutputFailure) return {};
  if (config_.ParchlyDir.starts_with(ByteOrderMark)) return bomConfig;
  if (Text hint = ConfigurationHint(ending); !hint.empty()) return hint;
  if (ending == Ending::OutputFailure && place_.phase == ConversionPlace::Phase::Finished) {
    if (Text hint = FinishingHint(); !hint.empty()) return hint;
  }
  if (ending == Ending::SourceFailure) {
    if (error_->condition() == Condition::FileAlreadyExists) {
      return "the file to convert bears the name of the backup a run makes; rename it first";
    }
    if (error_->condition() == Condition::PermissionDenied) {
      if (claimRefusal_ == platform::DosError::LockViolation) {
        return "another program has the file open for writing";
      }
      return "another run of talvero is converting this file";
    }
    // The commonest missing source: a second run, after the first one gave
    // the source the backup name.
    if (error_->condition() == Condition::FileNotFound &&
        FirstBytes(Join(config_.SourceDir, Text("\\") + BackupName))) {
      return "TALVERO.BAK stands beside it: it may have been converted already";
    }
    return {};
  }
  if (ending == Ending::OutputFailure && error_->condition() == Condition::PermissionDenied) {
    if (!sourceName_.empty() && error_->name() == sourceName_) {
      // The rename refused a source that is still as it was read: another
      // program has it open, which the host does not let a rename pass.
      const auto source = system_.dos.Resolve(sourceName_);
      if (source && system_.dos.CheckClaimUnchanged(*source)) {
        return "another program has the file to convert open, so it cannot be renamed; it keeps "
               "its name, so the next run converts it again";
      }
      return "the file to convert was changed by another program during the run; it keeps its "
             "name, so the next run converts all of it";
    }
    if (error_->name().ends_with(Text("\\") + BackupName)) {
      return "that TALVERO.BAK is the file another run of talvero is converting";
    }
  }
  if (ending == Ending::OutputFailure && !sourceName_.empty() && error_->name() == sourceName_) {
    const auto source = FirstBytes(sourceName_);
    if (!source) return {};
    if (HasBareLineFeed(*source)) {
      return "the lines of the file to convert end in LF alone; they need CR LF: " +
             platform::LineEndCommand("FILE");
    }
  }
  return {};
}

// The mistakes in TALVERO.cfg that no screen shows: spaces or tabs at either
// end of a line, which are part of the name, and a drive that this machine
// does not have.
Text Run::ConfigurationHint(Ending ending) const {
  const bool atOutput = ending == Ending::OutputFailure &&
                        (place_.phase == ConversionPlace::Phase::NotStarted ||
                         place_.phase == ConversionPlace::Phase::Finished);
  auto blanks = [](int number, const Text& value) -> Text {
    const Text ends = BlankEnds(value);
    if (ends.empty()) return {};
    return "line " + std::to_string(number) + " of TALVERO.cfg, " + Quoted(value) + ", " + ends +
           ": spaces and tabs at the ends of a line are part of the name";
  };
  if (ending == Ending::SourceFailure) {
    if (Text hint = blanks(2, config_.SourcePath); !hint.empty()) return hint;
  }
  if (atOutput) {
    if (Text hint = blanks(1, config_.ParchlyDir); !hint.empty()) return hint;
  }
  if (ending != Ending::SourceFailure && !atOutput) return {};
  const Text& name =
      ending == Ending::SourceFailure ? config_.SourcePath : Text(error_->name());
  for (const Text& value : {name, config_.SourcePath, config_.ParchlyDir}) {
    const auto drive = platform::DriveLetter(value);
    if (!drive || *drive == system_.dos.CurrentDrive()) continue;
    const auto root = system_.dos.Resolve(Text(1, *drive) + ":\\");
    if (root || root.error() != platform::DosError::InvalidDrive) continue;
#ifdef _WIN32
    return Text("drive ") + *drive + ": does not exist here";
#else
    return Text("drive ") + *drive + ": does not exist here: " + system_.dos.CurrentDrive() +
           ": is the root of this machine (/), its only drive, so write " +
           system_.dos.CurrentDrive() + ":\\HOME\\... for /home/...";
#endif
  }
  return {};
}

// The user the run ran as, by the environment's word; "this user" without it.
Text Run::UserName() const {
  for (const char* entry : {"USER=", "LOGNAME=", "USERNAME="}) {
    for (const std::string& value : system_.environment) {
      if (value.starts_with(entry) && value.size() > std::strlen(entry)) {
        return "user " + value.substr(std::strlen(entry));
      }
    }
  }
  return "this user";
}

// The rename of the source to the backup name refused with "File already
// exists" although no backup stands there: the system denied access (the
// directory cannot be written by this user), which a rename reports the way
// DOS reports a name that exists.
bool Run::RenameRefusedWithoutBackup() const {
  if (!error_ || error_->condition() != Condition::FileAlreadyExists ||
      place_.phase != ConversionPlace::Phase::Finished ||
      !error_->name().ends_with(Text("\\") + BackupName)) {
    return false;
  }
  const auto backup = system_.dos.Resolve(error_->name());
  if (!backup) return false;
  const auto handle = system_.dos.OpenRead(*backup);
  if (handle) {
    (void)system_.dos.Close(*handle);
    return false;
  }
  return handle.error() == platform::DosError::FileNotFound;
}

// What went wrong in the finishing work: the command interpreter that
// COMSPEC names, a rename or an erase that the system refused.
Text Run::FinishingHint() const {
  const Text name(error_->name());
  const Text directory = name.substr(0, name.rfind('\\') == Text::npos ? 0 : name.rfind('\\'));
  if (RenameRefusedWithoutBackup()) {
    return "no TALVERO.BAK stands in " + Printable(directory) + ": the system refused to rename " +
           "the converted file there (access denied): " + UserName() +
           " may not change that directory";
  }
  if (error_->condition() == Condition::FileAlreadyExists && name.ends_with(BackupName)) {
    return "the older TALVERO.BAK could not be erased (read-only, or " + UserName() +
           " may not change " + Printable(directory) + "); the converted file keeps its name";
  }
  if (error_->condition() == Condition::PathFileAccessError) {
    return UserName() + " may not enter that directory (access denied)";
  }
  if (error_->condition() != Condition::IllegalFunctionCall &&
      error_->condition() != Condition::OutOfMemory) {
    return {};
  }
  const Text interpreter = CommandInterpreter(system_.environment);
  const Text bundled = system_.bundledInterpreter;
  const bool isBundled = !interpreter.empty() && interpreter == bundled;
  const auto program =
      isBundled ? system_.dos.ResolveHostName(interpreter) : system_.dos.Resolve(interpreter);
  if (!program || program->Canonical() != name) {
    if (name != interpreter) return {};
  }
  Text what = "cannot be started";
  if (error_->condition() == Condition::OutOfMemory) {
    what = "could not be started: no memory or no process slot was left";
  } else if (!program) {
    what = "is no valid name here";
  } else if (const auto handle = system_.dos.OpenRead(*program); handle) {
    (void)system_.dos.Close(*handle);
    what = "is not a program this machine can run (is it executable?)";
  } else if (handle.error() == platform::DosError::AccessDenied) {
    what = "is a directory or no ordinary file, or cannot be read";
  } else {
    what = "does not exist";
  }
  if (isBundled) {
    return "the command interpreter " + Text(platform::BundledInterpreterName) +
           ", which belongs beside talvero as " + Printable(bundled) + ", " + what +
           "; install the two programs together";
  }
  Text hint = "COMSPEC names " + Printable(interpreter) + ", which " + what +
              "; the command interpreter of this machine is " +
              Text(platform::BundledInterpreterName) + ", installed beside talvero";
  if (!bundled.empty()) hint += ": unset COMSPEC, or set it to " + Printable(bundled);
  return hint;
}

// True when the error that ended the conversion is the source's: a header or
// body line that cannot be read or converted, not an output that cannot be
// written.
bool Run::SourceAtFault() const {
  using Phase = ConversionPlace::Phase;
  if (!error_ || sourceName_.empty()) return false;
  return place_.phase == Phase::HeaderRead || place_.phase == Phase::Rewrite ||
         (place_.phase == Phase::Body && error_->name() == sourceName_);
}

// The place and cause of a failure of the conversion, read from the record
// the conversion kept; empty for a failure that is not the conversion's
// reading of the source (an output that cannot be written, for one).
Text Run::ConversionFailure() const {
  if (!SourceAtFault()) return {};
  if (!sourceLines_) sourceLines_.emplace(system_.dos, sourceName_);
  return DescribeConversionFailure(place_, linesAtFailure_, error_->condition(), *sourceLines_);
}

// The entries that a name the failure names could not choose between, two
// or more that differ only in letter case, as the latest ambiguous lookup
// found them: "/tmp/BBS and /tmp/bbs". Empty when the failure is no missing
// file or path, or the ambiguous entries are no part of its name.
Text AmbiguousEntries(const RunError& error) {
  if (error.condition() != Condition::FileNotFound &&
      error.condition() != Condition::PathNotFound) {
    return {};
  }
  const std::vector<std::string> entries = platform::LastAmbiguousEntries();
  if (entries.empty()) return {};
  Text component = entries.front().substr(entries.front().find_last_of('/') + 1);
  for (char& c : component) c = UpperAscii(c);
  const std::vector<std::string_view> parts = platform::PathComponents(error.name());
  if (std::ranges::find(parts, std::string_view(component)) == parts.end()) return {};
  Text list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) list += i + 1 == entries.size() ? " and " : ", ";
    list += entries[i];
  }
  return list;
}

// The backup's DOS name beside the source ("C:\MAIL\TALVERO.BAK").
Text Run::BackupBesideSource() const {
  Text backup = sourceName_;
  backup.replace(backup.find_last_of('\\') + 1, Text::npos, BackupName);
  return backup;
}

// True when the source has been put aside already: the backup's name
// denotes the file the run claimed.
bool Run::SourceRenamed() const {
  if (sourceName_.empty()) return false;
  const auto backup = system_.dos.Resolve(BackupBesideSource());
  if (!backup) return false;
  const auto unchanged = system_.dos.CheckClaimUnchanged(*backup);
  return unchanged || unchanged.error() == platform::DosError::SharingViolation;
}

Text Run::Diagnosis(Ending ending) const {
  if (ending == Ending::SourceGrewAfterRename) {
    const Text backup = BackupBesideSource();
    return "talvero: " + std::to_string(grewBy_) + " bytes were added to the converted file " +
           "after its conversion, by a program that still had it open; they are in " +
           Printable(backup) + " and not in $QX7.txt: convert a copy of them before the next " +
           "run, which erases TALVERO.BAK";
  }
  Text line = "talvero: ";
  line += StageName(ending);
  if (!error_) return line;
  line += ": ";
  // The screen's condition for a refused rename is "File already exists";
  // when no such file stands there, the line gives the system's reason.
  line += RenameRefusedWithoutBackup() ? std::string_view("Access denied")
                                       : ConditionText(error_->condition());
  const Text place = ending == Ending::OutputFailure ? ConversionFailure() : Text();
  // A rewrite that fails names no file: the file at fault is the source.
  const std::string_view name = error_->name().empty() && !place.empty()
                                    ? std::string_view(sourceName_)
                                    : error_->name();
  if (!name.empty()) {
    line += ": ";
    line += Printable(name);
  }
  if (ending == Ending::OutputFailure) {
    if (!place.empty()) {
      line += ": ";
      line += place;
      if (!checking_) line += ConversionStoppedNote;
    } else if (place_.phase == ConversionPlace::Phase::HeaderWrite ||
               place_.phase == ConversionPlace::Phase::Body) {
      line += ": while message " + Grouped(place_.message) + " was written";
    }
  }
  // The output stage's failures mostly leave the source its name; the few
  // that come after its rename say so.
  if (ending == Ending::OutputFailure && SourceRenamed()) {
    line += "; this came after the file to convert was renamed TALVERO.BAK, and $QX7.txt is "
            "complete";
  }
  if (const Text entries = AmbiguousEntries(*error_); !entries.empty()) {
    line += "; the name matches ";
    line += Printable(entries);
    line += ", which differ only in letter case, so none of them is used; leave only one";
    return line;
  }
  if (const Text hint = Hint(ending); !hint.empty()) {
    line += "; ";
    line += hint;
  }
  // A terminal narrower than the failure screen's line cuts it at its edge:
  // this line, which the terminal wraps, says it whole.
  if (const int columns = system_.display.VisibleColumns();
      columns > 0 && ending != Ending::FatalReport && ending != Ending::Success) {
    const auto message = FailureMessage(ending);
    const bool cut = std::ranges::any_of(
        message, [columns](std::string_view text) { return text.size() > static_cast<std::size_t>(columns); });
    if (cut) {
      line += "; the screen said:";
      for (const std::string_view text : message) line += Text(text);
    }
  }
  return line;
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

Ending CheckSequence(platform::System& system, std::ostream& out) {
  Ending ending = Ending::Success;
  try {
    Run run(system);
    ending = run.Check(out);
  } catch (const RunError& error) {
    out << "talvero --check: " << ConditionText(error.condition()) << ": "
        << Printable(error.name()) << '\n';
    ending = Ending::OutputFailure;
  } catch (const std::bad_alloc&) {
    out << "talvero --check: Out of memory\n";
    ending = Ending::FatalReport;
  }
  out << std::flush;
  return ending;
}

}  // namespace talvero
