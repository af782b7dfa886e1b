/*
 * Drives PosixDos against real directories and compares the DosError codes it returns, and what it
 * leaves on the host disk, with what a DOS program would be told. A name passes through Resolve
 * into a DosName, which then goes to an open, rename, claim or execute call; opened files come
 * back as DosFile handles. The host side is set up and checked through plain file helpers, so a
 * mistake in the machine cannot hide itself. Bytes may stay in a handle for a while, so contents
 * are compared after a close, commit, cut or program start, or once the machine is gone.
 */
#include "platform/posix/host_dos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/dos_names.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using File = std::unique_ptr<DosFile>;

// "AccessDenied (5)".
std::string Describe(DosError error) { return doubles::DosErrorName(error); }

// A machine whose drives C: and D: are rooted in directories of a fresh
// temporary directory; C: is the current drive. The helpers speak of host
// files by their path below that temporary directory ("c/MAIL/x.txt").
class PosixDosTest : public ::testing::Test {
 protected:
  // Both drive directories have to exist before a test opens anything, and the machine starts with
  // both drives at their roots. A test that needs other current directories calls MakeMachine
  // again.
  void SetUp() override {
    scratch_.emplace("talvero-dos");
    base_ = scratch_->path();
    fs::create_directories(base_ / "c");
    fs::create_directories(base_ / "d");
    MakeMachine({}, {});
  }

  void TearDown() override {
    // The machine goes first, so that what it still holds is written out and let go while the
    // directories exist. The unmount must come before the removal of the temporary directory, and
    // MNT_DETACH lets it succeed even if something still uses the mount.
    dos_.reset();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);

    scratch_.reset();  // back in the starting directory, the files gone
  }

  // Replaces the machine, giving the components of each drive's current directory. These are taken
  // as told: tests that only resolve names pass directories that were never made on the host.
  void MakeMachine(std::vector<std::string> cCurrent, std::vector<std::string> dCurrent) {
    dos_.reset();
    dos_ = std::make_unique<PosixDos>(
        std::vector<DriveRoot>{{'C', Host("c"), std::move(cCurrent)},
                               {'D', Host("d"), std::move(dCurrent)}},
        'C');
  }

  std::string Host(std::string_view relative) const { return (base_ / relative).string(); }

  void PutFile(std::string_view relative, std::string_view content, mode_t mode = 0644) {
    // The mode is set by a separate chmod, so the umask of the process running the tests cannot
    // change it.
    support::WriteAll(Host(relative), content);
    ::chmod(Host(relative).c_str(), mode);
  }

  std::string Contents(std::string_view relative) const { return support::ReadAll(Host(relative)); }

  void MakeDir(std::string_view relative) { fs::create_directories(Host(relative)); }

  // The entries of a host directory, sorted.
  std::vector<std::string> Entries(std::string_view relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Host(relative))) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted. The order is by byte:
    // capitals come before small letters.
    std::ranges::sort(names);
    return names;
  }

  // A name that does not resolve is recorded as a failure, and an empty DosName is returned so
  // that the test can go on. EXPECT is used because ASSERT needs a function that returns void.
  DosName Name(std::string_view text) const {
    auto name = dos_->Resolve(text);
    EXPECT_TRUE(name.has_value()) << text;
    return name.value_or(DosName{});
  }

  // Everything a handle reads until the end of the file.
  std::string ReadAll(const File& handle) {
    std::string all;
    char block[512];
    for (;;) {
      auto got = handle->Read(block);
      // A failed read ends the loop just as the end of the file does, so the caller sees only the
      // bytes that came before it.
      if (!got || *got == 0) break;
      all.append(block, *got);
    }
    return all;
  }

  // Folds success and failure into one string, the content or "<error ...>", so that a table can
  // hold either as its expected value. The handle is closed here, which matters for later opens of
  // the same file, as a reader keeps writers out.
  std::string ReadFile(std::string_view name) {
    auto handle = dos_->OpenRead(Name(name));
    if (!handle) return "<error " + Describe(handle.error()) + ">";
    std::string all = ReadAll(*handle);
    EXPECT_TRUE((*handle)->Close().has_value());
    return all;
  }

  // Goes through Create, so a file of that name is cut first. The ASSERT leaves only this helper,
  // not the test that called it.
  void WriteNewFile(std::string_view name, std::string_view content) {
    auto handle = dos_->Create(Name(name));
    ASSERT_TRUE(handle.has_value()) << name;
    EXPECT_EQ((*handle)->Write(content), content.size());
    EXPECT_TRUE((*handle)->Close().has_value());
  }

  // Mounts a small tmpfs on a directory of the temporary directory; false
  // when the host does not let us.
  bool MountSmallDisk(std::string_view relative, std::size_t bytes) {
    MakeDir(relative);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", Host(relative).c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return false;
    }
    // Set only after the mount has succeeded, since TearDown unmounts whatever is named here.
    // There is room for one mount per test.
    mounted_ = Host(relative);
    return true;
  }

  std::optional<support::TempDirectory> scratch_;
  fs::path base_;
  std::string mounted_;
  // Declared last so that it is destroyed before the directory it works in, even without the reset
  // in TearDown.
  std::unique_ptr<PosixDos> dos_;
};

// --- Names -------------------------------------------------------------

struct ResolveCase {
  const char* name;
  const char* canonical;
};

// Resolving is pure text work: none of these directories exist. From C:\MAIL\IN, "..\Out\x.txt"
// drops IN and adds two parts, giving C:\MAIL\OUT\X.TXT. A bare "c:" means the current directory
// of that drive, not its root. Long names are not cut to eight and three, and the byte E9 stays as
// it is because only ASCII letters change case.
TEST_F(PosixDosTest, ResolvesNamesAgainstDriveAndCurrentDirectory) {
  MakeMachine({"Mail", "In"}, {"Work"});
  const ResolveCase cases[] = {
      {"FILE.TXT", "C:\\MAIL\\IN\\FILE.TXT"},
      {"file.txt", "C:\\MAIL\\IN\\FILE.TXT"},
      {"..\\Out\\x.txt", "C:\\MAIL\\OUT\\X.TXT"},
      {"..\\..", "C:\\"},
      {".\\a\\.\\b", "C:\\MAIL\\IN\\A\\B"},
      {"\\TOP.TXT", "C:\\TOP.TXT"},
      {"/a/b/../c", "C:\\A\\C"},
      {"sub/x.txt", "C:\\MAIL\\IN\\SUB\\X.TXT"},
      {"a//b", "C:\\MAIL\\IN\\A\\B"},
      {"c:", "C:\\MAIL\\IN"},
      {"C:rel", "C:\\MAIL\\IN\\REL"},
      {"\\", "C:\\"},
      {"d:rel.txt", "D:\\WORK\\REL.TXT"},
      {"D:\\x", "D:\\X"},
      {"d:..", "D:\\"},
      {"averyveryverylongname.text", "C:\\MAIL\\IN\\AVERYVERYVERYLONGNAME.TEXT"},
      {"na me.t x t", "C:\\MAIL\\IN\\NA ME.T X T"},
      {"\xe9t\xe9.txt", "C:\\MAIL\\IN\\\xe9T\xe9.TXT"},
  };
  for (const auto& c : cases) {
    auto name = dos_->Resolve(c.name);
    ASSERT_TRUE(name.has_value()) << c.name << " failed with " << Describe(name.error());
    EXPECT_EQ(name->Canonical(), c.canonical) << c.name;
  }
}

TEST_F(PosixDosTest, ResolvedComponentsKeepTheCaseAsWritten) {
  MakeMachine({"Mail"}, {});
  auto name = dos_->Resolve("Sub\\Mixed.Txt");
  ASSERT_TRUE(name.has_value());
  // Canonical is for comparing and showing and is in capitals; components hold the spelling from
  // which a new host file gets its name. The part taken from the current directory keeps its own
  // spelling too.
  EXPECT_EQ(name->components, (std::vector<std::string>{"Mail", "Sub", "Mixed.Txt"}));
}

