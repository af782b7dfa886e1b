// Whole runs of the program in-process: the real file services on a scratch
// machine, a fake display, keyboard and clock.
#include "run/TALVERO.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files/TEXTFILE.h"
#include "platform/host_text.h"
#include "platform/system.h"
#include "doubles/fake_console.h"
#include "doubles/faulty_dos.h"
#include "doubles/saved_messages.h"
#include "support/files.h"
#include "support/machine.h"

namespace talvero {
namespace {

// A rule of 73 "=", the length the tests use for a saved message's opening line. A converted file
// is told apart by its rule of 75, which the ConvertedFileFedBack case depends on, so the two
// lengths must stay different.
const std::string Separator(73, '=');

// Ends every line with CR LF, the last one included, and gives an empty string for an empty list.
// Lines({"a", "b"}) is "a\r\nb\r\n", six bytes. Sources that need other line ends, such as the
// cases with LF alone, are spelled out by hand instead.
std::string Lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

using doubles::ConvertedMessage;
using doubles::SavedMessage;

// Holds one scratch machine, one fake console and one error stream for the length of a test. A
// test lays out files on machine_, calls RunOnce, and then reads the results from the files, from
// console_.log and from errors_. The log and errors_ are not cleared between runs, so a test that
// runs twice and checks events or diagnoses needs a fresh console or stream for the second run.
// Tests that loop over cases build their own machine and console inside the loop and leave these
// members alone.
class RunTest : public ::testing::Test {
 protected:
  // The constructor's body runs after the members are built, so environment_ can be filled here
  // although it is declared below machine_. The entry for the interpreter is the whole environment
  // of a run; without a working one the finishing work cannot erase an older backup and the run
  // ends in OutputFailure.
  RunTest() { environment_.push_back(machine_.InstallInterpreter()); }

  // A configuration naming C:\PARCHLY and C:\MAIL\SAVED.TXT, with both laid out.
  void StandardLayout(const std::string& source) {
    // The directory has to exist beforehand: a run does not create it, and ends on the output
    // stage without it, as the MissingParchlyDirectory case shows.
    machine_.MakeDirectory("PARCHLY");
    machine_.Write("MAIL/SAVED.TXT", source);
    // The configuration goes into C:\WORK, the directory a run starts in, because the program
    // looks for it in the current directory. Its order matters: Parchly's directory first, then
    // the full path of the file to convert.
    machine_.Write("WORK/TALVERO.cfg", Lines({"C:\\PARCHLY", "C:\\MAIL\\SAVED.TXT"}));
  }

  // A run as the program makes it, with what it says on standard error kept
  // in errors_.
  Ending RunOnce() {
    // The system is built anew for each call, so changes a test made to environment_ after the
    // constructor take effect. It refers to the fixture's machine and console, which outlive it. A
    // test that needs a faulty Dos or another console cannot use RunOnce and builds its own
    // system.
    platform::System system{machine_.dos(), console_.display, console_.keyboard, console_.ticks,
                            environment_};
    return RunSequence(system, errors_);
  }

  // The events of the log that match a prefix, in order.
  std::vector<std::string> Events(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& event : console_.log) {
      // rfind with position 0 can match at the very start only, so this is a prefix test that does
      // not search the rest of the event. "pause 91 ticks" is found by the prefix "pause", but a
      // screen whose text contains "pause" is not.
      if (event.rfind(prefix, 0) == 0) found.push_back(event);
    }
    return found;
  }

  // The result keeps its "screen: " prefix, so expected values must carry it too. An empty string
  // means that nothing was shown, which cannot be confused with an empty screen, since that would
  // still have the prefix.
  std::string LastScreen() const {
    const auto screens = Events("screen: ");
    return screens.empty() ? std::string() : screens.back();
  }

  // True when another machine on the same disk can open the file for writing:
  // a file the run left open would refuse it as a sharing conflict.
  bool NobodyHasOpen(const std::string& name) {
    // A second HostDos over the same host directory stands for the other machine, with open files
    // of its own. Asking machine_ itself would not show how the file looks from outside the run.
    support::HostDos other({{'C', machine_.Host().string(), {}}}, 'C');
    // The result of Resolve is used unchecked, so the name must be a valid DOS path on C:, the one
    // drive this machine has.
    const auto handle = other.OpenWrite(*other.Resolve(name));
    // The probe closes its handle at once, so that it does not itself keep the file open for what
    // the test does next. The handle object still counts as present after Close, which is why the
    // answer can be taken from it below.
    if (handle) (void)(*handle)->Close();
    return handle.has_value();
  }

  // Declared first and therefore destroyed last, after the console, environment and error stream
  // that a run used along with it.
  support::ScratchMachine machine_;
  doubles::FakeConsole console_;

