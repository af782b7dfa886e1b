/*
 * Checks DOS-style name matching and the ERASE and DEL commands against real files on disk. A
 * table of patterns and names exercises the matcher alone. The command tests share a fixture that
 * creates a temporary directory, fills it, runs a command tail there, and then compares the
 * status, the exact output text and the entries left behind. The last test starts the built
 * program as a child process to check the same behaviour through its argument, standard output and
 * exit code.
 */
#include "shell/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

// Name and extension are matched separately, whatever the case. "a.b.txt" splits into "a.b" and
// "txt", so "*.txt" takes it, while "NOTES.TXT.OLD" has the extension "OLD" and is refused. A
// pattern ending in a dot asks for an empty extension, which is why "TALVERO." matches "TALVERO".
TEST(MatchesPattern, FollowsTheDosRulesPartByPart) {
  const MatchCase cases[] = {
      {"TALVERO.bak", "TALVERO.BAK", true},
      {"TALVERO.bak", "talvero.Bak", true},
      {"TALVERO.bak", "TALVERO.BAKX", false},
      {"TALVERO.bak", "TALVERO.BA", false},
      {"TALVERO.bak", "XTALVERO.BAK", false},
      {"*.*", "ANY.TXT", true},
      {"*.*", "NOEXT", true},
      {"*.*", ".profile", true},
      {"*.*", "a.tar.gz", true},
      {"*", "NOEXT", true},
      {"*", "HAS.EXT", false},  // "*" alone means no extension, as on DOS
      {"*.txt", "NOTES.TXT", true},
      {"*.txt", "NOTES.TXT.OLD", false},
      {"*.txt", "a.b.txt", true},
      {"T*.BAK", "TALVERO.BAK", true},
      {"T*.BAK", "XT.BAK", false},
      {"T*O.BAK", "TALVERO.BAK", true},
      {"T*O.BAK", "TALVERA.BAK", false},  // characters after "*" count
      {"TALVERO.*", "TALVERO", true},
      {"TALVERO.*", "TALVERO.X.Y", false},  // the split is at the last dot
      {"?.TXT", "A.TXT", true},
      {"?.TXT", "AB.TXT", false},
      {"A?.TXT", "A.TXT", true},  // "?" may stand for nothing at the end
      {"A?C.TXT", "AC.TXT", false},  // ... but not in the middle
      {"TALVERO.BA?", "TALVERO.BA", true},
      {"TALVERO.BA?", "TALVERO.BAK", true},
      {"TALVERO.", "TALVERO", true},
      {"*.*", ".", false},
      {"*.*", "..", false},
  };
  for (const auto& c : cases) {
    // A failed EXPECT lets the loop go on, so one run reports every wrong row, each with its
    // pattern and name.
    EXPECT_EQ(shell::MatchesPattern(c.pattern, c.name), c.matches)
        << "pattern " << c.pattern << " name " << c.name;
  }
}

class EraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string; the finished
    // path is then read back from the same string.
    std::string templ = (fs::temp_directory_path() / "talvero-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // Read-only files are removable by their owner, but make sure anyway.
    std::error_code ignored;
    // Removing an entry needs write permission on the directory that holds it, not on the file.
    // The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  void File(const std::string& name, const std::string& content = "x") {
    fs::create_directories((dir_ / name).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before a command runs.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  void ReadOnlyFile(const std::string& name) {
    // The file must be written before its mode drops to 0444, which denies opening it for writing.
    File(name);
    ASSERT_EQ(::chmod((dir_ / name).c_str(), 0444), 0);
  }
  void Directory(const std::string& name) { fs::create_directories(dir_ / name); }

  // Runs the tail and remembers the output.
  shell::ExitStatus Run(const std::string& tail) {
    output_.clear();
    return shell::RunTail(tail, dir_, output_);
  }

  // Every entry left under the directory, as relative paths with "/".
  std::set<std::string> Left() const {
    std::set<std::string> names;
    // By default this iterator lists a link to a directory but does not enter it, so a link to "."
    // cannot make the walk endless.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // lexically_relative works on the text of the path alone. Resolving links here would report
      // a link under its target's name.
      names.insert(entry.path().lexically_relative(dir_).generic_string());
    }
    return names;
  }

  fs::path dir_;
  std::string output_;
};

struct EraseCase {
  const char* tail;
  std::vector<const char*> files;
  shell::ExitStatus status;
  const char* output;
  std::set<std::string> left;
};

