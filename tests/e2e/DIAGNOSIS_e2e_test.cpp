// The built program on the usual mistakes: what its line on standard error
// says (stage, file, message and line numbers, the hint), with the screen as
// it always was and the files as a failed run leaves them; and `talvero
// --check` on good, bad and broken setups, touching nothing and waiting for
// nothing. Every run has no controlling terminal (setsid), so that no pause
// waits, and a bare environment.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "doubles/pty.h"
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
const std::string Greeting =
    CrLf({Banner, "", " Hi ya!   :)", "", " Converting your DYX files now."});
const std::string ConfigScreen =
    Banner + "\r\n" + CrLf({"", " Cannot find TALVERO.CFG file in this directory!"});
const std::string SourceScreen =
    Greeting + CrLf({"", " Either this file has already been converted or your TALVERO.CFG "
                         "file is wrong."});
const std::string OutputScreen =
    CrLf({"", " The path to your Parchly Directory is invalid!",
          " Please correct your TALVERO.CFG file."});

std::string Upper(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// One message of the saved-messages file, its header's lines as a user's
// terminal program saves them.
std::vector<std::string> Message(int n, const std::string& conference = "  Conf: Local News (NEWS)") {
  return {Separator,
          "Saved by Ann from BOARD" + std::to_string(n),
          "From: ANN SMITH  To: ALL  Date: 03-12-94",
          "Subj: Note " + std::to_string(n),
          conference,
          "Msg: " + std::to_string(n) + " of 20",
          "Body of message " + std::to_string(n),
          ""};
}

// Messages 1 to `count`, each 8 lines long, with `change` applied to each.
std::string Messages(int count,
                     const std::function<std::vector<std::string>(int)>& make =
                         [](int n) { return Message(n); }) {
  std::vector<std::string> lines;
  for (int n = 1; n <= count; ++n) {
    const auto message = make(n);
    lines.insert(lines.end(), message.begin(), message.end());
  }
  return CrLf(lines);
}

struct Result {
  int status;
  std::string output;
  std::string errors;
};

// A file's bytes and modification time, and every name in the tree.
struct Snapshot {
  std::map<std::string, std::pair<std::string, std::int64_t>> files;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class Diagnosis : public ::testing::Test {
 public:
  Diagnosis() { fs::create_directories(dir_ / "MAIL"); }

  void Configure(const std::string& line1, const std::string& line2) {
    WriteAll(dir_ / "TALVERO.cfg", CrLf({line1, line2}));
  }
  void Standard(const std::string& source) { support::LayOutRun(dir_, source); }
  fs::path Source() const { return dir_ / "MAIL" / "SAVED.TXT"; }
  std::string SourceName() const { return Upper(Dos(Source())); }

  // The program in the scratch directory with `arguments`, no controlling
  // terminal, standard input from /dev/null and `environment` added to a
  // bare one. `program` is the built one unless told.
  Result Run(const std::string& arguments = "", const std::string& environment = "",
             const std::string& program = TALVERO_BINARY, const std::string& before = "") {
    const std::string command = "cd '" + dir_.string() + "' && env -i PATH=/usr/bin:/bin " +
                                environment + " " + before + " setsid -w '" + program + "' " +
                                arguments + " </dev/null >'" + (dir_ / "out").string() +
                                "' 2>'" + (dir_ / "err").string() + "'";
    const int raw = std::system(command.c_str());
    Result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(dir_ / "out"),
                  ReadAll(dir_ / "err")};
    fs::remove(dir_ / "out");
    fs::remove(dir_ / "err");
    return result;
  }

  Snapshot Take() const {
    Snapshot snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      const auto mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                         st.st_mtim.tv_nsec;
      snapshot.files[fs::relative(entry.path(), dir_).string()] = {
          entry.is_regular_file() ? ReadAll(entry.path()) : std::string("<directory>"), mtime};
    }
    return snapshot;
  }

  const support::TempDirectory scratch_{"talvero-diagnosis"};
  const fs::path dir_ = scratch_.path();
};

// Each usual mistake, made in a fresh directory laid out for a run.
struct Mistake {
  const char* name;
  std::function<void(Diagnosis&)> make;
  int status;
  std::string screen;                   // all of standard output
  std::vector<std::string> parts;       // each stands on the line on standard error
  std::string environment;              // added to the bare one
  bool sourceKept = true;               // the source keeps its bytes, its name and its time
};

class Mistakes : public Diagnosis, public ::testing::WithParamInterface<Mistake> {};

std::ostream& operator<<(std::ostream& out, const Mistake& m) { return out << m.name; }