  platform::Environment environment_;
  std::ostringstream errors_;
};

TEST_F(RunTest, SuccessConvertsBacksUpAndLeavesParchlyCurrent) {
  // The conference is given here as one text, "Radio (HAM)", and expected below in two parts split
  // before the parenthesis: "Radio " with its trailing space, and "(HAM)". The body holds an empty
  // line in the middle, which has to survive the conversion.
  const auto first = SavedMessage("HARBOUR", "Radio (HAM)", {"Hello", "", "Ann"});
  auto second = SavedMessage("NORTH", "News (NEWS)", {"Bye"});
  std::vector<std::string> source = first;
  source.insert(source.end(), second.begin(), second.end());
  StandardLayout(Lines(source));
  // The older backup is in lower case while the new one is TALVERO.BAK. On a host that tells cases
  // apart, an erase that matched the exact spelling would leave both files behind, and the
  // directory listing below would show two names.
  machine_.Write("MAIL/talvero.bak", "an older backup\r\n");

  EXPECT_EQ(RunOnce(), Ending::Success);

  auto expected = ConvertedMessage("HARBOUR", "Radio ", "(HAM)", {"Hello", "", "Ann"});
  const auto more = ConvertedMessage("NORTH", "News ", "(NEWS)", {"Bye"});
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(machine_.Read("PARCHLY/$QX7.txt"), Lines(expected));
  // The backup must be the source byte for byte: it is the renamed source, not a copy made from
  // the converted text.
  EXPECT_EQ(machine_.Read("MAIL/TALVERO.BAK"), Lines(source));
  EXPECT_FALSE(machine_.Exists("MAIL/SAVED.TXT"));
  // Only the new backup is left, under its own name (also where names ignore
  // case, so that the older one would look like it).
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(machine_.Host("MAIL"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"TALVERO.BAK"}) << "the older backup is erased first";
  // The run began in C:\WORK, so this shows that the finishing work changed directory and did not
  // change back. A later run has to return to C:\WORK before it can find its configuration.
  EXPECT_EQ(machine_.CurrentDirectory(), "C:\\PARCHLY");
  EXPECT_EQ(machine_.Read("WORK/TALVERO.cfg"), Lines({"C:\\PARCHLY", "C:\\MAIL\\SAVED.TXT"}));
  EXPECT_EQ(errors_.str(), "") << "nothing on standard error after a success";
}

// Checks the order of the events on the console, not just their presence. The second message has
// no body lines, so a header followed directly by the end of the file is also a complete message.
TEST_F(RunTest, SuccessShowsBannerGreetingOneLinePerMessageAndFarewell) {
  std::vector<std::string> source = SavedMessage("A", "X (T)", {"body"});
  const auto second = SavedMessage("B", "Y (U)", {});
  source.insert(source.end(), second.begin(), second.end());
  StandardLayout(Lines(source));

  ASSERT_EQ(RunOnce(), Ending::Success);

  const auto& log = console_.log;
  // Gives the index of the first event equal to the text at or after a starting index, or
  // log.size() if there is none. Because each search starts from the result before it, a miss
  // carries through: once one event is absent or out of order, the later searches start at the end
  // and give log.size() as well. A start equal to log.size() is valid and searches nothing.
  auto at = [&](const std::string& event, std::size_t from) {
    return std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), event) -
           log.begin();
  };
  const auto mode40 = static_cast<std::size_t>(at("mode 40x25", 0));
  const auto banner = static_cast<std::size_t>(at(std::string("screen: ") + Banner, mode40));
  const auto pause2 = static_cast<std::size_t>(at("pause 36 ticks", banner));
  // In a screen event a "|" stands before each line's text. This greeting therefore has an empty
  // line between its two texts, which appears as "||".
  const auto greeting = static_cast<std::size_t>(
      at("screen: | Hi ya!   :)|| Converting your DYX files now.", pause2));
  const auto thanks =
      static_cast<std::size_t>(at("screen: |  Thanks for using Parchly!  :)", greeting));
  const auto pause1 = static_cast<std::size_t>(at("pause 18 ticks", thanks));
  const auto mode80 = static_cast<std::size_t>(at("mode 80x25", pause1));
  // One check is enough for the whole chain: mode80 is below log.size() just when every event
  // before it was found in this order. The printed log tells which one was absent.
  EXPECT_LT(mode80, log.size()) << testing::PrintToString(log);
  EXPECT_EQ(log.back(), "keyboard restored") << testing::PrintToString(log);
  // Bells belong to the failure screens, which ring three; a successful run must stay silent.
  EXPECT_EQ(console_.display.Bells(), 0);
}

// One failing run: the files to lay out, and the ending, screen and diagnosis to expect. An empty
// config means that no configuration is written, so this type cannot describe an empty
// configuration file. For the source the two are distinct: nullopt leaves the file out, while ""
// writes an empty one, as in EmptySource. The interpreter flag comes last and has a default, so
// that cases which do not care about it can omit it.
struct FailureCase {
  const char* name;
  std::string config;        // TALVERO.cfg in C:\WORK, or none when empty
  std::optional<std::string> source;  // C:\MAIL\SAVED.TXT, or none
  bool parchlyExists;
  Ending ending;
  std::vector<std::string> message;
  std::string diagnosis;     // the line on standard error, without its line end
  bool interpreter = true;   // COMSPEC names the built interpreter, else nothing there
};

// GoogleTest prints a parameter with this operator when a case fails, and would otherwise dump the
// bytes of the structure. It must stay in the namespace of FailureCase to be found.
std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

const std::string GoodConfig = Lines({"C:\\PARCHLY", "C:\\MAIL\\SAVED.TXT"});
const std::string GoodSource = Lines(SavedMessage("A", "X (T)", {"body"}));
// The stage messages are shown on the screen and are the same for every cause within a stage. The
// cause itself is told on standard error, so a case checks both.
const std::vector<std::string> ConfigMessage = {" Cannot find TALVERO.CFG file in this directory!"};
const std::vector<std::string> SourceMessage = {
    " Either this file has already been converted or your TALVERO.CFG file is wrong."};
const std::vector<std::string> OutputMessage = {" The path to your Parchly Directory is invalid!",
                                                " Please correct your TALVERO.CFG file."};

// Adds the parameter to the run fixture, so each case gets a scratch machine, console and error
// stream of its own and leaves nothing behind for the next.
class FailureTest : public RunTest, public ::testing::WithParamInterface<FailureCase> {};

