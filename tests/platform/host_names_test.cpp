// The naming rules that the DOS machine and the bundled interpreter share:
// ASCII letter case, the drive prefix and the components of a path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ASCII.h"
#include "platform/host_names.h"

namespace {

using talvero::EqualIgnoringCase;
using talvero::IsAsciiLetter;
using talvero::UpperAscii;

TEST(AsciiCase, OnlyTheLettersAToZChangeCase) {
  // The counter is an int because a char could never reach 256, and the loop would not end. Bytes
  // from 128 up become negative where char is signed, so the casts also try the functions with
  // negative values.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool lower = b >= 'a' && b <= 'z';
    const bool upper = b >= 'A' && b <= 'Z';
    // The cases of an ASCII letter lie 32 apart: 'a' is 97 and becomes 65, 'A'.
    EXPECT_EQ(UpperAscii(c), lower ? static_cast<char>(b - 32) : c) << "byte " << b;
    EXPECT_EQ(IsAsciiLetter(c), lower || upper) << "byte " << b;
  }
}

TEST(AsciiCase, EqualIgnoringCaseComparesEveryByte) {
  struct Row {
    const char* what;
    std::string_view a, b;
    bool equal;
  };
  // "@" is 64 and "`" is 96, the same distance as between the two cases of a letter, so comparing
  // with that bit masked out would wrongly call them equal.
  const Row rows[] = {
      {"same", "TALVERO.BAK", "TALVERO.BAK", true},
      {"letters differ in case", "talvero.bak", "TALVERO.BAK", true},
      {"lengths differ", "TALVERO.BA", "TALVERO.BAK", false},
      {"a letter differs", "TALVERO.BAC", "TALVERO.BAK", false},
      {"code page 437 letters keep their case", "\x87", "\x80", false},
      {"@ is not `", "@", "`", false},
      {"both empty", "", "", true},
  };
  for (const Row& row : rows) EXPECT_EQ(EqualIgnoringCase(row.a, row.b), row.equal) << row.what;
}

// A prefix is one character directly before a colon, letter or not; a drive letter must also be A
// to Z. So "1:X" has prefix '1' but no letter, and "AB:" has neither, its colon being third.
TEST(NamingRules, DrivePrefixAndDriveLetter) {
  struct Row {
    std::string_view name;
    std::optional<char> prefix, letter;
  };
  const Row rows[] = {
      {"d:\\MAIL", 'D', 'D'},   {"C:", 'C', 'C'},     {"c:x", 'C', 'C'},
      {"1:X", '1', std::nullopt}, {":X", std::nullopt, std::nullopt},
      {"D", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"\\D:", std::nullopt, std::nullopt}, {"AB:", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::DrivePrefix(row.name), row.prefix) << '"' << row.name << '"';
    EXPECT_EQ(platform::DriveLetter(row.name), row.letter) << '"' << row.name << '"';
  }
}

// Both slashes separate. "." and ".." are passed through, since resolving them is not done at this
// step.
TEST(NamingRules, PathComponentsLeaveOutEmptyParts) {
  struct Row {
    std::string_view path;
    std::vector<std::string_view> components;
  };
  const Row rows[] = {
      {"", {}},
      {"\\", {}},
      {"MAIL", {"MAIL"}},
      {"\\MAIL\\SAVED.TXT", {"MAIL", "SAVED.TXT"}},
      {"a/b\\c", {"a", "b", "c"}},
      {"a\\\\b\\", {"a", "b"}},
      {".\\..\\x", {".", "..", "x"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::PathComponents(row.path), row.components) << '"' << row.path << '"';
  }
}

}  // namespace
