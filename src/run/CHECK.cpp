#include "run/CHECK.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>

#include "base/RUNERROR.h"
#include "convert/CONVERT.h"
#include "convert/FORMAT.h"
#include "files/DOSERRORS.h"
#include "files/TEXTFILE.h"
#include "run/DIAGNOSIS.h"
#include "run/RUN.h"
#include "run/TALVERO.h"

namespace talvero {

using platform::DosError;
using platform::DosName;

namespace {

// What a file opened for writing is during a check: nothing. Every write is
// taken whole, a read finds nothing, and no name is this file.
class SinkFile final : public platform::DosFile {
 public:
  std::expected<std::size_t, DosError> Read(std::span<char>) override { return Open(0); }
  std::expected<std::size_t, DosError> Write(std::span<const char> bytes) override {
    return Open(bytes.size());
  }
  std::expected<void, platform::BlockWriteStop> WriteBlocks(std::span<const char> bytes,
                                                            std::size_t block) override {
    return platform::WriteEachBlock(*this, bytes, block);
  }
  std::span<char> BlockRoom(std::size_t size) override { return room_.Lend(size); }
  std::expected<void, platform::BlockWriteStop> WriteRoomBlocks(std::size_t size,
                                                                std::size_t block) override {
    return WriteBlocks(room_.First(size), block);
  }
  std::expected<void, DosError> Truncate() override { return Done(); }
  std::expected<void, DosError> Seek(std::uint64_t) override { return Done(); }
  std::expected<void, DosError> Close() override {
    auto done = Done();
    closed_ = true;
    return done;
  }
  bool IsSameFile(const DosName&) const override { return false; }

 private:
  std::expected<std::size_t, DosError> Open(std::size_t count) const {
    if (closed_) return std::unexpected(DosError::InvalidHandle);
    return count;
  }
  std::expected<void, DosError> Done() const {
    if (closed_) return std::unexpected(DosError::InvalidHandle);
    return {};
  }

