// DIAGNOSIS: the words that tell a user where a run went wrong.
//
// A failure screen says little, and a conversion that stops at one message of
// hundreds must say which one. These routines make the parts of the line that
// goes to standard error after a failure (and that `talvero --check` prints
// for every message that would stop a run): texts quoted with their invisible
// bytes made visible, and the place and cause of a conversion failure, told
// from the conversion's own record of where it stood (ConversionPlace) and
// from the source's lines read again through the text line files, so that
// every line number is the one the conversion counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/RUNERROR.h"
#include "base/TEXTOPS.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"
#include "platform/dos.h"
#include "platform/system.h"
#include "run/FINISH.h"
#include "run/TALVERO.h"

namespace talvero {

// True when the bytes look like text saved as UTF-16 (what some editors
// call "Unicode"): a byte-order mark FF FE or FE FF, or NULs between ASCII
// bytes ("C\0:\0\\\0").
bool LooksLikeUtf16(std::string_view bytes);

// A name as it can stand on a terminal line: control bytes as <0A>, the C1
// controls (80h to 9Fh, alone or in UTF-8) as <9B> or <C2><9B>.
Text Printable(std::string_view name);

// A text in double quotes as it can stand on a terminal line: control bytes,
// DEL and bytes above 7Fh as <0A>, <7F>, <C4>; one longer than 60 bytes is
// cut there and followed by "...".
Text Quoted(std::string_view text);

// What stands invisible at the ends of a text: "ends in 2 spaces", "begins
// with 1 space and ends in 1 tab", or empty when neither end holds a space or
// a tab.
Text BlankEnds(std::string_view text);

// What stands invisible at the end of a text alone: "ends in 1 tab" as
// BlankEnds says it, or empty.
Text EndingBlanks(std::string_view text);

// A count with its thousands grouped: 5,873.
Text Grouped(std::uint64_t count);

// The lines of the source read again, by the text line files and their line
// rules, for a diagnosis: forward from where the last request stood, from the
// start again only when asked for an earlier line. It opens the source when
// first asked and never writes.
class SourceLines {
 public:
  SourceLines(platform::Dos& dos, Text name);

  // Line `number` (1 for the first) of the source: its text, or the first
  // 32,766 bytes of one too long to be read, with its whole length. Nothing
  // when the source holds no such line or cannot be read.
  struct Line {
    Text text;
    std::uint64_t length = 0;
  };
  std::optional<Line> At(std::uint64_t number);

 private:
  bool Reopen();

  platform::Dos& dos_;
  Text name_;
  std::optional<TextFiles> files_;
  bool failed_ = false;
};

// The place and cause of a conversion failure, as one clause: "message 214
// (header from line 5,869): line 5,873, the conference line (header line 5),
// "  Conf: Local News", has no "(" ...". `linesRead` is what the text line
// files had counted of the source when the failure came; `condition` is the
// failure's. The usual shapes are recognised and named: a file already
// converted ($QX7.txt fed back), a header short by a line or with a line too
// many, a file that ends inside a header, a line over the limit, a rewritten
// line that would pass the limit of a text.
Text DescribeConversionFailure(const ConversionPlace& place, std::uint64_t linesRead,
                               Condition condition, SourceLines& source);

// What a run's line adds after the place of a conversion failure: the new
// $QX7.txt takes its name only when the whole run completes, so a run that
// stops at a message leaves the earlier one as it was. `talvero --check`,
// which writes nothing, lists the same lines without it.
inline constexpr std::string_view ConversionStoppedNote =
    " (the conversion stopped there; $QX7.txt is as before the run)";

// What a run saw, kept by the run control as it goes and read, never
// changed, by the diagnosis of its ending.
struct RunRecord {
  Configuration config;
  // The source as it was resolved when it was opened.
  Text sourceName;
  // The error that ended the run.
  std::optional<RunError> error;
  // Where the conversion stood, and how many lines of the source had been
  // read, when the error came.
  ConversionPlace place;
  std::uint64_t linesAtFailure = 0;
  // How the source changed after its conversion, by the end of a run that
  // put it aside.
  platform::ClaimChange sourceChange;
  // Why the source could not be claimed: another run of the program, or
  // another program.
  std::optional<platform::DosError> claimRefusal;
  // Why the host cannot hold a name the run was given, when that ended it.
  Text hostNameRefusal;
  // The source was refused for being saved as UTF-16.
  bool utf16Source = false;
  // What the finishing work found in its way before it changed anything.
  FinishObstacle obstacle = FinishObstacle::None;
  // True for a check, which writes nothing: its lines say nothing of what a
  // run left of $QX7.txt.
  bool checking = false;
};

// The line for standard error after an ending that is no success: "talvero:
// ", the stage, the condition's text, the DOS name involved, for a failure of
// the conversion the message and line at fault, and maybe a hint. The hints
// look at the machine as the run left it (the files it names, the
// environment, the terminal's width) and change nothing.
Text Diagnosis(Ending ending, const RunRecord& run, platform::System& system);

// True when the error that ended the conversion is the source's: a header or
// body line that cannot be read or converted, not an output that cannot be
// written.
bool SourceAtFault(const RunRecord& run);

}  // namespace talvero
