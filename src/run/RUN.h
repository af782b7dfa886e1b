// RUN: the state of one run, which the run control (TALVERO.cpp), the check
// (CHECK.cpp) and the diagnosis of a failure (DIAGNOSIS.cpp) share. Only these
// three include it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/RUNERROR.h"
#include "base/TEXTOPS.h"
#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"
#include "platform/dos.h"
#include "platform/system.h"
#include "run/DIAGNOSIS.h"
#include "run/FINISH.h"
#include "run/TALVERO.h"

namespace talvero {

inline constexpr char ConfigName[] = "TALVERO.cfg";
inline constexpr char OutputFileName[] = "\\$QX7.txt";

// The ending of a failure in the stage.
Ending EndingOf(ErrorStage failed);

// The failure screen's message of an ending, one console line per text.
std::span<const std::string_view> FailureMessage(Ending ending);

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
  platform::DosName ResolveSource();
  void RefuseParchlyHostName(const Text& outputPath);
  void RefuseUtf16Source();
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
  void LookAtFinishing();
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
  // Why the host cannot hold a name the run was given, when that ended it.
  Text hostNameRefusal_;
  // The source was refused for being saved as UTF-16.
  bool utf16Source_ = false;
  // What the finishing work found in its way before it changed anything.
  FinishObstacle obstacle_ = FinishObstacle::None;
  // True for a check, which writes nothing: its lines say nothing of what a
  // run left of $QX7.txt.
  bool checking_ = false;
};

}  // namespace talvero