// Lays out just what the case asks for, runs once, and checks what the failing stages have in
// common: one diagnosis line, the stage's message as the last screen, and an orderly return of
// display and keyboard. The ending alone would not tell two causes in one stage apart; the
// diagnosis does.
TEST_P(FailureTest, EndsOnTheStageScreen) {
  const FailureCase& c = GetParam();
  if (!c.config.empty()) machine_.Write("WORK/TALVERO.cfg", c.config);
  if (c.source) machine_.Write("MAIL/SAVED.TXT", *c.source);
  if (c.parchlyExists) machine_.MakeDirectory("PARCHLY");
  // Replaces the whole environment, so the interpreter installed by the constructor is still on
  // the disk but no longer named. The failure then arises in the finishing work, after the
  // conversion has succeeded.
  if (!c.interpreter) environment_ = {"COMSPEC=C:\\BIN\\NOTHERE.COM"};

  EXPECT_EQ(RunOnce(), c.ending);
  // Compares the whole stream, so a second line or a stray word also fails the test. Standard
  // error gets a plain LF, unlike the CR LF of redirected screen output.
  EXPECT_EQ(errors_.str(), c.diagnosis + "\n");

  // Rebuilds the event in the form the fake display logs it. For the output stage's two lines this
  // gives "screen: | The path to your Parchly Directory is invalid!| Please correct your
  // TALVERO.CFG file.", the spaces after the bars being part of the messages.
  std::string screen = "screen: ";
  for (const auto& line : c.message) screen += "|" + line;
  EXPECT_EQ(LastScreen(), screen);
  // The run shows its banner in 40 columns, so a failing run also has to put the display back to
  // 80 before it ends.
  EXPECT_EQ(console_.display.ModeColumns(), 80);
  EXPECT_EQ(Events("bell").size(), 3u);
  EXPECT_EQ(Events("pause 91 ticks").size(), 1u);
  EXPECT_EQ(console_.log.back(), "keyboard restored");
  // Holds for the whole table, also for NoCommandInterpreter, where the output is already
  // complete: the erase through the interpreter comes before the rename, so a failure there leaves
  // the source under its old name.
  if (c.source) {
    EXPECT_EQ(machine_.Read("MAIL/SAVED.TXT"), *c.source) << "the source keeps its name";
  }
}

// What a run's line says after the place of a conversion failure: the run
// stopped there, and the output it was writing is thrown away.
const std::string Stopped = " (the conversion stopped there; $QX7.txt is as before the run)";
// Shared by the diagnoses of headers with too few or too many lines. The wording must match the
// program's exactly, since the cases compare the full line.
const std::string SixLines =
    "each header has six: the separator, the board line, From, Subj, Conf and Msg";

// The hints name the host's own command for CR LF line ends (sed on Linux,
// PowerShell on Windows; the end-to-end tests hold each host to its text).
// The source's name as the line-end hint gives it for the shell: on Windows
// its DOS name; on Linux the host's own path, or FILE where the host holds no
// such file (the machine of these tests is in memory).
#ifdef _WIN32
const std::string SourceShellName = "C:\\MAIL\\SAVED.TXT";
#else
const std::string SourceShellName = "FILE";
#endif
// Takes the command from the same platform function for the host the test is built on, so the
// expected text follows the platform without a case for each.
const std::string LfHint = "; the lines of TALVERO.cfg end in LF alone; they need CR LF: " +
                           platform::LineEndCommand("TALVERO.cfg");

