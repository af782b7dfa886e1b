// The body scan, in the forms the processors offer. See BODYSCAN.h for the
// rules a chunk meets and for the benchmark that measures this file.
#include "files/BODYSCAN.h"

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvero::bodyscan {

namespace {

// What one chunk holds: a mark per byte (bit i for byte i) for CR, for LF,
// for NUL or Ctrl-Z, and whether a 32-byte half of it is all "=".
struct ChunkMarks {
  std::uint64_t cr = 0;
  std::uint64_t lf = 0;
  std::uint64_t refused = 0;
  bool equalsHalf = false;
};

constexpr std::uint64_t HalfOnes = 0xFFFFFFFFu;

bool AnyHalfFull(std::uint64_t equals) {
  return (equals & HalfOnes) == HalfOnes || (equals >> 32) == HalfOnes;
}

ChunkMarks PortableMarks(const char* chunk) {
  ChunkMarks marks;
  std::uint64_t equals = 0;
  for (std::size_t i = 0; i < ChunkSize; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (chunk[i]) {
      case '\r': marks.cr |= bit; break;
      case '\n': marks.lf |= bit; break;
      case '\0':
      case '\x1A': marks.refused |= bit; break;
      case '=': equals |= bit; break;
      default: break;
    }
  }
  marks.equalsHalf = AnyHalfFull(equals);
  return marks;
}

// The chunks from `begin` on, as long as each is accepted; what they give
// is counted up to the end of the last line that ends in them. Every LF of an
// accepted chunk ends a line at or before that end, so the lines are the LF
// marks of the accepted chunks. The marks of a chunk come from `marksOf`, the
// one thing the forms differ in.
template <typename MarksOf>
[[gnu::always_inline]] inline Accepted Scan(const char* begin, const char* end,
                                               std::size_t longestLine, MarksOf marksOf) {
  const char* chunk = begin;
  // The start of the line that the accepted chunks leave open.
  const char* lineStart = begin;
  // A CR in the last byte of the chunk before: an LF must come first.
  std::uint64_t carry = 0;
  std::size_t lines = 0;
  while (static_cast<std::size_t>(end - chunk) >= ChunkSize) {
    // Any line that ends in this chunk or runs through it began at lineStart
    // or later: when even that one could not reach the limit, none can.
    if (static_cast<std::size_t>(chunk + ChunkSize - lineStart) >= longestLine) break;
    const ChunkMarks marks = marksOf(chunk);
    if (marks.refused != 0 || marks.equalsHalf) break;
    if (marks.lf != ((marks.cr << 1) | carry)) break;
    if (marks.lf != 0) {
      lineStart = chunk + (ChunkSize - static_cast<std::size_t>(std::countl_zero(marks.lf)));
      lines += static_cast<std::size_t>(std::popcount(marks.lf));
    }
    carry = marks.cr >> (ChunkSize - 1);
    chunk += ChunkSize;
  }
  return {static_cast<std::size_t>(lineStart - begin), lines};
}

#if defined(__x86_64__)
// Bit i for each byte i of the four 16-byte parts that equals `byte`.
inline std::uint64_t Marks16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i byte) {
  const auto mark = [byte](__m128i v) {
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, byte))));
  };
  return mark(a) | mark(b) << 16 | mark(c) << 32 | mark(d) << 48;
}

struct Sse2Marks {
  ChunkMarks operator()(const char* chunk) const {
    const auto* at = reinterpret_cast<const __m128i*>(chunk);
    const __m128i a = _mm_loadu_si128(at);
    const __m128i b = _mm_loadu_si128(at + 1);
    const __m128i c = _mm_loadu_si128(at + 2);
    const __m128i d = _mm_loadu_si128(at + 3);
    ChunkMarks marks;
    marks.cr = Marks16(a, b, c, d, _mm_set1_epi8('\r'));
    marks.lf = Marks16(a, b, c, d, _mm_set1_epi8('\n'));
    marks.refused =
        Marks16(a, b, c, d, _mm_setzero_si128()) | Marks16(a, b, c, d, _mm_set1_epi8('\x1A'));
    marks.equalsHalf = AnyHalfFull(Marks16(a, b, c, d, _mm_set1_epi8('=')));
    return marks;
  }
};

Accepted AcceptedLinesSse2(const char* begin, const char* end, std::size_t longestLine) {
  return Scan(begin, end, longestLine, Sse2Marks{});
}

// Bit i for each byte i of the two 32-byte halves that equals `byte`.
[[gnu::target("avx2")]] inline std::uint64_t Marks32(__m256i low, __m256i high, __m256i byte) {
  const auto lowMarks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)));
  const auto highMarks =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)));
  return static_cast<std::uint64_t>(lowMarks) | static_cast<std::uint64_t>(highMarks) << 32;
}

struct Avx2Marks {
  [[gnu::target("avx2")]] ChunkMarks operator()(const char* chunk) const {
    const auto* at = reinterpret_cast<const __m256i*>(chunk);
    const __m256i low = _mm256_loadu_si256(at);
    const __m256i high = _mm256_loadu_si256(at + 1);
    ChunkMarks marks;
    marks.cr = Marks32(low, high, _mm256_set1_epi8('\r'));
    marks.lf = Marks32(low, high, _mm256_set1_epi8('\n'));
    marks.refused = Marks32(low, high, _mm256_setzero_si256()) |
                    Marks32(low, high, _mm256_set1_epi8('\x1A'));
    marks.equalsHalf = AnyHalfFull(Marks32(low, high, _mm256_set1_epi8('=')));
    return marks;
  }
};

[[gnu::target("avx2")]] Accepted AcceptedLinesAvx2(const char* begin, const char* end,
                                                      std::size_t longestLine) {
  return Scan(begin, end, longestLine, Avx2Marks{});
}
#endif

using ScanFunction = Accepted (*)(const char*, const char*, std::size_t);

struct Choice {
  ScanFunction scan;
  const char* form;
};

// Chosen once, when the program starts: the processor does not change.
Choice Choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return {AcceptedLinesAvx2, "avx2"};
  return {AcceptedLinesSse2, "sse2"};
#else
  return {AcceptedLinesPortable, "portable"};
#endif
}

const Choice Chosen = Choose();

}  // namespace

Accepted AcceptedLines(const char* begin, const char* end, std::size_t longestLine) {
  return Chosen.scan(begin, end, longestLine);
}

Accepted AcceptedLinesPortable(const char* begin, const char* end, std::size_t longestLine) {
  return Scan(begin, end, longestLine, [](const char* chunk) { return PortableMarks(chunk); });
}

const char* ScanForm() { return Chosen.form; }

}  // namespace talvero::bodyscan
