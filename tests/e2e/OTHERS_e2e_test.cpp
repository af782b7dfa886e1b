// The built program among other programs, end to end: each case pauses the
// run at a rename (the preload library's hook) and lets another program act
// there, at exactly that step: a source changed before or after its rename,
// a file put under the new output's name before or after it takes it. The
// run must tell the truth about it: never status 0, what changed named, and
// no messages lost without a word.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
using support::WriteAll;

const std::string Earlier = "the earlier output\r\n";

// Runs the built program in `dir` in a session of its own and with no
// terminal, the preload library's hook set by `environment`; the status.
int RunWith(const fs::path& dir, const std::vector<std::string>& environment) {
  std::string command = "cd '" + dir.string() + "' && setsid -w env -i PATH=/usr/bin:/bin " +
                        "'LD_PRELOAD=" WRITE_FAULTS_LIBRARY "'";
  for (std::string entry : environment) {
    for (auto at = entry.find('\''); at != std::string::npos; at = entry.find('\'', at + 4)) {
      entry.replace(at, 1, "'\\''");
    }
    command += " '" + entry + "'";
  }
  command += " '" + std::string(TALVERO_BINARY) + "' </dev/null >out 2>err";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What another program does at one step of the run: while the interpreter
// erases the older backup (between the run's two looks at the source), or
// just before or after a rename whose new name ends in `renameTo`. "{dir}"
// in a command is the run's directory.
struct Case {
  const char* name;
  const char* whileErasing;
  const char* renameTo;
  const char* beforeRename;
  const char* afterRename;
  int status;
  const char* said;  // a part of the line on standard error
  bool sourceKeepsName;
  bool outputIsNew;
};

const Case Cases[] = {
    {"the source cut while the older backup is erased", "truncate -s -100 {dir}/MAIL/SAVED.TXT",
     "", "", "", 3,
     "the file to convert was cut by 100 bytes, changed by another program during the run; it "
     "keeps its name",
     true, true},
    {"the source rewritten to the same size while the older backup is erased",
     "cp {dir}/MAIL/SAVED.TXT {dir}/copy && : >{dir}/MAIL/SAVED.TXT && "
     "cat {dir}/copy >{dir}/MAIL/SAVED.TXT && touch -d 2001-01-01 {dir}/MAIL/SAVED.TXT",
     "", "", "", 3, "the file to convert was rewritten (to the same size), changed by another program",
     true, true},
    // Between the last look and the rename, the moment no look can close.
    {"the source cut just before its rename", "", "TALVERO.BAK",
     "truncate -s -100 {dir}/MAIL/SAVED.TXT", "", 5,
     "talvero: the converted file was cut by 100 bytes after its conversion", false, true},
    {"the source grown after its rename", "", "TALVERO.BAK", "",
     "printf 'saved late\\r\\n' >>{dir}/MAIL/TALVERO.BAK", 5,
     "talvero: the converted file grew by 12 bytes after its conversion", false, true},
    {"the source rewritten to the same size after its rename", "", "TALVERO.BAK", "",
     "printf X | dd of={dir}/MAIL/TALVERO.BAK conv=notrunc status=none && "
     "touch -d 2001-01-01 {dir}/MAIL/TALVERO.BAK",
     5, "talvero: the converted file was rewritten (to the same size) after its conversion", false,
     true},
    // A shared directory that is not sticky: another user's program renames
    // a file of its own over the run's temporary, or over $QX7.txt.
    // (After the run's look at the temporary, the rename itself takes his
    // file: what the name holds then is not what was written.)
    {"a file put under the temporary name just before its rename", "", "$QX7.txt",
     "cd {dir}/PARCHLY && for f in *.talvero-*; do printf 'his\\r\\n' >../his && mv ../his \"$f\"; done",
     "", 3, "another program replaced $QX7.txt after it was written", true, false},
    {"a file put under $QX7.txt after it took its name", "", "$QX7.txt", "",
     "printf 'his\\r\\n' >{dir}/his && mv {dir}/his '{dir}/PARCHLY/$QX7.txt'", 3,
     "another program replaced $QX7.txt after it was written", true, false},
};

// The command with "{dir}" made the directory.
std::string In(std::string command, const fs::path& dir) {
  for (auto at = command.find("{dir}"); at != std::string::npos; at = command.find("{dir}")) {
    command.replace(at, 5, dir.string());
  }
  return command;
}

TEST(OtherPrograms, WhatAnotherProgramDoesAtAStepIsSeenAndSaid) {
  const support::TempDirectory scratch("talvero-others");
  const Messages messages = MakeMessages(16 * 1024);
  int number = 0;
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::canonical(scratch.path()) / ("run" + std::to_string(number++));
    support::LayOutRun(dir, messages.source);
    WriteAll(dir / "PARCHLY" / "$QX7.txt", Earlier);
    std::vector<std::string> environment = {
        std::string("TALVERO_HOOK_RENAME_TO=") + c.renameTo,
        "TALVERO_HOOK_BEFORE=" + In(c.beforeRename, dir),
        "TALVERO_HOOK_AFTER=" + In(c.afterRename, dir)};
    if (*c.whileErasing != '\0') {
      // The interpreter that COMSPEC names does it, then erases.
      WriteAll(dir / "erase.sh", "#!/bin/sh\n" + In(c.whileErasing, dir) + "\nexec '" +
                                     std::string(TALVERO_COMMAND_BINARY) + "' \"$@\"\n");
      fs::permissions(dir / "erase.sh", fs::perms::owner_all);
      environment.push_back("COMSPEC=" + support::Dos(dir / "erase.sh"));
    }
    EXPECT_EQ(RunWith(dir, environment), c.status);
    const std::string errors = ReadAll(dir / "err");
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    EXPECT_EQ(fs::exists(dir / "MAIL" / "SAVED.TXT"), c.sourceKeepsName);
    EXPECT_EQ(fs::exists(dir / "MAIL" / "TALVERO.BAK"), !c.sourceKeepsName);
    if (c.outputIsNew) {
      EXPECT_TRUE(ReadAll(dir / "PARCHLY" / "$QX7.txt") == messages.converted);
    }
  }
}

}  // namespace