// The limits are tried just where they matter. In BoardLabelPastTheTextLimit the line has 2 +
// 32,762 = 32,764 bytes and can still be read, but " BBS: " adds 6 to its last word: 32,768, one
// more than the 32,767 allowed. In ConferencePastTheTextLimit the line has 8 + 20,000 + 8 + 12,002
// = 32,018 bytes; two replacements of 6 + 12,002 bytes and the 20,000 between them come to 44,016.
// The name member becomes the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Stages, FailureTest,
    ::testing::Values(
        FailureCase{"NoConfiguration", "", GoodSource, true, Ending::ConfigFailure, ConfigMessage,
                    "talvero: configuration stage: File not found: C:\\WORK\\TALVERO.CFG"},
        FailureCase{"OneLine", Lines({"C:\\PARCHLY"}), GoodSource, true, Ending::ConfigFailure,
                    ConfigMessage,
                    "talvero: configuration stage: Input past end of file: C:\\WORK\\TALVERO.CFG; "
                    "TALVERO.cfg has 1 line; it needs 2: Parchly's directory, then the file to "
                    "convert"},
        FailureCase{"LineEndsOfLineFeedAlone", "C:\\PARCHLY\nC:\\MAIL\\SAVED.TXT\n", GoodSource,
                    true, Ending::ConfigFailure, ConfigMessage,
                    "talvero: configuration stage: Input past end of file: "
                    "C:\\WORK\\TALVERO.CFG" + LfHint},
        FailureCase{"NoBackslashInLine2", Lines({"C:\\PARCHLY", "C:SAVED.TXT"}), GoodSource, true,
                    Ending::ConfigFailure, ConfigMessage,
                    "talvero: configuration stage: Illegal function call; line 2 of TALVERO.cfg "
                    "holds no backslash; it must be the full DOS path of the file to convert, "
                    "such as C:\\MAIL\\SAVED.TXT"},
        FailureCase{"MissingSource", GoodConfig, std::nullopt, true, Ending::SourceFailure,
                    SourceMessage,
                    "talvero: source stage: Path not found: C:\\MAIL\\SAVED.TXT"},
        FailureCase{"SourceIsADirectory", Lines({"C:\\PARCHLY", "C:\\MAIL"}), std::nullopt, true,
                    Ending::SourceFailure, SourceMessage,
                    "talvero: source stage: File not found: C:\\MAIL"},
        FailureCase{"SourceNamedLikeTheBackup", Lines({"C:\\PARCHLY", "C:\\MAIL\\talvero.bak"}),
                    std::nullopt, true, Ending::SourceFailure, SourceMessage,
                    "talvero: source stage: File already exists: C:\\MAIL\\TALVERO.BAK; the file "
                    "to convert bears the name of the backup a run makes; rename it first"},
        FailureCase{"MissingParchlyDirectory", GoodConfig, GoodSource, false,
                    Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Path not found: C:\\PARCHLY\\$QX7.TXT"},
        FailureCase{"SourceEndsInsideAHeader", GoodConfig, GoodSource + Lines({Separator, "x"}),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Input past end of file: C:\\MAIL\\SAVED.TXT: "
                    "message 2 (header from line 8): the file ends after line 9, inside the "
                    "header, which has 2 lines of six; " + SixLines + Stopped},
        FailureCase{"Line5WithoutParenthesis", GoodConfig, Lines(SavedMessage("A", "X T", {"b"})),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): line 5, the conference line (header line 5), \"  Conf: "
                    "X T\", has no \"(\"; each header's fifth line needs one, after the "
                    "conference's name: \"  Conf: Local News (NEWS)\"" + Stopped},
        FailureCase{"Line5WithoutParenthesisEndingInASpace", GoodConfig,
                    GoodSource + Lines(SavedMessage("A", "X T ", {"b"})), true, Ending::OutputFailure,
                    OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 2 "
                    "(header from line 8): line 12, the conference line (header line 5), \"  "
                    "Conf: X T \", has no \"(\" (it ends in 1 space); each header's fifth line "
                    "needs one, after the conference's name: \"  Conf: Local News (NEWS)\"" + Stopped},
        FailureCase{"Line5WithoutParenthesisEndingInATab", GoodConfig,
                    Lines(SavedMessage("A", "X\t", {"b"})), true, Ending::OutputFailure,
                    OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): line 5, the conference line (header line 5), \"  "
                    "Conf: X<09>\", has no \"(\" (it ends in 1 tab); each header's fifth line "
                    "needs one, after the conference's name: \"  Conf: Local News (NEWS)\"" + Stopped},
        FailureCase{"HeaderShortByALine", GoodConfig,
                    GoodSource + Lines({Separator, "From: BOB", "Subj: Re", "  Conf: News (NEWS)",
                                        "Msg: 2", "body"}),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 2 "
                    "(header from line 8): the conference line \"  Conf: News (NEWS)\" is line 11, "
                    "header line 4: the header is short by a line; " + SixLines + Stopped},
        FailureCase{"HeaderWithALineTooMany", GoodConfig,
                    GoodSource + Lines({Separator, "Saved from B", "From: BOB", "Subj: Re",
                                        "Subj: more", "  Conf: News (NEWS)", "body"}),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 2 "
                    "(header from line 8): the conference line \"  Conf: News (NEWS)\" is line 13, "
                    "header line 6: the header has a line too many before it; " + SixLines + Stopped},
        FailureCase{"HeaderThatTakesInTheNextSeparator", GoodConfig,
                    GoodSource + Lines({Separator, "Saved from B", "From: BOB", Separator,
                                        "Saved from C", "From: CAT", "Subj: Hi",
                                        "  Conf: News (NEWS)", "Msg: 3"}),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 2 "
                    "(header from line 8): line 11, read as header line 4, is a separator line: "
                    "this header has only 3 lines; " + SixLines + Stopped},
        FailureCase{"ConvertedFileFedBack", GoodConfig,
                    Lines(ConvertedMessage("A", "X ", "(T)", {"body"})), true, Ending::OutputFailure,
                    OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): this looks like a converted $QX7.txt (headers of seven "
                    "lines between a rule of 75 \"=\" and one of 75 \"-\", the second line "
                    "beginning \" BBS: \"): the file to convert is the saved messages, not "
                    "Parchly's input" + Stopped},
        FailureCase{"SourceEndsWithASeparator", GoodConfig, GoodSource + Lines({Separator}), true,
                    Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Input past end of file: C:\\MAIL\\SAVED.TXT: the "
                    "file ends with the separator line at line 8, after message 1: no message "
                    "follows it; remove that line" + Stopped},
        FailureCase{"BodyLineOverTheLimit", GoodConfig,
                    GoodSource + Lines({std::string(40000, 'x'), "after"}), true,
                    Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): line 8, in its body, is 40,000 bytes long; a line holds "
                    "at most 32,766 bytes" + Stopped},
        FailureCase{"HeaderLineOverTheLimit", GoodConfig,
                    GoodSource + Lines({Separator, "Saved from B", std::string(70000, 'f')}), true,
                    Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 2 "
                    "(header from line 8): line 10, the From line (header line 3), is 70,000 bytes "
                    "long; a line holds at most 32,766 bytes" + Stopped},
        FailureCase{"BoardLabelPastTheTextLimit", GoodConfig,
                    Lines({Separator, "S " + std::string(32762, 'B'), "From: A",
                           "Subj: S", "  Conf: X (T)", "Msg: 1"}),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): line 2, the board line (header line 2), is 32,764 bytes "
                    "long, and \" BBS: \" with its last word (32,762 bytes) would pass 32,767 "
                    "bytes, the most a line holds" + Stopped},
        FailureCase{"ConferencePastTheTextLimit", GoodConfig,
                    Lines({Separator, "Saved from A", "From: A", "Subj: S",
                           "  Conf: " + std::string(20000, 'c') + "  Conf: (" +
                               std::string(12000, 't') + ")",
                           "Msg: 1"}),
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): line 5, the conference line (header line 5), would grow "
                    "past 32,767 bytes, the most a line holds: it holds \"  Conf: \" 2 times, each "
                    "replaced by \"Conf: \" and all from its last \"(\" on (12,002 bytes)" + Stopped},
        FailureCase{"EmptySource", GoodConfig, "", true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Input past end of file: C:\\MAIL\\SAVED.TXT: message 1: "
                    "the file to convert is empty" + Stopped},
        FailureCase{"SourceLineEndsOfLineFeedAlone", GoodConfig,
                    Separator + "\nSaved from A\nFrom: ANN\nSubj: Hi\n  Conf: X (T)\nMsg: 1\n",
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Input past end of file: C:\\MAIL\\SAVED.TXT: message 1 "
                    "(header from line 1): the file ends after line 1, inside the header, which has "
                    "1 line of six; " + SixLines + "; the lines of the file to convert end in LF "
                    "alone; they need CR LF: " + platform::LineEndCommand(SourceShellName) + Stopped},
        FailureCase{"ConfigurationWithAByteOrderMark", "\xEF\xBB\xBF" + GoodConfig, GoodSource,
                    true, Ending::OutputFailure, OutputMessage,
                    "talvero: output stage: Bad file name: \xEF\xBB\xBF" "C:\\PARCHLY\\$QX7.txt; "
                    "TALVERO.cfg begins with a UTF-8 byte-order mark; save it without one"},
        FailureCase{"NoCommandInterpreter", GoodConfig, GoodSource, true, Ending::OutputFailure,
                    OutputMessage,
                    "talvero: output stage: Illegal function call: C:\\BIN\\NOTHERE.COM; COMSPEC "
                    "names C:\\BIN\\NOTHERE.COM, which does not exist; " +
                        platform::InterpreterAdvice("") +
                        "; $QX7.txt is the new conversion already, so the next run converts the "
                        "same messages again",
                    false}),
    [](const auto& param) { return std::string(param.param.name); });

