// ReadLine takes runs of ordinary bytes from the buffer a word of 8 or 16 at a
// time. These cases put the bytes that end or shape a line, and the harmless
// control bytes that only look like them to a word test, at every place in a
// word and at the edges of a block, and read into a text that held a longer
// line before.
#include "files/TEXTFILE.h"

#include "textfile_fixture.h"

namespace talvero {
namespace {

using namespace std::string_literals;

TEST_F(TextFileTest, EveryLineByteIsFoundAtEveryPlaceInAWord) {
  struct Mark {
    std::string bytes;     // put into a run of letters
    std::string inLine;    // what of it stays in the line
    bool endsLine;         // the line ends there (and "rest" starts the next)
  };
  const Mark marks[] = {
      {"\r\n", "", true},         {"\r", "", true},
      {"\n", "\n", false},        {"\n\r", "\n\r", false},
      {"\0"s, "", false},         {"\t", "\t", false},
      {"\x1B", "\x1B", false},    {"\x1F", "\x1F", false},
      {"\x7F\x80\xFF", "\x7F\x80\xFF", false},
      {"\t\r", "\t", true},       {"\x01\n\x02", "\x01\n\x02", false},
  };
  for (const Mark& mark : marks) {
    for (std::size_t before = 0; before < 19; ++before) {
      const std::string head(before, 'a');
      SCOPED_TRACE(testing::Message() << "mark " << testing::PrintToString(mark.bytes)
                                      << " after " << before << " bytes");
      OpenSource(head + mark.bytes + "rest\r\n");
      const std::vector<Text> expected =
          mark.endsLine ? std::vector<Text>{head + mark.inLine, "rest"}
                        : std::vector<Text>{head + mark.inLine + "rest"};
      EXPECT_EQ(ReadAllLines(), expected);
      files_->CloseFile(1);
    }
  }
}

TEST_F(TextFileTest, ACtrlZInsideARunEndsTheFileThere) {
  for (std::size_t before = 1; before < 12; ++before) {
    SCOPED_TRACE(before);
    const std::string head(before, 'c');
    OpenSource(head + "\x1A" "behind\r\n");
    EXPECT_EQ(files_->ReadLine(1), head);
    EXPECT_EQ(files_->AtEnd(1), -1);
    files_->CloseFile(1);
  }
}

TEST_F(TextFileTest, LineBytesAtTheEdgesOfABlockAreFound) {
  // The CR of the first line lands on every byte from 504 to 519, so that the
  // last word of a block, its last byte and the first of the next all hold it.
  for (std::size_t length = 504; length < 520; ++length) {
    SCOPED_TRACE(length);
    const std::string first(length, 'e');
    OpenSource(first + "\r\n" + "\tsecond\n\rstill\r\n");
    EXPECT_EQ(ReadAllLines(), (std::vector<Text>{first, "\tsecond\n\rstill"}));
    files_->CloseFile(1);
  }
}

TEST_F(TextFileTest, TheLongestLineIsKeptAcrossBlocksWhereverItsEndFalls) {
  // 32,766 bytes fill 63 blocks and 510 bytes of the next; the next byte
  // passes the limit whether it is the last of a block or the first of one.
  for (std::size_t lead : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(lead);
    const std::string skip = std::string(lead, 's') + "\r";
    const std::string longest(32766, 'x');
    OpenSource(skip + longest + "\r\n" + skip + longest + "y");
    EXPECT_EQ(files_->ReadLine(1), std::string(lead, 's'));
    EXPECT_EQ(files_->ReadLine(1), longest);
    EXPECT_EQ(files_->ReadLine(1), std::string(lead, 's'));
    EXPECT_EQ(ConditionOf([&] { files_->ReadLine(1); }), Condition::IllegalFunctionCall);
    files_->CloseFile(1);
  }
}

TEST_F(TextFileTest, ReadingIntoATextReplacesWhatItHeld) {
  OpenSource("short\r\n\r\nlast");
  Text line(500, 'o');
  files_->ReadLine(1, line);
  EXPECT_EQ(line, "short");
  files_->ReadLine(1, line);
  EXPECT_EQ(line, "");
  files_->ReadLine(1, line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(ConditionOf([&] { files_->ReadLine(1, line); }), Condition::InputPastEndOfFile);
}

}  // namespace
}  // namespace talvero
