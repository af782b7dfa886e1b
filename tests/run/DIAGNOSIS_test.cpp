// The words of a diagnosis: texts quoted so that what is invisible shows,
// blanks at the ends of a line counted, counts grouped by thousands.
#include "run/DIAGNOSIS.h"

#include <gtest/gtest.h>

#include <string>

namespace talvero {
namespace {

// Each case pairs a raw text with its exact quoted form: a tab becomes <09>, and bytes from 7F up
// show as two uppercase hex digits. The last two rows pin the cut: 60 characters stay whole, while
// 61 keep the first 60, with the dots outside the closing quote.
TEST(Diagnosis, QuotesTextsWithTheirInvisibleBytesShown) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"  Conf: Local News", "\"  Conf: Local News\""},
      {"tab\tand CR\r", "\"tab<09>and CR<0D>\""},
      {"DEL\x7F and \xC4", "\"DEL<7F> and <C4>\""},
      {std::string(60, 'x'), "\"" + std::string(60, 'x') + "\""},
      {std::string(61, 'x'), "\"" + std::string(60, 'x') + "\"..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.text), c.quoted) << c.text;
}

TEST(Diagnosis, CountsTheBlanksAtTheEndsOfALine) {
  struct Case {
    std::string text;
    std::string ends;    // BlankEnds
    std::string ending;  // EndingBlanks
  };
  // Mixed blanks share one count, so a space and a tab give "2 spaces and tabs". An all-blank line
  // counts once in BlankEnds, yet wholly as an ending in EndingBlanks.
  const Case cases[] = {
      {"PARCHLY", "", ""},
      {"", "", ""},
      {"PARCHLY  ", "ends in 2 spaces", "ends in 2 spaces"},
      {" PARCHLY", "begins with 1 space", ""},
      {"\tPARCHLY \t", "begins with 1 tab and ends in 2 spaces and tabs",
       "ends in 2 spaces and tabs"},
      {"   ", "is nothing but 3 spaces", "ends in 3 spaces"},
  };
  for (const Case& c : cases) {
    // Quoted makes a failing row's tabs visible.
    EXPECT_EQ(BlankEnds(c.text), c.ends) << Quoted(c.text);
    EXPECT_EQ(EndingBlanks(c.text), c.ending) << Quoted(c.text);
  }
}

TEST(Diagnosis, GroupsCountsByThousands) {
  EXPECT_EQ(Grouped(0), "0");
  // 999 and 1000 straddle the first comma; 1234567 needs two.
  EXPECT_EQ(Grouped(999), "999");
  EXPECT_EQ(Grouped(1000), "1,000");
  EXPECT_EQ(Grouped(5873), "5,873");
  EXPECT_EQ(Grouped(185163), "185,163");
  EXPECT_EQ(Grouped(1234567), "1,234,567");
}

}  // namespace
}  // namespace talvero
