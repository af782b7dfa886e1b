// The built program under a limit on file sizes (ulimit -f), which is a full
// disk to it: the write that passes the limit fails as a full disk, the run
// ends on the output stage's failure screen instead of being killed by
// SIGXFSZ, and $QX7.txt holds whole lines of the conversion.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::ReadAll;

TEST(FileSizeLimit, IsAFullDiskThatEndsOnTheOutputStage) {
  const support::TempDirectory scratch("talvero-limit");
  const fs::path& dir = scratch.path();
  const doubles::Messages messages = doubles::MakeMessages({.atLeastBytes = 16 * 1024, .bodyLines = 6});
  const std::string& source = messages.source;
  const std::string& converted = messages.converted;
  ASSERT_GT(converted.size(), 3u * 4096u);
  support::LayOutRun(dir, source, "older\r\n");

  // Files of at most 8 blocks of 512 bytes.
  const int raw = support::RunInShell(
      dir, ">'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'", "ulimit -f 8");
  ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(raw), 3) << ReadAll(dir / "out");
  EXPECT_TRUE(ReadAll(dir / "out").ends_with(
      "\r\n The path to your Parchly Directory is invalid!\r\n Please correct your TALVERO.CFG file.\r\n"))
      << ReadAll(dir / "out");
  std::string output_name = support::Dos(dir / "PARCHLY" / "$QX7.TXT");
  for (char& c : output_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // When the disk fills while messages are written, the line says which.
  const std::string errors = ReadAll(dir / "err");
  const std::string line = "talvero: output stage: Disk full: " + output_name;
  EXPECT_TRUE(errors == line + "\n" ||
              (errors.starts_with(line + ": while message ") && errors.ends_with(" was written\n")))
      << errors;

  // The output that did not fit is discarded whole: no part of it, and no
  // file of its own, is left in Parchly's directory.
  EXPECT_EQ(support::EntriesOf(dir / "PARCHLY"), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(dir / "MAIL" / "SAVED.TXT"), source);
  EXPECT_EQ(ReadAll(dir / "MAIL" / "TALVERO.BAK"), "older\r\n");
}

}  // namespace
