#include "run/DIAGNOSIS.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ASCII.h"
#include "convert/FORMAT.h"
#include "platform/environment.h"
#include "platform/host_cause.h"
#include "platform/host_names.h"
#include "platform/host_text.h"
#include "run/FINISH.h"
#include "run/RUN.h"
#include "run/TALVERO.h"

namespace talvero {

namespace {

using Phase = ConversionPlace::Phase;

constexpr int LineNumber = 1;
constexpr std::size_t QuoteLimit = 60;
// The longest line the text line files read, and what a line too long for
// them has been read of when its read fails.
constexpr std::uint64_t LongestLine = MaxTextLength - 1;

// True when the line is a rule of the header: RuleLength times `mark`.
// (Compared in place: a rule kept as a text of its own would be made before
// the program starts, where a lack of memory ends it without a word.)
bool IsRule(const Text& line, char mark) {
  return line.size() == static_cast<std::size_t>(RuleLength) &&
         line.find_first_not_of(mark) == Text::npos;
}
constexpr std::string_view SixLines =
    "each header has six: the separator, the board line, From, Subj, Conf and Msg";

// What each of the six header lines is, by its number.
std::string_view Role(int slot, std::uint64_t message) {
  static constexpr std::array<std::string_view, 7> Roles = {
      "", "the separator line", "the board line", "the From line", "the subject line",
      "the conference line", "the message-number line"};
  if (slot == 1 && message == 1) return "the first line";
  if (slot < 1 || slot > 6) return "a header line";
  return Roles[static_cast<std::size_t>(slot)];
}

Text Plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return Grouped(count) + " " + Text(count == 1 ? one : many);
}

// A line 5 as the conversion wants it: its conference name and a "(" tag.
bool LooksLikeConference(std::string_view text) {
  return text.find("Conf:") != std::string_view::npos && text.find('(') != std::string_view::npos;
}

// Whether the bytes above 7Fh are shown as <XX>: a name keeps the letters
// of its code page, a quoted line shows every byte an editor might hide.
enum class HighBytes { AsTheyAre, InHex };

// The length of the well-formed UTF-8 sequence of two to four bytes that
// begins at `at`, with the character it encodes; 0 when there is none.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t& character) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, character = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, character = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, character = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    character = (character << 6) | (next & 0x3F);
  }
  if (character < least || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Appends `text` to `out` with each control byte and DEL written as <XX>, so
// that nothing invisible hides and nothing reaches a terminal as a control.
// That takes in the C1 controls, bytes 80h to 9Fh, which a terminal may act
// on (9Bh begins a command, as ESC [ does), alone or in UTF-8 (C2 9B); a
// name keeps its other bytes above 7Fh, the letters of its code page or of
// UTF-8, and a quoted line, as asked, shows every byte above 7Fh as <XX>.
void AppendVisible(Text& out, std::string_view text, HighBytes high) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  auto hex = [&out](unsigned char byte) {
    out += '<';
    out += Digits[byte >> 4];
    out += Digits[byte & 0x0F];
    out += '>';
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F || (byte > 0x7F && high == HighBytes::InHex)) {
      hex(byte);
      continue;
    }
    if (byte < 0x80) {
      out += text[at];
      continue;
    }
    char32_t character = 0;
    if (const std::size_t length = Utf8Sequence(text, at, character); length != 0) {
      const bool control = character <= 0x9F;
      for (std::size_t i = 0; i < length; ++i) {
        if (control) {
          hex(static_cast<unsigned char>(text[at + i]));
        } else {
          out += text[at + i];
        }
      }
      at += length - 1;
    } else if (byte <= 0x9F) {
      hex(byte);
    } else {
      out += text[at];
    }
  }
}

}  // namespace

bool LooksLikeUtf16(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  // Without a mark: nearly every pair of the first bytes is an ASCII byte
  // and a NUL, the NUL on the same side each time.
  auto ascii = [](unsigned char c) { return c == '\t' || c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F); };
  std::size_t pairs = 0;
  std::size_t little = 0;
  std::size_t big = 0;
  for (std::size_t at = 0; at + 1 < bytes.size() && pairs < 32; at += 2, ++pairs) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    if (ascii(first) && second == 0) ++little;
    if (first == 0 && ascii(second)) ++big;
  }
  const std::size_t most = std::max(little, big);
  return most >= 4 && most * 4 >= pairs * 3;
}