  platform::LentRoom room_;
  bool closed_ = false;
};

}  // namespace

std::expected<void, DosError> LookingDos::ChangeDirectory(std::string_view) {
  return std::unexpected(DosError::AccessDenied);
}

std::expected<void, DosError> LookingDos::EnterDirectory(const DosName&) {
  return std::unexpected(DosError::AccessDenied);
}

platform::OpenedFile LookingDos::OpenWrite(const DosName&) {
  return std::make_unique<SinkFile>();
}

platform::OpenedFile LookingDos::Create(const DosName& name) { return OpenWrite(name); }

platform::OpenedFile LookingDos::CreateReplacement(const DosName& name) {
  return OpenWrite(name);
}

std::expected<void, DosError> LookingDos::PutReplacementsInPlace() { return {}; }

void LookingDos::DiscardReplacements() {}

std::expected<void, DosError> LookingDos::Claim(const DosName&) { return {}; }

// Nothing is claimed, so nothing is the claimed file.
std::expected<void, DosError> LookingDos::CheckClaimUnchanged(const DosName&) const {
  return std::unexpected(DosError::FileNotFound);
}

platform::ClaimChange LookingDos::ClaimChanges() const { return {}; }

std::expected<void, DosError> LookingDos::GuardBackup(const DosName&) {
  return std::unexpected(DosError::AccessDenied);
}

void LookingDos::ReleaseBackup() {}

std::expected<void, DosError> LookingDos::Rename(const DosName&, const DosName&) {
  return std::unexpected(DosError::AccessDenied);
}

std::expected<void, DosError> LookingDos::CommitAll() { return {}; }


std::expected<void, DosError> LookingDos::Execute(const DosName&, std::string_view,
                                                  const platform::Environment&) {
  return std::unexpected(DosError::AccessDenied);
}

namespace {

// The check's last line: how many of the messages would convert, and where
// a run would stop; the ending a run would have.
Ending CountLine(std::ostream& out, std::uint64_t messages, std::uint64_t failures,
                 std::uint64_t firstFailed, bool stops) {
  const char* const counted = messages == 1 ? " message" : " messages";
  if (failures == 0 && !stops) {
    out << Grouped(messages) << counted << ": a run would convert all of the file\n";
    return Ending::Success;
  }
  if (failures == 0) {
    out << Grouped(messages) << counted
        << " would convert, but a run would stop before the first: $QX7.txt cannot be made\n";
    return Ending::OutputFailure;
  }
  out << Grouped(messages - failures) << " of " << Grouped(messages) << counted
      << " would convert; " << Grouped(failures) << (failures == 1 ? " stops" : " stop")
      << " a run, which would end at message " << Grouped(firstFailed) << " with "
      << Grouped(firstFailed - 1) << " converted before it\n";
  return Ending::OutputFailure;
}

}  // namespace

Ending Run::Check(std::ostream& out) {
  record_.checking = true;
  try {
    stage_ = ErrorStage::ConfigStage;
    record_.config = LoadConfiguration(files_);
    stage_ = ErrorStage::SourceStage;
    const platform::DosName source = ResolveSource();
    record_.sourceName = source.Canonical();
    RefuseBackupAsSource(source);
    files_.OpenInput(source, SourceFileNumber);
    RefuseUtf16Source();
  } catch (const RunError& error) {
    record_.error = error;
    const Ending ending = EndingOf(stage_);
    out << Diagnosis(ending) << '\n';
    return ending;
  }
  stage_ = ErrorStage::OutputStage;
  const Text outputPath = Join(record_.config.ParchlyDir, OutputFileName);
  const auto resolvedOutput = system_.dos.Resolve(outputPath);
  out << "talvero --check: " << Printable(record_.sourceName) << " into "
      << Printable(resolvedOutput ? resolvedOutput->Canonical() : outputPath) << '\n';

  bool stops = false;
  auto report = [&](const RunError& error) {
    record_.error = error;
    out << Diagnosis(Ending::OutputFailure) << '\n';
    stops = true;
  };
  // The output is opened as a run opens it, into nothing. What the run's
  // opening would meet in Parchly's directory is looked at without making a
  // file there: a missing directory, a $QX7.txt that is no file.
  bool opened = false;
  try {
    RefuseParchlyHostName(outputPath);
    files_.OpenOutput(outputPath, OutputFileNumber, TextFiles::Writing::Replace);
    opened = true;
    const auto output = system_.dos.Resolve(outputPath);
    if (output) {
      if (auto existing = system_.dos.OpenRead(*output); existing) {
        (void)(*existing)->Close();
      } else if (existing.error() != platform::DosError::FileNotFound) {
        RaiseDosError(DosOperation::OpenOutput, existing.error(), output->Canonical());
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
      ConvertMessages(files_, console_, record_.place, start);
      break;
    } catch (const RunError& error) {
      record_.linesAtFailure = files_.LinesRead(SourceFileNumber);
      report(error);
      if (!SourceAtFault(record_)) break;  // not the source's fault: nothing to go on with
      ++failures;
      if (firstFailed == 0) firstFailed = record_.place.message;
    }
    start = ConversionStart::AfterSeparator;
    if (!ResumeAfterFailure()) break;
  }
  const std::uint64_t messages = record_.place.message;
  NoteNearSeparators(out);
  // An empty source holds nothing to convert; a run opens it and fails on
  // its first header, in the output stage, and so does the check.
  if (messages == 1 && failures == 1 && record_.place.phase == ConversionPlace::Phase::HeaderRead &&
      record_.place.slot == 1 && record_.error->condition() == Condition::InputPastEndOfFile) {
    out << "no message: the file to convert is empty\n";
    return Ending::OutputFailure;
  }
  if (failures == 0 && !stops) {
    // What the finishing work would meet, looked at as a run looks before it
    // erases anything.
    try {
      LookAtFinishing();
    } catch (const RunError& error) {
      report(error);
      out << Grouped(messages) << (messages == 1 ? " message" : " messages")
          << " would convert, but a run would stop in its finishing work, before it erased or "
             "renamed anything\n";
      return Ending::OutputFailure;
    }
  }
  return CountLine(out, messages, failures, firstFailed, stops);
}

// A header that took in a separator line has the next message's start in it:
// the check goes on from that line. Otherwise from the next separator line;
// false when the source is at its end, which ends the check.
bool Run::ResumeAfterFailure() {
  const ConversionPlace failed = record_.place;
  if (failed.separatorSlot != 0 && failed.phase != ConversionPlace::Phase::Body) {
    const std::uint64_t separator =
        failed.headerLine + static_cast<std::uint64_t>(failed.separatorSlot) - 1;
    return ReopenAtLine(separator);
  }
  if (failed.phase == ConversionPlace::Phase::HeaderRead &&
      record_.error->condition() == Condition::InputPastEndOfFile) {
    return false;
  }
  return SkipToSeparator();
}

// The finishing work's look ahead, from where the check stands: the source's
// directory must become current, and then what the run's finishing work
// looks at before its erase.
void Run::LookAtFinishing() {
  const platform::DosName source = ResolveSource();
  if (!source.components.empty()) {
    platform::DosName directory = source;
    directory.components.pop_back();
    directory.directory = true;
    directory.hostSpelt = std::min(directory.hostSpelt, directory.components.size());
    if (auto entered = system_.dos.CheckEnterable(directory); !entered) {
      Raise(entered.error() == DosError::AccessDenied ? Condition::PathFileAccessError
                                                      : Condition::PathNotFound,
            directory.Canonical());
    }
  }
  LookAheadOfFinishing(system_.dos, record_.config,
                       ResolveParchlyDirectory(system_.dos, record_.config), source,
                       BackupBeside(source), &record_.obstacle);
}

// Notes, without counting them as failures, the lines that a user may have
// meant as separator lines but that a run takes for body lines, so that the
// message after each is merged into the one before: 72 or 74 "=", or 73 "="
// with spaces or tabs after them. The source is read again from its start.
void Run::NoteNearSeparators(std::ostream& out) {
  constexpr std::uint64_t MostNotes = 20;
  std::uint64_t notes = 0;
  try {
    files_.CloseFile(SourceFileNumber);
    files_.OpenInput(ResolveSource(), SourceFileNumber);
    Text line;
    while (!files_.AtEnd(SourceFileNumber)) {
      try {
        files_.ReadLine(SourceFileNumber, line);
      } catch (const RunError& error) {
        if (error.condition() != Condition::IllegalFunctionCall) throw;
        continue;
      }
      if (line.size() < 72 || line[0] != '=') continue;
      const std::size_t rules = line.find_first_not_of('=');
      const std::size_t equals = rules == Text::npos ? line.size() : rules;
      Text what;
      if (rules == Text::npos && (equals == 72 || equals == 74)) {
        what = "holds " + Grouped(equals) + " \"=\"";
      } else if (equals == 73 && rules != Text::npos &&
                 line.find_first_not_of(" \t", rules) == Text::npos) {
        what = "holds 73 \"=\" and " + EndingBlanks(line);
      } else {
        continue;
      }
      if (++notes <= MostNotes) {
        out << "note: line " << Grouped(files_.LinesRead(SourceFileNumber)) << ' ' << what
            << ": no separator line, which is exactly 73 \"=\" and nothing else; a run takes it "
               "for a body line, so the message after it joins the one before\n";
      }
    }
  } catch (const RunError&) {
    // The notes serve the reader only: a source that cannot be read again
    // has been reported already.
  }
  if (notes > MostNotes) {
    out << "note: " << Grouped(notes - MostNotes) << " more such "
        << (notes - MostNotes == 1 ? "line" : "lines") << '\n';
  }
}

// Reads the source on to the line after the next separator line; false at
// its end. A line too long to be read is passed over as the check goes on.
bool Run::SkipToSeparator() {
  Text line;
  for (;;) {
    if (files_.AtEnd(SourceFileNumber)) return false;
    try {
      files_.ReadLine(SourceFileNumber, line);
    } catch (const RunError& error) {
      if (error.condition() != Condition::IllegalFunctionCall) throw;
      continue;
    }
    if (IsSeparatorLine(line)) return true;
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
