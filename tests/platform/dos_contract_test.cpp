// The contract of platform::Dos, held by the same lines for every Dos: the
// host's own (PosixDos on Linux, WindowsDos under wine) and, for what an
// in-memory machine can be, MemoryDos.
//
// DosFileContract is what every Dos does with the files it has: creating,
// opening, reading, writing, cutting, seeking, closing, and knowing a file by
// its name. DosHostContract is what a host's machine does beyond that: names
// looked up ignoring case, drives with current directories of their own,
// sharing, the rename that never replaces, claims and backup guards between
// runs, the commit, running a program. What only one host does stays in that
// host's own tests (posix_dos_test.cpp, windows/windows_dos_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "doubles/dos_names.h"
#include "doubles/memory_dos.h"
#include "platform/dos.h"
#include "support/host_dos.h"
#include "support/machine.h"

namespace {

using platform::DosError;
using platform::DosName;
using File = std::unique_ptr<platform::DosFile>;

// The host's machine in a scratch directory: drive C: with C:\WORK current,
// and a drive D:.
struct OnHost {
#ifdef _WIN32
  static constexpr const char* Name = "windows";
#else
  static constexpr const char* Name = "posix";
#endif
  support::ScratchMachine machine{{"WORK"}, "D"};

  // The fixture and the tests reach a machine only through dos(), Put and Contents, apart from
  // host-only tests that use the scratch machine itself.
  platform::Dos& dos() { return machine.dos(); }
  void Put(std::string_view name, std::string_view bytes) {
    // Written straight into the scratch directory, not through the Dos under test, so a fault in
    // its Create or Write cannot hide in the setup.
    machine.Write("WORK/" + std::string(name), bytes);
  }
  std::string Contents(std::string_view name) { return machine.Read("WORK/" + std::string(name)); }
};

// The in-memory machine of the fuzz targets.
struct InMemory {
  static constexpr const char* Name = "memory";
  doubles::MemoryDos memory;

  platform::Dos& dos() { return memory; }
  void Put(std::string_view name, std::string_view bytes) {
    // Files are kept under their canonical name, so the key has to come from Resolve, as a lookup
    // by the Dos would make it. The result is used unchecked: name must be one that resolves.
    memory.files[memory.Resolve(name)->Canonical()] = std::string(bytes);
  }
  // An absent file and an empty one both give an empty string here.
  std::string Contents(std::string_view name) {
    const auto found = memory.files.find(memory.Resolve(name)->Canonical());
    return found == memory.files.end() ? std::string() : found->second;
  }
};

// "ok", or the error's name and code.
template <typename T>
std::string Outcome(const std::expected<T, DosError>& result) {
  // Only the error is looked at, never the value, so one template serves handles, byte counts and
  // results without a value. Comparing text rather than codes makes a failed expectation print the
  // error by name.
  return result ? std::string("ok") : doubles::DosErrorName(result.error());
}
// Goes through the same function as Outcome, so an expected refusal and an actual one compare
// equal as text.
std::string Refused(DosError error) { return doubles::DosErrorName(error); }

// Googletest builds a new fixture for each test, so every test starts with a fresh machine and may
// reuse file names such as FILE.TXT.
template <typename Machine>
class DosContract : public ::testing::Test {
 protected:
  platform::Dos& dos() { return machine_.dos(); }

  // For names that must resolve: a refusal is recorded as a failure and the test goes on with an
  // empty DosName. Tests that expect a refusal call Resolve themselves.
  DosName Name(std::string_view text) {
    auto name = dos().Resolve(text);
    EXPECT_TRUE(name.has_value()) << text;
    return name.value_or(DosName{});
  }

  // Takes the result by value so that the handle can be moved out to the caller, who then owns it.
  // A refused open is recorded as a failure and gives null.
  File MustOpen(platform::OpenedFile opened) {
    EXPECT_TRUE(opened.has_value()) << Outcome(opened);
    return opened ? *std::move(opened) : nullptr;
  }

  // ASSERT_TRUE leaves only this helper, not the calling test, and needs a function returning
  // void. A short write counts as a failure too.
  void MustWrite(const File& handle, std::string_view bytes) {
    const auto written = handle->Write(bytes);
    ASSERT_TRUE(written.has_value()) << Outcome(written);
    EXPECT_EQ(*written, bytes.size());
  }