Text Printable(std::string_view name) {
  Text out;
  AppendVisible(out, name, HighBytes::AsTheyAre);
  return out;
}

Text Quoted(std::string_view text) {
  Text out = "\"";
  AppendVisible(out, text.substr(0, QuoteLimit), HighBytes::InHex);
  out += '"';
  if (text.size() > QuoteLimit) out += "...";
  return out;
}

namespace {

// "a space" counted: "2 spaces", "1 tab", "3 spaces and tabs".
Text CountBlanks(std::string_view blanks) {
  const bool spaces = blanks.find('\t') == std::string_view::npos;
  const bool tabs = blanks.find(' ') == std::string_view::npos;
  if (spaces) return Plural(blanks.size(), "space", "spaces");
  if (tabs) return Plural(blanks.size(), "tab", "tabs");
  return Grouped(blanks.size()) + " spaces and tabs";
}

}  // namespace

Text EndingBlanks(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t");
  const std::size_t from = last == std::string_view::npos ? 0 : last + 1;
  if (from == text.size()) return {};
  return "ends in " + CountBlanks(text.substr(from));
}

Text BlankEnds(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return text.empty() ? Text() : "is nothing but " + CountBlanks(text);
  }
  const Text begins = first == 0 ? Text() : "begins with " + CountBlanks(text.substr(0, first));
  const Text ends = EndingBlanks(text);
  if (!begins.empty() && !ends.empty()) return begins + " and " + ends;
  return begins + ends;
}