TEST_F(EraseTest, ErasesWhatTheNameMatches) {
  using enum shell::ExitStatus;
  // The failing rows pin down which message wins: a missing directory, or a file used as one,
  // gives "Path not found", while a missing file in an existing directory gives "File not found".
  // Failing rows also expect the files to remain.
  const EraseCase cases[] = {
      {"/C ERASE TALVERO.bak", {"TALVERO.BAK", "SOURCE.TXT"}, Success, "", {"SOURCE.TXT"}},
      {"/C ERASE TALVERO.bak", {"talvero.bak"}, Success, "", {}},
      // Every spelling of the name goes, so that none is left to stop a rename.
      {"/C ERASE TALVERO.bak", {"TALVERO.BAK", "talvero.bak", "Talvero.Bak"}, Success, "", {}},
      {"/C DEL TALVERO.bak", {"TALVERO.BAK"}, Success, "", {}},
      {"/c erase talvero.bak", {"TALVERO.BAK"}, Success, "", {}},
      {"  /C   Del   TALVERO.bak  ", {"TALVERO.BAK"}, Success, "", {}},
      {"/C ERASE *.BAK", {"A.BAK", "B.bak", "C.TXT", "D.BAK.TXT"}, Success, "",
       {"C.TXT", "D.BAK.TXT"}},
      {"/C ERASE *.*", {"A.BAK", "NOEXT", ".hidden"}, Success, "", {}},
      {"/C ERASE *", {"A.BAK", "NOEXT"}, Success, "", {"A.BAK"}},
      {"/C ERASE ?.TXT", {"A.TXT", "AB.TXT"}, Success, "", {"AB.TXT"}},
      {"/C ERASE sub\\A.TXT", {"SUB/A.TXT", "A.TXT"}, Success, "", {"A.TXT", "SUB"}},
      {"/C ERASE Sub/Deeper/*.*", {"SUB/DEEPER/A.TXT", "SUB/B.TXT"}, Success, "",
       {"SUB", "SUB/B.TXT", "SUB/DEEPER"}},
      {"/C ERASE C:TALVERO.BAK", {"TALVERO.BAK"}, Success, "", {}},
      {"/C ERASE TALVERO.bak", {"SOURCE.TXT"}, Failure, "File not found\r\n", {"SOURCE.TXT"}},
      {"/C ERASE *.BAK", {}, Failure, "File not found\r\n", {}},
      {"/C ERASE NOSUCH\\A.TXT", {"A.TXT"}, Failure, "Path not found\r\n", {"A.TXT"}},
      {"/C ERASE A.TXT\\B.TXT", {"A.TXT"}, Failure, "Path not found\r\n", {"A.TXT"}},
      {"/C ERASE D:A.TXT", {"A.TXT"}, Failure, "Invalid drive\r\n", {"A.TXT"}},
      {"/C ERASE", {"A.TXT"}, Failure, "Required parameter missing\r\n", {"A.TXT"}},
      {"/C ERASE A.TXT B.TXT", {"A.TXT"}, Failure, "Too many parameters\r\n", {"A.TXT"}},
      {"/C COPY A.TXT B.TXT", {"A.TXT"}, Failure, "Bad command or file name\r\n", {"A.TXT"}},
      {"/C ERASER A.TXT", {"A.TXT"}, Failure, "Bad command or file name\r\n", {"A.TXT"}},
      {"ERASE A.TXT", {"A.TXT"}, Failure, "Bad command or file name\r\n", {"A.TXT"}},
      {"", {"A.TXT"}, Failure, "Bad command or file name\r\n", {"A.TXT"}},
      {"/C", {"A.TXT"}, Success, "", {"A.TXT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    for (const char* name : c.files) File(name);
    EXPECT_EQ(Run(c.tail), c.status);
    EXPECT_EQ(output_, c.output);
    EXPECT_EQ(Left(), c.left);
    // The framework calls these two once per test, not per row, so the loop renews the directory
    // itself. TearDown must come first, because SetUp overwrites dir_ and the old path would be
    // lost.
    TearDown();
    SetUp();
  }
}

TEST_F(EraseTest, AnAbsoluteNameWithBackslashesReachesTheDirectory) {
  File("A.TXT");
  // A path such as /tmp/x/a.txt becomes C:\tmp\x\a.txt. The lower-case name must still find A.TXT.
  std::string name = "C:" + (dir_ / "a.txt").string();
  std::replace(name.begin(), name.end(), '/', '\\');
  // The base is "/" instead of dir_, so the name itself has to carry the whole path.
  EXPECT_EQ(shell::RunTail("/C ERASE " + name, "/", output_), shell::ExitStatus::Success);
  EXPECT_EQ(output_, "");
  EXPECT_EQ(Left(), std::set<std::string>{});
}

// POSIX lets an owner unlink a read-only file in a writable directory, so the refusal has to come
// from the command.
TEST_F(EraseTest, LeavesAReadOnlyFileAndSaysAccessDenied) {
  ReadOnlyFile("TALVERO.BAK");
  EXPECT_EQ(Run("/C ERASE TALVERO.bak"), shell::ExitStatus::Failure);
  EXPECT_EQ(output_, "Access denied\r\n");
  EXPECT_EQ(Left(), std::set<std::string>{"TALVERO.BAK"});
}

TEST_F(EraseTest, AWildcardErasesTheWritableFilesAndReportsTheReadOnlyOnesOnce) {
  ReadOnlyFile("A.BAK");
  ReadOnlyFile("B.BAK");
  File("C.BAK");
  // One refused file is enough for Failure, even though C.BAK is erased.
  EXPECT_EQ(Run("/C ERASE *.BAK"), shell::ExitStatus::Failure);
  EXPECT_EQ(output_, "Access denied\r\n");
  EXPECT_EQ(Left(), (std::set<std::string>{"A.BAK", "B.BAK"}));
}

// A matching directory counts as no match, hence "File not found" and not "Access denied".
TEST_F(EraseTest, NeverErasesADirectoryNorItsContents) {
  Directory("TALVERO.BAK");
  File("TALVERO.BAK/INSIDE.TXT");
  EXPECT_EQ(Run("/C ERASE TALVERO.bak"), shell::ExitStatus::Failure);
  EXPECT_EQ(output_, "File not found\r\n");
  EXPECT_EQ(Run("/C ERASE *.*"), shell::ExitStatus::Failure);
  EXPECT_EQ(output_, "File not found\r\n");
  EXPECT_EQ(Left(), (std::set<std::string>{"TALVERO.BAK", "TALVERO.BAK/INSIDE.TXT"}));
}

TEST_F(EraseTest, ErasesALinkButNotWhatItPointsTo) {
  File("TARGET.TXT");
  fs::create_symlink("TARGET.TXT", dir_ / "TALVERO.BAK");
  // This link leads back to its own directory. It matches *.BAK but stays, being treated as a
  // directory, while the link to a file goes.
  fs::create_directory_symlink(".", dir_ / "LOOP.BAK");
  EXPECT_EQ(Run("/C ERASE *.BAK"), shell::ExitStatus::Success);
  EXPECT_EQ(Left(), (std::set<std::string>{"LOOP.BAK", "TARGET.TXT"}));
}

// The installed program: one argument, messages on standard output, the
// status as its exit code, relative names from its working directory.
TEST_F(EraseTest, TheProgramTakesItsTailAsOneArgumentInItsWorkingDirectory) {
  File("talvero.bak");
  File("KEEP.TXT");
  struct Result {
    int status;
    std::string output;
  };
  auto start = [&](const char* tail) {
    int pipeEnds[2];
    // ASSERT macros return void, so they cannot be used in a lambda that returns a Result.
    EXPECT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipeEnds[1], STDOUT_FILENO);
      ::close(pipeEnds[0]);
      // _exit skips the exit handlers and buffered output copied from the parent. Codes 99 and 98
      // tell a failed chdir or exec from the program's own 0 and 1.
      if (::chdir(dir_.c_str()) != 0) ::_exit(99);
      ::execl(TALVERO_COMMAND_BINARY, TALVERO_COMMAND_BINARY, tail, static_cast<char*>(nullptr));
      ::_exit(98);
    }
    ::close(pipeEnds[1]);
    Result result{};
    char buffer[256];
    // read returns 0 once every write end is closed, which is why the parent closes its own first.
    // Draining the pipe before waitpid keeps a child with much output from blocking on a full
    // pipe.
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    // A child ended by a signal has no exit code; -1 cannot be mistaken for one.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
  };
  const Result first = start("/C ERASE TALVERO.bak");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.output, "");
  EXPECT_EQ(Left(), std::set<std::string>{"KEEP.TXT"});
  // The first run removed the file, so the same tail now has to fail.
  const Result second = start("/C ERASE TALVERO.bak");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.output, "File not found\r\n");
}

}  // namespace
