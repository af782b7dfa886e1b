// ConvertMessages.
//
// Every text of the rewrite is made with the text operations, so that their
// limits hold here too: a header line that would pass 32,767 characters fails
// the join that would make it, and a line 5 without "(" fails the LeftPart
// with count -1.
#include "convert/CONVERT.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "convert/FORMAT.h"
#include "convert/ONEPASS.h"
#include "convert/REPLACST.h"
#include "base/RUNERROR.h"
#include "base/TEXTOPS.h"

namespace talvero {

namespace {

// The lines of one header, slots 1 to 7 as the header layout numbers them.
// While a header is read and rewritten they hold its input lines; once it is
// rewritten they hold the seven output lines in order.
//
// The slots name texts rather than hold them, so that moving a line from one
// slot to the next moves no bytes: one spare text beside the seven takes the
// next BBS line, and the line that a shift drops becomes the spare.
class HeaderLines {
 public:
  Text& operator[](int slot) { return texts_[slots_[static_cast<std::size_t>(slot - 1)]]; }

  // The text the next BBS line is made in.
  Text& Spare() { return texts_[spare_]; }

  // Slot 6 becomes slot 5, slot 5 becomes slot 4, and so on down to slot 3,
  // which becomes slot 2; slot 2 becomes the spare. What slot 6 held is
  // dropped, and its text is the spare from now on.
  void ShiftInSpare() {
    const std::uint8_t dropped = slots_[5];
    for (std::size_t slot = 5; slot > 1; --slot) slots_[slot] = slots_[slot - 1];
    slots_[1] = spare_;
    spare_ = dropped;
  }

 private:
  std::array<Text, 8> texts_;
  std::array<std::uint8_t, 7> slots_ = {0, 1, 2, 3, 4, 5, 6};
  std::uint8_t spare_ = 7;
};

// The fixed texts of the conversion, made once.
struct Rules {
  Text separator = RepeatChar(SeparatorLength, Text(1, SeparatorChar));
  Text topRule = RepeatChar(RuleLength, Text(1, TopRuleChar));        // output line 1
  Text bottomRule = RepeatChar(RuleLength, Text(1, BottomRuleChar));  // output line 7
  Text bbsLabel = Text(BbsLabel);
  Text confPattern = Text(ConfPattern);
  Text confStart = Text(ConfStart);
  Text space = " ";
  Text openParen = "(";
};

// The replacement a rewrite makes besides the header lines. It lives from
// message to message, so that its storage is made once.
struct Scratch {
  Text replacement;
};

// Rewrites the six input lines of a header (slots 1 to 6) into the seven
// output lines, in the order that makes the result: the tail of line 5 is
// taken before the replacement, and its last "(" is looked for after it.
// Every text is made in place, in the storage the lines already have.
void RewriteHeader(HeaderLines& header, const Rules& rules, Scratch& scratch,
                   ConversionPlace& place) {
  const AtWork rewriting;
  place.phase = ConversionPlace::Phase::Rewrite;
  place.slot = 2;
  // Line 2 is split at its last space: the word behind it becomes the BBS
  // line, the part up to and including it stays as the next line.
  const int lastSpace = LastPos(header[2], rules.space);
  const std::string_view line2 = header[2];
  Text& labelLine = header.Spare();
  labelLine = rules.bbsLabel;
  JoinOnto(labelLine, line2.substr(static_cast<std::size_t>(lastSpace)));

  // The tail runs from the last "(" of line 5 to its end; all of line 5 when
  // it holds no "(".
  place.slot = 5;
  const int tailStart = LastPos(header[5], rules.openParen);
  const std::string_view line5 = header[5];
  const std::string_view tail = line5.substr(static_cast<std::size_t>(std::max(tailStart - 1, 0)));

  KeepLeftPart(header[2], lastSpace);

  scratch.replacement = rules.confStart;
  JoinOnto(scratch.replacement, tail);
  JoinOnto(scratch.replacement, rules.space);
  std::int16_t replaced = 0;
  std::int16_t emptyPattern = 0;
  ReplaceAll(header[5], rules.confPattern, scratch.replacement, replaced, emptyPattern);

  // Without a "(" the count is -1, and LeftPart refuses it: such a header
  // cannot be converted.
  const int cut = LastPos(header[5], rules.openParen);
  KeepLeftPart(header[5], cut - 1);

  header[1] = rules.topRule;

  // Input line 6 is dropped; the BBS line goes in as line 2.
  header.ShiftInSpare();

  header[7] = rules.bottomRule;
}

}  // namespace

void ConvertMessages(TextFiles& files, Console& console) {
  ConversionPlace place;
  ConvertMessages(files, console, place);
}

void ConvertMessages(TextFiles& files, Console& console, ConversionPlace& place,
                     ConversionStart start, ConversionPath path) {
  const AtWork converting;
  using Phase = ConversionPlace::Phase;
  const Rules rules;
  HeaderLines header;
  Scratch scratch;

  // The first message's header starts at slot 1 with a line that is read and
  // dropped unseen. Every later one starts at slot 2: its line 1 is the
  // separator line that ended the body before it.
  int headerStart = 1;
  if (start == ConversionStart::AfterSeparator) {
    header[1] = rules.separator;
    headerStart = 2;
  }
  // Body lines go from the source's buffer to the output's; only a line that
  // the buffer does not hold whole is put together here first, in a text
  // that keeps its storage from line to line.
  Text spill;
  for (;;) {
    // A message behind a separator that the source's buffer holds whole in
    // the common case is converted straight from the buffer; any other from
    // here on, line by line.
    if (headerStart == 2 && path == ConversionPath::OnePass) {
      const onepass::Outcome outcome = onepass::ConvertBufferedMessage(files, console, place, spill);
      if (outcome == onepass::Outcome::Converted) continue;
      if (outcome == onepass::Outcome::Ended) {
        place.phase = Phase::Finished;
        return;
      }
    }
    ++place.message;
    // A later header's line 1 is the separator read last.
    place.headerLine = files.LinesRead(SourceFileNumber) + (headerStart == 1 ? 1 : 0);
    place.separatorSlot = 0;
    place.phase = Phase::HeaderRead;
    // No end test here: a source that ends inside a header fails the read.
    for (int slot = headerStart; slot <= 6; ++slot) {
      place.slot = slot;
      files.ReadLine(SourceFileNumber, header[slot]);
      if (slot > 1 && place.separatorSlot == 0 && header[slot] == rules.separator) {
        place.separatorSlot = slot;
      }
    }

    RewriteHeader(header, rules, scratch, place);
    place.phase = Phase::HeaderWrite;
    place.slot = 0;
    console.PrintLine(Text());
    const std::array<std::string_view, 7> lines = {header[1], header[2], header[3], header[4],
                                                   header[5], header[6], header[7]};
    files.WriteLines(OutputFileNumber, lines);

    // The body: every line up to a line of exactly 73 "=" is copied as it is,
    // one at a time, so that memory does not grow with the message.
    place.phase = Phase::Body;
    if (!files.CopyLinesUntil(SourceFileNumber, OutputFileNumber, rules.separator, spill)) {
      place.phase = Phase::Finished;
      return;
    }
    header[1] = rules.separator;
    headerStart = 2;
  }
}

}  // namespace talvero
