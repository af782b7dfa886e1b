// A write-back that fails in the background is never lost: a whole run whose
// output grows large enough for the host to be asked to write it back on the
// way, with that write-back made to fail as a disk that is full or failing
// for a moment does, ends on the output stage with the source keeping its
// name and the earlier $QX7.txt as it was, instead of a success over a file
// that is not on disk.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/host_file.h"
#include "platform/system.h"
#include "run/TALVERO.h"
#include "doubles/fake_console.h"
#include "doubles/saved_messages.h"
#include "support/files.h"
#include "support/machine.h"

namespace talvero {
namespace {

const std::string Earlier = "the earlier output\r\n";
const std::string OlderBackup = "an older backup\r\n";

int FailsFull(int, off_t, off_t) {
  errno = ENOSPC;
  return -1;
}
int FailsWithIo(int, off_t, off_t) {
  errno = EIO;
  return -1;
}

class WriteBackFails : public ::testing::Test {
 protected:
  void TearDown() override { platform::HostFile::SetWriteBackCall(nullptr); }
};

TEST_F(WriteBackFails, TheRunEndsOnTheOutputStageAndKeepsTheSource) {
  // Large enough that its output is written back on the way.
  const doubles::Messages messages =
      doubles::MakeMessages(static_cast<std::size_t>(platform::HostFile::StartWriteBackEvery) +
                            (2 << 20));
  struct Case {
    const char* name;
    platform::HostFile::WriteBackCall writeBack;
    const char* says;
  };
  for (const Case c : {Case{"ENOSPC", FailsFull, "talvero: output stage: Disk full\n"},
                       Case{"EIO", FailsWithIo, "talvero: output stage: Device fault\n"}}) {
    SCOPED_TRACE(c.name);
    support::ScratchMachine machine;
    machine.Write("WORK/TALVERO.cfg", "C:\\PARCHLY\r\nC:\\MAIL\\SAVED.TXT\r\n");
    machine.Write("MAIL/SAVED.TXT", messages.source);
    machine.Write("MAIL/TALVERO.BAK", OlderBackup);
    machine.Write("PARCHLY/$QX7.txt", Earlier);
    platform::HostFile::SetWriteBackCall(c.writeBack);

    doubles::FakeConsole console;
    platform::System system{machine.dos(), console.display, console.keyboard, console.ticks,
                            {machine.InstallInterpreter()}};
    std::ostringstream errors;
    EXPECT_EQ(RunSequence(system, errors), Ending::OutputFailure);
    EXPECT_EQ(errors.str(), c.says);
    EXPECT_TRUE(machine.Read("MAIL/SAVED.TXT") == messages.source) << "the source lost its name";
    EXPECT_EQ(machine.Read("MAIL/TALVERO.BAK"), OlderBackup);
    EXPECT_EQ(machine.Read("PARCHLY/$QX7.txt"), Earlier);
    EXPECT_EQ(support::EntriesOf(machine.Host("PARCHLY")), std::vector<std::string>{"$QX7.txt"});
  }
}

}  // namespace
}  // namespace talvero
