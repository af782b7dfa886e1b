// End-to-end runs of the built program in scratch directories, with standard
// output redirected to a file, no terminal and no COMSPEC: what a user's
// batch job sees.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
  std::string errors;  // standard error
};

// The DOS name of a path as the program reports it: upper case.
std::string Canonical(const fs::path& path) {
  std::string name = Dos(path);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() { fs::create_directories(dir_ / "MAIL"); }

  void Configure(const std::string& parchly, const std::string& source) {
    WriteAll(dir_ / "TALVERO.cfg", CrLf({parchly, source}));
  }
  void Standard(const std::string& messages) { support::LayOutRun(dir_, messages); }

  // Runs the built program in the scratch directory with a bare environment:
  // no TERM, no COMSPEC, standard input from /dev/null, output to a file.
  // `arguments` go to the program as the shell splits them.
  Result Run(const std::string& arguments = "") {
    const int raw = support::RunInShell(
        dir_,
        arguments + " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'");
    Result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(dir_ / "out"),
                  ReadAll(dir_ / "err")};
    fs::remove(dir_ / "out");
    fs::remove(dir_ / "err");
    return result;
  }

  // Every file below the scratch directory with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), dir_).string()] = ReadAll(entry.path());
      }
    }
    return files;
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
  EXPECT_EQ(result.errors, "") << "nothing on standard error after a success";
}

TEST_F(EndToEnd, MissingConfigurationEndsWithStatus1) {
  const Result result = Run();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            Banner + "\r\n" + "\r\n Cannot find TALVERO.CFG file in this directory!\r\n");
  EXPECT_EQ(result.errors, "talvero: configuration stage: File not found: " +
                               Canonical(dir_ / "TALVERO.CFG") + "\n");
}

// With no terminal at all (its own session, so no controlling terminal;
// input from /dev/null, output to files), as under cron or a service, nobody
// can see the failure screen or end its pause: the run ends at once, with the
// same lines and status.
TEST_F(EndToEnd, WithNoTerminalAtAllAFailureEndsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const int raw = support::RunInShell(
      dir_, ">'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'", {},
      "setsid -w");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("a failure with no terminal at all ended after %.3f s\n", seconds);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_LT(seconds, 1.0) << "the banner's and the failure's pauses waited (7 s)";
  EXPECT_EQ(ReadAll(dir_ / "out"),
            Banner + "\r\n" + "\r\n Cannot find TALVERO.CFG file in this directory!\r\n");
}

TEST_F(EndToEnd, ConfigurationWithLineFeedsAloneIsNamedOnStandardError) {
  Standard(CrLf({Separator, "B", "l3", "l4", "  Conf: C (T)", "l6"}));
  WriteAll(dir_ / "TALVERO.cfg",
           Dos(dir_ / "PARCHLY") + "\n" + Dos(dir_ / "MAIL" / "SAVED.TXT") + "\n");
  const Result result = Run();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "talvero: configuration stage: Input past end of file: " +
                               Canonical(dir_ / "TALVERO.CFG") +
                               "; the lines of TALVERO.cfg end in LF alone; they need CR LF: "
                               "sed -i 's/$/\\r/' TALVERO.cfg\n");
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / "SAVED.TXT"));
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
  EXPECT_EQ(again.errors,
            "talvero: source stage: File not found: " + Canonical(dir_ / "MAIL" / "SAVED.TXT") +
                "; TALVERO.BAK stands beside it: it may have been converted already\n");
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
  EXPECT_EQ(result.errors, "talvero: output stage: Path not found: " +
                               Canonical(dir_ / "NOWHERE" / "$QX7.txt") + "\n");
}

// An argument is never a run: whatever it is, the source, $QX7.txt and the
// older backup stay as they were, and nothing else appears.
struct ArgumentCase {
  const char* name;
  std::string arguments;  // as typed after the program's name
  int status;
  std::string outputStart;  // the start of standard output
  std::string errors;       // all of standard error
};