struct RejectCase {
  // A std::string rather than a pointer, because one of the names holds a zero byte in its middle
  // and would end there as a C string.
  std::string name;
  DosError error;
};

// The place of the colon decides the error. In "a:b" it follows one letter, so A is a drive that
// does not exist; in "ab:c" and "1:x" there is no drive letter before it and the name itself is
// bad. "..\.." fails because from C:\MAIL the second step would climb above the root, and "d:.."
// fails at once as D: is at its root.
TEST_F(PosixDosTest, RefusesNamesThatBreakTheRules) {
  MakeMachine({"Mail"}, {});
  std::vector<RejectCase> cases = {
      {"", DosError::InvalidName},
      {"*.txt", DosError::InvalidName},
      {"a?b", DosError::InvalidName},
      {"dir*\\x", DosError::InvalidName},
      {"a\"b", DosError::InvalidName},
      {"a+b", DosError::InvalidName},
      {"a,b", DosError::InvalidName},
      {"ab:c", DosError::InvalidName},
      {"a:b", DosError::InvalidDrive},
      {"C:a:b", DosError::InvalidName},
      {"1:x", DosError::InvalidName},
      {"a;b", DosError::InvalidName},
      {"a<b", DosError::InvalidName},
      {"a=b", DosError::InvalidName},
      {"a>b", DosError::InvalidName},
      {"a[b", DosError::InvalidName},
      {"a]b", DosError::InvalidName},
      {"a|b", DosError::InvalidName},
      {std::string("a\x01" "b"), DosError::InvalidName},
      {std::string("a\x1f" "b"), DosError::InvalidName},
      {std::string("a\tb"), DosError::InvalidName},
      {std::string("a\0b", 3), DosError::InvalidName},
      {"..\\..", DosError::InvalidName},
      {"\\..", DosError::InvalidName},
      {"d:..", DosError::InvalidName},
      {std::string(NAME_MAX + 1, 'x'), DosError::InvalidName},
      {"Q:x", DosError::InvalidDrive},
      {"q:\\x", DosError::InvalidDrive},
      {"e:", DosError::InvalidDrive},
  };
  // Built from components of 200 characters, which are short enough by themselves, so only the
  // total length can be the reason for the refusal. With a PATH_MAX of 4096, 21 rounds of 201
  // characters give 4221.
  std::string tooLong;
  while (tooLong.size() < PATH_MAX) tooLong += "\\" + std::string(200, 'p');
  cases.push_back({tooLong, DosError::InvalidName});
  for (const auto& c : cases) {
    auto name = dos_->Resolve(c.name);
    // The message after the assertion is evaluated only when it fails, that is, when there is a
    // value to call Canonical on.
    ASSERT_FALSE(name.has_value()) << '"' << c.name << "\" resolved to " << name->Canonical();
    EXPECT_EQ(name.error(), c.error) << '"' << c.name << '"';
  }
}

// --- Looking names up on the host ----------------------------------------

struct LookupCase {
  std::vector<std::string> hostFiles;  // below c/, each holding its own name
  const char* name;
  const char* expectedContent;
};

// A unique match in any case is the entry; two or more entries that differ
// only in case make the name ambiguous, even when one of them is spelt as
// written: another user's entry must never be taken for the user's own.
TEST_F(PosixDosTest, LooksUpEachComponentIgnoringCase) {
  // These strings must outlive the table, which keeps pointers into them.
  const std::string fileNotFound = "<error " + Describe(DosError::FileNotFound) + ">";
  const std::string pathNotFound = "<error " + Describe(DosError::PathNotFound) + ">";
  // The code tells which component was ambiguous: the last one gives FileNotFound, a directory on
  // the way gives PathNotFound. In the last row "sub\x" is refused although SUB holds no x at all,
  // so the search does not try both directories to settle the doubt.
  const LookupCase cases[] = {
      {{"notes.TXT"}, "NOTES.txt", "notes.TXT"},
      {{"Sub/Deep/file.txt"}, "SUB\\deep\\FILE.TXT", "Sub/Deep/file.txt"},
      {{"readme.txt", "README.TXT", "ReadMe.txt"}, "ReadMe.txt", fileNotFound.c_str()},
      {{"data.txt", "Data.txt"}, "DATA.TXT", fileNotFound.c_str()},
      {{"sub/x", "SUB/x"}, "Sub\\X", pathNotFound.c_str()},
      {{"sub/x", "SUB/y"}, "sub\\x", pathNotFound.c_str()},
  };
  for (const auto& c : cases) {
    fs::remove_all(Host("c"));
    MakeDir("c");
    // The content is the file's own path, so reading it back shows which of several similar
    // entries was opened.
    for (const auto& file : c.hostFiles) PutFile("c/" + file, file);
    EXPECT_EQ(ReadFile(c.name), c.expectedContent) << c.name;
  }
}

// The entries an ambiguous name could not choose between are named, and the
// current directory, which the host spelt, is its own entry whatever else
// stands beside it.
TEST_F(PosixDosTest, AnAmbiguousLookupNamesItsEntries) {
  MakeDir("c/MAIL");
  MakeDir("c/mail");
  PutFile("c/MAIL/a.txt", "upper");
  PutFile("c/mail/a.txt", "lower");
  EXPECT_EQ(ReadFile("C:\\MAIL\\A.TXT"), "<error " + Describe(DosError::PathNotFound) + ">");
  const std::vector<std::string> both = {Host("c/MAIL"), Host("c/mail")};
  // The entries come back as host paths in byte order, MAIL before mail. The search stops at the
  // ambiguous directory, so the files inside it are not listed.
  EXPECT_EQ(dos_->AmbiguousEntries(*dos_->Resolve("C:\\MAIL\\A.TXT")), both);
  EXPECT_EQ(dos_->AmbiguousEntries(*dos_->Resolve("C:\\Mail")), both);
  // ".." is settled while resolving, so this name is only C:\X.TXT and never touches the two
  // directories.
  EXPECT_TRUE(dos_->AmbiguousEntries(*dos_->Resolve("C:\\MAIL\\..\\X.TXT")).empty());
  MakeMachine({"mail"}, {});
  EXPECT_EQ(ReadFile("A.TXT"), "lower");
  // This has the same directory component as the line before, but here it was typed instead of
  // coming from the current directory. A DosName must therefore remember which of its components
  // the host supplied, or one of the two lines would fail.
  EXPECT_EQ(ReadFile("..\\mail\\a.txt"), "<error " + Describe(DosError::PathNotFound) + ">");
}

TEST_F(PosixDosTest, CreatesANewFileWithTheNameAsWritten) {
  MakeDir("c/Sub");
  WriteNewFile("SUB\\NewFile.Txt", "x");
  EXPECT_EQ(Entries("c/Sub"), std::vector<std::string>{"NewFile.Txt"});
}

TEST_F(PosixDosTest, CreateCutsTheExistingFileOfAnotherCase) {
  PutFile("c/out.txt", "old content");
  WriteNewFile("OUT.TXT", "new");
  EXPECT_EQ(Entries("c"), std::vector<std::string>{"out.txt"});
  EXPECT_EQ(Contents("c/out.txt"), "new");
}

// Only the last component may be missing, in which case it is given as written: that is the path a
// new file would get. A missing directory leaves nothing to build a path on and is an error.
TEST_F(PosixDosTest, HostPathSpellsExistingComponentsAsTheHostDoes) {
  PutFile("c/Mail/In.txt", "");
  EXPECT_EQ(dos_->HostPath(Name("MAIL\\IN.TXT")), Host("c/Mail/In.txt"));
  EXPECT_EQ(dos_->HostPath(Name("MAIL\\New.txt")), Host("c/Mail/New.txt"));
  EXPECT_EQ(dos_->HostPath(Name("NONE\\New.txt")),
            std::unexpected(DosError::PathNotFound));
}

