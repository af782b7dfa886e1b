// Texts and the basic operations on them.
//
// A text is a byte string of 0 to 32,767 bytes, compared byte for byte, with no
// case folding and no trimming. Positions are 1-based; a search result of 0
// means there is no occurrence. Operations whose arguments are out of range
// raise "Illegal function call".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvero {

using Text = std::string;

inline constexpr int MaxTextLength = 32767;

// The first n characters; the whole text when n exceeds its length. n < 0 fails.
Text LeftPart(const Text& text, int n);

// The last n characters; the whole text when n exceeds its length. n < 0 fails.
Text RightPart(const Text& text, int n);

// Up to n characters from position start on. n < 0 or start < 1 fails; a start
// past the end gives the empty text.
Text MidPart(const Text& text, int start, int n);

// The smallest position p >= start where the whole pattern occurs, or 0.
// start < 1 fails. An empty text gives 0; an empty pattern gives start when
// start <= length, else 0.
int FindFrom(int start, const Text& text, const Text& pattern);

// FindFrom(1, text, pattern).
int Find(const Text& text, const Text& pattern);

// n copies of the first character of text. An empty text or n < 0 fails.
Text RepeatChar(int n, const Text& text);

// a followed by b; fails when the result would pass 32,767 characters.
Text Join(const Text& a, const Text& b);

// The same two operations on a text of the caller's, which keeps its storage,
// so that a loop that makes such texts over and over need not allocate:
// text becomes LeftPart(text, n), and text becomes Join(text, b). Each fails
// as its operation does and then leaves the text unchanged.
void KeepLeftPart(Text& text, int n);
void JoinOnto(Text& text, std::string_view b);

// The last position i at which the one-character text at i equals ch, or 0.
int LastPos(const Text& text, const Text& ch);

}  // namespace talvero