// Two runs on one machine. The first stops at the absent source before the output is considered;
// the second gets past it and stops at the absent directory. The second run still finds its
// configuration because the first failed before it changed the current directory.
TEST_F(RunTest, MissingSourceAndParchlyLeaveNoFiles) {
  machine_.Write("WORK/TALVERO.cfg", GoodConfig);
  EXPECT_EQ(RunOnce(), Ending::SourceFailure);
  EXPECT_FALSE(machine_.Exists("PARCHLY"));
  machine_.Write("MAIL/SAVED.TXT", GoodSource);
  EXPECT_EQ(RunOnce(), Ending::OutputFailure);
  // A run must not create Parchly's directory to get around a wrong path in the configuration; the
  // user would not find the output there.
  EXPECT_FALSE(machine_.Exists("PARCHLY"));
}

// The file is Talvero.Bak on the disk and TALVERO.BAK in the configuration, so the comparison with
// the backup's name must ignore case. Were the run to go on, its own erase would remove the source
// it had just converted.
TEST_F(RunTest, SourceNamedLikeTheBackupIsNeverErased) {
  machine_.MakeDirectory("PARCHLY");
  machine_.Write("MAIL/Talvero.Bak", GoodSource);
  machine_.Write("WORK/TALVERO.cfg", Lines({"C:\\PARCHLY", "C:\\MAIL\\TALVERO.BAK"}));
  EXPECT_EQ(RunOnce(), Ending::SourceFailure);
  EXPECT_EQ(machine_.Read("MAIL/Talvero.Bak"), GoodSource);
  EXPECT_FALSE(machine_.Exists("PARCHLY/$QX7.txt"));
}