  std::string ReadToEnd(const File& handle) {
    std::string bytes;
    // Smaller than the contents the tests read back, so a read has to carry on where the last one
    // stopped: 13 bytes need at least two reads, and one more that returns nothing ends the loop.
    char block[7];
    for (;;) {
      const auto got = handle->Read(block);
      // An error ends the loop just as the end of the file does; the caller sees it as content
      // that is too short.
      if (!got || *got == 0) break;
      bytes.append(block, *got);
    }
    return bytes;
  }

  // Closes the file but leaves the DosFile object alive, which lets a test go on to use a closed
  // handle.
  void MustClose(const File& handle) {
    const auto closed = handle->Close();
    EXPECT_TRUE(closed.has_value()) << Outcome(closed);
  }

  // Handles are locals of the test body, so they are destroyed before the machine they came from.
  Machine machine_;
};

struct MachineName {
  // Googletest calls this for each type in the list and appends the result to the suite's name,
  // giving DosFileContract/memory instead of a bare index.
  template <typename Machine>
  static std::string GetName(int) {
    return Machine::Name;
  }
};

// --- What every Dos does with its files -------------------------------------

template <typename Machine>
using DosFileContract = DosContract<Machine>;
using EveryDos = ::testing::Types<OnHost, InMemory>;
// The alias gives the shared fixture a suite name of its own, so the two contracts can run over
// different lists of machines. Another Dos joins by a struct with Name, dos, Put and Contents
// added to EveryDos.
TYPED_TEST_SUITE(DosFileContract, EveryDos, MachineName);

TYPED_TEST(DosFileContract, ACreatedFileIsOpenForWritingAndReadingBack) {
  const File handle = this->MustOpen(this->dos().Create(this->Name("NEW.TXT")));
  this->MustWrite(handle, "first line\r\n");
  // Writing left the position after the last byte, so without this seek the read would find
  // nothing.
  ASSERT_EQ(Outcome(handle->Seek(0)), "ok");
  EXPECT_EQ(this->ReadToEnd(handle), "first line\r\n");
  this->MustClose(handle);
  EXPECT_EQ(this->machine_.Contents("NEW.TXT"), "first line\r\n");
}

TYPED_TEST(DosFileContract, CreateCutsAnExistingFileToNothing) {
  this->machine_.Put("OLD.TXT", "old content");
  // Nothing is written between the open and the close, so the cut has to come from Create alone.
  this->MustClose(this->MustOpen(this->dos().Create(this->Name("OLD.TXT"))));
  EXPECT_EQ(this->machine_.Contents("OLD.TXT"), "");
}

// A replacement is written apart from the name it replaces: the name keeps
// its earlier content until the replacement is put in place, and for good
// when it is discarded.
TYPED_TEST(DosFileContract, AReplacementTakesTheNameOnlyWhenPutInPlace) {
  for (const bool put : {false, true}) {
    SCOPED_TRACE(put ? "put in place" : "discarded");
    // Each round starts again from the earlier content, whatever the round before left under the
    // name.
    this->machine_.Put("OUT.TXT", "earlier");
    const File handle = this->MustOpen(this->dos().CreateReplacement(this->Name("OUT.TXT")));
    this->MustWrite(handle, "new output");
    this->MustClose(handle);
    // Checked after the close, because closing the replacement must not be what puts it in place.
    EXPECT_EQ(this->machine_.Contents("OUT.TXT"), "earlier");
    if (put) {
      // The commit comes first, so that the name is handed over only once the new content has been
      // committed.
      ASSERT_EQ(Outcome(this->dos().CommitAll()), "ok");
      ASSERT_EQ(Outcome(this->dos().PutReplacementsInPlace()), "ok");
    } else {
      this->dos().DiscardReplacements();
    }
    EXPECT_EQ(this->machine_.Contents("OUT.TXT"), put ? "new output" : "earlier");
  }
}

TYPED_TEST(DosFileContract, OpenWriteKeepsTheContentAndWritesFromTheStart) {
  this->machine_.Put("FILE.TXT", "0123456789");
  const File handle = this->MustOpen(this->dos().OpenWrite(this->Name("FILE.TXT")));
  // Two bytes over ten: "ab" replaces "01" and the other eight stay, so neither the open nor the
  // close may cut the file.
  this->MustWrite(handle, "ab");
  this->MustClose(handle);
  EXPECT_EQ(this->machine_.Contents("FILE.TXT"), "ab23456789");
}

TYPED_TEST(DosFileContract, TruncateCutsWhereSeekMoved) {
  this->machine_.Put("FILE.TXT", "0123456789");
  const File handle = this->MustOpen(this->dos().OpenWrite(this->Name("FILE.TXT")));
  ASSERT_EQ(Outcome(handle->Seek(4)), "ok");
  // Cuts at the position, not at a given length: four bytes, "0123", remain. The position stays at
  // 4, so "xy" follows directly and the file ends as six bytes.
  ASSERT_EQ(Outcome(handle->Truncate()), "ok");
  this->MustWrite(handle, "xy");
  this->MustClose(handle);
  EXPECT_EQ(this->machine_.Contents("FILE.TXT"), "0123xy");
}

TYPED_TEST(DosFileContract, ReadsGoOnFromTheSeekAndEndWithNoBytes) {
  this->machine_.Put("FILE.TXT", "0123456789abcdef");
  const File handle = this->MustOpen(this->dos().OpenRead(this->Name("FILE.TXT")));
  ASSERT_EQ(Outcome(handle->Seek(3)), "ok");
  EXPECT_EQ(this->ReadToEnd(handle), "3456789abcdef");
  char block[4];
  const auto atEnd = handle->Read(block);
  EXPECT_EQ(Outcome(atEnd), "ok");
  // The fallback of 99 is more than the four-byte block can hold, so a failed read cannot pass for
  // the zero of the end.
  EXPECT_EQ(atEnd.value_or(99), 0u) << "at the end, and again after it";
  this->MustClose(handle);
}

TYPED_TEST(DosFileContract, AMissingFileIsNotFound) {
  const DosName missing = this->Name("MISSING.TXT");
  EXPECT_EQ(Outcome(this->dos().OpenRead(missing)), Refused(DosError::FileNotFound));
  EXPECT_EQ(Outcome(this->dos().OpenWrite(missing)), Refused(DosError::FileNotFound));
  EXPECT_EQ(Outcome(this->dos().Claim(missing)), Refused(DosError::FileNotFound));
  // Even a name compared with itself is not the same file when no file is there: the answer is
  // about files, not about equal text.
  EXPECT_FALSE(this->dos().AreSameFile(missing, missing));
}

TYPED_TEST(DosFileContract, AClosedFileIsNoFile) {
  this->machine_.Put("FILE.TXT", "abc");
  const File handle = this->MustOpen(this->dos().OpenRead(this->Name("FILE.TXT")));
  this->MustClose(handle);
  char block[4];
  EXPECT_EQ(Outcome(handle->Read(block)), Refused(DosError::InvalidHandle));
  // A second close is refused like any other use of the closed handle, not quietly accepted.
  EXPECT_EQ(Outcome(handle->Close()), Refused(DosError::InvalidHandle));
}

TYPED_TEST(DosFileContract, AFileIsKnownByItsNameInAnyCase) {
  this->machine_.Put("ONE.TXT", "one");
  this->machine_.Put("TWO.TXT", "two");
  const File handle = this->MustOpen(this->dos().OpenRead(this->Name("one.txt")));
  EXPECT_TRUE(handle->IsSameFile(this->Name("ONE.TXT")));
  EXPECT_FALSE(handle->IsSameFile(this->Name("TWO.TXT")));
  EXPECT_TRUE(this->dos().AreSameFile(this->Name("one.txt"), this->Name("ONE.TXT")));
  EXPECT_FALSE(this->dos().AreSameFile(this->Name("ONE.TXT"), this->Name("TWO.TXT")));
  this->MustClose(handle);
}

TYPED_TEST(DosFileContract, TheCurrentDriveIsC) {
  EXPECT_EQ(this->dos().CurrentDrive(), 'C');
  EXPECT_EQ(this->Name("FILE.TXT").drive, 'C');
}

// --- What a host's machine does beyond that ---------------------------------

template <typename Machine>
using DosHostContract = DosContract<Machine>;
using EveryHost = ::testing::Types<OnHost>;
TYPED_TEST_SUITE(DosHostContract, EveryHost, MachineName);

// Resolving works on the text: X, Y, B and D:\DATA are never made here, yet names through them
// resolve. A relative name starts at its drive's current directory, C:\WORK or the root of D:, and
// both slashes separate.
TYPED_TEST(DosHostContract, NamesAreResolvedAgainstEachDrivesCurrentDirectory) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"a.txt", "C:\\WORK\\A.TXT"},      {"..\\a.txt", "C:\\A.TXT"},
      {"\\x/y\\a.txt", "C:\\X\\Y\\A.TXT"}, {"./b/../a.txt", "C:\\WORK\\A.TXT"},
      {"D:a.txt", "D:\\A.TXT"},          {"d:\\data\\a.txt", "D:\\DATA\\A.TXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(this->Name(c.name).Canonical(), c.canonical) << c.name;
  // The leading backslash starts at the root, and the step up from there has nowhere to go. From
  // C:\WORK the same step is allowed and gives C:\A.TXT.
  EXPECT_EQ(Outcome(this->dos().Resolve("\\..\\a.txt")), Refused(DosError::InvalidName));
  EXPECT_EQ(Outcome(this->dos().Resolve("a*.txt")), Refused(DosError::InvalidName));
  EXPECT_EQ(Outcome(this->dos().Resolve("Q:a.txt")), Refused(DosError::InvalidDrive));
}

