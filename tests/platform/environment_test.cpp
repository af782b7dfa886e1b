#include "platform/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/posix/host_dos.h"
#include "support/files.h"

namespace {

using platform::Environment;

Environment From(std::vector<const char*> entries, std::string_view program) {
  entries.push_back(nullptr);
  return platform::HostEnvironment(entries.data(), program);
}

// The programs the cases name lie in a directory of the test's own, with no
// interpreter installed anywhere near them, so that what this machine has
// installed (a package's /usr/libexec/talvero) cannot change the answer.
TEST(HostEnvironment, AddsTheBundledInterpreterOnlyWhenThereIsNoComspec) {
  const support::TempDirectory scratch("talvero-environment");
  const std::string top = scratch.path().string();
  const std::string program = top + "/Talvero/bin/talvero";
  const std::string comspec =
      "COMSPEC=" + platform::HostPathToDos(top + "/Talvero/bin/talvero-command");
  struct Case {
    std::vector<const char*> entries;
    std::string program;
    Environment expected;
  };
  const Case cases[] = {
      {{"PATH=/bin", "HOME=/root"}, program, {"PATH=/bin", "HOME=/root", comspec}},
      {{}, "/talvero", {"COMSPEC=C:\\talvero-command"}},
      {{"COMSPEC=C:\\DOS\\COMMAND.COM", "PATH=/bin"}, program,
       {"COMSPEC=C:\\DOS\\COMMAND.COM", "PATH=/bin"}},
      // An empty entry is still the user's choice, and leads to "Illegal function call".
      {{"COMSPEC="}, program, {"COMSPEC="}},
      // Host names are case-sensitive; comspec is not COMSPEC.
      {{"comspec=x"}, program, {"comspec=x", comspec}},
      {{"A=1"}, "", {"A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(From(c.entries, c.program), c.expected);
  }
}

TEST(HostEnvironment, TheRunningProcessGetsAComspecBesideItsOwnProgram) {
  const Environment environment = platform::HostEnvironment();
  std::size_t comspecs = 0;
  for (const auto& entry : environment) comspecs += entry.starts_with("COMSPEC=") ? 1 : 0;
  EXPECT_EQ(comspecs, 1u);
}

// The bundled interpreter is a name the host holds: the run recognises it by
// this text and uses it as it is, whatever characters its directory has.
TEST(BundledInterpreter, IsTheComspecTheRunAddsBesideItsProgram) {
  const support::TempDirectory scratch("talvero-environment");
  const std::string program = (scratch.path() / "c++/bin/talvero").string();
  EXPECT_EQ(platform::BundledInterpreter(program),
            platform::HostPathToDos((scratch.path() / "c++/bin/talvero-command").string()));
  EXPECT_EQ(From({}, program), Environment{"COMSPEC=" + platform::BundledInterpreter(program)});
  EXPECT_EQ(platform::BundledInterpreter("talvero"), "");
  EXPECT_FALSE(platform::BundledInterpreter().empty());
}

// Where the interpreter is looked for: beside the program first, then in
// libexec/talvero beside the program's bin directory, as the Debian package
// installs it; with neither, the name beside the program (which then fails to
// start). A file that cannot be run does not count.
TEST(BundledInterpreter, IsBesideTheProgramFirstThenInLibexecTalvero) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "talvero-lookup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path top = pattern;
  const auto place = [](const fs::path& file, fs::perms perms) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, perms);
  };
  const fs::perms runnable = fs::perms::owner_all;
  const fs::path program = top / "usr/bin/talvero";
  const std::string beside = platform::HostPathToDos((top / "usr/bin/talvero-command").string());
  const std::string libexec =
      platform::HostPathToDos((top / "usr/libexec/talvero/talvero-command").string());

  EXPECT_EQ(platform::BundledInterpreter(program.string()), beside) << "neither exists";
  place(top / "usr/libexec/talvero/talvero-command", fs::perms::owner_read);
  EXPECT_EQ(platform::BundledInterpreter(program.string()), beside) << "libexec's cannot run";
  fs::permissions(top / "usr/libexec/talvero/talvero-command", runnable);
  EXPECT_EQ(platform::BundledInterpreter(program.string()), libexec) << "only libexec's";
  place(top / "usr/bin/talvero-command", runnable);
  EXPECT_EQ(platform::BundledInterpreter(program.string()), beside) << "both";

  fs::remove_all(top);
}

TEST(HostPathToDos, WritesTheHostPathOnDriveCKeepingItsSpelling) {
  EXPECT_EQ(platform::HostPathToDos("/usr/Local/bin/talvero-command"),
            "C:\\usr\\Local\\bin\\talvero-command");
  EXPECT_EQ(platform::HostPathToDos("/"), "C:\\");
}

// The shipped arrangement: C: is the host root, the program and the bundled
// interpreter lie in one directory, and a differently spelt file beside them
// (lower in byte order, so a careless lookup would take it) is not what runs.
TEST(HostEnvironment, TheComspecEntryStartsTheBundledInterpreterNotAnotherSpelling) {
  namespace fs = std::filesystem;
  const fs::path start = fs::current_path();
  std::string pattern = (fs::temp_directory_path() / "talvero-env-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_symlink(TALVERO_COMMAND_BINARY, dir / "talvero-command");
  {
    std::ofstream impostor(dir / "TALVERO-COMMAND");
    impostor << "#!/bin/sh\ntouch IMPOSTOR-RAN\n";
  }
  ::chmod((dir / "TALVERO-COMMAND").c_str(), 0755);
  std::ofstream(dir / "talvero.bak") << "old";

  std::vector<std::string> current;
  for (const auto& part : dir.relative_path()) current.push_back(part.string());
  fs::current_path(dir);
  platform::PosixDos dos({{'C', "/", current}}, 'C');
  const char* const entries[] = {"PATH=/usr/bin:/bin", nullptr};
  const Environment environment = platform::HostEnvironment(entries, (dir / "talvero").string());
  const std::string comspec = environment.back().substr(std::string("COMSPEC=").size());

  // The program resolves the interpreter it named by its host name, as the
  // host spells it.
  const auto program = dos.ResolveHostName(comspec);
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(dos.Execute(*program, "/C ERASE TALVERO.bak", environment).has_value());
  EXPECT_FALSE(fs::exists(dir / "talvero.bak"));
  EXPECT_FALSE(fs::exists(dir / "IMPOSTOR-RAN"));

  fs::current_path(start);
  fs::remove_all(dir);
}

}  // namespace