TEST_P(Mistakes, AreNamedOnStandardErrorWithTheScreenAsItWas) {
  const Mistake& m = GetParam();
  m.make(*this);
  const std::string source = ReadAll(Source());
  const auto before = fs::exists(Source()) ? fs::last_write_time(Source()) : fs::file_time_type{};
  const Result result = Run("", m.environment);
  EXPECT_EQ(result.status, m.status) << result.errors;
  EXPECT_EQ(result.output, m.screen);
  ASSERT_TRUE(result.errors.ends_with("\n")) << result.errors;
  EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << "one line: " << result.errors;
  for (std::string part : m.parts) {
    for (auto at = part.find("<SOURCE>"); at != std::string::npos; at = part.find("<SOURCE>")) {
      part.replace(at, 8, SourceName());
    }
    for (auto at = part.find("<DIR>"); at != std::string::npos; at = part.find("<DIR>")) {
      part.replace(at, 5, Upper(Dos(dir_)));
    }
    EXPECT_NE(result.errors.find(part), std::string::npos)
        << "missing: " << part << "\nin: " << result.errors;
  }
  if (m.sourceKept && !source.empty()) {
    EXPECT_EQ(ReadAll(Source()), source);
    EXPECT_EQ(fs::last_write_time(Source()), before);
    EXPECT_FALSE(fs::exists(dir_ / "MAIL" / "TALVERO.BAK"));
  }
}