TYPED_TEST(DosHostContract, AnotherDrivesDirectoryChangesAndTheCurrentDriveStays) {
  this->machine_.machine.MakeDirectory("DATA", 'D');
  ASSERT_EQ(Outcome(this->dos().ChangeDirectory("D:\\DATA")), "ok");
  EXPECT_EQ(this->dos().CurrentDrive(), 'C');
  EXPECT_EQ(this->dos().CurrentDirectory('D')->Canonical(), "D:\\DATA");
  EXPECT_EQ(this->dos().CurrentDirectory('C')->Canonical(), "C:\\WORK");
  // A name with a drive but no leading backslash follows the directory just set for that drive,
  // though C: is still current.
  EXPECT_EQ(this->Name("D:a.txt").Canonical(), "D:\\DATA\\A.TXT");
  EXPECT_EQ(Outcome(this->dos().ChangeDirectory("D:\\NOSUCH")),
            Refused(DosError::PathNotFound));
  EXPECT_EQ(Outcome(this->dos().CurrentDirectory('Q')), Refused(DosError::InvalidDrive));
}

TYPED_TEST(DosHostContract, NamesAreFoundIgnoringCaseAndCreatedAsWritten) {
  this->machine_.Put("Mixed.Txt", "mixed");
  const File handle = this->MustOpen(this->dos().OpenRead(this->Name("MIXED.TXT")));
  EXPECT_EQ(this->ReadToEnd(handle), "mixed");
  this->MustClose(handle);
  // The spelling reaches Create only inside a DosName, which therefore has to carry the name as
  // written besides its upper-case canonical form.
  this->MustClose(this->MustOpen(this->dos().Create(this->Name("NewFile.Txt"))));
  EXPECT_TRUE(this->machine_.machine.Exists("WORK/NewFile.Txt"));
}

