// The basic text operations. Each one checks its arguments first and raises
// "Illegal function call" for a count, start or length out of range; none of
// them changes its arguments.
#include "base/TEXTOPS.h"

#include <string.h>

#include <cstddef>
#include <string_view>

#include "base/RUNERROR.h"

namespace talvero {

namespace {

int LengthOf(const Text& text) { return static_cast<int>(text.size()); }

// The first n characters of text, n already known to lie in 0 .. length.
Text Head(const Text& text, int n) { return text.substr(0, static_cast<std::size_t>(n)); }

}  // namespace

Text LeftPart(const Text& text, int n) {
  if (n < 0) Raise(Condition::IllegalFunctionCall, NoName);
  if (n >= LengthOf(text)) return text;
  return Head(text, n);
}

Text RightPart(const Text& text, int n) {
  if (n < 0) Raise(Condition::IllegalFunctionCall, NoName);
  if (n >= LengthOf(text)) return text;
  return text.substr(text.size() - static_cast<std::size_t>(n));
}

Text MidPart(const Text& text, int start, int n) {
  if (n < 0 || start < 1) Raise(Condition::IllegalFunctionCall, NoName);
  if (start > LengthOf(text) || n == 0) return Text();
  return text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n));
}

int FindFrom(int start, const Text& text, const Text& pattern) {
  if (start < 1) Raise(Condition::IllegalFunctionCall, NoName);
  // An empty text holds nothing, not even the empty pattern.
  if (text.empty() || start > LengthOf(text)) return 0;
  if (pattern.empty()) return start;
  const std::string_view haystack(text);
  const std::size_t found = haystack.find(pattern, static_cast<std::size_t>(start - 1));
  if (found == std::string_view::npos) return 0;
  return static_cast<int>(found) + 1;
}

int Find(const Text& text, const Text& pattern) { return FindFrom(1, text, pattern); }

Text RepeatChar(int n, const Text& text) {
  // No text can be longer than MaxTextLength, so a larger count is as
  // impossible to satisfy as a negative one.
  if (text.empty() || n < 0 || n > MaxTextLength) Raise(Condition::IllegalFunctionCall, NoName);
  return Text(static_cast<std::size_t>(n), text.front());
}

Text Join(const Text& a, const Text& b) {
  if (a.size() + b.size() > static_cast<std::size_t>(MaxTextLength)) {
    Raise(Condition::IllegalFunctionCall, NoName);
  }
  Text joined;
  joined.reserve(a.size() + b.size());
  joined += a;
  joined += b;
  return joined;
}

void KeepLeftPart(Text& text, int n) {
  if (n < 0) Raise(Condition::IllegalFunctionCall, NoName);
  if (n < LengthOf(text)) text.resize(static_cast<std::size_t>(n));
}

void JoinOnto(Text& text, std::string_view b) {
  if (text.size() + b.size() > static_cast<std::size_t>(MaxTextLength)) {
    Raise(Condition::IllegalFunctionCall, NoName);
  }
  text += b;
}

int LastPos(const Text& text, const Text& ch) {
  // One character of the text is compared with the whole of ch, so a ch that
  // is not exactly one character long can never match.
  if (ch.size() != 1 || text.empty()) return 0;
#ifdef __GLIBC__
  const void* found = ::memrchr(text.data(), static_cast<unsigned char>(ch.front()), text.size());
  if (found == nullptr) return 0;
  return static_cast<int>(static_cast<const char*>(found) - text.data()) + 1;
#else
  // A C library without memrchr (Windows).
  const std::size_t found = text.rfind(ch.front());
  if (found == Text::npos) return 0;
  return static_cast<int>(found) + 1;
#endif
}

}  // namespace talvero
