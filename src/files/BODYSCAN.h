// The body scan: how many bytes at the start of a run of body lines can be
// copied in one piece, because every line in them would be read and written
// unchanged by the line rules.
//
// This is the program's hot loop for message bodies: most bytes of a source
// pass through it once and are then copied with one memcpy. It looks at 64
// bytes at a time (a chunk) and accepts a chunk when it holds no NUL and no
// Ctrl-Z, when its LF bytes are exactly the bytes behind its CR bytes (a CR in
// the last byte of one chunk wants an LF in the first byte of the next), when
// neither 32-byte half of it is all "=" (a separator line of 73 "=" always
// covers one such half, wherever it starts), and when no line running through
// it could reach the longest line the rules allow. Whatever is not accepted
// is left to the line-by-line way, which knows every rule. SSE2 on every
// x86-64, AVX2 where the processor has it (chosen once, at start), and plain
// byte tests elsewhere.
//
// Its benchmark is tools/bench (the whole run and the conversion in-process,
// on generated sources of several shapes; bench/convert_bench.cpp): measure a
// change there, and profile it with
//   valgrind --tool=callgrind convert_bench --convert DIRECTORY
// on a source made by `convert_bench --generate MEGABYTES FILE`.
#pragma once

#include <cstddef>

namespace talvero::bodyscan {

inline constexpr std::size_t ChunkSize = 64;

// What a scan accepted: the bytes up to and including the line end of the
// last line that ends in accepted chunks, and how many lines that is (the
// reader counts lines for the diagnosis, and the scan has found their line
// ends already).
struct Accepted {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  bool operator==(const Accepted&) const = default;
};

// The bytes of [begin, end) that stand before the line end (CR LF) of the
// last line that ends in accepted chunks, counted from begin, line end
// included, and the lines they hold; nothing when no line ends there.
// `begin` must be the start of a line. Every line in what it counts ends in
// CR LF, holds no CR, LF, NUL or Ctrl-Z, is shorter than `longestLine` bytes
// and is no line of only "=" that is 63 or more bytes long.
Accepted AcceptedLines(const char* begin, const char* end, std::size_t longestLine);

// The same scan with plain byte tests, whatever the processor: the reference
// that the vector forms are held to.
Accepted AcceptedLinesPortable(const char* begin, const char* end, std::size_t longestLine);

// Which form AcceptedLines uses on this processor: "avx2", "sse2" or
// "portable".
const char* ScanForm();

}  // namespace talvero::bodyscan