// A host may keep what it read of a directory for the run (the POSIX host
// reads each directory once): a name created, removed or renamed there after
// a lookup, even at once after it, is seen by the next. The directory is left
// alone a while first, so that what the first lookups read is kept.
TYPED_TEST(DosHostContract, ANameCreatedRemovedOrRenamedBetweenTwoLookupsIsSeen) {
  auto& machine = this->machine_.machine;
  this->machine_.Put("old.txt", "old");
  this->machine_.Put("From.txt", "moved");
  this->machine_.Put("dup.txt", "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Closes the file at once, since a handle left open could stand in the way of the removal and
  // the rename below.
  auto opens = [this](const char* name) {
    auto opened = this->dos().OpenRead(this->Name(name));
    if (opened) this->MustClose(*opened);
    return Outcome(opened);
  };
  const std::string notFound = Refused(DosError::FileNotFound);
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  std::vector<Case> cases = {{"NEW.TXT", notFound, "ok"},
                             {"OLD.TXT", "ok", notFound},
                             {"FROM.TXT", "ok", notFound},
                             {"TO.TXT", notFound, "ok"}};
#ifndef _WIN32
  // On a file system that tells case apart, dup.txt and DUP.TXT become two files. A lookup
  // ignoring case then matches both and must open neither, even though one is spelled exactly as
  // asked.
  cases.push_back({"DUP.TXT", "ok", notFound});  // made ambiguous
#endif
  // This round also makes the Dos read the directory, so the changes below, made behind its back,
  // meet whatever it kept.
  for (const Case& c : cases) EXPECT_EQ(opens(c.name), c.before) << c.name;
  this->machine_.Put("new.txt", "new");
  std::filesystem::remove(machine.Host("WORK/old.txt"));
  std::filesystem::rename(machine.Host("WORK/From.txt"), machine.Host("WORK/to.TXT"));
#ifndef _WIN32
  this->machine_.Put("DUP.TXT", "two");
#endif
  for (const Case& c : cases) EXPECT_EQ(opens(c.name), c.after) << c.name;

  // Two changes within one tick of the clock that stamps the directory's
  // times may leave them as they were: a lookup between the two sees the
  // first, and the next one the second.
  this->machine_.Put("first.txt", "1");
  EXPECT_EQ(opens("FIRST.TXT"), "ok");
  EXPECT_EQ(opens("SECOND.TXT"), notFound);
  this->machine_.Put("second.txt", "2");
  EXPECT_EQ(opens("SECOND.TXT"), "ok");
}

TYPED_TEST(DosHostContract, ReadersShareAndAWriterIsAlone) {
  this->machine_.Put("SHARED.TXT", "keep me");
  const File first = this->MustOpen(this->dos().OpenRead(this->Name("shared.txt")));
  const File second = this->MustOpen(this->dos().OpenRead(this->Name("SHARED.TXT")));
  EXPECT_EQ(Outcome(this->dos().OpenWrite(this->Name("SHARED.TXT"))),
            Refused(DosError::SharingViolation));
  EXPECT_EQ(Outcome(this->dos().Create(this->Name("SHARED.TXT"))),
            Refused(DosError::SharingViolation));
  EXPECT_EQ(this->machine_.Contents("SHARED.TXT"), "keep me") << "a refused create cuts nothing";
  this->MustClose(first);
  this->MustClose(second);

  // Succeeds only because both readers are closed; from here the refusal runs the other way,
  // against a reader.
  const File writer = this->MustOpen(this->dos().OpenWrite(this->Name("SHARED.TXT")));
  EXPECT_EQ(Outcome(this->dos().OpenRead(this->Name("SHARED.TXT"))),
            Refused(DosError::SharingViolation));
  char block[4];
  EXPECT_EQ(Outcome(writer->Read(block)), Refused(DosError::AccessDenied))
      << "a file open for writing is not read through that handle";
  this->MustClose(writer);
}

TYPED_TEST(DosHostContract, RenameNeverReplacesAndRefusesAnOpenFile) {
  this->machine_.Put("SOURCE.TXT", "source");
  this->machine_.Put("Talvero.Bak", "older");
  this->machine_.machine.MakeDirectory("WORK/SUB");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    DosError expected;
  };
  const Case cases[] = {
      {"a new name that exists in another case", "SOURCE.TXT", "TALVERO.BAK",
       DosError::AccessDenied},
      {"a missing file", "MISSING.TXT", "NEW.TXT", DosError::FileNotFound},
      {"a missing directory", "NODIR\\SOURCE.TXT", "NEW.TXT", DosError::PathNotFound},
      {"another drive", "SOURCE.TXT", "D:\\NEW.TXT", DosError::NotSameDevice},
  };
  // Each refusal must leave SOURCE.TXT where it is, since later cases and the rename at the end
  // still need it.
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(this->dos().Rename(this->Name(c.from), this->Name(c.to))),
              Refused(c.expected))
        << c.name;
  }
  EXPECT_EQ(this->machine_.Contents("Talvero.Bak"), "older");

  // A handle open only for reading is enough to block the rename.
  const File held = this->MustOpen(this->dos().OpenRead(this->Name("SOURCE.TXT")));
  EXPECT_EQ(Outcome(this->dos().Rename(this->Name("SOURCE.TXT"), this->Name("SUB\\MOVED.TXT"))),
            Refused(DosError::SharingViolation));
  this->MustClose(held);
  EXPECT_EQ(Outcome(this->dos().Rename(this->Name("SOURCE.TXT"), this->Name("SUB\\Moved.Txt"))),
            "ok");
  EXPECT_EQ(this->machine_.Contents("SUB/Moved.Txt"), "source") << "the new name as written";
}