const std::string ConferenceWithoutTag = "  Conf: Local News";
// What a run's line says after the place of a conversion failure.
const std::string Stopped = " (the conversion stopped there; $QX7.txt is as before the run)";

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Mistakes,
    ::testing::Values(
        Mistake{"ConferenceLineWithoutItsTag",
                [](Diagnosis& d) {
                  d.Standard(Messages(5, [](int n) {
                    return Message(n, n == 3 ? ConferenceWithoutTag : "  Conf: Local News (NEWS)");
                  }));
                },
                3, Greeting + CrLf({"", ""}) + OutputScreen,
                {"talvero: output stage: Illegal function call: <SOURCE>: message 3 (header from "
                 "line 17): line 21, the conference line (header line 5), \"  Conf: Local "
                 "News\", has no \"(\""}, ""},
        Mistake{"HeaderShortByALine",
                [](Diagnosis& d) {
                  d.Standard(Messages(4, [](int n) {
                    auto m = Message(n);
                    if (n == 2) m.erase(m.begin() + 1);
                    return m;
                  }));
                },
                3, Greeting + CrLf({""}) + OutputScreen,
                {"<SOURCE>: message 2 (header from line 9)", "is line 12, header line 4",
                 "the header is short by a line"}, ""},
        Mistake{"ConvertedFileFedBack",
                [](Diagnosis& d) {
                  d.Standard(Messages(3));
                  ASSERT_EQ(d.Run().status, 0);
                  fs::copy_file(d.dir_ / "PARCHLY" / "$QX7.txt", d.Source());
                  fs::remove(d.dir_ / "MAIL" / "TALVERO.BAK");
                },
                3, Greeting + OutputScreen,
                {"message 1 (header from line 1): this looks like a converted $QX7.txt"}, ""},
        Mistake{"FileEndsInsideAHeader",
                [](Diagnosis& d) {
                  d.Standard(Messages(2) + CrLf({Separator, "Saved by Ann from X", "From: A"}));
                },
                3, Greeting + CrLf({"", ""}) + OutputScreen,
                {"Input past end of file: <SOURCE>: message 3 (header from line 17): the file "
                 "ends after line 19, inside the header, which has 3 lines of six"}, ""},
        Mistake{"FileEndsWithASeparator",
                [](Diagnosis& d) { d.Standard(Messages(2) + CrLf({Separator})); }, 3,
                Greeting + CrLf({"", ""}) + OutputScreen,
                {"the file ends with the separator line at line 17, after message 2"}, ""},
        Mistake{"LineOverTheLimit",
                [](Diagnosis& d) {
                  d.Standard(Messages(2) + CrLf({Separator, "Saved by Ann from X", "From: A",
                                                 "Subj: S", "  Conf: C (T)", "Msg: 1",
                                                 std::string(50000, 'x')}));
                },
                3, Greeting + CrLf({"", "", ""}) + OutputScreen,
                {"message 3 (header from line 17): line 23, in its body, is 50,000 bytes long"}, ""},
        Mistake{"LabelPastTheTextLimit",
                [](Diagnosis& d) {
                  d.Standard(CrLf({Separator, "S " + std::string(32762, 'B'), "From: A",
                                   "Subj: S", "  Conf: C (T)", "Msg: 1"}));
                },
                3, Greeting + OutputScreen,
                {"line 2, the board line (header line 2), is 32,764 bytes long, and \" BBS: \" "
                 "with its last word (32,762 bytes) would pass 32,767 bytes"}, ""},
        Mistake{"EmptySource", [](Diagnosis& d) { d.Standard(""); }, 3, Greeting + OutputScreen,
                {"Input past end of file: <SOURCE>: message 1: the file to convert is empty"}, ""},
        Mistake{"SourceWithLineFeedsAlone",
                [](Diagnosis& d) { d.Standard(Separator + "\nB\nC\nD\n  Conf: C (T)\nM\n"); }, 3,
                Greeting + OutputScreen,
                {"message 1 (header from line 1)", "end in LF alone; they need CR LF"}, ""},
        Mistake{"ConfigurationWithLineFeedsAlone",
                [](Diagnosis& d) {
                  d.Standard(Messages(1));
                  WriteAll(d.dir_ / "TALVERO.cfg", "PARCHLY\nMAIL\\SAVED.TXT\n");
                },
                1, ConfigScreen, {"configuration stage: Input past end of file", "LF alone"}, ""},
        Mistake{"SpacesAtTheEndOfParchlysDirectory",
                [](Diagnosis& d) {
                  d.Standard(Messages(1));
                  d.Configure("PARCHLY  ", "MAIL\\SAVED.TXT");
                },
                3, Greeting + OutputScreen,
                {"output stage: Path not found: <DIR>\\PARCHLY  \\$QX7.TXT",
                 "line 1 of TALVERO.cfg, \"PARCHLY  \", ends in 2 spaces"}, ""},
        Mistake{"SpaceAtTheEndOfTheSource",
                [](Diagnosis& d) {
                  d.Standard(Messages(1));
                  d.Configure("PARCHLY", "MAIL\\SAVED.TXT ");
                },
                2, SourceScreen, {"line 2 of TALVERO.cfg, \"MAIL\\SAVED.TXT \", ends in 1 space"}, ""},
        Mistake{"AnotherDrive",
                [](Diagnosis& d) {
                  d.Standard(Messages(1));
                  d.Configure("D:\\PARCHLY", "MAIL\\SAVED.TXT");
                },
                3, Greeting + OutputScreen,
                {"Path not found: D:\\PARCHLY\\$QX7.txt",
                 "drive D: does not exist here: C: is the root of this machine"}, ""},
        Mistake{"ComspecOfDos",
                [](Diagnosis& d) { d.Standard(Messages(2)); }, 3,
                Greeting + CrLf({"", ""}) + OutputScreen,
                {"Illegal function call: C:\\COMMAND.COM",
                 "COMSPEC names C:\\COMMAND.COM, which does not exist",
                 "the command interpreter of this machine is talvero-command"},
                "COMSPEC='C:\\COMMAND.COM'"},
        Mistake{"ComspecNamingADirectory",
                [](Diagnosis& d) { d.Standard(Messages(1)); }, 3,
                Greeting + CrLf({""}) + OutputScreen,
                {"COMSPEC names C:\\TMP, which is a directory or no ordinary file"},
                "COMSPEC='C:\\TMP'"},
        Mistake{"MissingSourceBesideABackup",
                [](Diagnosis& d) {
                  d.Standard(Messages(1));
                  fs::rename(d.Source(), d.dir_ / "MAIL" / "TALVERO.BAK");
                },
                2, SourceScreen, {"File not found: <SOURCE>; TALVERO.BAK stands beside it"}, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// The last usual mistakes of a new user, each with the whole line it gets on
// standard error (<DIR> the scratch directory's DOS name, <SOURCE> the
// source's, <HOST> the scratch directory's own path) and every file left as
// it was.
struct WholeLine {
  const char* name;
  std::function<void(Diagnosis&)> make;
  std::string arguments;
  int status;
  std::string line;
};

class WholeLines : public Diagnosis, public ::testing::WithParamInterface<WholeLine> {};

std::ostream& operator<<(std::ostream& out, const WholeLine& m) { return out << m.name; }

TEST_P(WholeLines, SayWhatIsWrongAndTouchNothing) {
  const WholeLine& m = GetParam();
  m.make(*this);
  const Snapshot before = Take();
  const Result result = Run(m.arguments, "HOME=/home/ann");
  std::string line = m.line;
  const std::pair<std::string, std::string> places[] = {
      {"<SOURCE>", SourceName()}, {"<DIR>", Upper(Dos(dir_))}, {"<HOST>", dir_.string()}};
  for (const auto& [marker, value] : places) {
    for (auto at = line.find(marker); at != std::string::npos; at = line.find(marker)) {
      line.replace(at, marker.size(), value);
    }
  }
  EXPECT_EQ(result.status, m.status);
  EXPECT_EQ(result.errors, line + "\n");
  EXPECT_TRUE(Take() == before) << "every file's bytes and time as they were";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, WholeLines,
    ::testing::Values(
        WholeLine{"ConfigurationOfOneLine",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1));
                    WriteAll(d.dir_ / "TALVERO.cfg", CrLf({"PARCHLY"}));
                  },
                  "", 1,
                  "talvero: configuration stage: Input past end of file: <DIR>\\TALVERO.CFG; "
                  "TALVERO.cfg has 1 line; it needs 2: Parchly's directory, then the file to "
                  "convert"},
        WholeLine{"LineEndFixAppliedTwice",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1));
                    WriteAll(d.dir_ / "talvero.CFG", "PARCHLY\r\r\nMAIL\\SAVED.TXT\r\r\n");
                    fs::remove(d.dir_ / "TALVERO.cfg");
                  },
                  "", 1,
                  "talvero: configuration stage: Illegal function call; the lines of TALVERO.cfg "
                  "end in CR CR LF: the CR LF fix was applied twice; take one CR away: "
                  "sed -i 's/\\r\\r$/\\r/' talvero.CFG"},
        WholeLine{"TildeInParchlysDirectory",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1));
                    d.Configure("~/bbs/parchly", "MAIL\\SAVED.TXT");
                  },
                  "", 3,
                  "talvero: output stage: Path not found: <DIR>\\~\\BBS\\PARCHLY\\$QX7.TXT; line 1 "
                  "of TALVERO.cfg, \"~/bbs/parchly\", holds ~: ~ and $-variables are not expanded "
                  "here; write the full path, such as C:\\HOME\\ANN\\BBS\\PARCHLY"},
        WholeLine{"VariableInTheSource",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1));
                    d.Configure("PARCHLY", "${HOME}/mail/SAVED.TXT");
                  },
                  "", 2,
                  "talvero: source stage: Path not found: <DIR>\\${HOME}\\MAIL\\SAVED.TXT; line 2 "
                  "of TALVERO.cfg, \"${HOME}/mail/SAVED.TXT\", holds ${HOME}: ~ and $-variables are "
                  "not expanded here; write the full path, such as C:\\HOME\\ANN\\MAIL\\SAVED.TXT"},
        WholeLine{"UnknownArgumentAfterTheCheck", [](Diagnosis& d) { d.Standard(Messages(1)); },
                  "--check --verbose", 64,
                  "talvero: unknown argument '--verbose': a run takes none and reads TALVERO.cfg "
                  "in the current directory (see talvero --help)"},
        WholeLine{"ControlByteInAnArgument", [](Diagnosis& d) { d.Standard(Messages(1)); },
                  "\"$(printf -- '--\\2337m')\"", 64,
                  "talvero: unknown argument '--<9B>7m': a run takes none and reads TALVERO.cfg "
                  "in the current directory (see talvero --help)"},
        WholeLine{"SourceOfLineFeedsAlone",
                  [](Diagnosis& d) {
                    d.Standard(Separator + "\nB\nC\nD\n  Conf: C (T)\nM\n");
                    fs::rename(d.Source(), d.dir_ / "MAIL" / "saved.txt");
                  },
                  "", 3,
                  "talvero: output stage: Input past end of file: <SOURCE>: message 1 (header from "
                  "line 1): the file ends after line 1, inside the header, which has 1 line of six; "
                  "each header has six: the separator, the board line, From, Subj, Conf and Msg; "
                  "the lines of the file to convert end in LF alone; they need CR LF: "
                  "sed -i 's/$/\\r/' <HOST>/MAIL/saved.txt" + Stopped},
        WholeLine{"SourceWithTheLineEndFixAppliedTwice",
                  [](Diagnosis& d) {
                    std::string source = Messages(1);
                    for (auto at = source.find("\r\n"); at != std::string::npos;
                         at = source.find("\r\n", at + 3)) {
                      source.insert(at, "\r");
                    }
                    d.Standard(source);
                  },
                  "", 3,
                  "talvero: output stage: Illegal function call: <SOURCE>: message 1 (header from "
                  "line 1): line 5, the conference line (header line 5), \"From: ANN SMITH  To: "
                  "ALL  Date: 03-12-94\", has no \"(\"; each header's fifth line needs one, after "
                  "the conference's name: \"  Conf: Local News (NEWS)\"; the lines of the file to "
                  "convert end in CR CR LF: the CR LF fix was applied twice; take one CR away: "
                  "sed -i 's/\\r\\r$/\\r/' <HOST>/MAIL/SAVED.TXT" + Stopped},
        WholeLine{"OneLineFeedAloneAndASeparatorAtTheEnd",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1) + "a body line\nwith a line feed inside\r\n" +
                               CrLf({Separator}));
                  },
                  "", 3,
                  "talvero: output stage: Input past end of file: <SOURCE>: the file ends with the "
                  "separator line at line 10, after message 1: no message follows it; remove that "
                  "line; line 9 of the file to convert holds a line feed without a carriage "
                  "return" + Stopped},
        WholeLine{"ControlByteInAName",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1));
                    d.Configure("PAR\x9b" "7mCHLY", "MAIL\\SAVED.TXT");
                  },
                  "", 3, "talvero: output stage: Path not found: <DIR>\\PAR<9B>7MCHLY\\$QX7.TXT"},
        WholeLine{"ControlCharacterInUtf8InAName",
                  [](Diagnosis& d) {
                    d.Standard(Messages(1));
                    d.Configure("B\xc3\xbc" "cher\xc2\x9b" "7m", "MAIL\\SAVED.TXT");
                  },
                  "", 3,
                  "talvero: output stage: Path not found: <DIR>\\B\xc3\xbc" "CHER<C2><9B>7M\\$QX7.TXT"}),
    [](const auto& row) { return std::string(row.param.name); });

