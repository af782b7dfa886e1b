// The one-pass conversion: the messages that the source's buffer holds whole
// in the common case converted straight from it, without a line of them
// being read into a text of its own.
//
// This is the program's hot path for every message after the first: the six
// header lines are looked at where they stand in the source's buffer and
// rewritten straight into the output's, and the body is found by one pass
// over it, 64 bytes (a chunk) at a time, that marks its CR, LF, NUL and
// Ctrl-Z bytes and its 32-byte halves that are all "=": a chunk that has no
// such half holds no part of a separator line that it alone would have to
// show (a line of 73 "=" covers an aligned half wherever it starts), so
// inside a body nothing is done per line but count its line ends. The body
// is then copied in one piece. The common case: every line ends in CR LF and
// holds no other CR, LF, NUL or Ctrl-Z, no header line is a separator line
// or longer than 4,096 bytes, line 5 holds a "(", its rewrite stays short,
// no body line comes near the longest line, the header and the body with
// the separator behind it lie in the buffer. Anything else (and the first
// message) is left to the line-by-line conversion (CONVERT.cpp), which knows
// every rule, from the start of the message: what either does is the same
// to the byte, the line counts, the console and the place of a failure
// included.
//
// Its benchmark is tools/bench (the whole run and the conversion in-process,
// on generated sources of several shapes, with the instructions a byte and a
// message of each; bench/convert_bench.cpp): measure a change there, and
// profile it with
//   valgrind --tool=callgrind convert_bench --convert DIRECTORY
// on a source made by `convert_bench --generate MEGABYTES FILE [SHAPE]`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"

namespace talvero::onepass {

// The bytes the chunk pass looks at in one step.
inline constexpr std::size_t ChunkSize = 64;

// Where a body that starts at the front of some bytes ends: at the separator
// line found in them, when every line before it is in the common case; else,
// when every byte there is, how far its whole lines go.
struct BodyEnd {
  bool found = false;          // a separator line (73 "=", CR LF) ends the body
  std::size_t bytes = 0;       // the body's bytes before it (or its whole lines)
  std::uint64_t lines = 0;     // the body's lines (or its whole lines)
  std::size_t firstLine = 0;   // the first body line's bytes, CR LF included
  bool operator==(const BodyEnd&) const = default;
};

// The end of the body that starts at `begin` (the start of a line) among the
// bytes up to `end`: found when a separator line with its CR LF lies there
// and every line before it ends in CR LF, holds no other CR, LF, NUL or
// Ctrl-Z and is at most `longest` bytes long. Not found, but with the whole
// lines that lie there, when every byte up to end is so and the last line
// runs on behind end; nothing when any is not.
BodyEnd FindBodyEnd(const char* begin, const char* end, std::size_t longest);

// The same pass with plain byte tests, whatever the processor: the reference
// that the vector form is held to.
BodyEnd FindBodyEndPortable(const char* begin, const char* end, std::size_t longest);

// Which form FindBodyEnd uses on this processor: "avx2", "sse2" or "portable".
const char* ScanForm();

// Every form this processor can run, the plain one among them, so that a
// test can hold each to the plain one, whichever is chosen here.
struct PassForm {
  const char* name;
  BodyEnd (*find)(const char* begin, const char* end, std::size_t longest);
};
std::vector<PassForm> PassForms();

// What ConvertBufferedMessage did.
enum class Outcome {
  NotTaken,   // the message is not in the common case: nothing was done
  Converted,  // converted; the next message starts behind the separator read
  Ended,      // converted; the source ended in its body
};

// Converts the message whose header starts at the front of the source's
// buffer, behind a separator line just read, when it is in the common case,
// keeping `place` as the line-by-line conversion keeps it. A body that the
// buffer does not hold whole is copied by CopyLinesUntil, with `spill`.
// Fails as the line-by-line conversion fails, at the same place.
Outcome ConvertBufferedMessage(TextFiles& files, Console& console, ConversionPlace& place,
                               Text& spill);

}  // namespace talvero::onepass