Text Grouped(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  Text grouped;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

SourceLines::SourceLines(platform::Dos& dos, Text name) : dos_(dos), name_(std::move(name)) {}

bool SourceLines::Reopen() {
  files_.reset();
  files_.emplace(dos_);
  try {
    files_->OpenInput(name_, LineNumber);
  } catch (const RunError&) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<SourceLines::Line> SourceLines::At(std::uint64_t number) {
  if (failed_ || number == 0) return std::nullopt;
  if (!files_ || files_->LinesRead(LineNumber) >= number) {
    if (!Reopen()) return std::nullopt;
  }
  Line line;
  // The reads go on as the conversion's did; a line too long to be read is
  // measured by reading the rest of it, which the text line files take as
  // part of it.
  while (files_->LinesRead(LineNumber) < number) {
    const std::uint64_t before = files_->LinesRead(LineNumber);
    try {
      files_->ReadLine(LineNumber, line.text);
      line.length = line.text.size();
    } catch (const RunError& error) {
      if (error.condition() != Condition::IllegalFunctionCall) {
        failed_ = error.condition() != Condition::InputPastEndOfFile;
        files_.reset();
        return std::nullopt;
      }
      line.text.clear();
      line.length = LongestLine + 1;
      for (;;) {
        try {
          Text rest;
          files_->ReadLine(LineNumber, rest);
          line.length += rest.size();
          break;
        } catch (const RunError& more) {
          if (more.condition() != Condition::IllegalFunctionCall) break;
          line.length += LongestLine + 1;
        }
      }
    }
    if (files_->LinesRead(LineNumber) == before) return std::nullopt;
  }
  return line;
}

Text DescribeConversionFailure(const ConversionPlace& place, std::uint64_t linesRead,
                               Condition condition, SourceLines& source) {
  const std::uint64_t m = place.message;
  Text where = "message " + Grouped(m) + " (header from line " + Grouped(place.headerLine) + ")";
  auto lineOf = [&](int slot) { return place.headerLine + static_cast<std::uint64_t>(slot) - 1; };
  auto textOf = [&](int slot) -> Text {
    const auto line = source.At(lineOf(slot));
    return line ? line->text : Text();
  };
  auto role = [&](int slot) {
    return Text(Role(slot, m)) + " (header line " + std::to_string(slot) + ")";
  };
  auto named = [&](int slot) { return "line " + Grouped(lineOf(slot)) + ", " + role(slot); };
  auto tooLong = [&](std::uint64_t number, Text what) {
    const auto line = source.At(number);
    Text text = "line " + Grouped(number) + ", " + std::move(what) + ", is ";
    text += line ? Grouped(line->length) + " bytes long" : "too long";
    return text + "; a line holds at most 32,766 bytes";
  };

  if (place.phase == Phase::HeaderRead && condition == Condition::InputPastEndOfFile) {
    if (m == 1 && place.slot == 1) return "message 1: the file to convert is empty";
    if (place.slot == 2 && m > 1) {
      return "the file ends with the separator line at line " + Grouped(place.headerLine) +
             ", after message " + Grouped(m - 1) + ": no message follows it; remove that line";
    }
    const int have = place.slot - 1;
    Text text = where + ": the file ends after line " + Grouped(linesRead) +
                ", inside the header, which has " + Plural(have, "line", "lines") + " of six; " +
                Text(SixLines);
    return text;
  }
  if (condition == Condition::IllegalFunctionCall &&
      (place.phase == Phase::HeaderRead || place.phase == Phase::Body)) {
    if (place.phase == Phase::HeaderRead) return where + ": " + tooLong(linesRead, role(place.slot));
    return where + ": " + tooLong(linesRead, "in its body");
  }
  if (place.phase == Phase::Rewrite && condition == Condition::IllegalFunctionCall) {
    // A file that is Parchly's input already: its headers begin with a rule
    // of 75 "=" and the board's label, and it holds no separator line.
    const Text line1 = textOf(1);
    const Text line2 = textOf(2);
    if ((m == 1 && IsRule(line1, TopRuleChar)) || line2.starts_with(BbsLabel) ||
        IsRule(textOf(6), BottomRuleChar)) {
      const Text rules = "rule of " + std::to_string(RuleLength) + " " +
                         Quoted(Text(1, TopRuleChar)) + " and one of " +
                         std::to_string(RuleLength) + " " + Quoted(Text(1, BottomRuleChar));
      return where + ": this looks like a converted $QX7.txt (headers of seven lines between a " +
             rules + ", the second line beginning " + Quoted(BbsLabel) +
             "): the file to convert is the saved messages, not Parchly's input";
    }
    if (place.slot == 2) {
      const std::size_t space = line2.rfind(' ');
      const std::size_t word = space == Text::npos ? line2.size() : line2.size() - space - 1;
      return where + ": " + named(2) + ", is " + Grouped(line2.size()) +
             " bytes long, and " + Quoted(BbsLabel) + " with its last word (" + Grouped(word) +
             " bytes) would pass 32,767 bytes, the most a line holds";
    }
    const Text line5 = textOf(5);
    if (line5.find('(') != Text::npos) {
      std::uint64_t times = 0;
      for (auto at = line5.find(ConfPattern); at != Text::npos;
           at = line5.find(ConfPattern, at + ConfPattern.size())) {
        ++times;
      }
      return where + ": " + named(5) + ", would grow past 32,767 bytes, the most a line holds: " +
             "it holds " + Quoted(ConfPattern) + " " + Plural(times, "time", "times") +
             ", each replaced by " + Quoted(ConfStart) + " and all from its last \"(\" on (" +
             Grouped(line5.size() - line5.rfind('(')) + " bytes)";
    }
    if (place.separatorSlot != 0) {
      const int k = place.separatorSlot;
      return where + ": line " + Grouped(lineOf(k)) + ", read as header line " + std::to_string(k) +
             ", is a separator line: this header has only " + Plural(k - 1, "line", "lines") +
             "; " + Text(SixLines);
    }
    if (LooksLikeConference(textOf(4))) {
      return where + ": the conference line " + Quoted(textOf(4)) + " is line " +
             Grouped(lineOf(4)) + ", header line 4: the header is short by a line; " +
             Text(SixLines);
    }
    if (LooksLikeConference(textOf(6))) {
      return where + ": the conference line " + Quoted(textOf(6)) + " is line " +
             Grouped(lineOf(6)) + ", header line 6: the header has a line too many before it; " +
             Text(SixLines);
    }
    Text text = where + ": " + named(5) + ", " + Quoted(line5) + ", has no \"(\"";
    if (const Text blanks = EndingBlanks(line5); !blanks.empty()) text += " (it " + blanks + ")";
    return text + "; each header's fifth line needs one, after the conference's name: " +
           Quoted(Text(ConfPattern) + "Local News (NEWS)");
  }
  if (place.phase == Phase::Rewrite) return where + ": while " + named(place.slot) + " was rewritten";
  if (place.phase == Phase::HeaderRead) return where + ": while " + named(place.slot) + " was read";
  return where;
}

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// How the lines of a file's first bytes end, counted as the text line files
// count lines (each CR ends one; an LF right after it belongs to that end, any
// other LF is a byte of its line).
struct LineEnds {
  std::uint64_t lines = 0;       // the lines, the last one counted without its end
  std::uint64_t crLf = 0;        // ends of CR LF
  std::uint64_t doubleCr = 0;    // of those, the ones that follow a CR: CR CR LF
  std::uint64_t bareLf = 0;      // LFs that follow no CR
  std::uint64_t firstBareLf = 0; // the line that holds the first of them
};

LineEnds CountLineEnds(std::string_view bytes) {
  LineEnds ends;
  std::uint64_t line = 1;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] == '\r') {
      if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
        ++ends.crLf;
        if (at > 0 && bytes[at - 1] == '\r') ++ends.doubleCr;
        ++at;
      }
      ++line;
    } else if (bytes[at] == '\n') {
      if (ends.bareLf++ == 0) ends.firstBareLf = line;
    }
  }
  const bool lastEnded = !bytes.empty() && (bytes.back() == '\r' || bytes.ends_with("\r\n"));
  ends.lines = line - (bytes.empty() || lastEnded ? 1 : 0);
  return ends;
}

