// Two runs' text line files on one disk, each through a DOS machine of its
// own, as two programs see each other's files: real open-file-description
// locks, no injected faults. What the second is refused, it is refused as a
// sharing conflict: "Permission denied".
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "run/FINISH.h"
#include "files/TEXTFILE.h"
#include "platform/posix/host_dos.h"
#include "base/RUNERROR.h"
#include "support/machine.h"

namespace talvero {
namespace {

std::optional<Condition> ConditionOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunError& error) {
    return error.condition();
  }
  return std::nullopt;
}

class TwoRuns : public ::testing::Test {
 protected:
  TwoRuns() {
    machine_.MakeDirectory("PARCHLY");
    machine_.Write("MAIL/SAVED.TXT", "the source\r\n");
    machine_.Write("PARCHLY/$QX7.txt", "an earlier conversion\r\n");
  }

  support::ScratchMachine machine_;
  // The second run's own machine on the same disk.
  platform::PosixDos otherDos_{{{'C', machine_.Host().string(), {"WORK"}}}, 'C'};
  TextFiles first_{machine_.dos()};
  TextFiles second_{otherDos_};
};

TEST_F(TwoRuns, TheOutputBeingWrittenIsRefusedToTheSecondRun) {
  first_.OpenInput("C:\\MAIL\\SAVED.TXT", 1);
  first_.OpenOutput("C:\\PARCHLY\\$QX7.txt", 2);
  first_.WriteLine(2, "converted");

  second_.OpenInput("C:\\MAIL\\SAVED.TXT", 1);  // readers share the source
  EXPECT_EQ(second_.ReadLine(1), "the source");
  EXPECT_EQ(ConditionOf([&] { second_.OpenOutput("C:\\PARCHLY\\$QX7.TXT", 2); }),
            Condition::PermissionDenied);
  EXPECT_EQ(ConditionOf([&] { second_.OpenInput("c:\\parchly\\$qx7.txt", 3); }),
            Condition::PermissionDenied);
  second_.CloseAll();

  first_.CloseAll();
  EXPECT_EQ(machine_.Read("PARCHLY/$QX7.txt"), "converted\r\n");
}

TEST_F(TwoRuns, ASourceThatTheOtherRunReadsIsNotPutAside) {
  second_.OpenInput("C:\\MAIL\\SAVED.TXT", 1);
  EXPECT_EQ(ConditionOf([&] { RenameFile(machine_.dos(), first_, "C:\\MAIL\\SAVED.TXT",
                                         "C:\\MAIL\\TALVERO.BAK"); }),
            Condition::PermissionDenied);
  EXPECT_EQ(second_.ReadLine(1), "the source");
  second_.CloseAll();
  RenameFile(machine_.dos(), first_, "C:\\MAIL\\SAVED.TXT", "C:\\MAIL\\TALVERO.BAK");
  EXPECT_EQ(machine_.Read("MAIL/TALVERO.BAK"), "the source\r\n");
}

}  // namespace
}  // namespace talvero
