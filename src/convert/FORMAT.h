// FORMAT: the words and rules of the two message formats, the saved-messages
// file the conversion reads and the header layout Parchly reads. The
// conversion writes them, the check finds the next message by them and the
// diagnosis recognises and names them; each is written here once.
#pragma once

#include <algorithm>
#include <string_view>

namespace talvero {

// A separator line of the input: exactly 73 "=" and nothing else. It ends a
// message's body and is the next message's header line 1.
inline constexpr int SeparatorLength = 73;
inline constexpr char SeparatorChar = '=';

// The output header's line 1 (the top rule) and line 7 (the bottom rule): 75
// "=" and 75 "-". The input separator is 73 long, the two rules 75.
inline constexpr int RuleLength = 75;
inline constexpr char TopRuleChar = '=';
inline constexpr char BottomRuleChar = '-';

// The label in front of the last word of input line 2 on output line 2.
inline constexpr std::string_view BbsLabel = " BBS: ";

// The pattern replaced in input line 5, and the start of its replacement.
inline constexpr std::string_view ConfPattern = "  Conf: ";
inline constexpr std::string_view ConfStart = "Conf: ";

// True for a separator line.
constexpr bool IsSeparatorLine(std::string_view line) {
  return line.size() == SeparatorLength &&
         std::ranges::all_of(line, [](char c) { return c == SeparatorChar; });
}

}  // namespace talvero
