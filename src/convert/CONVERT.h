// ConvertMessages: the saved-messages file turned into Parchly's input file.
//
// Reads the source, open for input as text file 1, message by message and
// writes each message to the output, open for output as text file 2: the
// six-line header of a message becomes the seven-line header Parchly reads,
// and the body lines are copied unchanged up to the next separator line (73
// "=" characters) or the end of the source. The conversion streams: it holds
// one header and one body line at a time, whatever the size of the source.
#pragma once

#include <cstdint>

#include "console/CONSOLE.h"
#include "files/TEXTFILE.h"

namespace talvero {

// The text file numbers the conversion works on; the run opens both files
// before it calls ConvertMessages and closes them afterwards.
inline constexpr int SourceFileNumber = 1;
inline constexpr int OutputFileNumber = 2;

// Where the conversion stands, kept up to date as it goes, so that a failure
// can be told by its place: which message, where its header begins in the
// source, which of its lines is being read or rewritten. Keeping it costs a
// few stores per message and nothing per body line; the lines themselves are
// counted by the text line files (TextFiles::LinesRead), so a line number
// here is the number that reading gave it.
struct ConversionPlace {
  enum class Phase : std::uint8_t {
    NotStarted,   // no header has been begun
    HeaderRead,   // reading header line `slot`
    Rewrite,      // rewriting the header, made from input line `slot`
    HeaderWrite,  // writing the rewritten header
    Body,         // copying the body
    Finished,     // the source is at its end: every message converted
  };

  Phase phase = Phase::NotStarted;
  // The message being converted: 1 for the first.
  std::uint64_t message = 0;
  // The line of the source that is the header's line 1 (for every message
  // after the first, the separator line that began it).
  std::uint64_t headerLine = 0;
  // The header line (1 to 6) being read or rewritten; 0 in the other phases.
  int slot = 0;
  // The first of the header lines 2 to 6 of this message that is a separator
  // line, 0 when none is: such a header has taken in the next message's start.
  int separatorSlot = 0;

  bool operator==(const ConversionPlace&) const = default;
};

// Where a conversion begins: at the start of the source, or right behind a
// separator line just read, as the next message's header line 1.
enum class ConversionStart { FirstMessage, AfterSeparator };

// Converts every message of text file 1 into text file 2 and prints one empty
// line on the console per message, between reading a header and writing it.
// Returns when the source is at its end; both files stay open.
//
// Fails (raises the RunError of the failing operation) when the source ends
// inside a header ("Input past end of file"), when line 5 of a header holds no
// "(" or a rewritten header line would pass 32,767 characters ("Illegal
// function call"), or when a line cannot be read or written. A header reaches
// the output only once it has been read and rewritten whole, so after a
// failure the output holds every line written before it and nothing of the
// failing message's header.
void ConvertMessages(TextFiles& files, Console& console);

// How the messages are converted: the messages in the common case straight
// from the buffers, in one pass over them (ONEPASS.h), the rest line by line;
// or every message line by line. Both do the same to the byte; the second is
// there to hold the first to it.
enum class ConversionPath { OnePass, LineByLine };

// The same conversion, keeping `place` up to date; from `start`, the message
// numbers going on from what `place` holds.
void ConvertMessages(TextFiles& files, Console& console, ConversionPlace& place,
                     ConversionStart start = ConversionStart::FirstMessage,
                     ConversionPath path = ConversionPath::OnePass);

}  // namespace talvero
