// The one-pass conversion (ONEPASS.h). Its benchmark is tools/bench
// (bench/convert_bench.cpp; the instructions a byte and a message of each
// source shape with callgrind): measure a change there.
#include "convert/ONEPASS.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>

#include "convert/FORMAT.h"
#include "files/LINESCAN.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvero::onepass {

namespace {

using linescan::Cr;
using linescan::CtrlZ;
using linescan::Lf;
using linescan::Nul;

// The marks of one chunk, a bit for each of its bytes, the first byte the
// lowest bit: its CR and LF bytes, its NUL and Ctrl-Z bytes, its "=" bytes.
struct ChunkMasks {
  std::uint64_t cr = 0;
  std::uint64_t lf = 0;
  std::uint64_t stray = 0;
  std::uint64_t equals = 0;
};

// The marks of the first `size` bytes at `at` (at most a chunk), byte by
// byte; the bits behind them stay clear.
ChunkMasks PortableMasks(const char* at, std::size_t size) {
  ChunkMasks masks;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (at[i]) {
      case Cr: masks.cr |= bit; break;
      case Lf: masks.lf |= bit; break;
      case Nul:
      case CtrlZ: masks.stray |= bit; break;
      case SeparatorChar: masks.equals |= bit; break;
      default: break;
    }
  }
  return masks;
}

struct PortableForm {
  ChunkMasks operator()(const char* chunk) const { return PortableMasks(chunk, ChunkSize); }
  static unsigned Count(std::uint64_t bits) {
    unsigned count = 0;
    for (; bits != 0; bits &= bits - 1) ++count;
    return count;
  }
};

#if defined(__x86_64__)
// Bit i for each byte i of the four 16-byte parts that equals `byte`.
inline std::uint64_t Marks16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i byte) {
  const auto mark = [byte](__m128i v) {
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, byte))));
  };
  return mark(a) | mark(b) << 16 | mark(c) << 32 | mark(d) << 48;
}

struct Sse2Form {
  ChunkMasks operator()(const char* chunk) const {
    const auto* at = reinterpret_cast<const __m128i*>(chunk);
    const __m128i a = _mm_loadu_si128(at);
    const __m128i b = _mm_loadu_si128(at + 1);
    const __m128i c = _mm_loadu_si128(at + 2);
    const __m128i d = _mm_loadu_si128(at + 3);
    ChunkMasks masks;
    masks.cr = Marks16(a, b, c, d, _mm_set1_epi8(Cr));
    masks.lf = Marks16(a, b, c, d, _mm_set1_epi8(Lf));
    masks.stray = Marks16(a, b, c, d, _mm_setzero_si128()) | Marks16(a, b, c, d, _mm_set1_epi8(CtrlZ));
    masks.equals = Marks16(a, b, c, d, _mm_set1_epi8(SeparatorChar));
    return masks;
  }
  static unsigned Count(std::uint64_t bits) { return PortableForm::Count(bits); }
};

// Bit i for each byte i of the two 32-byte halves that equals `byte`.
[[gnu::target("avx2")]] inline std::uint64_t Marks32(__m256i low, __m256i high, __m256i byte) {
  const auto lowMarks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)));
  const auto highMarks =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)));
  return static_cast<std::uint64_t>(lowMarks) | static_cast<std::uint64_t>(highMarks) << 32;
}

// Every processor with AVX2 counts bits in one instruction too.
struct Avx2Form {
  [[gnu::target("avx2")]] ChunkMasks operator()(const char* chunk) const {
    const auto* at = reinterpret_cast<const __m256i*>(chunk);
    const __m256i low = _mm256_loadu_si256(at);
    const __m256i high = _mm256_loadu_si256(at + 1);
    ChunkMasks masks;
    masks.cr = Marks32(low, high, _mm256_set1_epi8(Cr));
    masks.lf = Marks32(low, high, _mm256_set1_epi8(Lf));
    masks.stray = Marks32(low, high, _mm256_setzero_si256()) |
                  Marks32(low, high, _mm256_set1_epi8(CtrlZ));
    masks.equals = Marks32(low, high, _mm256_set1_epi8(SeparatorChar));
    return masks;
  }
  [[gnu::target("popcnt")]] static unsigned Count(std::uint64_t bits) {
    return static_cast<unsigned>(__builtin_popcountll(bits));
  }
};
#endif

constexpr std::uint64_t LowHalf = 0xFFFF'FFFFu;

