#include "platform/environment.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::Environment;

Environment From(std::vector<const char*> entries, std::string_view program) {
  entries.push_back(nullptr);
  return platform::HostEnvironment(entries.data(), program);
}

TEST(HostEnvironment, AddsTheBundledInterpreterOnlyWhenThereIsNoComspec) {
  struct Case {
    std::vector<const char*> entries;
    const char* program;
    Environment expected;
  };
  const Case cases[] = {
      {{"PATH=/bin", "HOME=/root"},
       "/opt/Talvero/bin/talvero",
       {"PATH=/bin", "HOME=/root", "COMSPEC=C:\\opt\\Talvero\\bin\\talvero-command"}},
      {{}, "/talvero", {"COMSPEC=C:\\talvero-command"}},
      {{"COMSPEC=C:\\DOS\\COMMAND.COM", "PATH=/bin"},
       "/usr/bin/talvero",
       {"COMSPEC=C:\\DOS\\COMMAND.COM", "PATH=/bin"}},
      // An empty entry is still the user's choice, and leads to "Illegal function call".
      {{"COMSPEC="}, "/usr/bin/talvero", {"COMSPEC="}},
      // Host names are case-sensitive; comspec is not COMSPEC.
      {{"comspec=x"}, "/usr/bin/talvero", {"comspec=x", "COMSPEC=C:\\usr\\bin\\talvero-command"}},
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

TEST(HostPathToDos, WritesTheHostPathOnDriveCKeepingItsSpelling) {
  EXPECT_EQ(platform::HostPathToDos("/usr/Local/bin/talvero-command"),
            "C:\\usr\\Local\\bin\\talvero-command");
  EXPECT_EQ(platform::HostPathToDos("/"), "C:\\");
}

}  // namespace
