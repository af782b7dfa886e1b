// ReplaceAll against the plain loop that defines it.
//
// Input: one byte for the pattern's length (0 to 31), one for the
// replacement's (0 to 255), one that repeats the text (1 to 8 times, so that
// texts near the 32,767 limit are cheap to reach), then the pattern, the
// replacement and the text. The model rebuilds the whole text for every
// occurrence and searches on behind the inserted replacement, exactly as the
// routine is defined; the routine under test must give the same text, the same
// flags, and fail exactly where the model's join passes 32,767 characters,
// leaving the text as the model had made it until then.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "convert/REPLACST.h"
#include "base/RUNERROR.h"

namespace {

using talvero::Text;

constexpr std::size_t Limit = 32767;

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "replaceall_fuzz: %s\n", what);
  std::abort();
}

// FindFrom with a start of at least 1: the smallest 1-based position p >=
// start where the pattern occurs, or 0.
std::size_t ModelFindFrom(std::size_t start, const Text& text, const Text& pattern) {
  if (text.empty() || start > text.size()) return 0;
  const std::size_t found = text.find(pattern, start - 1);
  return found == Text::npos ? 0 : found + 1;
}

struct ModelResult {
  Text text;
  std::int16_t replaced = 0;
  std::int16_t emptyPattern = 0;
  bool failed = false;
};

ModelResult ModelReplaceAll(Text text, const Text& pattern, const Text& replacement) {
  ModelResult r;
  r.replaced = 0;
  if (pattern.empty()) {
    r.emptyPattern = -1;
    r.text = std::move(text);
    return r;
  }
  r.emptyPattern = 0;
  if (pattern == replacement) {
    r.text = std::move(text);
    return r;
  }
  std::size_t p = ModelFindFrom(1, text, pattern);
  if (p == 0) {
    r.text = std::move(text);
    return r;
  }
  while (p != 0) {
    Text joined = text.substr(0, p - 1);
    joined += replacement;
    const std::size_t restStart = p - 1 + pattern.size();
    const Text rest = restStart < text.size() ? text.substr(restStart, Limit) : Text();
    if (joined.size() > Limit || joined.size() + rest.size() > Limit) {
      r.failed = true;
      r.text = std::move(text);
      return r;
    }
    joined += rest;
    text = std::move(joined);
    p = ModelFindFrom(p + replacement.size(), text, pattern);
  }
  r.replaced = -1;
  r.text = std::move(text);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t patternLength = data[0] % 32;
  const std::size_t replacementLength = data[1];
  const std::size_t repeat = 1 + data[2] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  if (rest.size() < patternLength + replacementLength) return 0;
  const Text pattern(rest.substr(0, patternLength));
  const Text replacement(rest.substr(patternLength, replacementLength));
  const std::string_view once = rest.substr(patternLength + replacementLength);
  Text text;
  for (std::size_t i = 0; i < repeat && text.size() + once.size() <= Limit; ++i) text += once;

  const ModelResult model = ModelReplaceAll(text, pattern, replacement);

  Text actual = text;
  std::int16_t replaced = 7;
  std::int16_t emptyPattern = 7;
  bool failed = false;
  try {
    talvero::ReplaceAll(actual, pattern, replacement, replaced, emptyPattern);
  } catch (const talvero::RunError& error) {
    if (error.condition() != talvero::Condition::IllegalFunctionCall) Fault("wrong condition");
    failed = true;
  }
  if (failed != model.failed) Fault(failed ? "failed where the loop does not" : "did not fail where the loop does");
  if (actual != model.text) Fault("text differs from the loop's");
  if (replaced != model.replaced) Fault("replaced flag differs");
  // The routine sets emptyPattern before it can fail, so it is compared on
  // every path.
  if (emptyPattern != model.emptyPattern) Fault("emptyPattern flag differs");
  return 0;
}
