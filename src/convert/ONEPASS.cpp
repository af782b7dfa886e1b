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

#if defined(__SSE2__)
#include <emmintrin.h>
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

#if defined(__SSE2__)
// The marks of a whole chunk, 16 bytes at a time.
inline ChunkMasks VectorMasks(const char* at) {
  ChunkMasks masks;
  const __m128i cr = _mm_set1_epi8(Cr);
  const __m128i lf = _mm_set1_epi8(Lf);
  const __m128i nul = _mm_setzero_si128();
  const __m128i ctrlZ = _mm_set1_epi8(CtrlZ);
  const __m128i equals = _mm_set1_epi8(SeparatorChar);
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
    const int shift = 16 * part;
    auto mark = [&](__m128i value) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(
                 _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, value))))
             << shift;
    };
    masks.cr |= mark(cr);
    masks.lf |= mark(lf);
    masks.stray |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
                       _mm_or_si128(_mm_cmpeq_epi8(bytes, nul), _mm_cmpeq_epi8(bytes, ctrlZ)))))
                   << shift;
    masks.equals |= mark(equals);
  }
  return masks;
}
#endif

constexpr std::uint64_t LowHalf = 0xFFFF'FFFFu;

// The bits below bit n (n up to 64).
constexpr std::uint64_t Below(std::size_t n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// True when the line at `at` is a separator line with its CR LF, all of it
// before end.
bool SeparatorAt(const char* at, const char* end) {
  constexpr std::size_t Size = SeparatorLength + 2;
  if (static_cast<std::size_t>(end - at) < Size) return false;
  return IsSeparatorLine(std::string_view(at, SeparatorLength)) && at[SeparatorLength] == Cr &&
         at[SeparatorLength + 1] == Lf;
}

template <bool Vector>
BodyEnd FindBodyEndWith(const char* begin, const char* end, std::size_t longest) {
  const auto total = static_cast<std::size_t>(end - begin);
  std::size_t lineStart = 0;  // of the line the pass is in
  std::uint64_t carry = 0;    // 1 when the chunk before ended in a CR
  BodyEnd body;
  for (std::size_t offset = 0; offset < total; offset += ChunkSize) {
    const std::size_t size = std::min(ChunkSize, total - offset);
    const char* const chunk = begin + offset;
    ChunkMasks masks;
#if defined(__SSE2__)
    if constexpr (Vector) {
      masks = size == ChunkSize ? VectorMasks(chunk) : PortableMasks(chunk, size);
    } else {
      masks = PortableMasks(chunk, size);
    }
#else
    masks = PortableMasks(chunk, size);
#endif
    // A separator line covers one of the aligned halves whole, wherever it
    // starts: the line that holds a half of "=" is looked at, from its start.
    std::size_t separator = total;
    for (int half = 0; half < 2 && separator == total; ++half) {
      if (((masks.equals >> (32 * half)) & LowHalf) != LowHalf) continue;
      const std::uint64_t crsBefore = masks.cr & Below(32 * static_cast<std::size_t>(half));
      const std::size_t start =
          crsBefore != 0 ? offset + 63 - static_cast<std::size_t>(std::countl_zero(crsBefore)) + 2
                         : lineStart;
      if (SeparatorAt(begin + start, end)) separator = start;
    }
    // Only the bytes before the separator line need be in the common case.
    std::uint64_t valid = Below(size);
    if (separator < offset + size) valid &= separator > offset ? Below(separator - offset) : 0;
    const std::uint64_t cr = masks.cr & valid;
    if ((masks.stray & valid) != 0 || (masks.lf & valid) != (((cr << 1) | carry) & valid)) {
      return {};
    }
    if (cr != 0) {
      const std::size_t first = offset + static_cast<std::size_t>(std::countr_zero(cr));
      if (first - lineStart > longest) return {};
      if (body.firstLine == 0) body.firstLine = first + 2;
      body.lines += static_cast<std::uint64_t>(std::popcount(cr));
      lineStart = offset + 63 - static_cast<std::size_t>(std::countl_zero(cr)) + 2;
    } else if (offset + size - lineStart > longest) {
      return {};
    }
    if (separator != total) {
      body.found = true;
      body.bytes = separator;
      if (body.lines == 0) body.firstLine = 0;
      return body;
    }
    carry = cr >> 63;
  }
  return {};
}

// The longest header line and the longest rewritten line 5 taken here: far
// from the longest text, so that no join of the rewrite can fail.
constexpr std::size_t HeaderLineLimit = 4096;
constexpr std::size_t RewrittenLimit = 16384;

// The longest body line taken here: well short of the longest line the
// rules read, so that its copy is the one-piece copy of CopyLinesUntil.
constexpr std::size_t BodyLineLimit = 32000;

constexpr auto Repeated(char c) {
  std::array<char, RuleLength> line{};
  line.fill(c);
  return line;
}
constexpr std::array<char, RuleLength> TopRule = Repeated(TopRuleChar);
constexpr std::array<char, RuleLength> BottomRule = Repeated(BottomRuleChar);
constexpr std::array<char, RuleLength> Equals = Repeated(SeparatorChar);
constexpr std::string_view Separator(Equals.data(), SeparatorLength);

// Makes lines one after another in room known to be large enough.
class LineMaker {
 public:
  explicit LineMaker(char* at) : at_(at) {}
  void Put(std::string_view bytes) {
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
  return FindBodyEndWith<true>(begin, end, longest);
}

BodyEnd FindBodyEndPortable(const char* begin, const char* end, std::size_t longest) {
  return FindBodyEndWith<false>(begin, end, longest);
}

const char* ScanForm() {
#if defined(__SSE2__)
  return "sse2";
#else
  return "portable";
#endif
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
  std::size_t patterns = 0;
  for (std::size_t found = line5.find(ConfPattern); found != std::string_view::npos;
       found = line5.find(ConfPattern, found + ConfPattern.size())) {
    ++patterns;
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
    for (std::size_t found = line5.find(ConfPattern); found != std::string_view::npos;
         found = line5.find(ConfPattern, from)) {
      conf += line5.substr(from, found - from);
      conf += ConfStart;
      conf += tail;
      conf += ' ';
      from = found + ConfPattern.size();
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
    for (std::size_t found = line5.find(ConfPattern); found != std::string_view::npos;
         found = line5.find(ConfPattern, from)) {
      out.Put(line5.substr(from, found - from));
      out.Put(ConfStart);
      out.Put(tail);
      out.Put(" ");
      from = found + ConfPattern.size();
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
  if (body.found && files.CopyBufferedLines(SourceFileNumber, OutputFileNumber, body.bytes,
                                            body.firstLine, body.lines, SeparatorLength + 2)) {
    return Outcome::Converted;
  }
  if (!files.CopyLinesUntil(SourceFileNumber, OutputFileNumber, Separator, spill)) {
    return Outcome::Ended;
  }
  return Outcome::Converted;
}

}  // namespace talvero::onepass