TYPED_TEST(DosHostContract, AClaimAndABackupGuardHoldForOneRunAtATime) {
  this->machine_.Put("SAVED.TXT", "messages");
  const std::string root = this->machine_.machine.Host().string();
  // Two HostDos objects over one directory stand for two runs of the program. This one is held by
  // pointer so that it can end while the other lives on.
  auto run = std::make_unique<support::HostDos>(
      std::vector<platform::DriveRoot>{{'C', root, {"WORK"}}}, 'C');
  support::HostDos other(std::vector<platform::DriveRoot>{{'C', root, {"WORK"}}}, 'C');
  const DosName source = *run->Resolve("SAVED.TXT");

  ASSERT_EQ(Outcome(run->Claim(source)), "ok");
  EXPECT_EQ(Outcome(run->CheckClaimUnchanged(source)), "ok");
  EXPECT_EQ(Outcome(run->CheckClaimUnchanged(*run->Resolve("OTHER.TXT"))),
            Refused(DosError::FileNotFound));
  EXPECT_EQ(Outcome(other.Claim(*other.Resolve("saved.txt"))),
            Refused(DosError::SharingViolation))
      << "another run cannot convert it";
  EXPECT_EQ(Outcome(other.GuardBackup(*other.Resolve("SAVED.TXT"))),
            Refused(DosError::SharingViolation))
      << "nor erase it as its older backup";

  run.reset();  // the run ends
  // Nothing released the claim explicitly: destroying the first Dos has to give it up.
  EXPECT_EQ(Outcome(other.Claim(*other.Resolve("SAVED.TXT"))), "ok");
  other.ReleaseBackup();
}