// The lines end in LF alone: no CR LF at all.
bool EndInLineFeedsAlone(const LineEnds& ends) { return ends.bareLf > 0 && ends.crLf == 0; }

// Every line ends in CR CR LF: the CR LF fix was applied to a file that had
// it already.
bool EndInDoubleCarriageReturns(const LineEnds& ends) {
  return ends.crLf > 0 && ends.doubleCr == ends.crLf && ends.bareLf == 0;
}

// A file name as the user's shell takes it (the host's own spelling, quoted
// where needed; the last component alone, as asked), or `otherwise` when the
// host does not hold it.
Text ShellName(const platform::DosName& name, bool lastOnly, const Text& otherwise) {
  const std::string host = platform::ShellFileName(name, lastOnly);
  return host.empty() ? otherwise : Text(host);
}

// What the line ends of a file say, for a hint: LF alone (the CR LF fix with
// the file's real name), CR CR LF (the fix applied twice), or one LF inside a
// line; empty when its line ends are CR LF.
Text LineEndHint(const LineEnds& ends, std::string_view what, const Text& shellName) {
  if (EndInLineFeedsAlone(ends)) {
    return "the lines of " + Text(what) + " end in LF alone; they need CR LF: " +
           platform::LineEndCommand(shellName);
  }
  if (EndInDoubleCarriageReturns(ends)) {
    return "the lines of " + Text(what) + " end in CR CR LF: the CR LF fix was applied twice; " +
           "take one CR away" + platform::DoubleCarriageReturnFix(shellName);
  }
  if (ends.bareLf == 1) {
    return "line " + Grouped(ends.firstBareLf) + " of " + Text(what) +
           " holds a line feed without a carriage return";
  }
  if (ends.bareLf > 1) {
    return "line " + Grouped(ends.firstBareLf) + " of " + Text(what) + " and " +
           Plural(ends.bareLf - 1, "other", "others") +
           " hold a line feed without a carriage return";
  }
  return {};
}

// The values of the environment that a name of TALVERO.cfg may have meant: ~
// for HOME, $NAME or ${NAME}; nothing when the line holds none of them.
// Neither is expanded: a name is used as written.
struct Unexpanded {
  Text what;      // "~" or "$HOME"
  Text expanded;  // the line with it replaced, empty when the environment lacks it
};

std::optional<Unexpanded> FindUnexpanded(const Text& line, const platform::Environment& environment) {
  auto value = [&environment](std::string_view name) -> std::optional<Text> {
    for (const std::string& entry : environment) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        return entry.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  };
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (line.starts_with('~') && (line.size() == 1 || line[1] == '/' || line[1] == '\\')) {
    const auto home = value("HOME");
    return Unexpanded{"~", home ? *home + line.substr(1) : Text()};
  }
  for (std::size_t at = line.find('$'); at != Text::npos; at = line.find('$', at + 1)) {
    const bool braced = at + 1 < line.size() && line[at + 1] == '{';
    std::size_t from = at + (braced ? 2 : 1);
    std::size_t to = from;
    while (to < line.size() && isNameChar(line[to])) ++to;
    if (to == from || (line[from] >= '0' && line[from] <= '9')) continue;
    if (braced && (to >= line.size() || line[to] != '}')) continue;
    const Text name = line.substr(from, to - from);
    const std::size_t end = braced ? to + 1 : to;
    const auto found = value(name);
    return Unexpanded{line.substr(at, end - at),
                      found ? line.substr(0, at) + *found + line.substr(end) : Text()};
  }
  return std::nullopt;
}



