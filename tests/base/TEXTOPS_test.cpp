// The text operations, LastPos and ReplaceAll at their edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/REPLACST.h"
#include "base/TEXTOPS.h"
#include "base/RUNERROR.h"

namespace talvero {
namespace {

using namespace std::string_literals;

// The condition an operation raised, or none when it returned.
std::optional<Condition> RaisedBy(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const RunError& error) {
    return error.condition();
  }
  return std::nullopt;
}

Text Many(int n, char c) { return Text(static_cast<std::size_t>(n), c); }

struct PartCase {
  const char* call;
  Text result;
  Text expected;
};

TEST(TextParts, TakeTheCharactersTheCountsAndStartsName) {
  const Text hello = "hello";
  const std::vector<PartCase> cases = {
      {"LeftPart(hello, 0)", LeftPart(hello, 0), ""},
      {"LeftPart(hello, 2)", LeftPart(hello, 2), "he"},
      {"LeftPart(hello, 5)", LeftPart(hello, 5), "hello"},
      {"LeftPart(hello, 6)", LeftPart(hello, 6), "hello"},
      {"LeftPart(hello, 32767)", LeftPart(hello, 32767), "hello"},
      {"LeftPart(\"\", 0)", LeftPart("", 0), ""},
      {"LeftPart(\"\", 3)", LeftPart("", 3), ""},
      {"RightPart(hello, 0)", RightPart(hello, 0), ""},
      {"RightPart(hello, 2)", RightPart(hello, 2), "lo"},
      {"RightPart(hello, 5)", RightPart(hello, 5), "hello"},
      {"RightPart(hello, 6)", RightPart(hello, 6), "hello"},
      {"RightPart(\"\", 1)", RightPart("", 1), ""},
      {"MidPart(hello, 1, 2)", MidPart(hello, 1, 2), "he"},
      {"MidPart(hello, 2, 3)", MidPart(hello, 2, 3), "ell"},
      {"MidPart(hello, 4, 5)", MidPart(hello, 4, 5), "lo"},
      {"MidPart(hello, 5, 1)", MidPart(hello, 5, 1), "o"},
      {"MidPart(hello, 6, 1)", MidPart(hello, 6, 1), ""},
      {"MidPart(hello, 6, 0)", MidPart(hello, 6, 0), ""},
      {"MidPart(hello, 3, 0)", MidPart(hello, 3, 0), ""},
      {"MidPart(hello, 2, 32767)", MidPart(hello, 2, 32767), "ello"},
      {"MidPart(\"\", 1, 1)", MidPart("", 1, 1), ""},
      // Bytes are bytes: NUL and bytes above 7Fh are characters like any other.
      {"MidPart(a NUL b, 2, 1)", MidPart("a\0b"s, 2, 1), "\0"s},
      {"RightPart(x FFh, 1)", RightPart("x\xff", 1), "\xff"},
  };
  for (const PartCase& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
}

TEST(TextParts, RepeatCharRepeatsTheFirstCharacterOnly) {
  EXPECT_EQ(RepeatChar(75, "="), Many(75, '='));
  EXPECT_EQ(RepeatChar(0, "="), "");
  EXPECT_EQ(RepeatChar(3, "-+"), "---");
  EXPECT_EQ(RepeatChar(2, "\xb0"), "\xb0\xb0");
  EXPECT_EQ(RepeatChar(32767, "x"), Many(32767, 'x'));
}

struct FindCase {
  int start;
  Text text;
  Text pattern;
  int expected;
};

TEST(TextSearch, FindFromGivesTheFirstWholeOccurrenceAtOrAfterStart) {
  const std::vector<FindCase> cases = {
      // An empty text holds nothing, not even the empty pattern.
      {1, "", "", 0},
      {1, "", "a", 0},
      {3, "", "", 0},
      // The empty pattern is found at start while start lies inside the text.
      {1, "a", "", 1},
      {2, "ab", "", 2},
      {2, "a", "", 0},
      {1, "abcabc", "bc", 2},
      {2, "abcabc", "bc", 2},
      {3, "abcabc", "bc", 5},
      {5, "abcabc", "bc", 5},
      // Past the last position at which the pattern could begin.
      {6, "abcabc", "bc", 0},
      {10, "abc", "c", 0},
      {1, "abc", "abc", 1},
      {2, "abc", "abc", 0},
      {1, "ab", "abc", 0},
      {1, "aaa", "aa", 1},
      {2, "aaa", "aa", 2},
      // Matching is byte for byte: no case folding, spaces count.
      {1, "ABC", "b", 0},
      {1, "  conf: x", "  Conf: ", 0},
      {1, "x  Conf: y", " Conf: ", 3},
      {1, "a\0b"s, "\0"s, 2},
  };
  for (const FindCase& c : cases) {
    EXPECT_EQ(FindFrom(c.start, c.text, c.pattern), c.expected)
        << "FindFrom(" << c.start << ", \"" << c.text << "\", \"" << c.pattern << "\")";
  }
  EXPECT_EQ(Find("xyzz", "z"), 3);
  EXPECT_EQ(Find("", ""), 0);
  EXPECT_EQ(Find("xyz", ""), 1);
}

struct LastPosCase {
  Text text;
  Text ch;
  int expected;
};

TEST(TextSearch, LastPosGivesTheLastPositionOfExactlyOneCharacter) {
  const std::vector<LastPosCase> cases = {
      {"", " ", 0},
      {"", "", 0},
      {"abc", " ", 0},
      {"a b c", " ", 4},
      {"abc ", " ", 4},
      {" abc", " ", 1},
      {"(abc", "(", 1},
      {"a(b(c", "(", 4},
      // A ch that is not exactly one character long never matches.
      {"abc", "", 0},
      {"a((b", "((", 0},
      {"ABC", "b", 0},
      {"a\0b\0"s, "\0"s, 4},
      {"\\DIR\\FILE", "\\", 5},
  };
  for (const LastPosCase& c : cases) {
    EXPECT_EQ(LastPos(c.text, c.ch), c.expected)
        << "LastPos(\"" << c.text << "\", \"" << c.ch << "\")";
  }
}

TEST(TextJoin, JoinsUpToTheLongestText) {
  EXPECT_EQ(Join("ab", "cd"), "abcd");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(Many(32767, 'a'), ""), Many(32767, 'a'));
  EXPECT_EQ(Join("", Many(32767, 'a')), Many(32767, 'a'));
  EXPECT_EQ(Join(Many(32766, 'a'), "b"), Many(32766, 'a') + "b");
}

struct FailingCall {
  const char* call;
  std::function<void()> run;
};

TEST(TextFailures, ArgumentsOutOfRangeAreAnIllegalFunctionCall) {
  const std::vector<FailingCall> cases = {
      {"LeftPart(abc, -1)", [] { LeftPart("abc", -1); }},
      {"LeftPart(\"\", -1)", [] { LeftPart("", -1); }},
      {"RightPart(abc, -1)", [] { RightPart("abc", -1); }},
      {"MidPart(hello, 0, 1)", [] { MidPart("hello", 0, 1); }},
      {"MidPart(hello, -5, 1)", [] { MidPart("hello", -5, 1); }},
      {"MidPart(hello, 1, -1)", [] { MidPart("hello", 1, -1); }},
      {"MidPart(hello, 6, -1)", [] { MidPart("hello", 6, -1); }},
      {"MidPart(\"\", 0, 0)", [] { MidPart("", 0, 0); }},
      {"FindFrom(0, abc, a)", [] { FindFrom(0, "abc", "a"); }},
      {"FindFrom(0, \"\", \"\")", [] { FindFrom(0, "", ""); }},
      {"FindFrom(-1, abc, \"\")", [] { FindFrom(-1, "abc", ""); }},
      {"RepeatChar(-1, =)", [] { RepeatChar(-1, "="); }},
      {"RepeatChar(0, \"\")", [] { RepeatChar(0, ""); }},
      {"RepeatChar(5, \"\")", [] { RepeatChar(5, ""); }},
      {"RepeatChar(-1, \"\")", [] { RepeatChar(-1, ""); }},
      {"RepeatChar(32768, =)", [] { RepeatChar(32768, "="); }},
      {"Join(32767 chars, a)", [] { Join(Many(32767, 'x'), "a"); }},
      {"Join(a, 32767 chars)", [] { Join("a", Many(32767, 'x')); }},
      {"Join(16384 chars, 16384 chars)", [] { Join(Many(16384, 'x'), Many(16384, 'y')); }},
  };
  for (const FailingCall& c : cases) {
    EXPECT_EQ(RaisedBy(c.run), Condition::IllegalFunctionCall) << c.call;
  }
}

// ReplaceAll

struct ReplaceCase {
  Text text;
  Text pattern;
  Text replacement;
  Text expected;
  std::int16_t replaced;
  std::int16_t emptyPattern;
};

struct ReplaceResult {
  Text text;
  std::int16_t replaced;
  std::int16_t emptyPattern;
};

// Runs ReplaceAll with both flags set to a value it never writes, so that a
// flag the routine forgot to write shows up.
ReplaceResult Replace(Text text, const Text& pattern, const Text& replacement) {
  std::int16_t replaced = 7;
  std::int16_t emptyPattern = 7;
  ReplaceAll(text, pattern, replacement, replaced, emptyPattern);
  return {text, replaced, emptyPattern};
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutLookingBack) {
  const std::vector<ReplaceCase> cases = {
      // Occurrences do not overlap.
      {"aaa", "aa", "b", "ba", -1, 0},
      // With an empty replacement the search goes on at the following character.
      {"aaaa", "aa", "", "", -1, 0},
      {"xaabb", "ab", "", "xab", -1, 0},
      // A replacement holding the pattern is never searched again: the routine ends.
      {"aa", "a", "aa", "aaaa", -1, 0},
      // Nor is a pattern that the replacement forms with the text behind or before it.
      {"abb", "ab", "a", "ab", -1, 0},
      {"aab", "ab", "b", "ab", -1, 0},
      {"abcab", "ab", "X", "XcX", -1, 0},
      {"ab", "ab", "", "", -1, 0},
      {"xab", "ab", "longer", "xlonger", -1, 0},
      {"  Conf: A  Conf: B", "  Conf: ", "Conf: (T) ", "Conf: (T) AConf: (T) B", -1, 0},
      // The empty pattern: nothing happens, and the routine says why.
      {"abc", "", "x", "abc", 0, -1},
      {"", "", "", "", 0, -1},
      // A pattern equal to its replacement is not replaced, though it occurs.
      {"abab", "ab", "ab", "abab", 0, 0},
      // A pattern that does not occur.
      {"abc", "x", "y", "abc", 0, 0},
      {"", "a", "b", "", 0, 0},
      {"ab", "abc", "x", "ab", 0, 0},
      // Matching is case-sensitive.
      {"  conf: Net (X)", "  Conf: ", "Conf: (X) ", "  conf: Net (X)", 0, 0},
      {"  CONF: Net (X)", "  Conf: ", "Conf: (X) ", "  CONF: Net (X)", 0, 0},
  };
  for (const ReplaceCase& c : cases) {
    const ReplaceResult r = Replace(c.text, c.pattern, c.replacement);
    const std::string call =
        "ReplaceAll(\"" + c.text + "\", \"" + c.pattern + "\", \"" + c.replacement + "\")";
    EXPECT_EQ(r.text, c.expected) << call;
    EXPECT_EQ(r.replaced, c.replaced) << call;
    EXPECT_EQ(r.emptyPattern, c.emptyPattern) << call;
  }
}

TEST(ReplaceAll, MayGrowTheTextToExactlyTheLongestText) {
  const ReplaceResult r = Replace(Many(32764, 'x') + "ab", "ab", "abc");
  EXPECT_EQ(r.text, Many(32764, 'x') + "abc");
  EXPECT_EQ(r.replaced, -1);
}

TEST(ReplaceAll, ShrinkingTheLongestTextNeverFails) {
  const ReplaceResult r = Replace(Many(32767, 'a'), "a", "");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.replaced, -1);
}

TEST(ReplaceAll, FailsWhenAReplacementWouldPassTheLongestText) {
  Text text = Many(32765, 'x') + "ab";
  std::int16_t replaced = 7;
  std::int16_t emptyPattern = 7;
  EXPECT_EQ(RaisedBy([&] { ReplaceAll(text, "ab", "abc", replaced, emptyPattern); }),
            Condition::IllegalFunctionCall);
  EXPECT_EQ(text, Many(32765, 'x') + "ab");
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(emptyPattern, 0);
}

TEST(ReplaceAll, AFailureKeepsTheReplacementsMadeBeforeIt) {
  // The first replacement brings the text to 32,767 characters; the second
  // would pass it. The text holds what the loop had made of it by then.
  Text text = "a" + Many(32764, 'x') + "a";
  std::int16_t replaced = 7;
  std::int16_t emptyPattern = 7;
  EXPECT_EQ(RaisedBy([&] { ReplaceAll(text, "a", "bb", replaced, emptyPattern); }),
            Condition::IllegalFunctionCall);
  EXPECT_EQ(text, "bb" + Many(32764, 'x') + "a");
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(emptyPattern, 0);
}

}  // namespace
}  // namespace talvero