bool AnyHalfFull(std::uint64_t equals) {
  return (equals & LowHalf) == LowHalf || (equals >> 32) == LowHalf;
}

// The bits below bit n (n up to 64).
constexpr std::uint64_t Below(std::size_t n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

constexpr auto Repeated(char c) {
  std::array<char, RuleLength> line{};
  line.fill(c);
  return line;
}
constexpr std::array<char, RuleLength> TopRule = Repeated(TopRuleChar);
constexpr std::array<char, RuleLength> BottomRule = Repeated(BottomRuleChar);
constexpr std::array<char, RuleLength> Equals = Repeated(SeparatorChar);
constexpr std::string_view Separator(Equals.data(), SeparatorLength);

// True when the line at `at` is a separator line with its CR LF, all of it
// before end.
bool SeparatorAt(const char* at, const char* end) {
  return static_cast<std::size_t>(end - at) >= SeparatorLength + 2 &&
         std::memcmp(at, Equals.data(), SeparatorLength) == 0 && at[SeparatorLength] == Cr &&
         at[SeparatorLength + 1] == Lf;
}

// The pass over the chunks; the marks of a whole chunk and the count of its
// bits come from the form, the one thing the forms differ in. A chunk that
// has a half of "=", and the bytes behind the last whole chunk, are looked
// at the careful way, which finds the separator line and takes only the
// bytes before it.
template <typename Form>
[[gnu::always_inline]] inline BodyEnd Pass(const char* begin, const char* end,
                                           std::size_t longest, Form form) {
  const auto total = static_cast<std::size_t>(end - begin);
  std::size_t lineStart = 0;  // of the line the pass is in
  std::uint64_t carry = 0;    // 1 when the chunk before ended in a CR
  std::uint64_t lines = 0;
  std::size_t offset = 0;
  std::size_t separator = total;
  while (offset < total) {
    // The common chunk: whole, without a half of "=". Any line that ends in
    // it or runs through it began at lineStart or later: when even that one
    // is not too long, none is.
    ChunkMasks masks;
    for (;;) {
      if (offset + ChunkSize - lineStart > longest) return {};
      if (total - offset < ChunkSize) break;
      masks = form(begin + offset);
      if (AnyHalfFull(masks.equals)) break;
      if ((masks.stray | (masks.lf ^ ((masks.cr << 1) | carry))) != 0) return {};
      // Every LF ends a line.
      if (masks.lf != 0) {
        lines += form.Count(masks.lf);
        lineStart = offset + ChunkSize - static_cast<std::size_t>(std::countl_zero(masks.lf));
      }
      carry = masks.cr >> 63;
      offset += ChunkSize;
    }
    // A chunk with a half of "=", or the bytes behind the last whole chunk.
    // A separator line covers one of the aligned halves whole, wherever it
    // starts: the line that holds a half of "=" is looked at, from its start.
    const std::size_t size = std::min(ChunkSize, total - offset);
    if (size < ChunkSize) masks = PortableMasks(begin + offset, size);
    for (std::size_t half = 0; half < 2 && separator == total; ++half) {
      if (((masks.equals >> (32 * half)) & LowHalf) != LowHalf) continue;
      const std::uint64_t lfsBefore = masks.lf & Below(32 * half);
      const std::size_t start =
          lfsBefore != 0 ? offset + ChunkSize - static_cast<std::size_t>(std::countl_zero(lfsBefore))
                         : lineStart;
      if (SeparatorAt(begin + start, end)) separator = start;
    }
    // Only the bytes before the separator line need be in the common case.
    std::uint64_t valid = Below(size);
    if (separator < offset + size) valid &= separator > offset ? Below(separator - offset) : 0;
    const std::uint64_t cr = masks.cr & valid;
    const std::uint64_t lf = masks.lf & valid;
    if (((masks.stray & valid) | (lf ^ (((cr << 1) | carry) & valid))) != 0) return {};
    if (lf != 0) {
      lines += form.Count(lf);
      lineStart = offset + ChunkSize - static_cast<std::size_t>(std::countl_zero(lf));
    }
    if (separator != total) break;
    carry = cr >> 63;
    offset += ChunkSize;
  }
  BodyEnd body{separator != total, separator != total ? separator : lineStart, lines, 0};
  if (lines != 0) {
    body.firstLine = static_cast<std::size_t>(
        static_cast<const char*>(std::memchr(begin, Cr, body.bytes)) + 2 - begin);
  }
  return body;
}

#if defined(__x86_64__)
BodyEnd Sse2Pass(const char* begin, const char* end, std::size_t longest) {
  return Pass(begin, end, longest, Sse2Form{});
}

[[gnu::target("avx2,popcnt")]] BodyEnd Avx2Pass(const char* begin, const char* end,
                                                std::size_t longest) {
  return Pass(begin, end, longest, Avx2Form{});
}
#endif

using PassFunction = BodyEnd (*)(const char*, const char*, std::size_t);

struct Choice {
  PassFunction pass;
  const char* form;
};

// Chosen once, when the program starts: the processor does not change.
Choice Choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return {Avx2Pass, "avx2"};
  return {Sse2Pass, "sse2"};
#else
  return {FindBodyEndPortable, "portable"};
#endif
}

