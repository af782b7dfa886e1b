// RUN: the state of one run, which the run control (TALVERO.cpp), the check
// (CHECK.cpp) and the diagnosis of a failure (DIAGNOSIS.cpp) share. Only these
// three include it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>

#include "base/RUNERROR.h"
#include "base/TEXTOPS.h"
#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"
#include "platform/dos.h"
#include "platform/system.h"
#include "run/DIAGNOSIS.h"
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

  // The line for standard error after a failure ending (see Diagnosis).
  Text Diagnosis(Ending ending) const { return talvero::Diagnosis(ending, record_, system_); }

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
  bool ResumeAfterFailure();
  void LookAtFinishing();
  bool SkipToSeparator();
  bool ReopenAtLine(std::uint64_t line);
  void NoteNearSeparators(std::ostream& out);

  platform::System& system_;
  TextFiles files_;
  Console console_;
  ErrorStage stage_ = ErrorStage::NoStage;
  // What the run saw, for the diagnosis of its ending.
  RunRecord record_;
};

}  // namespace talvero
