// Fault sweeps over whole runs: a small source of several messages is
// converted in-process once for every N, with the Nth platform call made to
// fail, until a run passes its last call without a fault firing. A second
// sweep lets the disk die at call N, so that every call from there on fails
// and the failure screen itself cannot close the files.
//
// Whatever fails, every run must end on the failure screen of the stage in
// force (or, when the failure screen cannot close the files, the fatal
// report with the condition of the failed close), leave no file open, give
// the console back, and keep the user's data sound:
//   - the source is renamed only when $QX7.txt is complete and on disk, and
//     has taken its name;
//   - an older TALVERO.BAK is lost only when the new one is in place or the
//     source still has its name;
//   - at every step of the run, $QX7.txt is the one from before the run (or
//     none) or the whole conversion, and Parchly's directory holds nothing
//     else;
//   - at every step, the only file the run has open for writing is its own
//     new output, which has no name yet: never $QX7.txt, a file a link of
//     its name leads to, the source, the backup or the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/posix/host_dos.h"
#include "platform/system.h"
#include "run/TALVERO.h"
#include "doubles/fake_console.h"
#include "doubles/faulty_dos.h"
#include "doubles/saved_messages.h"
#include "support/files.h"
#include "support/machine.h"

namespace talvero {

// Read by the test's messages.
[[maybe_unused]] static void PrintTo(Ending ending, std::ostream* out) {
  switch (ending) {
    case Ending::Success: *out << "success"; return;
    case Ending::ConfigFailure: *out << "the configuration stage's failure screen"; return;
    case Ending::SourceFailure: *out << "the source stage's failure screen"; return;
    case Ending::OutputFailure: *out << "the output stage's failure screen"; return;
    case Ending::FatalReport: *out << "the fatal report"; return;
    case Ending::SourceChangedAfterRename: *out << "success, the source changed after"; return;
  }
}

namespace {

namespace fs = std::filesystem;
using platform::DosError;
using doubles::DosCall;
using doubles::FaultyDos;

const std::string OlderBackup = "an older backup\r\n";
const std::string StaleOutput = "stale output of an earlier run\r\n";
const std::string Config = "C:\\PARCHLY\r\nC:\\MAIL\\SAVED.TXT\r\n";

// Six messages whose conversion fills about ten blocks of 512 bytes.
std::string Source() { return doubles::MakeMessages({.atLeastMessages = 6, .bodyLines = 8}).source; }

// How the fault shows: an error code, or a write that takes only `fits`
// bytes. `fatal` is the condition of the failure screen's close when every
// call fails with it.
struct FaultKind {
  const char* name;
  std::optional<DosError> error;
  std::size_t fits;
  const char* fatal;
};

const FaultKind Kinds[] = {
    {"NotFound", DosError::FileNotFound, 0, "Path/File access error"},
    {"AccessDenied", DosError::AccessDenied, 0, "Path/File access error"},
    {"SharingViolation", DosError::SharingViolation, 0, "Permission denied"},
    {"DiskFullNothingFits", std::nullopt, 0, "Disk full"},
    {"DiskFullPartOfABlock", std::nullopt, 100, "Disk full"},
    {"IOError", DosError::GeneralFailure, 0, "Device I/O error"},
    // A disk gone read-only (EROFS), at every call: syncs of files and
    // directories, the commit and the replacement put in place among them.
    {"WriteProtected", DosError::WriteProtected, 0, "Permission denied"},
};

enum class Mode { Once, FromThenOn };
enum class Layout { Fresh, WithStaleOutput };

struct SweepCase {
  FaultKind kind;
  Mode mode;
  Layout layout;
};

std::string CaseName(const SweepCase& c) {
  return std::string(c.kind.name) + (c.mode == Mode::Once ? "_Once" : "_FromThenOn") +
         (c.layout == Layout::Fresh ? "_Fresh" : "_StaleOutput");
}

void PrintTo(const SweepCase& c, std::ostream* out) { *out << CaseName(c); }

// The descriptors of this process open for writing, with what they lead to.
std::map<int, std::string> DescriptorsOpenForWriting() {
  std::map<int, std::string> open;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    unsigned flags = O_RDONLY;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    if ((flags & O_ACCMODE) == O_RDONLY) continue;
    const fs::path target = fs::read_symlink(entry.path(), error);
    open.emplace(fd, error ? std::string("?") : target.string());
  }
  return open;
}

// What one run left behind.
struct Outcome {
  Ending ending = Ending::Success;
  std::string log;  // the console's events, one per line
  bool consoleRestored = false;
  std::vector<doubles::Fired> fired;
  std::vector<doubles::Traced> trace;
  std::size_t openHandles = 0;
  int roomsLent = 0;  // calls of BlockRoom
  bool guardLeftHeld = false;  // GuardBackup called and ReleaseBackup not after it
  std::vector<std::string> locked;  // files another program could not open
  std::optional<std::string> source, backup, output;
  std::string currentDirectory;
  // What the steps of the run broke, the first of each kind, with the call
  // before which it was seen.
  std::vector<std::string> brokenSteps;
};

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  // One whole run on a fresh machine, with the faults that `arm` marks.
  Outcome Run(const std::function<void(FaultyDos&)>& arm) const {
    support::ScratchMachine machine;
    machine.MakeDirectory("PARCHLY");
    machine.MakeDirectory("BIN");
    fs::create_symlink(TALVERO_COMMAND_BINARY, machine.Host("BIN/talvero-command"));
    machine.Write("WORK/TALVERO.cfg", Config);
    machine.Write("MAIL/SAVED.TXT", Source());
    machine.Write("MAIL/TALVERO.BAK", OlderBackup);
    if (GetParam().layout == Layout::WithStaleOutput) machine.Write("PARCHLY/$QX7.txt", StaleOutput);

    FaultyDos faulty(machine.dos());
    arm(faulty);
    // Before every call: the state of $QX7.txt and of Parchly's directory,
    // and what the process has open for writing that it did not before.
    Outcome outcome;
    const std::map<int, std::string> before = DescriptorsOpenForWriting();
    const fs::path parchly = fs::canonical(machine.Host("PARCHLY"));
    std::set<std::string> seen;
    auto broken = [&](const std::string& kind, const std::string& what, doubles::DosCall call) {
      if (seen.insert(kind).second) {
        outcome.brokenSteps.push_back(what + " (before " + doubles::DosCallName(call) + " #" +
                                      std::to_string(faulty.Calls(call) + 1) + ")");
      }
    };
    const bool stale = GetParam().layout == Layout::WithStaleOutput;
    faulty.WatchEveryCall([&](doubles::DosCall call) {
      const std::vector<std::string> entries = support::EntriesOf(parchly);
      if (entries.size() > 1 || (entries.size() == 1 && entries[0] != "$QX7.txt")) {
        broken("entries", "Parchly's directory holds " + ::testing::PrintToString(entries), call);
      }
      if (machine.Exists("PARCHLY/$QX7.txt")) {
        const std::string bytes = machine.Read("PARCHLY/$QX7.txt");
        if (!(stale && bytes == StaleOutput) && bytes != converted_) {
          broken("output", "$QX7.txt holds " + std::to_string(bytes.size()) +
                               " bytes, neither the earlier output nor the whole conversion",
                 call);
        }
      } else if (stale) {
        broken("gone", "the earlier $QX7.txt is gone", call);
      }
      for (const auto& [fd, target] : DescriptorsOpenForWriting()) {
        if (before.contains(fd) && before.at(fd) == target) continue;
        const bool ownNewOutput = target.starts_with(parchly.string() + "/") &&
                                  (target.ends_with(" (deleted)") ||
                                   target.find(".talvero-") != std::string::npos);
        if (!ownNewOutput) broken("open " + target, "open for writing: " + target, call);
      }
    });
    doubles::FakeConsole console;
    platform::System system{faulty, console.display, console.keyboard, console.ticks,
                            {"PATH=/usr/bin:/bin", "COMSPEC=C:\\BIN\\talvero-command"}};

    outcome.ending = RunSequence(system);
    faulty.WatchEveryCall(nullptr);
    for (const auto& event : console.log) outcome.log += event + "\n";
    outcome.consoleRestored = !console.log.empty() && console.log.back() == "keyboard restored" &&
                              outcome.log.find("display restored\n") != std::string::npos;
    outcome.fired = faulty.FiredFaults();
    outcome.trace = faulty.Trace();
    outcome.openHandles = static_cast<std::size_t>(faulty.OpenFiles());
    outcome.roomsLent = faulty.Calls(DosCall::BlockRoom);
    outcome.guardLeftHeld = faulty.Calls(DosCall::GuardBackup) > 0 &&
                            faulty.Calls(DosCall::ReleaseBackup) == 0;
    auto read = [&machine](const char* name) -> std::optional<std::string> {
      if (!machine.Exists(name)) return std::nullopt;
      return machine.Read(name);
    };
    outcome.source = read("MAIL/SAVED.TXT");
    outcome.backup = read("MAIL/TALVERO.BAK");
    outcome.output = read("PARCHLY/$QX7.txt");
    outcome.currentDirectory = machine.CurrentDirectory();

    // Another program on the same disk must be able to open every file for
    // writing: a file the run left open would refuse it as a sharing conflict.
    platform::PosixDos other({{'C', machine.Host().string(), {}}}, 'C');
    for (const char* name : {"C:\\WORK\\TALVERO.CFG", "C:\\MAIL\\SAVED.TXT",
                             "C:\\MAIL\\TALVERO.BAK", "C:\\PARCHLY\\$QX7.TXT"}) {
      const auto handle = other.OpenWrite(*other.Resolve(name));
      if (handle) {
        (void)(*handle)->Close();
      } else if (handle.error() != DosError::FileNotFound) {
        outcome.locked.emplace_back(name);
      }
    }
    return outcome;
  }

