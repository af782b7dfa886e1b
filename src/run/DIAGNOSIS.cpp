#include "run/DIAGNOSIS.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace talvero {

namespace {

using Phase = ConversionPlace::Phase;

constexpr int LineNumber = 1;
constexpr std::size_t QuoteLimit = 60;
// The longest line the text line files read, and what a line too long for
// them has been read of when its read fails.
constexpr std::uint64_t LongestLine = MaxTextLength - 1;

const Text Separator(73, '=');
const Text TopRule(75, '=');
const Text BottomRule(75, '-');
constexpr std::string_view BbsLabel = " BBS: ";
constexpr std::string_view ConfPattern = "  Conf: ";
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

// Appends `text` to `out` with each control byte and DEL (and, as asked,
// each byte above 7Fh) written as <XX>, so that nothing invisible hides.
void AppendVisible(Text& out, std::string_view text, HighBytes high) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool hidden = byte < 0x20 || byte == 0x7F || (high == HighBytes::InHex && byte > 0x7F);
    if (hidden) {
      out += '<';
      out += Digits[byte >> 4];
      out += Digits[byte & 0x0F];
      out += '>';
    } else {
      out += c;
    }
  }
}

}  // namespace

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
    if ((m == 1 && line1 == TopRule) || line2.starts_with(BbsLabel) || textOf(6) == BottomRule) {
      return where + ": this looks like a converted $QX7.txt (headers of seven lines between a "
                     "rule of 75 \"=\" and one of 75 \"-\", the second line beginning \" BBS: \"): "
                     "the file to convert is the saved messages, not Parchly's input";
    }
    if (place.slot == 2) {
      const std::size_t space = line2.rfind(' ');
      const std::size_t word = space == Text::npos ? line2.size() : line2.size() - space - 1;
      return where + ": " + named(2) + ", is " + Grouped(line2.size()) +
             " bytes long, and \" BBS: \" with its last word (" + Grouped(word) +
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
             "it holds \"  Conf: \" " + Plural(times, "time", "times") +
             ", each replaced by \"Conf: \" and all from its last \"(\" on (" +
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
    return text + "; each header's fifth line needs one, after the conference's name: "
                  "\"  Conf: Local News (NEWS)\"";
  }
  if (place.phase == Phase::Rewrite) return where + ": while " + named(place.slot) + " was rewritten";
  if (place.phase == Phase::HeaderRead) return where + ": while " + named(place.slot) + " was read";
  return where;
}

}  // namespace talvero