const Choice Chosen = Choose();

// The longest header line and the longest rewritten line 5 taken here: far
// from the longest text, so that no join of the rewrite can fail.
constexpr std::size_t HeaderLineLimit = 4096;
constexpr std::size_t RewrittenLimit = 16384;
constexpr std::size_t MostPatterns = 16;

// The pattern's one ":", which is rare in a line 5 and stands in every
// occurrence: the occurrences are found by it, left to right, each one
// behind the end of the one before, as a search that goes on behind each.
constexpr std::size_t PatternMark = ConfPattern.find(':');
static_assert(ConfPattern.find(':', PatternMark + 1) == std::string_view::npos);

// The longest body line taken here: well short of the longest line the
// rules read, so that its copy is the one-piece copy of CopyLinesUntil.
constexpr std::size_t BodyLineLimit = 32000;

// Makes lines one after another in room known to be large enough.
class LineMaker {
 public:
  explicit LineMaker(char* at) : at_(at) {}
  void Put(std::string_view bytes) {
    if (bytes.empty()) return;  // an empty view may point nowhere
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void End() {
    at_[0] = Cr;
    at_[1] = Lf;
    at_ += 2;
  }
  char* At() const { return at_; }
  void Back(char* to) { at_ = to; }

 private:
  char* at_;
};

}  // namespace

BodyEnd FindBodyEnd(const char* begin, const char* end, std::size_t longest) {
  return Chosen.pass(begin, end, longest);
}

BodyEnd FindBodyEndPortable(const char* begin, const char* end, std::size_t longest) {
  return Pass(begin, end, longest, PortableForm{});
}

const char* ScanForm() { return Chosen.form; }

std::vector<PassForm> PassForms() {
  std::vector<PassForm> forms = {{"portable", FindBodyEndPortable}};
#if defined(__x86_64__)
  forms.push_back({"sse2", Sse2Pass});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    forms.push_back({"avx2", Avx2Pass});
  }
#endif
  return forms;
}