  // The run without faults: what a complete conversion writes, and where its
  // stages begin in the sequence of calls.
  void SetUp() override {
    clean_ = Run([](FaultyDos&) {});
    ASSERT_EQ(clean_.ending, Ending::Success) << clean_.log;
    ASSERT_TRUE(clean_.output);
    converted_ = *clean_.output;
    int closes = 0, inputs = 0;
    for (std::size_t i = 0; i < clean_.trace.size(); ++i) {
      const int number = static_cast<int>(i) + 1;
      if (clean_.trace[i].call == DosCall::Close && ++closes == 1) configEnd_ = number;
      if (clean_.trace[i].call == DosCall::OpenRead && ++inputs == 2) sourceEnd_ = number;
      // The source stage looks at the source's first block too.
      if (clean_.trace[i].call == DosCall::Read && inputs == 2 && sourceEnd_ == number - 1) {
        sourceEnd_ = number;
      }
    }
    ASSERT_GT(configEnd_, 0);
    ASSERT_GT(sourceEnd_, configEnd_);
    // The run writes its output as a real run does, through the room the
    // host lends for its write-behind, so that the sweep fails those calls.
    EXPECT_TRUE(std::ranges::any_of(
        clean_.trace, [](const doubles::Traced& c) { return c.call == DosCall::WriteRoomBlocks; }))
        << "the output is never written through the room lent";
    ASSERT_GT(clean_.roomsLent, 0);
  }