// --- Opening ---------------------------------------------------------

enum class Opening { Read, Write, Create };

struct OpenFailCase {
  Opening opening;
  const char* name;
  DosError error;
};

// Three outcomes are kept apart: the last component is missing (FileNotFound), a directory on the
// way is missing or is a file (PathNotFound), and the entry is there but is a directory or
// read-only (AccessDenied). Create has no FileNotFound row, because a missing file is what it
// makes.
TEST_F(PosixDosTest, OpeningReportsWhatIsMissingOrRefused) {
  PutFile("c/file.txt", "x");
  PutFile("c/readonly.txt", "keep", 0444);
  MakeDir("c/dir");
  const OpenFailCase cases[] = {
      {Opening::Read, "missing.txt", DosError::FileNotFound},
      {Opening::Read, "nodir\\x.txt", DosError::PathNotFound},
      {Opening::Read, "file.txt\\x.txt", DosError::PathNotFound},
      {Opening::Read, "dir", DosError::AccessDenied},
      {Opening::Read, "\\", DosError::AccessDenied},
      {Opening::Write, "missing.txt", DosError::FileNotFound},
      {Opening::Write, "nodir\\x.txt", DosError::PathNotFound},
      {Opening::Write, "dir", DosError::AccessDenied},
      {Opening::Write, "readonly.txt", DosError::AccessDenied},
      {Opening::Create, "nodir\\x.txt", DosError::PathNotFound},
      {Opening::Create, "file.txt\\x.txt", DosError::PathNotFound},
      {Opening::Create, "dir", DosError::AccessDenied},
      {Opening::Create, "readonly.txt", DosError::AccessDenied},
  };
  for (const auto& c : cases) {
    const DosName name = Name(c.name);
    auto handle = c.opening == Opening::Read    ? dos_->OpenRead(name)
                  : c.opening == Opening::Write ? dos_->OpenWrite(name)
                                                : dos_->Create(name);
    ASSERT_FALSE(handle.has_value()) << c.name << " opened";
    EXPECT_EQ(Describe(handle.error()), Describe(c.error)) << c.name;
  }
  // A refusal must leave no trace: Create may not have emptied the read-only file before giving
  // up, and OpenWrite may not have made missing.txt.
  EXPECT_EQ(Contents("c/readonly.txt"), "keep");
  EXPECT_EQ(Entries("c"), (std::vector<std::string>{"dir", "file.txt", "readonly.txt"}));
}

