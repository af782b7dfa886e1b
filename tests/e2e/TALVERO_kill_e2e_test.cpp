// The built program killed (SIGKILL) at many points of converting a source of
// some megabytes: while it writes $QX7.txt, right after the output is
// complete, right after the older backup is erased, right after the rename.
// Whenever it dies, the source keeps its name or is completely TALVERO.BAK,
// and it is TALVERO.BAK only when $QX7.txt is complete.
//
// The runs go side by side, each in a directory of its own, so that the
// banner's pause of two seconds is waited once for all of them; one watcher
// polls their files and kills each run when its point has come.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doubles/saved_messages.h"
#include "support/e2e.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using doubles::MakeMessages;
using doubles::Messages;
using support::ReadAll;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

const std::string OlderBackup = "an older backup\r\n";

// When a run is killed: once a file reaches a size, or once a file has gone,
// and then after a delay.
struct KillPoint {
  enum class Event { Started, OutputHasBytes, OutputComplete, BackupErased, SourceRenamed };
  Event event;
  std::size_t bytes;  // OutputHasBytes: this many
  microseconds delay;
};

const char* EventName(KillPoint::Event event) {
  switch (event) {
    case KillPoint::Event::Started: return "start";
    case KillPoint::Event::OutputHasBytes: return "output growing";
    case KillPoint::Event::OutputComplete: return "output complete";
    case KillPoint::Event::BackupErased: return "older backup erased";
    case KillPoint::Event::SourceRenamed: return "source renamed";
  }
  return "?";
}

std::optional<std::uintmax_t> SizeOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

class KillTest : public ::testing::Test {
 protected:

  struct Child {
    KillPoint point;
    fs::path dir;
    pid_t pid = -1;
    std::optional<Clock::time_point> due;
    bool killed = false;
    bool done = false;
    int status = 0;
  };

  // Lays out one run's directory and starts the program in it.
  void Start(Child& child, const Messages& messages, int index) {
    child.dir = base_ / ("run" + std::to_string(index));
    support::LayOutRun(child.dir, messages.source, OlderBackup);
    ASSERT_EQ(support::Spawn(child.dir, child.dir / "out", child.dir / "err", child.pid, {},
                             keyboard_.path()),
              0);
  }

  // True when the child's kill point has been met (its delay still to come).
  static bool EventHappened(const Child& child, const Messages& messages) {
    const fs::path output = child.dir / "PARCHLY" / "$QX7.txt";
    switch (child.point.event) {
      case KillPoint::Event::Started: return true;
      case KillPoint::Event::OutputHasBytes:
        return SizeOf(output).value_or(0) >= child.point.bytes;
      case KillPoint::Event::OutputComplete:
        return SizeOf(output).value_or(0) >= messages.converted.size();
      case KillPoint::Event::BackupErased:
        return !SizeOf(child.dir / "MAIL" / "TALVERO.BAK") ||
               !SizeOf(child.dir / "MAIL" / "SAVED.TXT");
      case KillPoint::Event::SourceRenamed:
        return !SizeOf(child.dir / "MAIL" / "SAVED.TXT");
    }
    return false;
  }

  // Polls every child until all of them have ended, killing each at its point.
  static void Watch(std::vector<Child>& children, const Messages& messages) {
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    for (std::size_t left = children.size(); left > 0 && Clock::now() < giveUp;) {
      for (Child& child : children) {
        if (child.done) continue;
        if (!child.killed) {
          if (!child.due && EventHappened(child, messages)) {
            child.due = Clock::now() + child.point.delay;
          }
          if (child.due && Clock::now() >= *child.due) {
            support::SignalChild(child.pid, SIGKILL);
            child.killed = true;
          }
        }
        if (::waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
          child.done = true;
          --left;
        }
      }
    }
    for (Child& child : children) {
      if (child.done) continue;
      support::SignalChild(child.pid, SIGKILL);
      ::waitpid(child.pid, &child.status, 0);
      ADD_FAILURE() << "a run did not end within a minute";
    }
  }

  const support::TempDirectory scratch_{"talvero-kill"};
  // The runs have a keyboard, so that they wait their pauses as at a terminal.
  const support::IdleKeyboard keyboard_;
  const fs::path base_ = scratch_.path();
};

TEST_F(KillTest, TheSourceIsNeverMissingWhereverTheRunDies) {
  const Messages messages = MakeMessages(4 * 1024 * 1024);
  using Event = KillPoint::Event;
  std::vector<KillPoint> points = {{Event::Started, 0, microseconds(500'000)}};
  for (int eighth = 0; eighth < 8; ++eighth) {
    points.push_back({Event::OutputHasBytes, messages.source.size() * eighth / 8 + 1,
                      microseconds(0)});
  }
  for (int delay : {0, 200, 500, 1000, 2000, 4000}) {
    points.push_back({Event::OutputComplete, 0, microseconds(delay)});
  }
  for (int delay : {0, 0, 50, 100, 200, 400, 800}) {
    points.push_back({Event::BackupErased, 0, microseconds(delay)});
  }
  for (int delay : {0, 100, 1000}) points.push_back({Event::SourceRenamed, 0, microseconds(delay)});

  std::vector<Child> children(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    children[i].point = points[i];
    Start(children[i], messages, static_cast<int>(i));
  }
  Watch(children, messages);

  std::map<std::string, int> states;
  int killed = 0;
  for (const Child& child : children) {
    SCOPED_TRACE(std::string("killed at ") + EventName(child.point.event) + " + " +
                 std::to_string(child.point.delay.count()) + " us, bytes " +
                 std::to_string(child.point.bytes));
    const bool died = WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL;
    killed += died;
    if (!died) {
      EXPECT_EQ(WEXITSTATUS(child.status), 0) << ReadAll(child.dir / "err");
    }

    const fs::path mail = child.dir / "MAIL";
    const auto source = SizeOf(mail / "SAVED.TXT");
    const auto backup = SizeOf(mail / "TALVERO.BAK");
    if (source) {
      EXPECT_EQ(ReadAll(mail / "SAVED.TXT"), messages.source) << "the source is damaged";
      if (backup) {
        EXPECT_EQ(ReadAll(mail / "TALVERO.BAK"), OlderBackup);
      }
      states[backup ? "before the erase" : "between the erase and the rename"]++;
    } else {
      ASSERT_TRUE(backup) << "the source is missing: neither SAVED.TXT nor TALVERO.BAK";
      EXPECT_TRUE(ReadAll(mail / "TALVERO.BAK") == messages.source)
          << "TALVERO.BAK is not the whole source";
      EXPECT_TRUE(ReadAll(child.dir / "PARCHLY" / "$QX7.txt") == messages.converted)
          << "the source was put aside before $QX7.txt was complete";
      states[died ? "after the rename" : "not killed, converted"]++;
    }
  }
  std::cout << "killed " << killed << " of " << children.size() << " runs of a "
            << messages.source.size() << "-byte source; the source was found";
  for (const auto& [state, count] : states) std::cout << ", " << state << ": " << count;
  std::cout << "\n";
  EXPECT_GE(killed, static_cast<int>(children.size()) - 3)
      << "most runs must really be killed, or the test shows nothing";
  EXPECT_GT(states["between the erase and the rename"] + states["after the rename"], 0)
      << "no run was killed in the finishing work";
}

}  // namespace