  // The failure screen a fault at this call of the run ends on.
  Ending StageEnding(int call) const {
    if (call <= configEnd_) return Ending::ConfigFailure;
    if (call <= sourceEnd_) return Ending::SourceFailure;
    return Ending::OutputFailure;
  }

  void ExpectSound(const Outcome& run) const {
    const SweepCase& c = GetParam();
    EXPECT_TRUE(run.consoleRestored) << run.log;
    EXPECT_EQ(run.openHandles, 0u) << "handles left open";
    EXPECT_TRUE(run.locked.empty()) << "still open: " << ::testing::PrintToString(run.locked);
    EXPECT_FALSE(run.guardLeftHeld) << "the backup's guard was not given back";
    EXPECT_EQ(run.brokenSteps, std::vector<std::string>{});
    ExpectOwnership(run);

    // The source is never lost: it keeps its name, or it is the backup.
    const std::string source = Source();
    const bool renamed = !run.source && run.backup == source;
    EXPECT_TRUE(run.source == source || renamed)
        << "source " << (run.source ? "changed" : "missing") << ", backup "
        << (run.backup ? *run.backup : "missing");
    if (run.backup != OlderBackup) {
      EXPECT_TRUE(run.backup == source || run.source == source)
          << "the older backup is gone, and the source is not in its place";
    }

    if (renamed) {
      EXPECT_EQ(run.output, converted_) << "renamed, but $QX7.txt is not complete";
      // ... and on disk: a commit succeeded after the last write and close of
      // the files, before the rename.
      int lastChange = -1, lastCommit = -1, rename = -1, placed = -1;
      for (int i = 0; i < static_cast<int>(run.trace.size()); ++i) {
        const auto& call = run.trace[static_cast<std::size_t>(i)];
        if (call.call == DosCall::Rename && !call.failed) {
          rename = i;
          break;
        }
        if (call.call == DosCall::CommitAll && !call.failed && placed < 0) lastCommit = i;
        if (call.call == DosCall::PutReplacementsInPlace && !call.failed) placed = i;
        if (call.call == DosCall::Write || call.call == DosCall::Close ||
            call.call == DosCall::Truncate || call.call == DosCall::Seek) {
          lastChange = i;
        }
      }
      ASSERT_GE(rename, 0);
      EXPECT_GT(lastCommit, lastChange) << "renamed before $QX7.txt was on disk";
      EXPECT_GT(placed, lastCommit) << "$QX7.txt took its name before it was on disk";
    }

    // $QX7.txt after the run: the earlier one, or none when there was none,
    // unless the whole conversion took its name.
    const std::optional<std::string> earlier =
        c.layout == Layout::WithStaleOutput ? std::optional<std::string>(StaleOutput) : std::nullopt;
    EXPECT_TRUE(run.output == earlier || run.output == converted_)
        << "$QX7.txt " << (run.output ? "holds " + std::to_string(run.output->size()) + " bytes"
                                      : std::string("is gone"));
  }