TEST_F(PosixDosTest, OpenWriteKeepsTheContentAndWritesFromTheStart) {
  PutFile("c/f.txt", "abcdef");
  auto handle = dos_->OpenWrite(Name("F.TXT"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ((*handle)->Write(std::string_view("XY")), 2u);
  ASSERT_TRUE((*handle)->Close().has_value());
  EXPECT_EQ(Contents("c/f.txt"), "XYcdef");
}

TEST_F(PosixDosTest, TruncateCutsAtTheCurrentPosition) {
  PutFile("c/f.txt", "abcdef");
  auto handle = dos_->OpenWrite(Name("F.TXT"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ((*handle)->Write(std::string_view("XY")), 2u);
  ASSERT_TRUE((*handle)->Truncate().has_value());
  // Read while the file is still open: the cut must first put the kept bytes XY into the file and
  // then end it at position 2. The position stays there, so the Z that follows makes XYZ without a
  // gap.
  EXPECT_EQ(Contents("c/f.txt"), "XY");
  EXPECT_EQ((*handle)->Write(std::string_view("Z")), 1u);
  ASSERT_TRUE((*handle)->Close().has_value());
  EXPECT_EQ(Contents("c/f.txt"), "XYZ");
}

// Writes kept behind and bytes read ahead are settled first: the move is to
// the place in the file the program names, as it has written and read it.
TEST_F(PosixDosTest, SeekMovesToAnOffsetFromTheStart) {
  auto writing = dos_->Create(Name("F.TXT"));
  ASSERT_TRUE(writing.has_value());
  EXPECT_EQ((*writing)->Write(std::string_view("0123456789")), 10u);
  // Position 4 of ten bytes written, so the cut below leaves 0123. The later move back to 2
  // overwrites 23 with ab and gives 01ab.
  ASSERT_TRUE((*writing)->Seek(4).has_value());
  ASSERT_TRUE((*writing)->Truncate().has_value());
  EXPECT_EQ(Contents("c/F.TXT"), "0123");
  ASSERT_TRUE((*writing)->Seek(2).has_value());
  EXPECT_EQ((*writing)->Write(std::string_view("ab")), 2u);
  ASSERT_TRUE((*writing)->Close().has_value());
  EXPECT_EQ(Contents("c/F.TXT"), "01ab");

  auto reading = dos_->OpenRead(Name("F.TXT"));
  ASSERT_TRUE(reading.has_value());
  char byte[1];
  EXPECT_EQ((*reading)->Read(byte), 1u);  // reads ahead beyond it
  ASSERT_TRUE((*reading)->Seek(3).has_value());
  // Without dropping the bytes read ahead, this would return the second byte, '1', instead of the
  // one at offset 3.
  EXPECT_EQ((*reading)->Read(byte), 1u);
  EXPECT_EQ(byte[0], 'b');
  ASSERT_TRUE((*reading)->Close().has_value());
  EXPECT_EQ((*reading)->Seek(0), std::unexpected(DosError::InvalidHandle));
}

TEST_F(PosixDosTest, CreateReturnsTheFileOpenForReadingAndWriting) {
  PutFile("c/f.txt", "old");
  auto handle = dos_->Create(Name("f.txt"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(Contents("c/f.txt"), "");
  EXPECT_EQ((*handle)->Write(std::string_view("new")), 3u);
  char byte;
  // Reading and writing share one position. After three bytes written it stands at the end, so the
  // read returns 0, which means end of file and not a refusal.
  EXPECT_EQ((*handle)->Read(std::span(&byte, 1)), 0u);
  ASSERT_TRUE((*handle)->Close().has_value());
}

TEST_F(PosixDosTest, FilesRefuseTheOtherDirectionAndCallsOnceClosed) {
  PutFile("c/f.txt", "abc");
  auto reading = dos_->OpenRead(Name("f.txt"));
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ((*reading)->Write(std::string_view("x")),
            std::unexpected(DosError::AccessDenied));
  EXPECT_EQ((*reading)->Truncate(), std::unexpected(DosError::AccessDenied));
  ASSERT_TRUE((*reading)->Close().has_value());

  auto writing = dos_->OpenWrite(Name("f.txt"));
  ASSERT_TRUE(writing.has_value());
  char block[4];
  EXPECT_EQ((*writing)->Read(block), std::unexpected(DosError::AccessDenied));
  ASSERT_TRUE((*writing)->Close().has_value());

  // A moment ago the same call gave AccessDenied. Once the file is closed, that check comes before
  // the one for the direction. A second Close is an error as well, not a call without effect.
  EXPECT_EQ((*writing)->Read(block), std::unexpected(DosError::InvalidHandle));
  EXPECT_EQ((*writing)->Close(), std::unexpected(DosError::InvalidHandle));
}

// A read may come short only at the end of the file, as DOS programs take a short count for the
// end. Blocks of 512 leave 200000 - 390 * 512 = 320 bytes for the last read, blocks of 70000 leave
// 60000, and blocks of 1 leave none. The content repeats after 23 bytes, which does not divide
// 512, so a block lost or doubled would show.
TEST_F(PosixDosTest, ReadsTheWholeFileWhateverTheBlockSize) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 23);
  PutFile("c/big.txt", content);
  for (std::size_t blockSize : {std::size_t{1}, std::size_t{512}, std::size_t{70000}}) {
    auto handle = dos_->OpenRead(Name("big.txt"));
    ASSERT_TRUE(handle.has_value());
    std::string all;
    std::vector<char> block(blockSize);
    std::vector<std::size_t> counts;
    for (;;) {
      auto got = (*handle)->Read(block);
      ASSERT_TRUE(got.has_value());
      if (*got == 0) break;
      if (*got != blockSize) counts.push_back(*got);
      all.append(block.data(), *got);
    }
    ASSERT_TRUE((*handle)->Close().has_value());
    EXPECT_EQ(all, content) << "blocks of " << blockSize;
    std::vector<std::size_t> expected;
    if (content.size() % blockSize != 0) expected.push_back(content.size() % blockSize);
    EXPECT_EQ(counts, expected)
        << "only the last read of blocks of " << blockSize << " may come short";
  }
}

// --- Sharing -------------------------------------------------------------

TEST_F(PosixDosTest, OpenFilesShareAsCompatibilityModeDoes) {
  // Readers share a file with each other; a writer shares it with nobody. All these opens come
  // from one process and one machine, so a lock that belonged to the process as a whole would not
  // keep them apart.
  PutFile("c/f.txt", "content");
  auto first = dos_->OpenRead(Name("f.txt"));
  ASSERT_TRUE(first.has_value());
  auto second = dos_->OpenRead(Name("F.TXT"));
  ASSERT_TRUE(second.has_value()) << "two readers share the file";
  EXPECT_EQ(dos_->OpenWrite(Name("f.txt")), std::unexpected(DosError::SharingViolation));
  EXPECT_EQ(dos_->Create(Name("f.txt")), std::unexpected(DosError::SharingViolation));
  EXPECT_EQ(Contents("c/f.txt"), "content") << "a refused create must not cut the file";
  ASSERT_TRUE((*first)->Close().has_value());
  ASSERT_TRUE((*second)->Close().has_value());

  auto writer = dos_->OpenWrite(Name("f.txt"));
  ASSERT_TRUE(writer.has_value()) << "the readers' locks went with them";
  EXPECT_EQ(dos_->OpenRead(Name("f.txt")), std::unexpected(DosError::SharingViolation));
  EXPECT_EQ(dos_->OpenWrite(Name("f.txt")), std::unexpected(DosError::SharingViolation));
  ASSERT_TRUE((*writer)->Close().has_value());
}

// A machine that only looks (talvero --check) reads a file that a run is
// converting without refusing the run anything: the run's claim, its writes
// and its rename go through while the file is open for looking.
TEST_F(PosixDosTest, ALookingReadRefusesNoOtherOpenAndNoRename) {
  PutFile("c/src.txt", "source");
  // A separate machine over the same directory, as the way of reading is set for a whole machine.
  // Its file is opened before the claim, so the other machine meets it at each later step.
  PosixDos looking({{'C', Host("c"), {}}}, 'C');
  looking.SetReading(PosixDos::Reading::Look);
  auto look = looking.OpenRead(Name("src.txt"));
  ASSERT_TRUE(look.has_value());
  ASSERT_TRUE(dos_->Claim(Name("src.txt")).has_value());
  auto writer = dos_->OpenWrite(Name("src.txt"));
  ASSERT_TRUE(writer.has_value()) << "no shared lock stands in a writer's way";
  ASSERT_TRUE((*writer)->Close().has_value());
  EXPECT_TRUE(dos_->Rename(Name("SRC.TXT"), Name("TALVERO.BAK")).has_value());
  char byte = 0;
  // The read goes through the open file and not its name, so it still works after the rename.
  EXPECT_EQ((*look)->Read(std::span<char>(&byte, 1)), 1u) << "the look reads on";
  ASSERT_TRUE((*look)->Close().has_value());
}

// --- Writing on a full disk ------------------------------------------------

using support::FileSizeLimit;

std::string Block(char fill) { return std::string(512, fill); }

TEST_F(PosixDosTest, AWriteThatDoesNotFitReturnsTheCountThatFits) {
  auto handle = dos_->Create(Name("out.txt"));
  ASSERT_TRUE(handle.has_value());
  std::vector<std::size_t> counts;
  {
    // The limit stands in for a full disk. It covers only the writes, not the close and the check
    // of the contents.
    const FileSizeLimit limit(1000);
    for (char fill : {'a', 'b', 'c'}) {
      auto written = (*handle)->Write(Block(fill));
      ASSERT_TRUE(written.has_value()) << Describe(written.error());
      counts.push_back(*written);
    }
  }
  ASSERT_TRUE((*handle)->Close().has_value());
  // The limit of 1000 takes the first block of 512 whole, 488 bytes of the second and none of the
  // third. The short counts must come from the Write itself, although bytes may be kept behind; by
  // the close, the program could no longer be told.
  EXPECT_EQ(counts, (std::vector<std::size_t>{512, 488, 0}));
  EXPECT_EQ(Contents("c/out.txt"), Block('a') + std::string(488, 'b'));
}

// The two ways of writing blocks in one call: bytes handed over, and bytes
// built in room that the host lends.
enum class BlockWay { Handed, BuiltInRoom };

std::expected<void, platform::BlockWriteStop> WriteBlocksBy(BlockWay way, const File& handle,
                                                            std::string_view blocks) {
  if (way == BlockWay::Handed) return handle->WriteBlocks(blocks, 512);
  // Asks for 64 bytes more than are used, as a caller may that does not know the length
  // beforehand. Only the bytes named in the hand-over below count.
  const std::span<char> room = handle->BlockRoom(blocks.size() + 64);
  std::ranges::copy(blocks, room.begin());
  return handle->WriteRoomBlocks(blocks.size(), 512);
}

// Blocks written in one call stop where the disk is full as Writes of one
// block each would: the whole blocks before are counted and kept, the block
// that did not fit is reported short, and nothing after it is written.
TEST_F(PosixDosTest, BlocksWrittenTogetherStopAtTheFirstThatDoesNotFit) {
  for (const BlockWay way : {BlockWay::Handed, BlockWay::BuiltInRoom}) {
    SCOPED_TRACE(way == BlockWay::Handed ? "handed over" : "built in the host's room");
    auto handle = dos_->Create(Name("out.txt"));
    ASSERT_TRUE(handle.has_value());
    const std::string blocks = Block('a') + Block('b') + Block('c') + std::string(100, 'd');
    std::expected<void, platform::BlockWriteStop> written;
    {
      // Two blocks take 1024 of the 1200 bytes; the third would end at 1536. So blocksWritten is
      // 2, although 176 bytes of room were left.
      const FileSizeLimit limit(1200);
      written = WriteBlocksBy(way, *handle, blocks);
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().blocksWritten, 2u);
    EXPECT_FALSE(written.error().error.has_value()) << "a full disk is a short write, no error";
    ASSERT_TRUE((*handle)->Close().has_value());
    // Only the two whole blocks are compared; what the file holds of the third is left open.
    EXPECT_EQ(Contents("c/out.txt").substr(0, 1024), Block('a') + Block('b'));

    // The same bytes without the limit. Create empties the file first, and the last part of 100
    // bytes shows that the total need not be a multiple of the block size.
    auto again = dos_->Create(Name("out.txt"));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(WriteBlocksBy(way, *again, blocks).has_value());
    ASSERT_TRUE((*again)->Close().has_value());
    EXPECT_EQ(Contents("c/out.txt"), blocks);
  }
}

// The room lies behind the bytes the host keeps behind; when a cut or a seek
// writes those out before the room's bytes are handed over, the room's bytes
// still land at the position, and they are left as they were, for the caller
// to look at after the hand-over. A room for a file not open fails its
// hand-over as a write to it would.
TEST_F(PosixDosTest, BytesBuiltInTheHostsRoomLandAtThePositionWhateverCameBetween) {
  struct Case {
    const char* name;
    bool cutBetween;
    bool seekBetween;
  };
  for (const Case& c : {Case{"nothing between", false, false}, Case{"a cut between", true, false},
                        Case{"a seek between", false, true}}) {
    SCOPED_TRACE(c.name);
    auto handle = dos_->Create(Name("out.txt"));
    ASSERT_TRUE(handle.has_value());
    // These 300 bytes are what the handle may still keep behind when the room is lent, which puts
    // the room at an offset of its own.
    ASSERT_EQ((*handle)->Write(std::string(300, 'k')), 300u);
    const std::string blocks = Block('a') + Block('b') + std::string(7, 'c');
    const std::span<char> room = (*handle)->BlockRoom(blocks.size());
    ASSERT_EQ(room.size(), blocks.size());
    std::ranges::copy(blocks, room.begin());
    if (c.cutBetween) {
      ASSERT_TRUE((*handle)->Truncate().has_value());
    }
    if (c.seekBetween) {
      // Seeks to where the position already is, so the expected file is the same in all three
      // cases.
      ASSERT_TRUE((*handle)->Seek(300).has_value());
    }
    // Hands over 1024 of the 1031 bytes built. The seven c's stay in the room and must not reach
    // the file, so the z's below follow at 300 + 1024 = 1324.
    ASSERT_TRUE((*handle)->WriteRoomBlocks(1024, 512).has_value());
    EXPECT_EQ(std::string_view(room.data(), room.size()), blocks) << "the room's bytes are kept";
    ASSERT_EQ((*handle)->Write(std::string(5, 'z')), 5u);
    ASSERT_TRUE((*handle)->Close().has_value());
    EXPECT_EQ(Contents("c/out.txt"), std::string(300, 'k') + Block('a') + Block('b') + "zzzzz");
  }
  auto closed = dos_->Create(Name("closed.txt"));
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE((*closed)->Close().has_value());
  (void)(*closed)->BlockRoom(512);
  // Asking a closed file for room is allowed, and the failure comes only here. A caller needs to
  // check just the hand-over.
  auto written = (*closed)->WriteRoomBlocks(512, 512);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().error, platform::DosError::InvalidHandle);
}

TEST_F(PosixDosTest, AFullDiskKeepsEveryBlockBeforeTheOneThatDoesNotFit) {
  if (!MountSmallDisk("c/small", 256 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto handle = dos_->Create(Name("small\\out.txt"));
  ASSERT_TRUE(handle.has_value());
  std::size_t blocks = 0;
  std::size_t last = 512;
  // The disk holds 262144 bytes, which is 512 blocks, so the cap of 1000 only keeps the loop from
  // running on if the mount has no effect on the size.
  while (last == 512 && blocks < 1000) {
    auto written = (*handle)->Write(Block(static_cast<char>('a' + blocks % 26)));
    ASSERT_TRUE(written.has_value()) << Describe(written.error());
    last = *written;
    ++blocks;
  }
  ASSERT_LT(last, 512u) << "the small disk never filled";
  ASSERT_TRUE((*handle)->Close().has_value());
  const std::string content = Contents("c/small/out.txt");
  // What was counted must be there after the close, no more and no less. If 512 blocks fit, the
  // 513th Write returns 0, and the sum is 512 * 512 + 0.
  ASSERT_EQ(content.size(), (blocks - 1) * 512 + last);
  for (std::size_t i = 0; i < content.size(); ++i) {
    ASSERT_EQ(content[i], static_cast<char>('a' + (i / 512) % 26)) << "byte " << i;
  }
}

TEST_F(PosixDosTest, LargeWritesLeaveTheBlocksInOrder) {
  std::string expected;
  auto handle = dos_->Create(Name("out.txt"));
  ASSERT_TRUE(handle.has_value());
  for (int i = 0; i < 600; ++i) {
    const std::string block = Block(static_cast<char>('A' + i % 26));
    ASSERT_EQ((*handle)->Write(block), block.size());
    expected += block;
  }
  const std::string large(100000, 'z');
  // Larger than the blocks before it by far, so it may take another way to the file. It must not
  // overtake smaller writes that are still kept behind, nor be overtaken by the three bytes after
  // it.
  ASSERT_EQ((*handle)->Write(large), large.size());
  expected += large;
  ASSERT_EQ((*handle)->Write(std::string_view("end")), 3u);
  expected += "end";
  ASSERT_TRUE((*handle)->Close().has_value());
  EXPECT_EQ(Contents("c/out.txt"), expected);
}

// Bytes that the layer still holds must be in the file for everyone who looks.
TEST_F(PosixDosTest, BufferedBytesAreInTheFileForCommitAndPrograms) {
  auto handle = dos_->Create(Name("out.txt"));
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ((*handle)->Write(Block('a')), 512u);
  ASSERT_TRUE(dos_->CommitAll().has_value());
  // The handle is still open here, so the bytes can only have come from the commit.
  EXPECT_EQ(Contents("c/out.txt"), Block('a'));

  ASSERT_EQ((*handle)->Write(Block('b')), 512u);
  PutFile("c/copy.sh", "#!/bin/sh\ncat out.txt > copy.txt\n", 0755);
  ASSERT_TRUE(dos_->ChangeDirectory("\\").has_value());
  // The script reads out.txt through the host, so Execute has to write out the kept bytes before
  // it starts the program. The script uses relative names, hence the change of directory, which
  // moves the process as well.
  ASSERT_TRUE(dos_->Execute(Name("copy.sh"), "", {}).has_value());
  EXPECT_EQ(Contents("c/copy.txt"), Block('a') + Block('b'));
  ASSERT_TRUE((*handle)->Close().has_value());
}

// A file that grows large is written back now and then while it is written,
// and the space reserved ahead of it grows in doubling steps. Neither may lose
// or move a byte: not when it is committed, cut or closed, nor when the
// machine goes away with the file still open.
TEST_F(PosixDosTest, ALargeFileWrittenBackOnTheWayKeepsEveryByte) {
  // Puts the block's number into its first bytes, so a block that was moved or lost differs from
  // its neighbour even where the fill letters repeat after 26. The expected text is built
  // alongside.
  auto writeBlocks = [this](const File& handle, std::size_t blocks, std::string& expected) {
    for (std::size_t i = 0; i < blocks; ++i) {
      std::string block = Block(static_cast<char>('a' + i % 26));
      std::memcpy(block.data(), &i, sizeof i);  // no two blocks alike
      ASSERT_EQ(handle->Write(block), block.size());
      expected += block;
    }
  };
  constexpr std::size_t BlocksPerMiB = 2048;  // blocks
  std::string expected;
  auto handle = dos_->Create(Name("big.txt"));
  ASSERT_TRUE(handle.has_value());
  // 20 MiB are 40960 blocks. The commit and the cut that follow fall in the middle of the growth,
  // so the second 20 MiB must go on exactly where the first ended.
  writeBlocks(*handle, 20 * BlocksPerMiB, expected);
  ASSERT_TRUE(dos_->CommitAll().has_value());
  ASSERT_TRUE((*handle)->Truncate().has_value());  // at its end: nothing is cut
  writeBlocks(*handle, 20 * BlocksPerMiB, expected);
  ASSERT_TRUE((*handle)->Close().has_value());
  ASSERT_TRUE(dos_->CommitAll().has_value());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB strings on a failure.
  EXPECT_TRUE(Contents("c/big.txt") == expected) << "the large file differs";

  std::string left;
  auto open = dos_->Create(Name("left.txt"));
  ASSERT_TRUE(open.has_value());
  writeBlocks(*open, 20 * BlocksPerMiB, left);
  // The handle outlives its machine here. The machine must write out what the handle still keeps,
  // and destroying the handle afterwards must not depend on the machine.
  dos_.reset();
  EXPECT_TRUE(Contents("c/left.txt") == left) << "the file left open differs";
}

TEST_F(PosixDosTest, ClosingGivesBackTheSpaceReservedAhead) {
  auto handle = dos_->Create(Name("out.txt"));
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ((*handle)->Write(Block('a')), 512u);
  ASSERT_TRUE((*handle)->Close().has_value());
  struct stat st;
  ASSERT_EQ(::stat(Host("c/out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. The 16 KiB leave
  // room for file systems that allocate in large blocks.
  EXPECT_LE(st.st_blocks * 512, 16 * 1024) << "space reserved ahead stayed allocated";
}

// --- Same file -------------------------------------------------------------

TEST_F(PosixDosTest, IsSameFileSeesThroughLinksAndCase) {
  PutFile("c/source.txt", "s");
  PutFile("c/other.txt", "o");
  ASSERT_EQ(::link(Host("c/source.txt").c_str(), Host("c/hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink(Host("c/source.txt").c_str(), Host("c/soft.txt").c_str()), 0);
  auto handle = dos_->OpenRead(Name("source.txt"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE((*handle)->IsSameFile(Name("SOURCE.TXT")));
  EXPECT_TRUE((*handle)->IsSameFile(Name("hard.txt")));
  EXPECT_TRUE((*handle)->IsSameFile(Name("soft.txt")));
  EXPECT_FALSE((*handle)->IsSameFile(Name("other.txt")));
  EXPECT_FALSE((*handle)->IsSameFile(Name("missing.txt")));
  EXPECT_FALSE((*handle)->IsSameFile(Name("nodir\\source.txt")));
  ASSERT_TRUE((*handle)->Close().has_value());
  EXPECT_FALSE((*handle)->IsSameFile(Name("source.txt"))) << "a closed file is no file";
}

// --- Rename ------------------------------------------------------------------

TEST_F(PosixDosTest, RenameNeverReplacesAFileInAnyCase) {
  PutFile("c/src.txt", "source");
  PutFile("c/talvero.bak", "backup");
  EXPECT_EQ(dos_->Rename(Name("SRC.TXT"), Name("TALVERO.BAK")),
            std::unexpected(DosError::AccessDenied));
  EXPECT_EQ(dos_->Rename(Name("SRC.TXT"), Name("talvero.bak")),
            std::unexpected(DosError::AccessDenied));
  // Even a change of case alone is refused: the lookup of Src.Txt finds src.txt, the source
  // itself, and an existing entry is never replaced.
  EXPECT_EQ(dos_->Rename(Name("src.txt"), Name("Src.Txt")),
            std::unexpected(DosError::AccessDenied));
  EXPECT_EQ(Contents("c/src.txt"), "source");
  EXPECT_EQ(Contents("c/talvero.bak"), "backup");
}

// As DOS with file sharing refuses: another run may be reading the source.
TEST_F(PosixDosTest, RenameRefusesAFileThatIsOpen) {
  PutFile("c/src.txt", "source");
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "open for writing" : "open for reading");
    auto handle = writing ? dos_->OpenWrite(Name("src.txt")) : dos_->OpenRead(Name("src.txt"));
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(dos_->Rename(Name("SRC.TXT"), Name("TALVERO.BAK")),
              std::unexpected(DosError::SharingViolation));
    ASSERT_TRUE((*handle)->Close().has_value());
    // The refused rename must have left the old name and made no new one.
    EXPECT_EQ(Entries("c"), std::vector<std::string>{"src.txt"});
  }
  // With both handles closed the same call succeeds, so the refusals came from the open files and
  // not from the names.
  ASSERT_TRUE(dos_->Rename(Name("SRC.TXT"), Name("TALVERO.BAK")).has_value());
  EXPECT_EQ(Contents("c/TALVERO.BAK"), "source");
}

TEST_F(PosixDosTest, RenameGivesTheNewNameAsWritten) {
  PutFile("c/Mail/src.txt", "source");
  MakeDir("c/Old");
  // Only the last component of the new name is taken as written. The directory, typed as "mail",
  // is matched to the host's Mail and not made anew.
  ASSERT_TRUE(dos_->Rename(Name("MAIL\\SRC.TXT"), Name("mail\\TALVERO.BAK")).has_value());
  EXPECT_EQ(Entries("c/Mail"), std::vector<std::string>{"TALVERO.BAK"});
  ASSERT_TRUE(dos_->Rename(Name("MAIL\\TALVERO.BAK"), Name("OLD\\kept.bak")).has_value());
  EXPECT_EQ(Contents("c/Old/kept.bak"), "source");
}

TEST_F(PosixDosTest, RenameReportsWhatIsMissing) {
  PutFile("c/src.txt", "source");
  PutFile("d/other.txt", "");
  struct Case {
    const char* from;
    const char* to;
    DosError error;
  };
  // The drives are compared by letter: C: and D: lie in one temporary directory here, where the
  // host would carry out the rename. Both sources exist in those rows, so a missing file cannot be
  // the reason.
  const Case cases[] = {
      {"missing.txt", "new.txt", DosError::FileNotFound},
      {"nodir\\src.txt", "new.txt", DosError::PathNotFound},
      {"src.txt", "nodir\\new.txt", DosError::PathNotFound},
      {"src.txt", "D:\\new.txt", DosError::NotSameDevice},
      {"D:\\other.txt", "C:\\new.txt", DosError::NotSameDevice},
  };
  for (const auto& c : cases) {
    auto renamed = dos_->Rename(Name(c.from), Name(c.to));
    ASSERT_FALSE(renamed.has_value()) << c.from << " -> " << c.to;
    EXPECT_EQ(Describe(renamed.error()), Describe(c.error)) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(Entries("c"), std::vector<std::string>{"src.txt"});
}

// --- Current directories ---------------------------------------------------

TEST_F(PosixDosTest, ChangingTheCurrentDrivesDirectoryMovesTheProcessToo) {
  MakeDir("c/Mail/In");
  ASSERT_TRUE(dos_->ChangeDirectory("\\MAIL\\in").has_value());
  EXPECT_EQ(dos_->CurrentDirectory('C')->components,
            (std::vector<std::string>{"Mail", "In"}));
  // The process has to follow, because programs started by Execute find their files relative to
  // the directory of the process.
  EXPECT_EQ(fs::current_path(), fs::path(Host("c/Mail/In")));
  ASSERT_TRUE(dos_->ChangeDirectory("..").has_value());
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\MAIL");
  EXPECT_EQ(fs::current_path(), fs::path(Host("c/Mail")));
}

TEST_F(PosixDosTest, ChangingAnotherDrivesDirectoryLeavesTheCurrentDrive) {
  MakeDir("c/Start");
  MakeDir("d/Parchly");
  ASSERT_TRUE(dos_->ChangeDirectory("START").has_value());
  ASSERT_TRUE(dos_->ChangeDirectory("d:\\PARCHLY").has_value());
  EXPECT_EQ(dos_->CurrentDrive(), 'C');
  EXPECT_EQ(dos_->CurrentDirectory('D')->Canonical(), "D:\\PARCHLY");
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\START");
  // The directory of D: is only remembered, to be used when a name starts with "D:"; the process
  // stays where C: is.
  EXPECT_EQ(fs::current_path(), fs::path(Host("c/Start")));
  EXPECT_EQ(dos_->Resolve("D:x.txt")->Canonical(), "D:\\PARCHLY\\X.TXT");
  EXPECT_EQ(dos_->Resolve("x.txt")->Canonical(), "C:\\START\\X.TXT");
}

TEST_F(PosixDosTest, ChangeDirectoryRefusesWhatIsNoDirectory) {
  PutFile("c/file.txt", "");
  struct Case {
    const char* path;
    DosError error;
  };
  // A file in the place of the directory gives PathNotFound, and not the AccessDenied that opening
  // a directory as a file gives.
  const Case cases[] = {
      {"missing", DosError::PathNotFound},
      {"missing\\deeper", DosError::PathNotFound},
      {"file.txt", DosError::PathNotFound},
      {"file.txt\\x", DosError::PathNotFound},
      {"Q:\\", DosError::InvalidDrive},
      {"a*", DosError::InvalidName},
  };
  for (const auto& c : cases) {
    auto changed = dos_->ChangeDirectory(c.path);
    ASSERT_FALSE(changed.has_value()) << c.path;
    EXPECT_EQ(Describe(changed.error()), Describe(c.error)) << c.path;
  }
  // None of the refused changes may have moved the drive part of the way.
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\");
  EXPECT_EQ(dos_->CurrentDirectory('Q'), std::unexpected(DosError::InvalidDrive));
}

// --- Programs ----------------------------------------------------------------

TEST_F(PosixDosTest, ExecuteRunsTheProgramWithOneArgumentInTheCurrentDirectory) {
  // The script reports five things, one per line: its directory, the number of arguments, the
  // first argument, a variable it was given, and HOME, which it was not given.
  PutFile("c/Bin/show.sh",
          "#!/bin/sh\n"
          "{ pwd; echo \"$#\"; echo \"$1\"; echo \"$GREETING\"; echo \"${HOME-unset}\"; }"
          " > report.txt\n",
          0755);
  MakeDir("c/Work");
  ASSERT_TRUE(dos_->ChangeDirectory("WORK").has_value());
  auto ran = dos_->Execute(Name("\\BIN\\SHOW.SH"), "/C ERASE TALVERO.bak",
                           {"GREETING=hello there", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(ran.has_value()) << Describe(ran.error());
  // The count of 1 shows that the command tail is passed whole and not split at its spaces.
  // "unset" shows that the program gets the given environment alone and inherits nothing from the
  // test's process.
  EXPECT_EQ(Contents("c/Work/report.txt"),
            Host("c/Work") + "\n1\n/C ERASE TALVERO.bak\nhello there\nunset\n");
}

TEST_F(PosixDosTest, ExecuteIgnoresTheExitStatus) {
  // Execute reports whether the program could be started; an exit status of 3 is the program's own
  // affair and counts as success.
  PutFile("c/fail.sh", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_TRUE(dos_->Execute(Name("FAIL.SH"), "", {}).has_value());
}

// The ignored signals of a /proc/<pid>/status (bit n - 1 for signal n); all
// of them when the status has no such line.
unsigned long long IgnoredSignals(const std::string& status) {
  const std::string field = "SigIgn:";
  const auto at = status.find(field);
  // All bits set makes the checks fail when the line is missing, so an unreadable status cannot
  // pass for a good one.
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size()), nullptr, 16);
}

TEST_F(PosixDosTest, ExecuteStartsTheProgramWithTheDefaultSignalHandling) {
  // As talvero's main leaves the process: SIGPIPE and SIGXFSZ ignored. An
  // ignored signal stays ignored across exec and in the shell that runs the
  // script, so the script sees it unless Execute gives it back its default.
  const sighandler_t oldPipe = ::signal(SIGPIPE, SIG_IGN);
  const sighandler_t oldFileSize = ::signal(SIGXFSZ, SIG_IGN);
  // $$ is the process of the shell itself, so the file shows the handling the script was started
  // with and not that of cat.
  PutFile("c/signals.sh", "#!/bin/sh\ncat /proc/$$/status > status.txt\n", 0755);
  auto ran = dos_->Execute(Name("SIGNALS.SH"), "", {});
  ::signal(SIGXFSZ, oldFileSize);
  ::signal(SIGPIPE, oldPipe);
  // Asserted only after the old handlers are back; leaving the test earlier would keep both
  // signals ignored for the tests that follow.
  ASSERT_TRUE(ran.has_value()) << Describe(ran.error());
  const std::string status = Contents("c/status.txt");
  const unsigned long long ignored = IgnoredSignals(status);
  // Signal n is bit n - 1. SIGPIPE is 13 on Linux, so the mask is 1 << 12, hexadecimal 1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0u) << status;
}

// The failure happens on the way to starting the program, yet it must come back to the caller as
// an error and not look like a program that ran and exited.
TEST_F(PosixDosTest, ExecuteReportsAProgramThatCannotRun) {
  PutFile("c/plain.txt", "not a program", 0644);
  MakeDir("c/dir");
  struct Case {
    const char* program;
    DosError error;
  };
  const Case cases[] = {
      {"missing.com", DosError::FileNotFound},
      {"plain.txt", DosError::AccessDenied},
      {"dir", DosError::AccessDenied},
  };
  for (const auto& c : cases) {
    auto ran = dos_->Execute(Name(c.program), "/C x", {});
    ASSERT_FALSE(ran.has_value()) << c.program;
    EXPECT_EQ(Describe(ran.error()), Describe(c.error)) << c.program;
  }
}

// --- Committing ----------------------------------------------------------------

TEST_F(PosixDosTest, CommitAllReachesFilesClosedAndRenamedMeanwhile) {
  MakeDir("c/Mail");
  WriteNewFile("MAIL\\out.txt", "converted");
  ASSERT_TRUE(dos_->Rename(Name("MAIL\\out.txt"), Name("MAIL\\TALVERO.BAK")).has_value());
  // The directory is renamed behind the machine's back, so the path it knew for the closed file
  // leads nowhere. The commit can succeed only if it does not depend on finding the file by name
  // again.
  fs::rename(Host("c/Mail"), Host("c/Moved"));
  auto open = dos_->Create(Name("open.txt"));
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ((*open)->Write(std::string_view("still open")), 10u);
  EXPECT_TRUE(dos_->CommitAll().has_value());
  // A second commit, with nothing new written, succeeds as well.
  EXPECT_TRUE(dos_->CommitAll().has_value());
  ASSERT_TRUE((*open)->Close().has_value());
  EXPECT_EQ(Contents("c/Moved/TALVERO.BAK"), "converted");
  EXPECT_EQ(Contents("c/open.txt"), "still open");
}

TEST(PosixDosHost, TheShippedMachineIsTheHostRootOnDriveC) {
  const auto start = fs::current_path();
  auto dos = PosixDos::ForHost();
  EXPECT_EQ(dos->CurrentDrive(), 'C');
  auto current = dos->CurrentDirectory('C');
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(dos->HostPath(*current), start.string());
  EXPECT_EQ(dos->CurrentDirectory('D'), std::unexpected(DosError::InvalidDrive));
  std::string canonical = "C:";
  for (const auto& part : start) {
    // Iterating an absolute path yields "/" as its first part, which is already covered by "C:".
    if (part == "/") continue;
    canonical += "\\";
    for (char c : part.string()) canonical += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Started in the root directory, the loop adds nothing, and the canonical form of a root has a
  // backslash.
  if (canonical == "C:") canonical += "\\";
  EXPECT_EQ(current->Canonical(), canonical);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A second run on the same disk: a machine of its own over the same drive C:.
class ClaimTest : public PosixDosTest {
 protected:
  // Both machines live in this one process, so whatever keeps their claims apart has to belong to
  // a machine or an open file; a lock owned by the process would let the second one through.
  std::unique_ptr<PosixDos> OtherRun() const {
    return std::make_unique<PosixDos>(std::vector<DriveRoot>{{'C', Host("c"), {}}}, 'C');
  }
};

TEST_F(ClaimTest, ASourceIsOneRunsAtATime) {
  PutFile("c/MAIL/SAVED.TXT", "messages\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  ASSERT_TRUE(dos_->Claim(source).has_value());
  // The owner still opens it as DOS sharing lets it.
  const auto handle = dos_->OpenRead(source);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE((*handle)->Close().has_value());

  auto other = OtherRun();
  EXPECT_EQ(other->Claim(source).error(), DosError::SharingViolation);
  // Nor can the other run guard it away as its older backup.
  ASSERT_TRUE(dos_->Rename(source, Name("C:\\MAIL\\TALVERO.BAK")).has_value());
  EXPECT_EQ(other->GuardBackup(Name("C:\\MAIL\\talvero.bak")).error(), DosError::SharingViolation);
  EXPECT_EQ(dos_->GuardBackup(Name("C:\\MAIL\\TALVERO.BAK")).error(), DosError::SharingViolation)
      << "nor the owner itself";
  // Made before the reset, since Name resolves through the machine that is about to go.
  const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
  dos_.reset();  // the first run ends
  EXPECT_TRUE(other->GuardBackup(backup).has_value());
  // The guard is given back before the claim. As shown above, a claim and a guard exclude each
  // other even within one machine.
  other->ReleaseBackup();
  EXPECT_TRUE(other->Claim(backup).has_value());
}

TEST_F(ClaimTest, AClaimHoldsOnlyForTheFileTheNameStillDenotes) {
  PutFile("c/MAIL/SAVED.TXT", "messages\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  ASSERT_TRUE(dos_->Claim(source).has_value());
  EXPECT_TRUE(dos_->CheckClaimUnchanged(source).has_value());
  PutFile("c/MAIL/SAVED.TXT.new", "other\r\n");
  support::WriteAll(Host("c/MAIL/SAVED.TXT"), "messages\r\nand a late one\r\n");
  // The name still leads to the claimed file, but its content is no longer what was claimed:
  // someone wrote to it, hence a sharing violation.
  EXPECT_EQ(dos_->CheckClaimUnchanged(source).error(), DosError::SharingViolation);
  fs::rename(Host("c/MAIL/SAVED.TXT.new"), Host("c/MAIL/SAVED.TXT"));
  // Now another file stands under the name. The claimed one is gone from there, so the answer is
  // FileNotFound although the name can be opened.
  EXPECT_EQ(dos_->CheckClaimUnchanged(source).error(), DosError::FileNotFound);
  EXPECT_EQ(dos_->Claim(Name("C:\\MAIL\\NOSUCH.TXT")).error(), DosError::FileNotFound);
}

TEST_F(ClaimTest, LinksAreTheFileTheyLeadTo) {
  PutFile("c/MAIL/TALVERO.BAK", "backup\r\n");
  fs::create_symlink("TALVERO.BAK", Host("c/MAIL/SAVED.TXT"));
  fs::create_hard_link(Host("c/MAIL/TALVERO.BAK"), Host("c/MAIL/HARD.TXT"));
  // Has the same content as the backup, to show that files are told apart by identity and not by
  // their bytes.
  PutFile("c/MAIL/OTHER.TXT", "backup\r\n");
  const DosName backup = Name("C:\\MAIL\\talvero.bak");
  EXPECT_TRUE(dos_->AreSameFile(Name("C:\\MAIL\\SAVED.TXT"), backup));
  EXPECT_TRUE(dos_->AreSameFile(Name("C:\\MAIL\\HARD.TXT"), backup));
  EXPECT_FALSE(dos_->AreSameFile(Name("C:\\MAIL\\OTHER.TXT"), backup));
  EXPECT_FALSE(dos_->AreSameFile(Name("C:\\MAIL\\NOSUCH.TXT"), backup));
}

// Names written as directories open no file; only regular files open.
TEST_F(ClaimTest, OnlyRegularFilesOpenAndOnlyByTheNamesOfFiles) {
  PutFile("c/MAIL/SAVED.TXT", "messages\r\n");
  // Opening a FIFO in the ordinary way waits for the other end, so a machine that opened first and
  // checked the kind afterwards could hang here instead of failing.
  ASSERT_EQ(::mkfifo(Host("c/MAIL/FIFO").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", Host("c/MAIL/ZERO"));
  // A separator or "." after the name of a file asks for a directory, and there is none:
  // PathNotFound. The same form on a real directory finds it, and it is then refused as no file:
  // AccessDenied.
  const std::pair<const char*, DosError> refusals[] = {
      {"C:\\MAIL\\SAVED.TXT\\", DosError::PathNotFound},
      {"C:\\MAIL\\SAVED.TXT\\.", DosError::PathNotFound},
      {"C:\\MAIL\\SAVED.TXT/", DosError::PathNotFound},
      {"C:\\MAIL\\", DosError::AccessDenied},
      {"C:\\MAIL\\FIFO", DosError::AccessDenied},
      {"C:\\MAIL\\ZERO", DosError::AccessDenied},
  };
  for (const auto& [text, error] : refusals) {
    SCOPED_TRACE(text);
    const DosName name = Name(text);
    EXPECT_EQ(dos_->OpenRead(name).error(), error);
    EXPECT_EQ(dos_->OpenWrite(name).error(), error);
    EXPECT_EQ(dos_->Create(name).error(), error);
    EXPECT_EQ(dos_->Claim(name).error(), error);
  }
  // The flag records how the name was written, which the components alone do not show:
  // "C:\MAIL\.." and "C:" can denote nothing but directories.
  EXPECT_TRUE(Name("C:\\MAIL\\..").directory);
  EXPECT_TRUE(Name("C:").directory);
  EXPECT_FALSE(Name("C:\\MAIL\\SAVED.TXT").directory);
  EXPECT_TRUE(dos_->ChangeDirectory("C:\\MAIL\\").has_value());
}

// What the host already holds is used as it is; what the program is given
// obeys the naming rules.
TEST_F(ClaimTest, HostNamesAreNotHeldToTheNamingRules) {
  MakeDir("c/w+rk [1]");
  EXPECT_EQ(dos_->Resolve("C:\\w+rk [1]").error(), DosError::InvalidName);
  const auto held = dos_->ResolveHostName("C:\\w+rk [1]");
  ASSERT_TRUE(held.has_value());
  // Takes the name already resolved. ChangeDirectory resolves its text by the naming rules and
  // would refuse the plus sign and the brackets.
  ASSERT_TRUE(dos_->EnterDirectory(*held).has_value());
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\W+RK [1]");
  // Only the part that was typed is checked. Were the rules applied to the whole name, no relative
  // name could be used from such a directory.
  EXPECT_TRUE(dos_->Resolve("MAIL\\SAVED.TXT").has_value()) << "relative to a host-named directory";
}

TEST_F(ClaimTest, AnUnknownCurrentDirectoryResolvesNoRelativeName) {
  // The false in the drive's last field says that its current directory is not known; the empty
  // list before it must then not be taken for the root.
  dos_ = std::make_unique<PosixDos>(std::vector<DriveRoot>{{'C', Host("c"), {}, false}}, 'C');
  EXPECT_EQ(dos_->Resolve("TALVERO.cfg").error(), DosError::PathNotFound);
  EXPECT_EQ(dos_->CurrentDirectory('C').error(), DosError::PathNotFound);
  // A full path does not need the current directory, so it still resolves.
  EXPECT_TRUE(dos_->Resolve("C:\\TALVERO.cfg").has_value());
  MakeDir("c/MAIL");
  // A successful change to a full path makes the directory known, and relative names work from
  // then on.
  ASSERT_TRUE(dos_->ChangeDirectory("C:\\MAIL").has_value());
  EXPECT_TRUE(dos_->Resolve("TALVERO.cfg").has_value());
}

}  // namespace
}  // namespace platform