Outcome ConvertBufferedMessage(TextFiles& files, Console& console, ConversionPlace& place,
                               Text& spill) {
  const std::string_view buffered = files.BufferedInput(SourceFileNumber);
  const char* const begin = buffered.data();
  const char* const end = begin + buffered.size();

  // Header lines 2 to 6, where they stand.
  std::array<std::string_view, 5> lines;
  const char* at = begin;
  for (std::string_view& line : lines) {
    const char* const lineEnd = linescan::FindLineByte(at, end);
    if (end - lineEnd < 2 || lineEnd[0] != Cr || lineEnd[1] != Lf) return Outcome::NotTaken;
    line = std::string_view(at, static_cast<std::size_t>(lineEnd - at));
    if (line.size() > HeaderLineLimit || IsSeparatorLine(line)) return Outcome::NotTaken;
    at = lineEnd + 2;
  }
  const std::string_view line2 = lines[0];
  const std::string_view line5 = lines[3];

  // The rewrite, measured: line 2 split at its last space, the tail of line
  // 5 from its last "(" put behind every "  Conf: " of it.
  const std::size_t paren = line5.rfind('(');
  if (paren == std::string_view::npos) return Outcome::NotTaken;
  const std::size_t space = line2.rfind(' ');
  const std::string_view word = space == std::string_view::npos ? line2 : line2.substr(space + 1);
  const std::string_view head =
      space == std::string_view::npos ? std::string_view() : line2.substr(0, space + 1);
  const std::string_view tail = line5.substr(paren);
  const std::size_t replacement = ConfStart.size() + tail.size() + 1;
  // Where the pattern stands in line 5, left to right, each search going on
  // behind the one found before; a line with more is left to the line rules.
  std::array<std::size_t, MostPatterns> found{};
  std::size_t patterns = 0;
  for (std::size_t from = 0, mark = PatternMark; mark < line5.size(); ++mark) {
    const void* next = std::memchr(line5.data() + mark, ConfPattern[PatternMark], line5.size() - mark);
    if (next == nullptr) break;
    mark = static_cast<std::size_t>(static_cast<const char*>(next) - line5.data());
    const std::size_t start = mark - PatternMark;
    if (start < from || line5.substr(start, ConfPattern.size()) != ConfPattern) continue;
    if (patterns == MostPatterns) return Outcome::NotTaken;
    found[patterns++] = start;
    from = start + ConfPattern.size();
  }
  const std::size_t rewritten = line5.size() + patterns * (replacement - ConfPattern.size());
  if (rewritten > RewrittenLimit) return Outcome::NotTaken;

  const BodyEnd body = FindBodyEnd(at, end, BodyLineLimit);

  // From here on the message is converted; nothing fails that the
  // line-by-line way would not fail at the same step.
  ++place.message;
  place.headerLine = files.LinesRead(SourceFileNumber);
  place.separatorSlot = 0;
  files.TakeBufferedLines(SourceFileNumber, static_cast<std::size_t>(at - begin), lines.size());
  place.phase = ConversionPlace::Phase::HeaderWrite;
  place.slot = 0;
  console.PrintLine(Text());

  const std::size_t size = 2 * (RuleLength + 2) + BbsLabel.size() + word.size() + head.size() +
                           lines[1].size() + lines[2].size() + rewritten + 5 * 2;
  const std::span<char> room = files.LineRoom(OutputFileNumber, size);
  if (room.empty()) {
    // Never with the limits above; made the way WriteLines takes it.
    Text label = Text(BbsLabel) + Text(word);
    Text conf;
    std::size_t from = 0;
    for (std::size_t i = 0; i < patterns; ++i) {
      conf += line5.substr(from, found[i] - from);
      conf += ConfStart;
      conf += tail;
      conf += ' ';
      from = found[i] + ConfPattern.size();
    }
    conf += line5.substr(from);
    conf.resize(conf.rfind('('));
    const std::array<std::string_view, 7> texts = {
        std::string_view(TopRule.data(), RuleLength), label, head, lines[1], lines[2], conf,
        std::string_view(BottomRule.data(), RuleLength)};
    files.WriteLines(OutputFileNumber, texts);
  } else {
    LineMaker out(room.data());
    out.Put(std::string_view(TopRule.data(), RuleLength));
    out.End();
    out.Put(BbsLabel);
    out.Put(word);
    out.End();
    out.Put(head);
    out.End();
    out.Put(lines[1]);
    out.End();
    out.Put(lines[2]);
    out.End();
    char* const conf = out.At();
    std::size_t from = 0;
    for (std::size_t i = 0; i < patterns; ++i) {
      out.Put(line5.substr(from, found[i] - from));
      out.Put(ConfStart);
      out.Put(tail);
      out.Put(" ");
      from = found[i] + ConfPattern.size();
    }
    out.Put(line5.substr(from));
    // Cut before the last "(" of the rewritten line; the tail holds one.
    const std::string_view made(conf, static_cast<std::size_t>(out.At() - conf));
    out.Back(conf + made.rfind('('));
    out.End();
    out.Put(std::string_view(BottomRule.data(), RuleLength));
    out.End();
    files.WriteMadeLines(OutputFileNumber, static_cast<std::size_t>(out.At() - room.data()));
  }

  place.phase = ConversionPlace::Phase::Body;
  if (body.found) {
    if (files.CopyBufferedLines(SourceFileNumber, OutputFileNumber, body.bytes, body.firstLine,
                                body.lines, SeparatorLength + 2)) {
      return Outcome::Converted;
    }
  } else if (body.bytes > 0) {
    // The body runs on behind the buffer: its whole lines here are copied
    // as the copy below would gather them, and the rest is left to it.
    (void)files.CopyBufferedLines(SourceFileNumber, OutputFileNumber, body.bytes, body.firstLine,
                                  body.lines, 0);
  }
  if (!files.CopyLinesUntil(SourceFileNumber, OutputFileNumber, Separator, spill)) {
    return Outcome::Ended;
  }
  return Outcome::Converted;
}

}  // namespace talvero::onepass