  // The order of the steps that keep another run's files and the source's
  // late additions safe, as the trace shows them.
  static void ExpectOwnership(const Outcome& run) {
    bool claimed = false, guarded = false, erased = false, unchangedAfterErase = false;
    for (const doubles::Traced& call : run.trace) {
      switch (call.call) {
        case DosCall::Claim:
          claimed = !call.failed;
          break;
        case DosCall::OpenWrite:
        case DosCall::Create:
          ADD_FAILURE() << "a file was opened for writing in place: " << DosCallName(call.call);
          break;
        case DosCall::CreateReplacement:
          EXPECT_TRUE(claimed) << "the output was opened before the source was the run's own";
          break;
        case DosCall::GuardBackup:
          guarded = !call.failed;
          break;
        case DosCall::Execute:
          EXPECT_TRUE(claimed && guarded) << "the older backup was erased unguarded";
          erased = true;
          break;
        case DosCall::CheckClaimUnchanged:
          unchangedAfterErase = erased && !call.failed;
          break;
        case DosCall::Rename:
          if (!call.failed) {
            EXPECT_TRUE(unchangedAfterErase) << "renamed without finding the source unchanged";
          }
          break;
        default:
          break;
      }
    }
  }

  void ExpectSuccess(const Outcome& run) const {
    EXPECT_EQ(run.output, converted_);
    EXPECT_EQ(run.backup, Source());
    EXPECT_FALSE(run.source);
    EXPECT_EQ(run.currentDirectory, "C:\\PARCHLY");
  }

  void ExpectEnding(const Outcome& run) const {
    const SweepCase& c = GetParam();
    if (run.fired.empty()) return;
    const doubles::Fired& first = run.fired.front();
    if (c.mode == Mode::Once) {
      EXPECT_EQ(run.ending, StageEnding(first.anyNumber)) << run.log;
      return;
    }
    if (run.ending == Ending::FatalReport) {
      EXPECT_NE(run.log.find(std::string(c.kind.fatal) + " in module "), std::string::npos)
          << run.log;
      EXPECT_EQ(run.log.find("Please correct"), std::string::npos) << run.log;
      return;
    }
    // Only a full disk leaves a failure screen something it can do: it has
    // no write left to make when nothing is waiting in a buffer.
    EXPECT_FALSE(c.kind.error) << "an unusable disk must end in the fatal report\n" << run.log;
    EXPECT_EQ(run.ending, StageEnding(first.anyNumber)) << run.log;
  }

