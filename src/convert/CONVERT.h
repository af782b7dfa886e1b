// ConvertMessages: the saved-messages file turned into Parchly's input file.
//
// Reads the source, open for input as text file 1, message by message and
// writes each message to the output, open for output as text file 2: the
// six-line header of a message becomes the seven-line header Parchly reads,
// and the body lines are copied unchanged up to the next separator line (73
// "=" characters) or the end of the source. The conversion streams: it holds
// one header and one body line at a time, whatever the size of the source.
#pragma once

#include "console/CONSOLE.h"
#include "files/TEXTFILE.h"

namespace talvero {

// The text file numbers the conversion works on; the run opens both files
// before it calls ConvertMessages and closes them afterwards.
inline constexpr int SourceFileNumber = 1;
inline constexpr int OutputFileNumber = 2;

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

}  // namespace talvero