// A source that is the backup beside it under another name would be erased by
// the finishing work's own erase right after its conversion.
TEST_F(RunTest, ASourceThatIsTheBackupThroughALinkEndsOnTheSourceStage) {
  // The names differ here, so comparing names as in the test above is not enough: the run has to
  // recognise that both lead to the same file. The letter cases of the backup's name vary because
  // the erase matches both.
  struct Case {
    const char* name;
    const char* backup;  // the file in C:\MAIL that SAVED.TXT leads to
    bool symbolic;
  };
  const Case cases[] = {
#ifndef _WIN32
      // Windows makes symbolic links only for privileged users; under wine
      // the end-to-end case link-to-backup makes them on the host.
      {"a symbolic link to TALVERO.BAK", "TALVERO.BAK", true},
      {"a symbolic link to talvero.bak", "talvero.bak", true},
#endif
      {"a hard link to TALVERO.BAK", "TALVERO.BAK", false},
      {"a hard link to talvero.bak", "talvero.bak", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so that the link and the backup of one do not meet those of the
    // next. The fixture's own machine is not used.
    support::ScratchMachine machine;
    machine.MakeDirectory("PARCHLY");
    machine.Write(std::string("MAIL/") + c.backup, GoodSource);
    const auto link = machine.Host("MAIL/SAVED.TXT");
    if (c.symbolic) {
      // A relative target is resolved from the directory that holds the link, so the bare backup
      // name leads to the file beside it in MAIL. The hard link below needs the full host path,
      // because that is looked up from the process's current directory.
      std::filesystem::create_symlink(c.backup, link);
    } else {
      std::filesystem::create_hard_link(machine.Host(std::string("MAIL/") + c.backup), link);
    }
    machine.Write("WORK/TALVERO.cfg", GoodConfig);
    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    EXPECT_EQ(RunSequence(system), Ending::SourceFailure);
    EXPECT_EQ(machine.Read(std::string("MAIL/") + c.backup), GoodSource);
    EXPECT_EQ(machine.Read("MAIL/SAVED.TXT"), GoodSource) << "the link still leads to it";
    EXPECT_FALSE(machine.Exists("PARCHLY/$QX7.txt")) << "nothing is written";
  }
}

// Line 2 splits at its last separator, "\" or "/": the older backup erased
// and the source put aside are the ones in the source's own directory.
TEST_F(RunTest, MixedSeparatorsKeepTheFinishingWorkInTheSourcesDirectory) {
  // The last separator is "/" in the first two spellings and "\" in the third, and both kinds
  // occur earlier in each path. The source's directory is C:\MAIL\ANN\BOX in all three.
  for (const char* line2 : {"C:\\MAIL\\ANN/BOX/SAVED.TXT", "C:/MAIL/ANN\\BOX/SAVED.TXT",
                            "C:\\MAIL/ANN/BOX\\SAVED.TXT"}) {
    SCOPED_TRACE(line2);
    support::ScratchMachine machine;
    machine.MakeDirectory("PARCHLY");
    machine.Write("MAIL/ANN/BOX/SAVED.TXT", GoodSource);
    machine.Write("MAIL/ANN/BOX/TALVERO.BAK", "an older backup\r\n");
    // Decoys for a split that knows one separator only. Splitting the first spelling at its last
    // "\" gives C:\MAIL, whose backup would then be erased. Doing so with the second, or splitting
    // the third at its last "/", gives C:\MAIL\ANN, which is what the other decoy is for.
    machine.Write("MAIL/TALVERO.BAK", "unrelated\r\n");
    machine.Write("MAIL/ANN/TALVERO.BAK", "unrelated too\r\n");
    machine.Write("WORK/TALVERO.cfg", Lines({"C:\\PARCHLY", line2}));
    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    EXPECT_EQ(RunSequence(system), Ending::Success);
    EXPECT_EQ(machine.Read("MAIL/ANN/BOX/TALVERO.BAK"), GoodSource);
    EXPECT_FALSE(machine.Exists("MAIL/ANN/BOX/SAVED.TXT"));
    EXPECT_EQ(machine.Read("MAIL/TALVERO.BAK"), "unrelated\r\n");
    EXPECT_EQ(machine.Read("MAIL/ANN/TALVERO.BAK"), "unrelated too\r\n");
  }
}

// A name that ends in a separator or in "\." names a directory, so a line 2
// that names the source so opens no file: the run ends on the source stage,
// before an older $QX7.txt is touched.
TEST_F(RunTest, ASourcePathWrittenAsADirectoryEndsOnTheSourceStage) {
  // SAVED.TXT exists as a plain file, so a path treatment that dropped the trailing separator or
  // "." would open it and the run would succeed. The spellings cover both separators and the two
  // endings combined.
  for (const char* line2 : {"C:\\MAIL\\SAVED.TXT\\", "C:\\MAIL\\SAVED.TXT\\.", "C:\\MAIL\\SAVED.TXT/",
                            "C:\\MAIL\\SAVED.TXT/.", "C:\\MAIL\\SAVED.TXT\\.\\"}) {
    SCOPED_TRACE(line2);
    support::ScratchMachine machine;
    machine.Write("PARCHLY/$QX7.txt", "an earlier conversion\r\n");
    machine.Write("MAIL/SAVED.TXT", GoodSource);
    machine.Write("MAIL/TALVERO.BAK", "an older backup\r\n");
    machine.Write("WORK/TALVERO.cfg", Lines({"C:\\PARCHLY", line2}));
    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    EXPECT_EQ(RunSequence(system), Ending::SourceFailure);
    // The older output and backup are unchanged, which shows that the source is opened before the
    // output is started and that the finishing work was not reached.
    EXPECT_EQ(machine.Read("PARCHLY/$QX7.txt"), "an earlier conversion\r\n");
    EXPECT_EQ(machine.Read("MAIL/SAVED.TXT"), GoodSource);
    EXPECT_EQ(machine.Read("MAIL/TALVERO.BAK"), "an older backup\r\n");
  }
}

// Only regular files are read or written: a device or a FIFO would read for
// ever (NULs never end a line) or hang the run. Each is refused on its
// stage's failure screen.
#ifdef _WIN32
// On Windows a device is reached by its name in any directory, and only the
// source's name is the user's to choose.
TEST_F(RunTest, DevicesAreRefusedOnTheSourceStage) {
  // The names vary in letter case and in extension: Windows takes COM1.TXT for the device as well,
  // so a comparison of whole names would let it through.
  for (const char* line2 : {"C:\\MAIL\\NUL", "C:\\MAIL\\con", "C:\\MAIL\\COM1.TXT",
                            "C:\\MAIL\\CONIN$"}) {
    SCOPED_TRACE(line2);
    support::ScratchMachine machine;
    machine.MakeDirectory("PARCHLY");
    // Made although nothing is put into it, so that it is the device name that ends the run and
    // not an absent directory.
    machine.MakeDirectory("MAIL");
    machine.Write("WORK/TALVERO.cfg", Lines({"C:\\PARCHLY", line2}));
    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    EXPECT_EQ(RunSequence(system), Ending::SourceFailure);
    EXPECT_FALSE(machine.Exists("PARCHLY/$QX7.txt"));
  }
}
#else
// Puts a special file in the place of the configuration, the source or the output in turn, with
// ordinary files in the other two places, so that the ending can be traced to the one that is
// special. A refusal that came too late would show as a test that does not finish: opening a FIFO
// without a writer blocks, and /dev/zero has no end.
TEST_F(RunTest, DevicesAndFifosAreRefusedOnTheirStage) {
  enum class Where { Config, Source, Output };
  struct Case {
    const char* name;
    Where where;
    bool fifo;  // else a link to /dev/zero
    Ending ending;
  };
  const Case cases[] = {
      {"TALVERO.cfg leads to /dev/zero", Where::Config, false, Ending::ConfigFailure},
      {"TALVERO.cfg is a FIFO", Where::Config, true, Ending::ConfigFailure},
      {"the source leads to /dev/zero", Where::Source, false, Ending::SourceFailure},
      {"the source is a FIFO", Where::Source, true, Ending::SourceFailure},
      // A link of the output's name is replaced as a name, never written
      // through.
      {"$QX7.txt leads to /dev/zero", Where::Output, false, Ending::Success},
      {"$QX7.txt is a FIFO", Where::Output, true, Ending::OutputFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScratchMachine machine;
    machine.MakeDirectory("PARCHLY");
    machine.MakeDirectory("MAIL");
    // The special file is made under this very name further down, and neither mkfifo nor
    // create_symlink replaces a file that exists. So the ordinary one is left out where the
    // special one goes; the same holds for the source.
    if (c.where != Where::Config) machine.Write("WORK/TALVERO.cfg", GoodConfig);
    if (c.where != Where::Source) machine.Write("MAIL/SAVED.TXT", GoodSource);
    const char* special = c.where == Where::Config   ? "WORK/TALVERO.cfg"
                          : c.where == Where::Source ? "MAIL/SAVED.TXT"
                                                     : "PARCHLY/$QX7.txt";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(machine.Host(special).c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", machine.Host(special));
    }
    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    EXPECT_EQ(RunSequence(system), c.ending);
    if (c.ending == Ending::Success) {
      // symlink_status looks at the name itself without following a link. A plain status would
      // follow a remaining link to /dev/zero and could not show that the link was replaced by a
      // regular file.
      EXPECT_TRUE(std::filesystem::is_regular_file(
          std::filesystem::symlink_status(machine.Host("PARCHLY/$QX7.txt"))));
      EXPECT_EQ(machine.Read("MAIL/TALVERO.BAK"), GoodSource);
    } else if (c.where != Where::Source) {
      // Left out when the source is the special file, since reading it back here would block or go
      // on without end. After a success the source has its backup name, which the branch above
      // checks.
      EXPECT_EQ(machine.Read("MAIL/SAVED.TXT"), GoodSource);
    }
  }
}
#endif

// The messages converted before the failure are not worth the earlier
// $QX7.txt, which may not have been printed yet: a failing run leaves it as it
// was, or none when there was none.
TEST_F(RunTest, FailureInsideAHeaderLeavesTheEarlierOutputAsItWas) {
  // A complete first message of eight lines, then two lines of a second header. The failure thus
  // comes after one message has been converted, when there is output that must be thrown away.
  std::vector<std::string> source = SavedMessage("A", "X (T)", {"one", "two"});
  source.push_back(Separator);
  source.push_back("Saved from B");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier $QX7.txt" : "no earlier $QX7.txt");
    support::ScratchMachine machine;
    machine.Write("WORK/TALVERO.cfg", GoodConfig);
    machine.Write("MAIL/SAVED.TXT", Lines(source));
    machine.MakeDirectory("PARCHLY");
    // The earlier output is written in other letter cases than the program uses. If the run fails,
    // the file must keep its old spelling as well as its content, which the listing below
    // verifies.
    if (earlier) machine.Write("PARCHLY/$qx7.TXT", "the earlier output\r\n");
    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    EXPECT_EQ(RunSequence(system), Ending::OutputFailure);
    EXPECT_EQ(machine.Exists("PARCHLY/$qx7.TXT"), earlier);
    if (earlier) {
      EXPECT_EQ(machine.Read("PARCHLY/$qx7.TXT"), "the earlier output\r\n");
    }
    // Lists the directory rather than asking for one name, so a partial or temporary file left by
    // the failed run would be noticed under whatever name it has.
    EXPECT_EQ(support::EntriesOf(machine.Host("PARCHLY")),
              earlier ? std::vector<std::string>{"$qx7.TXT"} : std::vector<std::string>{});
    EXPECT_TRUE(machine.Exists("MAIL/SAVED.TXT"));
  }
}

// Running the program twice by mistake must do no harm. After the first run the backup is the one
// remaining copy of the saved messages, so a second run that reached its erase would lose them; it
// has to stop at the absent source, before the output and the backup are touched.
TEST_F(RunTest, SecondRunEndsOnTheSourceStage) {
  StandardLayout(GoodSource);
  ASSERT_EQ(RunOnce(), Ending::Success);
  // The first run left C:\PARCHLY current; the user starts again from C:\WORK.
  ASSERT_TRUE(machine_.dos().ChangeDirectory("C:\\WORK"));
  const std::string converted = machine_.Read("PARCHLY/$QX7.txt");
  // A new console keeps the second run's events apart from those of the first.
  doubles::FakeConsole again;
  platform::System system{machine_.dos(), again.display, again.keyboard, again.ticks,
                          environment_};
  EXPECT_EQ(RunSequence(system), Ending::SourceFailure);
  EXPECT_EQ(machine_.Read("PARCHLY/$QX7.txt"), converted);
  EXPECT_EQ(machine_.Read("MAIL/TALVERO.BAK"), GoodSource);
}

TEST_F(RunTest, KeyDuringBannerEndsThePauseAndStaysUnread) {
  StandardLayout(GoodSource);
  console_.keyboard.PressKeyAt(5);
  EXPECT_EQ(RunOnce(), Ending::Success);
  // The pause notices the key without reading it, so the key stays in the keyboard buffer for
  // whatever reads next, and the run goes on to its normal end.
  EXPECT_EQ(console_.keyboard.Unread(), "x");
}

// Nothing is written in MAIL, so one short run passes through the banner, the greeting and a
// failure message. The test compares the output as a whole: mode changes, pauses and bells must
// leave no bytes in it, and the empty lines of the screens must be kept.
TEST_F(RunTest, RedirectedOutputGetsEveryLineWithCrLf) {
  doubles::FakeConsole redirected(
      doubles::FakeDisplay::Options{.lines = platform::LineRoute::StandardOutput});
  machine_.Write("WORK/TALVERO.cfg", GoodConfig);
  platform::System system{machine_.dos(), redirected.display, redirected.keyboard,
                          redirected.ticks, environment_};
  EXPECT_EQ(RunSequence(system), Ending::SourceFailure);
  EXPECT_EQ(redirected.display.Output(),
            std::string(Banner) + "\r\n" + "\r\n Hi ya!   :)\r\n\r\n Converting your DYX files now.\r\n" +
                "\r\n" + SourceMessage[0] + "\r\n");
}

// All files are in order, so the display is the sole cause of the failure. It arises before any
// stage begins, and therefore ends in the fatal report instead of a stage screen; the diagnosis
// has no path because no file is involved.
TEST_F(RunTest, MonochromeDisplayEndsInTheFatalReport) {
  doubles::FakeConsole mono(
      doubles::FakeDisplay::Options{.displayClass = platform::DisplayClass::Monochrome});
  StandardLayout(GoodSource);
  platform::System system{machine_.dos(), mono.display, mono.keyboard, mono.ticks, environment_};
  EXPECT_EQ(RunSequence(system, errors_), Ending::FatalReport);
  EXPECT_EQ(errors_.str(), "talvero: fatal report: Illegal function call\n");
  const std::string log = testing::PrintToString(mono.log);
  // The mode change must not even be tried on such a display: the check that refuses it comes
  // first.
  EXPECT_EQ(log.find("mode 40"), std::string::npos) << log;
  EXPECT_NE(log.find("Illegal function call in module CONSOLE at line"), std::string::npos) << log;
  EXPECT_NE(log.find("Hit any key to return to system"), std::string::npos) << log;
  // With the report on the screen the run waits for a key, so that the text can be read before the
  // program returns. The next test holds the opposite for redirected output.
  EXPECT_NE(log.find("key read"), std::string::npos) << log;
  EXPECT_EQ(mono.log.back(), "keyboard restored");
  EXPECT_TRUE(machine_.Exists("MAIL/SAVED.TXT"));
  EXPECT_FALSE(machine_.Exists("PARCHLY/$QX7.txt"));
}

// Redirected output may have nobody in front of it, so both the prompt and the wait are dropped; a
// wait would keep the run from ending. No files are laid out, because the display ends the run
// before the configuration is looked at.
TEST_F(RunTest, FatalReportWaitsForNoKeyWhenRedirected) {
  doubles::FakeConsole mono(doubles::FakeDisplay::Options{
      .displayClass = platform::DisplayClass::Monochrome,
      .lines = platform::LineRoute::StandardOutput});
  platform::System system{machine_.dos(), mono.display, mono.keyboard, mono.ticks, environment_};
  EXPECT_EQ(RunSequence(system), Ending::FatalReport);
  EXPECT_EQ(mono.display.Output().find("Hit any key"), std::string::npos);
  EXPECT_EQ(testing::PrintToString(mono.log).find("key read"), std::string::npos);
}

TEST_F(RunTest, DiskFullWhileTheFailureScreenClosesEndsInTheFatalReport) {
  // The second header breaks off after two lines, which by itself would end in OutputFailure. The
  // conversion is short enough that its output is still in the buffer at that point, so closing
  // the file makes the first write, and that write fails in turn.
  StandardLayout(GoodSource + Lines({Separator, "cut short"}));
  doubles::FaultyDos faulty(machine_.dos());
  faulty.ShortWrite(1, 0);  // the output's only block, written out at closing
  platform::System system{faulty, console_.display, console_.keyboard, console_.ticks,
                          environment_};

  // The second failure takes the place of the first: the run ends in the fatal report, and the
  // diagnosis names the full disk and the output, not the header that broke off.
  EXPECT_EQ(RunSequence(system, errors_), Ending::FatalReport);

  EXPECT_EQ(errors_.str(), "talvero: fatal report: Disk full: C:\\PARCHLY\\$QX7.TXT\n");
  const std::string log = testing::PrintToString(console_.log);
  EXPECT_NE(log.find("Disk full in module TEXTFILE at line"), std::string::npos) << log;
  EXPECT_EQ(log.find("Please correct"), std::string::npos) << "no stage message: " << log;
  EXPECT_EQ(console_.log.back(), "keyboard restored");
  // Both files must be closed although closing one of them failed; an error on the way out must
  // not leave the source's handle behind.
  EXPECT_EQ(faulty.OpenFiles(), 0);
#ifndef _WIN32
  // On Windows the source stays claimed until its machine ends, and a claim
  // lets no other program write the file.
  EXPECT_TRUE(NobodyHasOpen("C:\\MAIL\\SAVED.TXT"));
#endif
  // What was written out before the full disk is discarded with the rest.
  EXPECT_EQ(support::EntriesOf(machine_.Host("PARCHLY")), std::vector<std::string>{});
}

TEST_F(RunTest, ExhaustedMemoryEndsInTheFatalReportNotACrash) {
  StandardLayout(GoodSource);
  doubles::FaultyDos faulty(machine_.dos());
  // The configuration is the first file a run reads, so the first Read belongs to it. An ordinary
  // failure at this point would give the "Cannot find" screen of the configuration stage;
  // exhausted memory must not be reported as an absent file.
  faulty.ExhaustMemory(doubles::DosCall::Read, 1);  // while the configuration is read
  platform::System system{faulty, console_.display, console_.keyboard, console_.ticks,
                          environment_};

  EXPECT_EQ(RunSequence(system), Ending::FatalReport);

  // The report names where it arose, the text files' read, not the run
  // control that caught it.
  const std::string log = testing::PrintToString(console_.log);
  EXPECT_NE(log.find("Out of memory in module TEXTFILE at line"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot find"), std::string::npos) << "no stage message: " << log;
  EXPECT_EQ(console_.log.back(), "keyboard restored");
  // The configuration was open when the memory ran out, so this shows that its handle was closed
  // while the error passed up to the report.
  EXPECT_TRUE(NobodyHasOpen("C:\\WORK\\TALVERO.cfg"));
}

}  // namespace
}  // namespace talvero
