// ReplaceAll.
//
// The routine's meaning is that of a loop which, for each occurrence p, makes
// the text LeftPart(text, p - 1) + replacement + the rest behind the occurrence
// and then searches on from p + length of replacement. Since that search starts
// behind the inserted replacement, it only ever looks at the untouched rest of
// the original text. So the routine walks the original text once, left to
// right, and builds the result as it goes, instead of rebuilding the whole text
// for every occurrence. The length check is the one the loop's join makes: the
// text after the k-th replacement would be longer than MaxTextLength. When it
// fails, the caller's text holds what the loop had made of it until then: the
// replacements before the failing one, followed by the original rest.
#include "convert/REPLACST.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/RUNERROR.h"

namespace talvero {

namespace {

// The `length` bytes at `at` replaced by the replacement, in the text's own
// storage: the rest moves once, and the replacement is copied in.
void ReplaceOnce(Text& text, std::size_t at, std::size_t length, const Text& replacement) {
  const std::size_t rest = text.size() - at - length;
  const std::size_t size = text.size() - length + replacement.size();
  auto move = [&](char* bytes) {
    std::memmove(bytes + at + replacement.size(), bytes + at + length, rest);
    std::memcpy(bytes + at, replacement.data(), replacement.size());
  };
  if (size <= text.size()) {
    move(text.data());
    text.resize(size);
    return;
  }
  // Growing, the text keeps its bytes, and the size handed to the copy (which
  // the library of g++ 12 may hand grown) is not looked at.
  text.resize_and_overwrite(size, [&](char* bytes, std::size_t) {
    move(bytes);
    return size;
  });
}

}  // namespace

void ReplaceAll(Text& text, const Text& pattern, const Text& replacement,
                std::int16_t& replaced, std::int16_t& emptyPattern) {
  replaced = 0;
  if (pattern.empty()) {
    emptyPattern = -1;
    return;
  }
  emptyPattern = 0;
  if (pattern == replacement) return;

  const std::string_view original(text);
  std::size_t occurrence = original.find(pattern);
  if (occurrence == std::string_view::npos) return;

  const std::size_t limit = static_cast<std::size_t>(MaxTextLength);
  if (original.find(pattern, occurrence + pattern.size()) == std::string_view::npos) {
    // Failing, the one replacement leaves the text as it was.
    if (original.size() - pattern.size() + replacement.size() > limit) {
      Raise(Condition::IllegalFunctionCall, NoName);
    }
    ReplaceOnce(text, occurrence, pattern.size(), replacement);
    replaced = -1;
    return;
  }
  Text result;
  std::size_t copied = 0;  // bytes of the original already dealt with
  while (occurrence != std::string_view::npos) {
    const std::size_t before = result.size() + (occurrence - copied);
    const std::size_t rest = original.size() - occurrence - pattern.size();
    if (before + replacement.size() + rest > limit) {
      result.append(original.substr(copied));
      text = std::move(result);
      Raise(Condition::IllegalFunctionCall, NoName);
    }
    result.append(original.substr(copied, occurrence - copied));
    result.append(replacement);
    copied = occurrence + pattern.size();
    occurrence = original.find(pattern, copied);
  }
  result.append(original.substr(copied));
  text = std::move(result);
  replaced = -1;
}

}  // namespace talvero