// What another program did to the source: "grew by 12 bytes", "was cut by
// 40 bytes", "was rewritten (to the same size)".
Text SourceChangeText(const platform::ClaimChange& change) {
  if (change.sizeNow > change.sizeThen) {
    return "grew by " + std::to_string(change.sizeNow - change.sizeThen) + " bytes";
  }
  if (change.sizeNow < change.sizeThen) {
    return "was cut by " + std::to_string(change.sizeThen - change.sizeNow) + " bytes";
  }
  return "was rewritten (to the same size)";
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
    case Ending::SourceChangedAfterRename:
    case Ending::FatalReport: break;
  }
  return "fatal report";
}

// The diagnosis of one ending: the record of what the run saw, read and never
// changed, and the machine as the run left it.
class FailureDiagnosis {
 public:
  FailureDiagnosis(const RunRecord& run, platform::System& system)
      : system_(system),
        run_(run),
        config_(run.config),
        sourceName_(run.sourceName),
        error_(run.error),
        place_(run.place),
        linesAtFailure_(run.linesAtFailure),
        sourceChange_(run.sourceChange),
        claimRefusal_(run.claimRefusal),
        hostNameRefusal_(run.hostNameRefusal),
        utf16Source_(run.utf16Source),
        obstacle_(run.obstacle),
        checking_(run.checking) {}

  Text Line(Ending ending) const;

 private:
  Text Hint(Ending ending) const;
  Text ConfigurationHint(Ending ending) const;
  Text FinishingHint() const;
  bool RenameRefusedWithoutBackup() const;
  Text UserName() const;
  bool SourceAtFault() const { return talvero::SourceAtFault(run_); }
  Text ConversionFailure() const;
  Text BackupBesideSource() const;
  bool SourceRenamed() const;
  std::optional<std::string> FirstBytes(const Text& name) const;
  std::vector<std::string> AmbiguousHostEntries() const;
  Text AmbiguousEntries() const;

  platform::System& system_;
  const RunRecord& run_;
  const Configuration& config_;
  const Text& sourceName_;
  const std::optional<RunError>& error_;
  const ConversionPlace& place_;
  const std::uint64_t& linesAtFailure_;
  const platform::ClaimChange& sourceChange_;
  const std::optional<platform::DosError>& claimRefusal_;
  const Text& hostNameRefusal_;
  const bool& utf16Source_;
  const FinishObstacle& obstacle_;
  const bool& checking_;
  // The source's lines read again, made when first needed.
  mutable std::optional<SourceLines> sourceLines_;
};