// The bundled interpreter installed in a folder that only its owner may
// enter (a package built under umask 077): it is there, and the line says
// that it cannot be reached, and why, rather than that it is missing.
TEST_F(Diagnosis, AnInterpreterBehindAFolderOfMode0700CannotBeReached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Standard(Messages(1));
  const fs::path bin = dir_ / "usr" / "bin";
  const fs::path libexec = dir_ / "usr" / "libexec" / "talvero";
  fs::create_directories(bin);
  fs::create_directories(libexec);
  fs::copy_file(TALVERO_BINARY, bin / "talvero");
  fs::copy_file(TALVERO_COMMAND_BINARY, libexec / "talvero-command");
  for (const fs::path& folder : {dir_, dir_ / "usr", bin, dir_ / "usr" / "libexec", dir_ / "MAIL"}) {
    fs::permissions(folder, fs::perms(0755));
  }
  fs::permissions(libexec, fs::perms(0700));
  fs::permissions(dir_ / "PARCHLY", fs::perms(0777));
  fs::permissions(dir_ / "MAIL", fs::perms(0777));
  const Result result = Run("", "USER=nobody", (bin / "talvero").string(),
                            "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(result.status, 3);
  const std::string interpreter = Dos(libexec / "talvero-command");
  EXPECT_EQ(result.errors,
            "talvero: output stage: Illegal function call: " + Upper(interpreter) +
                "; the command interpreter talvero-command, which belongs beside talvero as " +
                interpreter + ", cannot be reached (permission: user nobody may not enter " +
                libexec.string() + " (drwx------, owner root)); $QX7.txt is the new conversion "
                "already, so the next run converts the same messages again\n");
  EXPECT_TRUE(fs::exists(Source())) << "the source keeps its name";
}

// The interpreter belongs beside the program: a talvero copied alone says
// where the missing one should be.
TEST_F(Diagnosis, AProgramCopiedWithoutItsInterpreterSaysWhereItBelongs) {
  Standard(Messages(1));
  const fs::path bin = dir_ / "BIN";
  fs::create_directories(bin);
  fs::copy_file(TALVERO_BINARY, bin / "talvero");
  const Result result = Run("", "", (bin / "talvero").string());
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, Greeting + CrLf({""}) + OutputScreen);
  EXPECT_NE(result.errors.find("the command interpreter talvero-command, which belongs beside "
                               "talvero as " + Dos(bin / "talvero-command") + ", does not exist"),
            std::string::npos)
      << result.errors;
}