  Outcome clean_;
  std::string converted_;
  int configEnd_ = 0;
  int sourceEnd_ = 0;
};

TEST_P(FaultSweep, EveryCallThatFailsEndsSoundly) {
  const SweepCase& c = GetParam();
  const int calls = static_cast<int>(clean_.trace.size());
  for (int n = 1;; ++n) {
    ASSERT_LE(n, calls + 1) << "a fault still fired after the clean run's last call";
    const Outcome run = Run([&](FaultyDos& dos) {
      if (c.kind.error && c.mode == Mode::Once) dos.FailAnyCall(n, *c.kind.error);
      if (c.kind.error && c.mode == Mode::FromThenOn) dos.FailFromCall(n, *c.kind.error);
      if (!c.kind.error && c.mode == Mode::Once) dos.ShortWrite(n, c.kind.fits);
      if (!c.kind.error && c.mode == Mode::FromThenOn) dos.ShortWritesFrom(n, c.kind.fits);
    });
    if (run.fired.empty()) {
      EXPECT_EQ(run.ending, Ending::Success) << run.log;
      ExpectSuccess(run);
      break;
    }
    SCOPED_TRACE("fault at " + doubles::Describe(run.fired.front()));
    ExpectEnding(run);
    ExpectSound(run);
    if (HasFailure()) break;  // the first broken run tells the story
  }
}

// The room for the bytes kept behind is lent from the host's own buffer,
// which may find no memory: each BlockRoom of a run failing so in turn ends
// in the fatal report of an exhausted heap, as soundly as any other failure,
// and the report names the text files, where it arose, not the run control
// that caught it.
class RoomSweep : public FaultSweep {};

TEST_P(RoomSweep, EveryRoomThatCannotBeLentEndsSoundly) {
  for (int n = 1; n <= clean_.roomsLent; ++n) {
    const Outcome run = Run([&](FaultyDos& dos) { dos.ExhaustMemory(DosCall::BlockRoom, n); });
    ASSERT_EQ(run.fired.size(), 1u);
    SCOPED_TRACE("fault at " + doubles::Describe(run.fired.front()));
    EXPECT_EQ(run.ending, Ending::FatalReport) << run.log;
    EXPECT_NE(run.log.find("Out of memory in module TEXTFILE at line"), std::string::npos)
        << run.log;
    ExpectSound(run);
    if (HasFailure()) break;
  }
}

// And when the closing of the files after it finds no memory either (every
// closing, and the discarding of the new output): the fatal report still
// ends the run, with whatever could not be closed left to the end of the
// process, never in the C++ runtime's abort.
TEST_P(RoomSweep, ClosingWithoutMemoryAfterAnExhaustedRoomEndsSoundly) {
  const Outcome run = Run([&](FaultyDos& dos) {
    dos.ExhaustMemory(DosCall::BlockRoom, 1);
    for (int nth = 1; nth <= 4; ++nth) dos.ExhaustMemory(DosCall::Close, nth);
    dos.ExhaustMemory(DosCall::DiscardReplacements, 1);
  });
  EXPECT_EQ(run.ending, Ending::FatalReport) << run.log;
  EXPECT_NE(run.log.find("Out of memory in module TEXTFILE at line"), std::string::npos)
      << run.log;
  ExpectSound(run);
}

INSTANTIATE_TEST_SUITE_P(OutOfMemory, RoomSweep,
                         ::testing::Values(SweepCase{Kinds[0], Mode::Once, Layout::WithStaleOutput}),
                         [](const auto& param) { return CaseName(param.param); });

std::vector<SweepCase> AllCases() {
  std::vector<SweepCase> cases;
  for (const FaultKind& kind : Kinds) {
    for (Mode mode : {Mode::Once, Mode::FromThenOn}) {
      for (Layout layout : {Layout::Fresh, Layout::WithStaleOutput}) cases.push_back({kind, mode, layout});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweep, ::testing::ValuesIn(AllCases()),
                         [](const auto& param) { return CaseName(param.param); });

}  // namespace
}  // namespace talvero
