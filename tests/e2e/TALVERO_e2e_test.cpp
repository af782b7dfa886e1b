// End-to-end runs of the built program in scratch directories, with standard
// output redirected to a file, no terminal and no COMSPEC: what a user's
// batch job sees.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::CrLf;
using support::Dos;
using support::ReadAll;
using support::WriteAll;

const std::string Separator(73, '=');
const std::string Banner = "TALVERO.EXE - DYX file converter v1.00";

struct Result {
  int status;
  std::string output;
};

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() { fs::create_directories(dir_ / "MAIL"); }

  void Configure(const std::string& parchly, const std::string& source) {
    WriteAll(dir_ / "TALVERO.cfg", CrLf({parchly, source}));
  }
  void Standard(const std::string& messages) { support::LayOutRun(dir_, messages); }

  // Runs the built program in the scratch directory with a bare environment:
  // no TERM, no COMSPEC, standard input from /dev/null, output to a file.
  Result Run() {
    const int raw = support::RunInShell(
        dir_, ">'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'");
    Result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(dir_ / "out")};
    fs::remove(dir_ / "out");
    return result;
  }

  const support::TempDirectory scratch_{"talvero-e2e"};
  const fs::path dir_ = scratch_.path();
};

const std::string Greeting = CrLf({Banner, "", " Hi ya!   :)", "", " Converting your DYX files now."});

TEST_F(EndToEnd, ConvertsBacksUpAndSaysSo) {
  Standard(CrLf({Separator, "Saved from HARBOUR", "From: ANN", "Subj: Hi", "  Conf: Radio (HAM)",
                 "Msg: 1", "Hello", Separator, "Saved from NORTH", "From: BOB", "Subj: Re",
                 "  Conf: News (NEWS)", "Msg: 2"}));
  const Result result = Run();
  EXPECT_EQ(result.status, 0) << ReadAll(dir_ / "err");
  // Two messages, two blank lines; the interpreter says it found no older
  // backup; the farewell.
  EXPECT_EQ(result.output, Greeting + CrLf({"", ""}) + "File not found\r\n" +
                               CrLf({"", "  Thanks for using Parchly!  :)"}));
  const std::string top(75, '='), bottom(75, '-');
  EXPECT_EQ(ReadAll(dir_ / "PARCHLY" / "$QX7.txt"),
            CrLf({top, " BBS: HARBOUR", "Saved from ", "From: ANN", "Subj: Hi", "Conf: (HAM) Radio ",
                  bottom, "Hello", top, " BBS: NORTH", "Saved from ", "From: BOB", "Subj: Re",
                  "Conf: (NEWS) News ", bottom}));
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / "TALVERO.BAK"));
  EXPECT_FALSE(fs::exists(dir_ / "MAIL" / "SAVED.TXT"));
}

TEST_F(EndToEnd, MissingConfigurationEndsWithStatus1) {
  const Result result = Run();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            Banner + "\r\n" + "\r\n Cannot find TALVERO.CFG file in this directory!\r\n");
}

TEST_F(EndToEnd, SecondRunEndsWithStatus2AndKeepsTheBackup) {
  Standard(CrLf({Separator, "B", "l3", "l4", "  Conf: C (T)", "l6", "body"}));
  ASSERT_EQ(Run().status, 0);
  const std::string converted = ReadAll(dir_ / "PARCHLY" / "$QX7.txt");
  const Result again = Run();
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.output, Greeting + CrLf({"", " Either this file has already been converted or your "
                                               "TALVERO.CFG file is wrong."}));
  EXPECT_EQ(ReadAll(dir_ / "PARCHLY" / "$QX7.txt"), converted);
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / "TALVERO.BAK"));
}

TEST_F(EndToEnd, MissingParchlyDirectoryEndsWithStatus3) {
  WriteAll(dir_ / "MAIL" / "SAVED.TXT", CrLf({Separator, "B", "l3", "l4", "  Conf: C (T)", "l6"}));
  Configure(Dos(dir_ / "NOWHERE"), Dos(dir_ / "MAIL" / "SAVED.TXT"));
  const Result result = Run();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, Greeting + CrLf({"", " The path to your Parchly Directory is invalid!",
                                            " Please correct your TALVERO.CFG file."}));
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / "SAVED.TXT"));
  EXPECT_FALSE(fs::exists(dir_ / "NOWHERE"));
}

}  // namespace
