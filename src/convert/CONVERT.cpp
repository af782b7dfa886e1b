// ConvertMessages.
//
// Every text of the rewrite is made with the text operations, so that their
// limits hold here too: a header line that would pass 32,767 characters fails
// the join that would make it, and a line 5 without "(" fails the LeftPart
// with count -1.
#include "convert/CONVERT.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "convert/REPLACST.h"
#include "base/TEXTOPS.h"

namespace talvero {

namespace {

// The lines of one header, slots 1 to 7 as the header layout numbers them.
// While a header is read and rewritten they hold its input lines; once it is
// rewritten they hold the seven output lines in order.
class HeaderLines {
 public:
  Text& operator[](int slot) { return slots_[static_cast<std::size_t>(slot - 1)]; }

 private:
  std::array<Text, 7> slots_;
};

// The fixed texts of the conversion, made once.
struct Rules {
  Text separator = RepeatChar(73, "=");  // a separator line of the input
  Text topRule = RepeatChar(75, "=");    // output line 1
  Text bottomRule = RepeatChar(75, "-"); // output line 7
  Text bbsLabel = " BBS: ";
  Text confPattern = "  Conf: ";
  Text confStart = "Conf: ";
  Text space = " ";
  Text openParen = "(";
};

int LengthOf(const Text& text) { return static_cast<int>(text.size()); }

// Rewrites the six input lines of a header (slots 1 to 6) into the seven
// output lines, in the order that makes the result: the tail of line 5 is
// taken before the replacement, and its last "(" is looked for after it.
void RewriteHeader(HeaderLines& header, const Rules& rules) {
  // Line 2 is split at its last space: the word behind it becomes the BBS
  // line, the part up to and including it stays as the next line.
  const int lastSpace = LastPos(header[2], rules.space);
  const Text word = RightPart(header[2], LengthOf(header[2]) - lastSpace);
  const Text labelLine = Join(rules.bbsLabel, word);

  // The tail runs from the last "(" of line 5 to its end; all of line 5 when
  // it holds no "(".
  const int tailStart = LastPos(header[5], rules.openParen);
  const Text tail = RightPart(header[5], LengthOf(header[5]) - tailStart + 1);

  header[2] = LeftPart(header[2], lastSpace);

  std::int16_t replaced = 0;
  std::int16_t emptyPattern = 0;
  ReplaceAll(header[5], rules.confPattern, Join(Join(rules.confStart, tail), rules.space),
             replaced, emptyPattern);

  // Without a "(" the count is -1, and LeftPart refuses it: such a header
  // cannot be converted.
  const int cut = LastPos(header[5], rules.openParen);
  header[5] = LeftPart(header[5], cut - 1);

  header[1] = rules.topRule;

  // Input line 6 is dropped; the BBS line goes in as line 2.
  header[6] = header[5];
  header[5] = header[4];
  header[4] = header[3];
  header[3] = header[2];
  header[2] = labelLine;

  header[7] = rules.bottomRule;
}

}  // namespace

void ConvertMessages(TextFiles& files, Console& console) {
  const Rules rules;
  HeaderLines header;

  // The first message's header starts at slot 1 with a line that is read and
  // dropped unseen. Every later one starts at slot 2: its line 1 is the
  // separator line that ended the body before it.
  int headerStart = 1;
  // The lines are read into the same texts every time, which keeps their
  // storage instead of allocating anew for each line.
  Text line;
  for (;;) {
    // No end test here: a source that ends inside a header fails the read.
    for (int slot = headerStart; slot <= 6; ++slot) files.ReadLine(SourceFileNumber, header[slot]);

    RewriteHeader(header, rules);
    console.PrintLine(Text());
    for (int slot = 1; slot <= 7; ++slot) files.WriteLine(OutputFileNumber, header[slot]);

    // The body: every line up to a line of exactly 73 "=" is copied as it is,
    // one at a time, so that memory does not grow with the message.
    for (;;) {
      if (files.AtEnd(SourceFileNumber) != 0) return;
      files.ReadLine(SourceFileNumber, line);
      if (line == rules.separator) {
        header[1] = line;
        headerStart = 2;
        break;
      }
      files.WriteLine(OutputFileNumber, line);
    }
  }
}

}  // namespace talvero