TYPED_TEST(DosHostContract, TheCommitReachesWhatWasWrittenAndClosedMeanwhile) {
  const File handle = this->MustOpen(this->dos().Create(this->Name("OUT.TXT")));
  this->MustWrite(handle, std::string(70000, 'x'));
  this->MustClose(handle);
  // By the time of the commit the file has no open handle and a new name, so CommitAll cannot rely
  // on either.
  ASSERT_EQ(Outcome(this->dos().Rename(this->Name("OUT.TXT"), this->Name("DONE.TXT"))), "ok");
  EXPECT_EQ(Outcome(this->dos().CommitAll()), "ok");
  EXPECT_EQ(this->machine_.Contents("DONE.TXT"), std::string(70000, 'x'));
}

TYPED_TEST(DosHostContract, ExecuteRunsTheProgramInTheCurrentDirectory) {
  const std::string comspec = this->machine_.machine.InstallInterpreter();
  // InstallInterpreter gives an environment entry of the form name=path; the part after the equals
  // sign is the program to run, while the whole entry goes into the environment.
  const DosName interpreter = this->Name(comspec.substr(comspec.find('=') + 1));
  this->machine_.Put("TALVERO.BAK", "older");
  this->machine_.Put("KEEP.TXT", "kept");
  const platform::Environment environment = {"PATH=/usr/bin:/bin", comspec};
  // The file is named without a directory, so it disappears from C:\WORK only if the program was
  // started there.
  EXPECT_EQ(Outcome(this->dos().Execute(interpreter, "/C ERASE TALVERO.BAK", environment)),
            "ok");
  EXPECT_FALSE(this->machine_.machine.Exists("WORK/TALVERO.BAK"));
  EXPECT_EQ(this->machine_.Contents("KEEP.TXT"), "kept");
  EXPECT_EQ(Outcome(this->dos().Execute(this->Name("C:\\BIN\\MISSING"), "/C ERASE X",
                                              environment)),
            Refused(DosError::FileNotFound));
}

}  // namespace
