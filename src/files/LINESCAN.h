// The line scan: where in a run of bytes the next byte with a meaning of its
// own to the line rules (CR, LF, NUL, Ctrl-Z) stands.
//
// This is the program's hot loop for every line the body scan (BODYSCAN.h)
// does not take in bulk: headers, and the lines the bulk copy leaves. It is
// performance-critical, so it looks at a whole word (16 bytes with SSE2, else
// 8) in one step; keep it small and inlined into its callers.
// Its benchmark is tools/bench (the whole run and the conversion in-process,
// on a generated source; bench/convert_bench.cpp) and, for the reading alone,
// bench/textfile_bench.cpp: measure a change there, and profile it with
//   valgrind --tool=callgrind convert_bench --convert DIRECTORY
// on a source made by `convert_bench --generate MEGABYTES FILE`.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvero::linescan {

inline constexpr char Cr = '\x0D';
inline constexpr char Lf = '\x0A';
inline constexpr char Nul = '\x00';
inline constexpr char CtrlZ = '\x1A';

// The bytes with a meaning of their own to the line rules. A run of any
// others is taken from a buffer in one piece, as it would be one at a time.
inline constexpr std::array<bool, 256> LineBytes = [] {
  std::array<bool, 256> table{};
  for (char byte : {Cr, Lf, Nul, CtrlZ}) table[static_cast<unsigned char>(byte)] = true;
  return table;
}();

// How many bytes the scan looks at in one step. A buffer it scans has this
// many bytes of slack behind its data, so that a step may run past the data
// without leaving the buffer; what it sees there is never taken for data.
#if defined(__SSE2__)
inline constexpr std::size_t ScanWidth = 16;
#else
inline constexpr std::size_t ScanWidth = 8;
#endif

// Marks the bytes below 20h among the ScanWidth bytes at `at`: zero when there
// is none, else a mask whose lowest mark (FirstLow) is the first such byte.
// All four line bytes lie below 20h.
#if defined(__SSE2__)
using LowMask = unsigned;

inline LowMask LowBytes(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // A byte is below 20h when it is its own minimum with 1Fh.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<LowMask>(_mm_movemask_epi8(low));
}

inline std::size_t FirstLow(LowMask mask) {
  return static_cast<std::size_t>(std::countr_zero(mask));
}
#else
using LowMask = std::uint64_t;

// The word test is non-zero just when some byte of the word is below 20h; its
// lowest flag marks the first such byte exactly (flags above a true one may
// be false, never below), which is all the scan relies on.
inline LowMask LowBytes(const char* at) {
  constexpr std::uint64_t Ones = 0x0101010101010101u;
  constexpr std::uint64_t Highs = 0x8080808080808080u;
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return (word - Ones * 0x20) & ~word & Highs;
}

inline std::size_t FirstLow(LowMask mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}
#endif

// The first line byte in [from, end), or end. The buffer that holds the bytes
// has ScanWidth bytes of slack behind end.
[[gnu::always_inline]] inline const char* FindLineByte(const char* from, const char* end) {
  while (from < end) {
    const LowMask mask = LowBytes(from);
    if (mask == 0) {
      from += ScanWidth;
      continue;
    }
    const char* low = from + FirstLow(mask);
    if (low >= end) return end;
    if (LineBytes[static_cast<unsigned char>(*low)]) return low;
    from = low + 1;  // a control byte without meaning, such as a tab
  }
  return end;
}

// FindLineByte that also copies the bytes it looks at to `to`, a step at a
// time, for as long as a whole step fits below toEnd; null when one did not.
// The copy covers the bytes up to the one found and may run up to ScanWidth -
// 1 bytes beyond it: what lies there is to be written over or never taken.
[[gnu::always_inline]] inline const char* FindLineByteCopying(const char* from, const char* end,
                                                              char* to, const char* toEnd) {
  while (from < end) {
    if (to + ScanWidth > toEnd) return nullptr;
    std::memcpy(to, from, ScanWidth);
    const LowMask mask = LowBytes(from);
    if (mask == 0) {
      from += ScanWidth;
      to += ScanWidth;
      continue;
    }
    const char* low = from + FirstLow(mask);
    if (low >= end) return end;
    if (LineBytes[static_cast<unsigned char>(*low)]) return low;
    to += low + 1 - from;
    from = low + 1;
  }
  return end;
}

}  // namespace talvero::linescan