// A source directory that the user may not change: the rename would be
// refused for want of access, which the finishing work finds before it
// erases anything, and the line says, naming the directory and the user,
// although the screen's condition is the one of a backup that exists.
TEST_F(Diagnosis, ARenameRefusedForWantOfAccessSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Standard(Messages(2));
  const fs::path bin = dir_ / "BIN";
  fs::create_directories(bin);
  fs::copy_file(TALVERO_BINARY, bin / "talvero");
  fs::copy_file(TALVERO_COMMAND_BINARY, bin / "talvero-command");
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(dir_ / "MAIL", fs::perms(0755));
  fs::permissions(dir_ / "PARCHLY", fs::perms(0777));
  fs::permissions(bin, fs::perms(0755));
  const Result result = Run("", "USER=nobody", (bin / "talvero").string(),
                            "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output.substr(result.output.size() - OutputScreen.size()), OutputScreen);
  const std::string mail = Upper(Dos(dir_ / "MAIL"));
  EXPECT_NE(result.errors.find("output stage: Access denied: " + mail + "\\TALVERO.BAK"),
            std::string::npos)
      << result.errors;
  EXPECT_NE(result.errors.find("the system would refuse to rename the converted file in " + mail),
            std::string::npos);
  EXPECT_NE(result.errors.find("user nobody may not change that directory; nothing was erased"),
            std::string::npos);
  EXPECT_EQ(result.errors.find("File already exists"), std::string::npos);
  EXPECT_TRUE(fs::exists(Source()));
}

// --check: the lines a user reads on standard output.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Diagnosis, CheckOnTheExampleFindsEveryMessageConvertsAndTouchesNothing) {
  support::LayOutRun(dir_, ReadAll(fs::path(TALVERO_SOURCE_DIR) / "examples" / "SAVED.TXT"),
                     "an older backup\r\n");
  WriteAll(dir_ / "PARCHLY" / "$QX7.txt", "printed already\r\n");
  const Snapshot before = Take();
  const Result result = Run("--check");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(LinesOf(result.output),
            (std::vector<std::string>{
                "talvero --check: " + SourceName() + " into " +
                    Upper(Dos(dir_ / "PARCHLY" / "$QX7.txt")),
                "3 messages: a run would convert all of the file"}));
  EXPECT_TRUE(Take() == before) << "every file's bytes and time as they were";
  // A run afterwards converts as if no check had been.
  EXPECT_EQ(Run().status, 0);
}

