// The built program run by two real local users in a shared directory, as
// users of one machine run it: a directory everyone may write, sticky (as
// /tmp is) and not. The run's output is its user's own, whatever another
// user planted under its name, and a refusal names its true cause. The two
// users are made for the test and removed after it; it needs root, useradd
// and runuser, and skips, saying why, without them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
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

bool Shell(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make two users";
    if (!Shell("command -v useradd && command -v userdel && command -v runuser")) {
      GTEST_SKIP() << "useradd, userdel or runuser is missing";
    }
    for (const std::string* name : {&victim_, &other_}) {
      if (!Shell("useradd -M -N -s /bin/sh " + *name)) GTEST_SKIP() << "cannot add user " << *name;
      made_.push_back(*name);
    }
    fs::permissions(scratch_.path(), fs::perms::all | fs::perms::sticky_bit);
  }

  void TearDown() override {
    for (const std::string& name : made_) Shell("userdel " + name);
  }

  uid_t Uid(const std::string& name) const {
    const passwd* entry = ::getpwnam(name.c_str());
    return entry == nullptr ? static_cast<uid_t>(-1) : entry->pw_uid;
  }

  // Runs `command` in `dir` as the user, with the umask; the exit status.
  int As(const std::string& user, const std::string& umask, const fs::path& dir,
         const std::string& command) {
    const int status = std::system(("runuser -u " + user + " -- sh -c \"umask " + umask +
                                    " && cd '" + dir.string() + "' && " + command + "\"")
                                       .c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Talvero(const std::string& user, const std::string& umask, const fs::path& dir) {
    return As(user, umask, dir,
              "setsid -w env -i PATH=/usr/bin:/bin USER=" + user + " '" +
                  std::string(TALVERO_BINARY) + "' </dev/null >out 2>err");
  }

  const std::string victim_ = "tlv" + std::to_string(::getpid()) + "a";
  const std::string other_ = "tlv" + std::to_string(::getpid()) + "b";
  std::vector<std::string> made_;
  const support::TempDirectory scratch_{"talvero-users"};
};

// Parchly's directory is shared and everyone may write it. Another user has
// put a $QX7.txt of his there; the victim runs with umask 077:
//   not sticky: his file is replaced, and the new one is the victim's own,
//     unreadable to others, whatever mode his had;
//   sticky: only he may replace his file, and the run says so, before it
//     writes anything.
TEST_F(TwoUsers, AnotherUsersQx7InASharedDirectoryNeverMakesTheOutputHis) {
  const Messages messages = MakeMessages(16 * 1024);
  struct Case {
    const char* name;
    bool sticky;
    int status;
  };
  for (const Case c : {Case{"not sticky", false, 0}, Case{"sticky", true, 3}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch_.path() / (c.sticky ? "sticky" : "open");
    support::LayOutRun(dir, messages.source);
    ASSERT_EQ(::chown(dir.c_str(), Uid(victim_), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown((dir / "MAIL").c_str(), Uid(victim_), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown((dir / "MAIL" / "SAVED.TXT").c_str(), Uid(victim_), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod((dir / "PARCHLY").c_str(), c.sticky ? 01777 : 0777), 0);
    ASSERT_EQ(As(other_, "022", dir / "PARCHLY", "printf 'his\\r\\n' >'\\$QX7.txt' && chmod 777 '\\$QX7.txt'"), 0);

    EXPECT_EQ(Talvero(victim_, "077", dir), c.status) << ReadAll(dir / "err");
    struct stat st;
    ASSERT_EQ(::stat((dir / "PARCHLY" / "$QX7.txt").c_str(), &st), 0);
    if (c.sticky) {
      EXPECT_EQ(ReadAll(dir / "PARCHLY" / "$QX7.txt"), "his\r\n");
      EXPECT_NE(ReadAll(dir / "err").find("$QX7.txt there is user " + other_ +
                                          "'s, in a sticky directory of user root's: only they "
                                          "may replace it"),
                std::string::npos)
          << ReadAll(dir / "err");
      EXPECT_TRUE(fs::exists(dir / "MAIL" / "SAVED.TXT"));
    } else {
      EXPECT_TRUE(ReadAll(dir / "PARCHLY" / "$QX7.txt") == messages.converted);
      EXPECT_EQ(st.st_uid, Uid(victim_));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(ReadAll(dir / "err"), "");
    }
  }
}

// Another user has planted a case twin of Parchly's directory beside it, in
// a parent everyone may write: the name matches both, none is taken, and the
// line says whose each one is and whose the parent is, which says who may
// remove the twin (in a sticky parent only he, the parent's owner or root).
TEST_F(TwoUsers, ACaseTwinPlantedInASharedParentNamesBothEntriesAndTheParentsOwner) {
  const Messages messages = MakeMessages(4 * 1024);
  struct Case {
    const char* name;
    fs::perms mode;
    const char* says;
  };
  for (const Case c : {Case{"sticky", fs::perms::all | fs::perms::sticky_bit,
                            "is user root's, anyone may add to it, and only an entry's owner "
                            "or root may remove one)"},
                       Case{"not sticky", fs::perms::all, "is user root's, and anyone may change it)"}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch_.path() / c.name;
    support::LayOutRun(dir, messages.source);
    for (const fs::path& path : {dir / "MAIL", dir / "MAIL" / "SAVED.TXT", dir / "PARCHLY"}) {
      ASSERT_EQ(::chown(path.c_str(), Uid(victim_), static_cast<gid_t>(-1)), 0);
    }
    fs::permissions(dir, c.mode);
    ASSERT_EQ(As(other_, "022", dir, "mkdir parchly"), 0);

    EXPECT_EQ(Talvero(victim_, "022", dir), 3) << ReadAll(dir / "err");
    const std::string errors = ReadAll(dir / "err");
    const std::string parchly = (dir / "PARCHLY").string();
    const std::string twin = (dir / "parchly").string();
    EXPECT_NE(errors.find("; the name matches " + parchly + " and " + twin +
                          ", which differ only in letter case, so none of them is used; leave "
                          "only one (" + parchly + " is user " + victim_ + "'s, " + twin +
                          " user " + other_ + "'s; " + dir.string() + " " + c.says),
              std::string::npos)
        << errors;
    EXPECT_TRUE(fs::exists(dir / "MAIL" / "SAVED.TXT"));
    EXPECT_TRUE(fs::is_empty(dir / "PARCHLY"));
  }
}

}  // namespace