// The first bytes of a file, read after the run, or nothing when it cannot be
// read; it only serves a hint.
std::optional<std::string> FailureDiagnosis::FirstBytes(const Text& name) const {
  const auto resolved = system_.dos.Resolve(name);
  if (!resolved) return std::nullopt;
  const auto opened = system_.dos.OpenRead(*resolved);
  if (!opened) return std::nullopt;
  std::string bytes(4096, '\0');
  const auto got = (*opened)->Read(std::span<char>(bytes));
  (void)(*opened)->Close();
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

// A short word on the mistakes users make most often with the two files:
// lines ended by LF alone (a file written on Linux), a byte-order mark in
// front of the configuration, a second line that is no DOS path; empty when
// none of them is seen.
Text FailureDiagnosis::Hint(Ending ending) const {
  const Text utf16Config =
      "TALVERO.cfg is saved as UTF-16 (Unicode): save it as ANSI/ASCII text";
  const Text bomConfig =
      "TALVERO.cfg begins with a UTF-8 byte-order mark; save it without one";
  // An opening fails so for want of a file handle; a disk without room for
  // a new file is "Disk full", said as it is.
  if (error_ && error_->condition() == Condition::TooManyFiles) {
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
    if (LooksLikeUtf16(*config)) return utf16Config;
    const LineEnds ends = CountLineEnds(*config);
    const auto configName = system_.dos.Resolve(ConfigName);
    const Text shellName =
        configName ? ShellName(*configName, true, ConfigName) : Text(ConfigName);
    if (EndInLineFeedsAlone(ends) || EndInDoubleCarriageReturns(ends)) {
      return LineEndHint(ends, "TALVERO.cfg", shellName);
    }
    if (error_ && error_->condition() == Condition::InputPastEndOfFile && ends.lines < 2) {
      if (config->starts_with(ByteOrderMark) && ends.lines == 0) return bomConfig;
      const Text needs = "Parchly's directory, then the file to convert";
      if (ends.lines == 0) return "TALVERO.cfg is empty; it needs 2 lines: " + needs;
      return "TALVERO.cfg has 1 line; it needs 2: " + needs;
    }
    if (ends.bareLf > 0) return LineEndHint(ends, "TALVERO.cfg", shellName);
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
  // A UTF-16 configuration reads as lines of letters (the NULs between them
  // are dropped); until the finishing work changes directory it is still the
  // one in the current directory.
  if (LooksLikeUtf16(config_.ParchlyDir)) return utf16Config;
  if (ending == Ending::SourceFailure || place_.phase != ConversionPlace::Phase::Finished) {
    if (const auto config = FirstBytes(ConfigName); config && LooksLikeUtf16(*config)) {
      return utf16Config;
    }
  }
  if (utf16Source_) {
    return "the file to convert is saved as UTF-16 (Unicode): save it as ANSI/ASCII text";
  }
  if (Text hint = ConfigurationHint(ending); !hint.empty()) return hint;
  // A name the host cannot hold says why.
  if (!hostNameRefusal_.empty() && error_->condition() == Condition::BadFileName) {
    return hostNameRefusal_ + "; nothing was written";
  }
  if (ending == Ending::OutputFailure && place_.phase == ConversionPlace::Phase::Finished) {
    // The finishing work comes after the new $QX7.txt took its name: a
    // failure there leaves it, and the source that it was made of. A check
    // writes nothing, and says nothing of it.
    if (Text hint = FinishingHint(); !hint.empty()) {
      if (!SourceRenamed() && !checking_) {
        hint += "; $QX7.txt is the new conversion already, so the next run converts the same "
                "messages again";
      }
      return hint;
    }
  }
  if (ending == Ending::SourceFailure) {
    if (error_->condition() == Condition::FileAlreadyExists) {
      return "the file to convert bears the name of the backup a run makes; rename it first";
    }
    if (error_->condition() == Condition::PermissionDenied) {
      if (claimRefusal_ == platform::DosError::LockViolation) {
        const auto source = system_.dos.Resolve(sourceName_);
        if (const auto holder = source ? system_.dos.HolderOf(*source) : std::nullopt) {
          return "another program " + *holder;
        }
        return "another program has the file open for writing";
      }
      return "another run of talvero is converting this file";
    }
    if (error_->condition() == Condition::PathFileAccessError) {
      const auto source = system_.dos.Resolve(sourceName_);
      if (source && system_.dos.IsDevice(*source)) return "it is a device, not a file";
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
      return "the file to convert " + SourceChangeText(system_.dos.ClaimChanges()) +
             ", changed by another program during the run; it keeps its name, so the next run "
             "converts all of it";
    }
    if (error_->name().ends_with(Text("\\") + BackupName)) {
      return "that TALVERO.BAK is the file another run of talvero is converting";
    }
    // The new $QX7.txt could not take the place of the one another program
    // has open: the run stopped before anything else.
    if (error_->name().ends_with(Text("\\$QX7.TXT"))) {
      return "another program has $QX7.txt open (close it, or wait until it has printed), and "
             "nothing was changed";
    }
  }
  // A failure of the source's reading or of a header's rewriting (which
  // names no file) may come of its line ends.
  if (ending == Ending::OutputFailure && !sourceName_.empty() &&
      (error_->name() == sourceName_ || (error_->name().empty() && SourceAtFault()))) {
    const auto source = FirstBytes(sourceName_);
    if (!source) return {};
    const auto name = system_.dos.Resolve(sourceName_);
    return LineEndHint(CountLineEnds(*source), "the file to convert",
                       name ? ShellName(*name, false, "FILE") : Text("FILE"));
  }
  return {};
}

// The mistakes in TALVERO.cfg that no screen shows: spaces or tabs at either
// end of a line, which are part of the name, and a drive that this machine
// does not have.
Text FailureDiagnosis::ConfigurationHint(Ending ending) const {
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
  if (error_ && (error_->condition() == Condition::FileNotFound ||
                 error_->condition() == Condition::PathNotFound)) {
    std::vector<std::pair<int, const Text*>> lines;
    if (ending == Ending::SourceFailure) lines.emplace_back(2, &config_.SourcePath);
    if (atOutput) {
      lines.emplace_back(1, &config_.ParchlyDir);
      lines.emplace_back(2, &config_.SourcePath);
    }
    for (const auto& [number, value] : lines) {
      const auto unexpanded = FindUnexpanded(*value, system_.environment);
      if (!unexpanded) continue;
      Text hint = "line " + std::to_string(number) + " of TALVERO.cfg, " + Quoted(*value) +
                  ", holds " + Printable(unexpanded->what) +
                  ": ~ and $-variables are not expanded here; write the full path";
      if (const Text full = platform::HostPathAsDos(unexpanded->expanded); !full.empty()) {
        hint += ", such as " + Printable(full);
      }
      return hint;
    }
  }
  if (ending != Ending::SourceFailure && !atOutput) return {};
  const Text& name =
      ending == Ending::SourceFailure ? config_.SourcePath : Text(error_->name());
  for (const Text& value : {name, config_.SourcePath, config_.ParchlyDir}) {
    const auto drive = platform::DriveLetter(value);
    if (!drive || *drive == system_.dos.CurrentDrive()) continue;
    const auto root = system_.dos.Resolve(Text(1, *drive) + ":\\");
    if (root || root.error() != platform::DosError::InvalidDrive) continue;
    return platform::MissingDriveHint(*drive, system_.dos.CurrentDrive());
  }
  return {};
}

// The user the run ran as, by the environment's word; "this user" without it.
Text FailureDiagnosis::UserName() const {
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
bool FailureDiagnosis::RenameRefusedWithoutBackup() const {
  if (!error_ || error_->condition() != Condition::FileAlreadyExists ||
      place_.phase != ConversionPlace::Phase::Finished ||
      !error_->name().ends_with(Text("\\") + BackupName)) {
    return false;
  }
  const auto backup = system_.dos.Resolve(error_->name());
  if (!backup) return false;
  const auto opened = system_.dos.OpenRead(*backup);
  if (opened) {
    (void)(*opened)->Close();
    return false;
  }
  return opened.error() == platform::DosError::FileNotFound;
}

// What went wrong in the finishing work: the command interpreter that
// COMSPEC names, a rename or an erase that the system refused.
Text FailureDiagnosis::FinishingHint() const {
  const Text name(error_->name());
  const Text directory = name.substr(0, name.rfind('\\') == Text::npos ? 0 : name.rfind('\\'));
  // What the look ahead of the finishing work found, before it erased or
  // renamed anything.
  const Text kept = "; nothing was erased or renamed";
  switch (obstacle_) {
    case FinishObstacle::None: break;
    case FinishObstacle::BackupNotAFile: {
      auto backup = system_.dos.Resolve(name);
      if (backup) backup->directory = true;
      const bool folder = backup && system_.dos.CheckEnterable(*backup).has_value();
      return Text("the older TALVERO.BAK in ") + Printable(directory) + " is " +
             (folder ? "a folder" : "no ordinary file") +
             ", which the erase would ask about and no rename can replace" + kept +
             ": move or rename it";
    }
    case FinishObstacle::BackupHeld: {
      const auto backup = system_.dos.Resolve(name);
      const auto holder = backup ? system_.dos.HolderOf(*backup) : std::nullopt;
      return "the older TALVERO.BAK in " + Printable(directory) +
             " cannot be erased: another program " + (holder ? *holder : Text("has it open")) +
             kept;
    }
    case FinishObstacle::SourceHeld:
      return "another program has the file to convert open and does not let it be renamed" +
             kept + "; it keeps its name, so the next run converts it again";
    case FinishObstacle::SourceDirectory:
      return "the system would refuse to rename the converted file in " + Printable(directory) +
             " (access denied): " + UserName() + " may not change that directory" + kept;
    case FinishObstacle::ParchlyDirectory:
      if (error_->condition() == Condition::PathFileAccessError) {
        return UserName() + " may not enter that directory (access denied)" + kept;
      }
      return "Parchly's directory cannot become the current one" + kept;
  }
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
  } else if (const auto opened = system_.dos.OpenRead(*program); opened) {
    (void)(*opened)->Close();
    what = "is not a program this machine can run (is it executable?)";
  } else if (const std::string reason = platform::UnreachableReason(interpreter);
             !reason.empty()) {
    // It may well be there: a folder on its way refuses this user.
    what = "cannot be reached (" + reason + ")";
  } else if (opened.error() == platform::DosError::AccessDenied) {
    what = "is a directory or no ordinary file, or cannot be read";
  } else {
    what = "does not exist";
  }
  if (isBundled) {
    Text hint = "the command interpreter " + Text(platform::BundledInterpreterName) +
                ", which belongs beside talvero as " + Printable(bundled) + ", " + Printable(what);
    if (what == "does not exist") return hint + "; install the two programs together";
    return hint;
  }
  return "COMSPEC names " + Printable(interpreter) + ", which " + what + "; " +
         platform::InterpreterAdvice(Printable(bundled));
}

// The place and cause of a failure of the conversion, read from the record
// the conversion kept; empty for a failure that is not the conversion's
// reading of the source (an output that cannot be written, for one).
Text FailureDiagnosis::ConversionFailure() const {
  if (!SourceAtFault()) return {};
  if (!sourceLines_) sourceLines_.emplace(system_.dos, sourceName_);
  return DescribeConversionFailure(place_, linesAtFailure_, error_->condition(), *sourceLines_);
}

// The entries that the name the failure names could not choose between, two
// or more that differ only in letter case, as a lookup of that name finds
// them now: "/tmp/BBS and /tmp/bbs". Empty when the failure is no missing
// file or path, or the name is not ambiguous.
// The entries of the host that the failing name matched alike, when it is
// ambiguous.
std::vector<std::string> FailureDiagnosis::AmbiguousHostEntries() const {
  if (error_->condition() != Condition::FileNotFound &&
      error_->condition() != Condition::PathNotFound) {
    return {};
  }
  const auto name = system_.dos.Resolve(error_->name());
  if (!name) return {};
  return system_.dos.AmbiguousEntries(*name);
}

Text FailureDiagnosis::AmbiguousEntries() const {
  const std::vector<std::string> entries = AmbiguousHostEntries();
  Text list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) list += i + 1 == entries.size() ? " and " : ", ";
    list += entries[i];
  }
  return list;
}