TEST_F(Diagnosis, CheckListsEveryBadMessageInOrderWithItsLines) {
  Standard(Messages(20, [](int n) {
    auto m = Message(n, n == 4 ? ConferenceWithoutTag : "  Conf: Local News (NEWS)");
    if (n == 9) m.erase(m.begin() + 1);  // a header short by its board line
    if (n == 15) m[4] = "  Conf: Local News ";
    return m;
  }));
  const Snapshot before = Take();
  const Result result = Run("--check");
  EXPECT_EQ(result.status, 3);
  const auto lines = LinesOf(result.output);
  ASSERT_EQ(lines.size(), 5u) << result.output;
  EXPECT_NE(lines[1].find("message 4 (header from line 25): line 29, the conference line"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("message 9 (header from line 65): the conference line \"  Conf: Local "
                          "News (NEWS)\" is line 68, header line 4"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("message 15 (header from line 112): line 116, the conference line "
                          "(header line 5), \"  Conf: Local News \", has no \"(\" (it ends in 1 "
                          "space)"),
            std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[4],
            "17 of 20 messages would convert; 3 stop a run, which would end at message 4 with 3 "
            "converted before it");
  EXPECT_TRUE(Take() == before);

  // Each listed line is the one a run would write for the first of them, which
  // adds what the run left of $QX7.txt; the check, which writes nothing, does not.
  EXPECT_EQ(result.output.find("$QX7.txt is as before"), std::string::npos) << result.output;
  const Result run = Run();
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.errors, lines[1] + Stopped + "\n");
}

// A run that stops at a message says that $QX7.txt is as it was before the
// run, and it is: the one an earlier run wrote, byte for byte and with its
// time, and nothing beside it in Parchly's directory.
TEST_F(Diagnosis, AConversionThatStopsSaysQx7IsAsBeforeTheRunAndItIs) {
  Standard(Messages(2));
  ASSERT_EQ(Run().status, 0);
  const fs::path output = dir_ / "PARCHLY" / "$QX7.txt";
  const std::string earlier = ReadAll(output);
  const auto earlierTime = fs::last_write_time(output);
  fs::remove(dir_ / "MAIL" / "TALVERO.BAK");
  WriteAll(Source(), Messages(6, [](int n) {
             return Message(n, n == 5 ? ConferenceWithoutTag : "  Conf: Local News (NEWS)");
           }));
  const Result run = Run();
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(run.errors.ends_with("\"  Conf: Local News (NEWS)\"" + Stopped + "\n"))
      << run.errors;
  EXPECT_EQ(ReadAll(output), earlier);
  EXPECT_EQ(fs::last_write_time(output), earlierTime);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "PARCHLY"), fs::directory_iterator{}), 1);
}

TEST_F(Diagnosis, CheckOnABrokenSetupEndsAsARunWouldAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::string line;  // all of standard output but its line end
  };
  const std::string cfg = Upper(Dos(dir_ / "TALVERO.CFG"));
  const Case cases[] = {
      {"no configuration", [] {}, 1, "talvero: configuration stage: File not found: " + cfg},
      {"a configuration of one line",
       [this] { WriteAll(dir_ / "TALVERO.cfg", CrLf({"PARCHLY"})); }, 1,
       "talvero: configuration stage: Input past end of file: " + cfg +
           "; TALVERO.cfg has 1 line; it needs 2: Parchly's directory, then the file to convert"},
      {"no source",
       [this] {
         Standard(Messages(1));
         fs::remove(Source());
       },
       2, "talvero: source stage: File not found: " + SourceName()},
      {"an empty source", [this] { Standard(""); }, 3,
       "talvero: output stage: Input past end of file: " + SourceName() +
           ": message 1: the file to convert is empty\nno message: the file to convert is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "MAIL");
    fs::remove_all(dir_ / "PARCHLY");
    fs::remove(dir_ / "TALVERO.cfg");
    c.make();
    const Snapshot before = Take();
    const Result result = Run("--check");
    EXPECT_EQ(result.status, c.status);
    const std::string expected = c.line + "\n";
    if (c.line.find("empty") != std::string::npos) {
      EXPECT_EQ(result.output.substr(result.output.find('\n') + 1), expected);
    } else {
      EXPECT_EQ(result.output, expected);
    }
    EXPECT_EQ(result.errors, "");
    EXPECT_TRUE(Take() == before);
  }
}

// Lines that look like separator lines but are not: the check names each in
// a note, which changes neither its count nor its status.
TEST_F(Diagnosis, CheckNotesLinesThatLookLikeSeparatorsButAreNot) {
  Standard(Messages(4, [](int n) {
    auto m = Message(n);
    if (n == 2) m[0] = std::string(72, '=');
    if (n == 3) m[0] = Separator + " \t";
    if (n == 4) m[0] = std::string(74, '=');
    return m;
  }));
  const Snapshot before = Take();
  const Result result = Run("--check");
  EXPECT_EQ(result.status, 0);
  const std::string rest =
      ": no separator line, which is exactly 73 \"=\" and nothing else; a run takes it for a "
      "body line, so the message after it joins the one before";
  EXPECT_EQ(LinesOf(result.output),
            (std::vector<std::string>{
                "talvero --check: " + SourceName() + " into " +
                    Upper(Dos(dir_ / "PARCHLY" / "$QX7.txt")),
                "note: line 9 holds 72 \"=\"" + rest,
                "note: line 17 holds 73 \"=\" and ends in 2 spaces and tabs" + rest,
                "note: line 25 holds 74 \"=\"" + rest,
                "1 message: a run would convert all of the file"}));
  EXPECT_TRUE(Take() == before);
}

// With a terminal attached, the check draws nothing, sets no mode and waits
// for nothing: its output is plain lines, and it is over long before the
// banner's two seconds would be.
TEST_F(Diagnosis, CheckOnATerminalIsPlainLinesAndNoPause) {
  Standard(Messages(3));
  doubles::Pty terminal;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = terminal.Start([&] {
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::setenv("TERM", "xterm", 1);
    ::execl(TALVERO_BINARY, TALVERO_BINARY, "--check", static_cast<char*>(nullptr));
    ::_exit(127);
  });
  ASSERT_GE(pid, 0);
  terminal.CloseSlave();
  const std::string seen = terminal.ReadToEnd();
  const int status = terminal.Reap();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << "no escape sequence: " << seen;
  EXPECT_EQ(seen.find('\a'), std::string::npos) << "no bell";
  EXPECT_NE(seen.find("3 messages: a run would convert all of the file"), std::string::npos)
      << seen;
  EXPECT_LT(elapsed, std::chrono::seconds(2)) << "no pause: the banner alone waits 2 seconds";
}