std::ostream& operator<<(std::ostream& out, const ArgumentCase& c) { return out << c.name; }

class Arguments : public EndToEnd, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, AnswerWithoutTouchingAFile) {
  const ArgumentCase& c = GetParam();
  Standard(CrLf({Separator, "B", "l3", "l4", "  Conf: C (T)", "l6"}));
  WriteAll(dir_ / "MAIL" / "TALVERO.BAK", "an older backup\r\n");
  WriteAll(dir_ / "PARCHLY" / "$QX7.txt", "an earlier conversion\r\n");
  const auto before = Files();

  const Result result = Run(c.arguments);

  EXPECT_EQ(result.status, c.status);
  EXPECT_TRUE(result.output.starts_with(c.outputStart)) << result.output;
  if (c.outputStart.empty()) {
    EXPECT_EQ(result.output, "");
  }
  EXPECT_EQ(result.errors, c.errors);
  EXPECT_EQ(Files(), before);
}

const std::string Unknown = "talvero: unknown argument '";
const std::string Refused = "': a run takes none and reads TALVERO.cfg in the current directory "
                            "(see talvero --help)\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(
        ArgumentCase{"Help", "--help", 0, "Usage: talvero\n", ""},
        ArgumentCase{"ShortHelp", "-h", 0, "Usage: talvero\n", ""},
        ArgumentCase{"Version", "--version", 0, "talvero 1.00\n", ""},
        ArgumentCase{"FileName", "SAVED.TXT", 64, "", Unknown + "SAVED.TXT" + Refused},
        ArgumentCase{"UnknownOption", "-x", 64, "", Unknown + "-x" + Refused},
        // Windows' way of asking for help is a path here, like any other.
        ArgumentCase{"WindowsHelp", "'/?'", 64, "", Unknown + "/?" + Refused},
        ArgumentCase{"HelpAndMore", "--help extra", 64, "", Unknown + "extra" + Refused},
        ArgumentCase{"Empty", "''", 64, "", Unknown + Refused}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Help, ThatCannotBeWrittenEndsWithStatus1AndSaysSo) {
  const support::TempDirectory scratch{"talvero-help"};
  const int raw = support::RunInShell(
      scratch.path(), "--help >/dev/full 2>'" + (scratch.path() / "err").string() + "'");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(ReadAll(scratch.path() / "err"), "talvero: cannot write to standard output\n");
}

// The help is filled in with this host's words: no marker stays, and a Linux
// user reads of / and of the manual page.
TEST(Help, SpeaksOfThisHost) {
  const support::TempDirectory scratch{"talvero-help"};
  const int raw = support::RunInShell(scratch.path(),
                                      "--help >'" + (scratch.path() / "out").string() + "'");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  const std::string help = ReadAll(scratch.path() / "out");
  EXPECT_EQ(help.find('@'), std::string::npos) << help;
  for (const std::string words : {"talvero --help | --version\n", "C:\\HOME\\ANN\\MAIL is /home/ann/mail",
                                  "128+n a signal ended the run", "man talvero\n"}) {
    EXPECT_NE(help.find(words), std::string::npos) << words << " not in\n" << help;
  }
}

TEST(Version, IsTheBannersFollowedByTheLicenceLine) {
  const support::TempDirectory scratch{"talvero-version"};
  const int raw = support::RunInShell(scratch.path(),
                                      "--version >'" + (scratch.path() / "out").string() + "'");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  const std::string output = ReadAll(scratch.path() / "out");
  const std::string version = output.substr(0, output.find('\n') + 1);
  EXPECT_EQ(version, "talvero 1.00\n");
  EXPECT_TRUE(Banner.ends_with(" v" + version.substr(8, version.size() - 9))) << Banner;
  EXPECT_EQ(output.substr(version.size()),
            "Copyright (c) 2026 the TALVERO developers. Released under the MIT License; no "
            "warranty.\n");
}

}  // namespace