// The backup's DOS name beside the source ("C:\MAIL\TALVERO.BAK").
Text FailureDiagnosis::BackupBesideSource() const {
  Text backup = sourceName_;
  backup.replace(backup.find_last_of('\\') + 1, Text::npos, BackupName);
  return backup;
}

// True when the source has been put aside already: the backup's name
// denotes the file the run claimed.
bool FailureDiagnosis::SourceRenamed() const {
  if (sourceName_.empty()) return false;
  const auto backup = system_.dos.Resolve(BackupBesideSource());
  if (!backup) return false;
  const auto unchanged = system_.dos.CheckClaimUnchanged(*backup);
  return unchanged || unchanged.error() == platform::DosError::SharingViolation;
}

Text FailureDiagnosis::Line(Ending ending) const {
  if (ending == Ending::SourceChangedAfterRename) {
    const Text backup = BackupBesideSource();
    return "talvero: the converted file " + SourceChangeText(sourceChange_) +
           " after its conversion, by a program that still had it open; " + Printable(backup) +
           " holds text that is not in $QX7.txt: convert a copy of it before the next run, "
           "which erases TALVERO.BAK";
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
  // The words on what the run left of $QX7.txt close the line, after every
  // hint, where a reader looks for the outcome.
  const bool stopped = !place.empty() && !checking_;
  if (const Text entries = AmbiguousEntries(); !entries.empty()) {
    line += "; the name matches ";
    line += Printable(entries);
    line += ", which differ only in letter case, so none of them is used; leave only one";
    // Who may remove which: in a shared directory another user's twin is
    // theirs to remove, or the directory owner's.
    if (const std::string owners = platform::AmbiguityOwners(AmbiguousHostEntries());
        !owners.empty()) {
      line += " (";
      line += Printable(owners);
      line += ")";
    }
    if (stopped) line += ConversionStoppedNote;
    return line;
  }
  // What the host said of the refusal, where its DOS code cannot tell it,
  // is the cause; a hint would guess at another.
  if (const std::string cause = platform::LastHostCause(); !cause.empty()) {
    line += "; ";
    line += Printable(cause);
  } else if (const Text hint = Hint(ending); !hint.empty()) {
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
  if (stopped) line += ConversionStoppedNote;
  return line;
}


}  // namespace

bool SourceAtFault(const RunRecord& run) {
  if (!run.error || run.sourceName.empty()) return false;
  return run.place.phase == Phase::HeaderRead || run.place.phase == Phase::Rewrite ||
         (run.place.phase == Phase::Body && run.error->name() == run.sourceName);
}

Text Diagnosis(Ending ending, const RunRecord& run, platform::System& system) {
  return FailureDiagnosis(run, system).Line(ending);
}

}  // namespace talvero