// The program on a pseudo-terminal of the given width, its standard error in
// a file, `environment` added; `during` is called once the screen that waits
// stands (the failure screen's bells have rung, or `awaited` has been
// drawn), with the terminal the program runs on. Returns the raw wait status.
struct PtyRun {
  int status = 0;
  std::string errors;
};

PtyRun RunOnTerminal(const fs::path& dir, unsigned short columns,
                     const std::function<void(doubles::Pty&)>& during,
                     const std::vector<std::string>& environment = {},
                     const std::string& awaited = "") {
  doubles::Pty terminal(25, columns);
  const fs::path err = dir / "err";
  terminal.Start([&] {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    ::setenv("TERM", "xterm", 1);
    for (const std::string& variable : environment) {
      const auto equals = variable.find('=');
      ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    ::execl(TALVERO_BINARY, TALVERO_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  });
  terminal.CloseSlave();
  // The terminal answers the program's two questions (where the cursor
  // stands, what the terminal is) as a terminal window does, so that the run
  // waits for no answer at its end. The banner's pause is ended by a key, as
  // an impatient user ends it: one is typed whenever the program has drawn
  // nothing for 100 ms before the first bell (a key typed before the pause
  // has begun ends nothing, the next one does). Then the three bells, or the
  // text, and the wait.
  std::string seen;
  bool askedWhere = false;
  bool askedWhat = false;
  char buffer[4096];
  for (int bells = 0; awaited.empty() ? bells < 3 : seen.find(awaited) == std::string::npos;) {
    pollfd ready{terminal.master(), POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) {
      if (bells == 0 && seen.find(Banner) != std::string::npos) terminal.Write("b");
      continue;
    }
    const ssize_t got = terminal.Read(buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t i = 0; i < got; ++i) bells += buffer[i] == '\a' ? 1 : 0;
    if (!askedWhere && seen.find("\x1b[6n") != std::string::npos) {
      askedWhere = true;
      terminal.Write("\x1b[1;1R");
    }
    if (!askedWhat && seen.find("\x1b[c") != std::string::npos) {
      askedWhat = true;
      terminal.Write("\x1b[?62;22c");
    }
  }
  during(terminal);
  terminal.ReadToEnd();
  PtyRun run;
  run.status = terminal.Reap();
  run.errors = ReadAll(err);
  return run;
}

// A signal during the failure screen's wait, or during the fatal report's
// (a write refused as the failure screen closes the output), ends the wait, and
// the run ends by the signal, but only after it has said why on standard
// error. One case each, so that they run side by side.
struct SignalCase {
  const char* name;
  int signal;
  bool typed;  // Ctrl-C typed on the terminal rather than sent
  bool fatal;  // the fatal report's wait, not the failure screen's
};

void PrintTo(const SignalCase& signalCase, std::ostream* out) { *out << signalCase.name; }

class SignalDuringTheWait : public Diagnosis, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringTheWait, StillGetsTheLine) {
  const SignalCase& c = GetParam();
  std::vector<std::string> environment;
  std::string awaited;
  if (c.fatal) {
    Configure("PARCHLY", "MAIL\\SAVED.TXT");
    Standard(Messages(2) + std::string(73, '=') + "\r\nSaved from X\r\n");
    environment = {"LD_PRELOAD=" WRITE_FAULTS_LIBRARY,
                   "TALVERO_FAIL_WRITE_DIR=" + fs::canonical(dir_).string() + "/PARCHLY",
                   "TALVERO_FAIL_WRITE=ENOSPC:1", "ASAN_OPTIONS=verify_asan_link_order=0"};
    awaited = "Hit any key to return to system";
  }
  const auto run = RunOnTerminal(
      dir_, 80,
      [&](doubles::Pty& terminal) {
        if (c.typed) {
          terminal.Write("\x03");
        } else {
          terminal.Signal(c.signal);
        }
      },
      environment, awaited);
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signal) << run.status;
  if (c.fatal) {
    EXPECT_TRUE(run.errors.starts_with("talvero: fatal report: ")) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
  } else {
    EXPECT_EQ(run.errors, "talvero: configuration stage: File not found: " +
                              Upper(Dos(dir_ / "TALVERO.CFG")) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Diagnosis, SignalDuringTheWait,
    ::testing::Values(SignalCase{"CtrlC", SIGINT, true, false},
                      SignalCase{"SIGTERM", SIGTERM, false, false},
                      SignalCase{"SIGHUP", SIGHUP, false, false},
                      SignalCase{"FatalReportCtrlC", SIGINT, true, true},
                      SignalCase{"FatalReportSIGTERM", SIGTERM, false, true},
                      SignalCase{"FatalReportSIGHUP", SIGHUP, false, true}),
    [](const ::testing::TestParamInfo<SignalCase>& each) { return std::string(each.param.name); });

// On a terminal narrower than the failure screen's line, the screen is cut at
// its edge; the line on standard error, which the terminal wraps, carries the
// message whole. At 80 columns it does not (the next test).
const auto PressKey = [](doubles::Pty& terminal) { terminal.Write("x"); };

TEST_F(Diagnosis, ATerminalTooNarrowForTheFailureLineGetsItOnStandardError) {
  Configure("PARCHLY", "MAIL\\SAVED.TXT");
  const std::string message =
      " Either this file has already been converted or your TALVERO.CFG file is wrong.";
  const auto narrow = RunOnTerminal(dir_, 60, PressKey);
  EXPECT_NE(narrow.errors.find("; the screen said:" + message + "\n"), std::string::npos)
      << narrow.errors;
}

TEST_F(Diagnosis, ATerminalWideEnoughForTheFailureLineGetsNoCopyOfIt) {
  Configure("PARCHLY", "MAIL\\SAVED.TXT");
  const auto wide = RunOnTerminal(dir_, 80, PressKey);
  EXPECT_EQ(wide.errors.find("the screen said"), std::string::npos) << wide.errors;
  EXPECT_NE(wide.errors.find("talvero: source stage: "), std::string::npos) << wide.errors;
}

// The finishing work makes sure of what it can before the interpreter erases
// anything: a TALVERO.BAK that is a folder (which an erase would ask about
// and empty) ends the output stage with the folder and the source as they
// were, and --check predicts it.
TEST_F(Diagnosis, ABackupThatIsAFolderIsFoundBeforeAnythingIsErased) {
  Standard(Messages(2));
  fs::create_directories(dir_ / "MAIL" / "TALVERO.BAK");
  WriteAll(dir_ / "MAIL" / "TALVERO.BAK" / "KEPT.TXT", "kept\r\n");
  const std::string mail = Upper(Dos(dir_ / "MAIL"));
  const std::string line = "talvero: output stage: File already exists: " + mail +
                           "\\TALVERO.BAK; the older TALVERO.BAK in " + mail +
                           " is a folder, which the erase would ask about and no rename can "
                           "replace; nothing was erased or renamed: move or rename it";
  const Result check = Run("--check");
  EXPECT_EQ(check.status, 3);
  EXPECT_NE(check.output.find(line + "\n"), std::string::npos) << check.output;
  const Result run = Run();
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.errors, line + "; $QX7.txt is the new conversion already, so the next run "
                               "converts the same messages again\n");
  EXPECT_EQ(ReadAll(dir_ / "MAIL" / "TALVERO.BAK" / "KEPT.TXT"), "kept\r\n");
  EXPECT_EQ(ReadAll(Source()), Messages(2));
}

// The command interpreter reads the null device, whatever the run's own
// standard input is: a question it asked would end at once.
TEST_F(Diagnosis, TheInterpreterReadsTheNullDevice) {
  Standard(Messages(1));
  const fs::path shell = dir_ / "ASK.SH";
  WriteAll(shell, "#!/bin/sh\nif read answer; then echo \"read $answer\"; else echo nothing; fi >'" +
                      (dir_ / "answer").string() + "'\n");
  fs::permissions(shell, fs::perms(0755));
  WriteAll(dir_ / "keys", "y\n");
  pid_t pid = -1;
  ASSERT_EQ(support::Spawn(dir_, dir_ / "out", dir_ / "err", pid, {"COMSPEC=" + Dos(shell)},
                           (dir_ / "keys").string()),
            0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ReadAll(dir_ / "answer"), "nothing\n");
}

// TALVERO.cfg or the file to convert saved as UTF-16 (a byte-order mark, or
// NULs between the letters): told as such, and nothing is written.
TEST_F(Diagnosis, AFileSavedAsUtf16IsToldAsSuch) {
  auto utf16 = [](std::string_view text, bool bigEndian, bool mark) {
    std::string wide = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : text) {
      if (bigEndian) wide += '\0';
      wide += c;
      if (!bigEndian) wide += '\0';
    }
    return wide;
  };
  const std::string config =
      "TALVERO.cfg is saved as UTF-16 (Unicode): save it as ANSI/ASCII text\n";
  for (const bool bigEndian : {false, true}) {
    for (const bool mark : {true, false}) {
      SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + (mark ? " with" : " without"));
      Standard(Messages(1));
      WriteAll(dir_ / "TALVERO.cfg", utf16(ReadAll(dir_ / "TALVERO.cfg"), bigEndian, mark));
      const Result run = Run();
      EXPECT_EQ(run.status, 2);
      EXPECT_TRUE(run.errors.ends_with(config)) << run.errors;
      EXPECT_TRUE(fs::is_empty(dir_ / "PARCHLY"));
    }
  }
  Standard(utf16(Messages(2), false, true));
  const std::string line = "talvero: source stage: Bad file mode: " + SourceName() +
                           "; the file to convert is saved as UTF-16 (Unicode): save it as "
                           "ANSI/ASCII text\n";
  EXPECT_EQ(Run("--check").output, line);
  const Result run = Run();
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.errors, line);
  EXPECT_TRUE(fs::is_empty(dir_ / "PARCHLY"));
}

}  // namespace
