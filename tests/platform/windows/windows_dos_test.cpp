#include "platform/windows/host_dos.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_cause.h"
#include "platform/interrupts.h"
#include "support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using File = std::unique_ptr<DosFile>;

std::string Describe(DosError error) { return std::to_string(static_cast<int>(error)); }

// --- GetLastError to DOS codes ---------------------------------------------

TEST(WindowsErrors, EachHostErrorBecomesTheDosCodeOfItsOperation) {
  struct Row {
    const char* name;
    WindowsOp op;
    DWORD error;
    DosError expected;
  };
  const Row rows[] = {
      {"missing file on open", WindowsOp::Open, ERROR_FILE_NOT_FOUND, DosError::FileNotFound},
      {"missing file on rename", WindowsOp::Rename, ERROR_FILE_NOT_FOUND, DosError::FileNotFound},
      {"missing program", WindowsOp::Execute, ERROR_FILE_NOT_FOUND, DosError::FileNotFound},
      {"missing directory on create", WindowsOp::Create, ERROR_FILE_NOT_FOUND,
       DosError::PathNotFound},
      {"missing directory to enter", WindowsOp::ChangeDirectory, ERROR_FILE_NOT_FOUND,
       DosError::PathNotFound},
      {"missing path", WindowsOp::Open, ERROR_PATH_NOT_FOUND, DosError::PathNotFound},
      {"a file on the way", WindowsOp::Create, ERROR_DIRECTORY, DosError::PathNotFound},
      {"no such share", WindowsOp::Lookup, ERROR_BAD_NETPATH, DosError::PathNotFound},
      {"bad name", WindowsOp::Open, ERROR_INVALID_NAME, DosError::InvalidName},
      {"name too long", WindowsOp::Rename, ERROR_FILENAME_EXCED_RANGE, DosError::InvalidName},
      {"program name too long", WindowsOp::Execute, ERROR_FILENAME_EXCED_RANGE,
       DosError::FileNotFound},
      {"no handle left", WindowsOp::Open, ERROR_TOO_MANY_OPEN_FILES, DosError::TooManyOpenFiles},
      {"no handle left to start", WindowsOp::Execute, ERROR_TOO_MANY_OPEN_FILES,
       DosError::TooManyOpenFiles},
      {"access denied", WindowsOp::Create, ERROR_ACCESS_DENIED, DosError::AccessDenied},
      {"access denied on write", WindowsOp::Write, ERROR_ACCESS_DENIED, DosError::AccessDenied},
      {"new name exists", WindowsOp::Rename, ERROR_ALREADY_EXISTS, DosError::AccessDenied},
      {"new name exists (old code)", WindowsOp::Rename, ERROR_FILE_EXISTS,
       DosError::AccessDenied},
      {"directory not empty", WindowsOp::Rename, ERROR_DIR_NOT_EMPTY, DosError::AccessDenied},
      {"mapped file cut", WindowsOp::Truncate, ERROR_USER_MAPPED_FILE, DosError::AccessDenied},
      {"no program", WindowsOp::Execute, ERROR_BAD_EXE_FORMAT, DosError::AccessDenied},
      {"other machine's program", WindowsOp::Execute, ERROR_EXE_MACHINE_TYPE_MISMATCH,
       DosError::AccessDenied},
      {"bad handle", WindowsOp::Read, ERROR_INVALID_HANDLE, DosError::InvalidHandle},
      {"no memory", WindowsOp::Open, ERROR_NOT_ENOUGH_MEMORY, DosError::InsufficientMemory},
      {"no memory to start", WindowsOp::Execute, ERROR_OUTOFMEMORY,
       DosError::InsufficientMemory},
      {"no resources", WindowsOp::Write, ERROR_NO_SYSTEM_RESOURCES,
       DosError::InsufficientMemory},
      {"no process slot", WindowsOp::Execute, ERROR_NO_PROC_SLOTS, DosError::InsufficientMemory},
      {"no such drive", WindowsOp::ChangeDirectory, ERROR_INVALID_DRIVE, DosError::InvalidDrive},
      {"other drive", WindowsOp::Rename, ERROR_NOT_SAME_DEVICE, DosError::NotSameDevice},
      {"full directory", WindowsOp::Create, ERROR_DISK_FULL, DosError::DiskFull},
      {"full disk at the flush", WindowsOp::Sync, ERROR_DISK_FULL, DosError::DiskFull},
      {"full disk at the cut", WindowsOp::Truncate, ERROR_HANDLE_DISK_FULL, DosError::DiskFull},
      {"full disk at the rename", WindowsOp::Rename, ERROR_DISK_FULL, DosError::DiskFull},
      {"write-protected", WindowsOp::Create, ERROR_WRITE_PROTECT, DosError::WriteProtected},
      {"unknown unit", WindowsOp::Read, ERROR_BAD_UNIT, DosError::UnknownUnit},
      {"not ready", WindowsOp::Open, ERROR_NOT_READY, DosError::DriveNotReady},
      {"no medium", WindowsOp::Open, ERROR_NO_MEDIA_IN_DRIVE, DosError::DriveNotReady},
      {"CRC", WindowsOp::Read, ERROR_CRC, DosError::CrcError},
      {"sector", WindowsOp::Read, ERROR_SECTOR_NOT_FOUND, DosError::SectorNotFound},
      {"write fault", WindowsOp::Write, ERROR_WRITE_FAULT, DosError::WriteFault},
      {"read fault", WindowsOp::Read, ERROR_READ_FAULT, DosError::ReadFault},
      {"general failure", WindowsOp::Close, ERROR_GEN_FAILURE, DosError::GeneralFailure},
      {"unknown medium", WindowsOp::Open, ERROR_UNRECOGNIZED_MEDIA, DosError::UnknownMedium},
      {"device error on read", WindowsOp::Read, ERROR_IO_DEVICE, DosError::ReadFault},
      {"device error on write", WindowsOp::Write, ERROR_IO_DEVICE, DosError::WriteFault},
      {"device error on open", WindowsOp::Open, ERROR_IO_DEVICE, DosError::GeneralFailure},
      {"network gone on read", WindowsOp::Read, ERROR_NETNAME_DELETED, DosError::ReadFault},
      {"sharing", WindowsOp::Open, ERROR_SHARING_VIOLATION, DosError::SharingViolation},
      {"sharing on rename", WindowsOp::Rename, ERROR_SHARING_VIOLATION,
       DosError::SharingViolation},
      {"lock", WindowsOp::Read, ERROR_LOCK_VIOLATION, DosError::LockViolation},
      // A claim's lock that another run holds is that run's claim.
      {"another run's claim", WindowsOp::Lock, ERROR_LOCK_VIOLATION, DosError::SharingViolation},
      {"a lock on a file held open", WindowsOp::Lock, ERROR_SHARING_VIOLATION,
       DosError::SharingViolation},
      {"a lock refused", WindowsOp::Lock, ERROR_ACCESS_DENIED, DosError::AccessDenied},
      {"no quota for a lock", WindowsOp::Lock, ERROR_NOT_ENOUGH_QUOTA,
       DosError::InsufficientMemory},
      {"a lock on a drive gone", WindowsOp::Lock, ERROR_NOT_READY, DosError::DriveNotReady},
      // No DOS code: logged once, the general failure.
      {"missing file on read", WindowsOp::Read, ERROR_FILE_NOT_FOUND, DosError::GeneralFailure},
      {"exists on write", WindowsOp::Write, ERROR_ALREADY_EXISTS, DosError::GeneralFailure},
      {"bad parameter", WindowsOp::Seek, ERROR_INVALID_PARAMETER, DosError::GeneralFailure},
      {"not supported", WindowsOp::Sync, ERROR_NOT_SUPPORTED, DosError::GeneralFailure},
      {"missing file on lock", WindowsOp::Lock, ERROR_FILE_NOT_FOUND, DosError::GeneralFailure},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Describe(FromWindowsError(row.op, row.error)), Describe(row.expected)) << row.name;
  }
}

// --- A machine in a temporary directory ---------------------------------

// Drives C: and D: rooted in directories of a fresh temporary directory; C:
// is current, its current directory \WORK. Host files are named by their path
// below the temporary directory ("c/WORK/A.TXT").
class WindowsDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("talvero-windos");
    base_ = scratch_->path();
    for (const char* dir : {"c/WORK", "d/DATA"}) fs::create_directories(base_ / dir);
    fs::current_path(base_ / "c/WORK");
    dos_ = std::make_unique<WindowsDos>(
        std::vector<DriveRoot>{{'C', Host("c"), {"WORK"}}, {'D', Host("d"), {}}}, 'C');
  }

  void TearDown() override {
    dos_.reset();
    scratch_.reset();
  }

  std::string Host(std::string_view relative) const { return (base_ / relative).string(); }
  void Put(std::string_view relative, std::string_view bytes) const {
    support::WriteAll(Host(relative), bytes);
  }
  std::string Contents(std::string_view relative) const { return support::ReadAll(Host(relative)); }
  std::vector<std::string> Entries(std::string_view relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Host(relative))) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
  void MakeReadOnly(std::string_view relative) const {
    ::SetFileAttributesW(fs::path(Host(relative)).c_str(), FILE_ATTRIBUTE_READONLY);
  }

  DosName Name(std::string_view text) const {
    auto name = dos_->Resolve(text);
    EXPECT_TRUE(name.has_value()) << text;
    return name.value_or(DosName{});
  }

  // The DOS code of a failed call, or "ok".
  template <typename T>
  static std::string Outcome(const std::expected<T, DosError>& result) {
    return result ? std::string("ok") : Describe(result.error());
  }

  File MustOpen(platform::OpenedFile opened) {
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : Describe(opened.error()));
    return opened ? *std::move(opened) : nullptr;
  }

  std::string ReadWhole(const File& handle) {
    std::string bytes;
    char buffer[100];
    while (true) {
      auto got = handle->Read(buffer);
      if (!got || *got == 0) break;
      bytes.append(buffer, *got);
    }
    return bytes;
  }

  std::optional<support::TempDirectory> scratch_;
  fs::path base_;
  std::unique_ptr<WindowsDos> dos_;
};

TEST_F(WindowsDosTest, ResolvesNamesByTheDrivesAndTheirCurrentDirectories) {
  const std::pair<const char*, const char*> cases[] = {
      {"A.TXT", "C:\\WORK\\A.TXT"},
      {"sub\\..\\b.txt", "C:\\WORK\\B.TXT"},
      {"..\\x/y.txt", "C:\\X\\Y.TXT"},
      {"\\ROOT.TXT", "C:\\ROOT.TXT"},
      {"d:data\\f", "D:\\DATA\\F"},
      {"D:\\DATA\\.\\F", "D:\\DATA\\F"},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(Name(text).Canonical(), canonical) << text;
  }
  const std::pair<const char*, DosError> refused[] = {
      {"", DosError::InvalidName},          {"A*.TXT", DosError::InvalidName},
      {"A?.TXT", DosError::InvalidName},    {"a|b", DosError::InvalidName},
      {"a\"b", DosError::InvalidName},      {"C:\\..", DosError::InvalidName},
      {"Q:\\A.TXT", DosError::InvalidDrive}, {std::string(300, 'a').c_str(), DosError::InvalidName},
  };
  for (const auto& [text, error] : refused) {
    const auto name = dos_->Resolve(text);
    EXPECT_EQ(Outcome(name), Describe(error)) << text;
  }
}

TEST_F(WindowsDosTest, EachDriveKeepsItsOwnCurrentDirectoryAndTheCurrentOneIsTheProcesss) {
  fs::create_directories(base_ / "c/Mail");
  ASSERT_EQ(Outcome(dos_->ChangeDirectory("d:\\data")), "ok");
  EXPECT_EQ(dos_->CurrentDirectory('D')->Canonical(), "D:\\DATA");
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\WORK");
  EXPECT_EQ(dos_->CurrentDrive(), 'C');
  EXPECT_TRUE(fs::equivalent(fs::current_path(), base_ / "c/WORK"));

  ASSERT_EQ(Outcome(dos_->ChangeDirectory("\\MAIL")), "ok");
  EXPECT_EQ(fs::current_path(), base_ / "c" / "Mail") << "spelt as the host spells it";
  EXPECT_EQ(dos_->CurrentDirectory('C')->components, std::vector<std::string>{"Mail"});

  Put("c/Mail/file", "x");
  EXPECT_EQ(Outcome(dos_->ChangeDirectory("NOSUCH")), Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->ChangeDirectory("FILE")), Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->ChangeDirectory("Q:\\")), Describe(DosError::InvalidDrive));
}

TEST_F(WindowsDosTest, ReadsWritesCutsAndSeeksAsDosDoes) {
  const File created = MustOpen(dos_->Create(Name("New.Txt")));
  EXPECT_EQ(created->Write(std::string_view("hello world")).value_or(0), 11u);
  ASSERT_EQ(Outcome(created->Seek(5)), "ok");
  ASSERT_EQ(Outcome(created->Truncate()), "ok");
  ASSERT_EQ(Outcome(created->Seek(0)), "ok");
  EXPECT_EQ(ReadWhole(created), "hello");
  ASSERT_EQ(Outcome(dos_->CommitAll()), "ok");
  ASSERT_EQ(Outcome(created->Close()), "ok");
  EXPECT_EQ(Entries("c/WORK"), std::vector<std::string>{"New.Txt"}) << "the case as written";
  EXPECT_EQ(Contents("c/WORK/New.Txt"), "hello");

  // Create cuts an existing file; OpenWrite keeps its content.
  const File again = MustOpen(dos_->Create(Name("NEW.TXT")));
  ASSERT_EQ(Outcome(again->Close()), "ok");
  EXPECT_EQ(Contents("c/WORK/New.Txt"), "");
  Put("c/WORK/keep.txt", "abcdef");
  const File writer = MustOpen(dos_->OpenWrite(Name("KEEP.TXT")));
  EXPECT_EQ(writer->Write(std::string_view("XY")).value_or(0), 2u);
  EXPECT_EQ(Outcome(writer->Read(std::span<char>())), Describe(DosError::AccessDenied));
  ASSERT_EQ(Outcome(writer->Close()), "ok");
  EXPECT_EQ(Contents("c/WORK/keep.txt"), "XYcdef");

  const File reader = MustOpen(dos_->OpenRead(Name("keep.TXT")));
  EXPECT_EQ(Outcome(reader->Write(std::string_view("no"))), Describe(DosError::AccessDenied));
  EXPECT_EQ(ReadWhole(reader), "XYcdef");
  ASSERT_EQ(Outcome(reader->Close()), "ok");
  EXPECT_EQ(Outcome(reader->Close()), Describe(DosError::InvalidHandle));
}

// $QX7.txt replaced whole: written under a name of its own and put in place
// by one MoveFileExW that replaces, so that a hard link of the name is
// replaced as a name and the file it shares its data with keeps its bytes; a
// discarded replacement leaves the name as it was and nothing else; an
// existing file keeps its spelling; a read-only one is refused.
TEST_F(WindowsDosTest, AReplacementTakesTheNameWholeOrLeavesItAsItWas) {
  Put("c/outside.txt", "alice's thesis");
  ASSERT_TRUE(::CreateHardLinkW(fs::path(Host("c/WORK/$qx7.TXT")).c_str(),
                                fs::path(Host("c/outside.txt")).c_str(), nullptr));
  for (const bool put : {false, true}) {
    SCOPED_TRACE(put ? "put in place" : "discarded");
    const File handle = MustOpen(dos_->CreateReplacement(Name("$QX7.txt")));
    ASSERT_TRUE(handle->Write(std::string_view("new output")).has_value());
    ASSERT_TRUE(handle->Close().has_value());
    EXPECT_EQ(Contents("c/WORK/$qx7.TXT"), "alice's thesis") << "replaced before it was put";
    if (put) {
      ASSERT_TRUE(dos_->CommitAll().has_value());
      ASSERT_TRUE(dos_->PutReplacementsInPlace().has_value());
    } else {
      dos_->DiscardReplacements();
    }
    EXPECT_EQ(Entries("c/WORK"), std::vector<std::string>{"$qx7.TXT"});
    EXPECT_EQ(Contents("c/WORK/$qx7.TXT"), put ? "new output" : "alice's thesis");
    EXPECT_EQ(Contents("c/outside.txt"), "alice's thesis") << "written through the link";
  }
  MakeReadOnly("c/WORK/$qx7.TXT");
  EXPECT_EQ(Outcome(dos_->CreateReplacement(Name("$QX7.txt"))), Describe(DosError::AccessDenied));
  EXPECT_EQ(Entries("c/WORK"), std::vector<std::string>{"$qx7.TXT"});
}

TEST_F(WindowsDosTest, RefusesWhatIsNoFileToOpen) {
  fs::create_directories(base_ / "c/WORK/DIR");
  Put("c/WORK/ro.txt", "read only");
  MakeReadOnly("c/WORK/ro.txt");
  struct Case {
    const char* name;
    std::function<platform::OpenedFile()> open;
    DosError expected;
  };
  const Case cases[] = {
      {"a missing file", [&] { return dos_->OpenRead(Name("MISSING.TXT")); },
       DosError::FileNotFound},
      {"a missing directory", [&] { return dos_->OpenRead(Name("NODIR\\A.TXT")); },
       DosError::PathNotFound},
      {"a create in a missing directory", [&] { return dos_->Create(Name("NODIR\\A.TXT")); },
       DosError::PathNotFound},
      {"a directory", [&] { return dos_->OpenRead(Name("DIR")); }, DosError::AccessDenied},
      {"a directory to create", [&] { return dos_->Create(Name("DIR")); },
       DosError::AccessDenied},
      {"a read-only file to write", [&] { return dos_->OpenWrite(Name("RO.TXT")); },
       DosError::AccessDenied},
      {"a read-only file to create", [&] { return dos_->Create(Name("RO.TXT")); },
       DosError::AccessDenied},
      // A device's name is a name like any other, as on POSIX: no such file.
      {"the null device's name", [&] { return dos_->OpenRead(Name("NUL")); },
       DosError::FileNotFound},
      // A file that other programs could not open (they reach the device) is never made.
      {"the console's name to create", [&] { return dos_->Create(Name("CON")); },
       DosError::AccessDenied},
  };
  for (const Case& c : cases) {
    const auto opened = c.open();
    EXPECT_EQ(Outcome(opened), Describe(c.expected)) << c.name;
    if (opened) (void)(*opened)->Close();
  }
  EXPECT_EQ(Contents("c/WORK/ro.txt"), "read only");
}

// Every name reaches the host as the run resolved it: a trailing dot or
// space is part of the name, as on POSIX, and never leads to the file of the
// name without it.
TEST_F(WindowsDosTest, NamesReachTheHostWithTheirTrailingDotsAndSpaces) {
  Put("c/WORK/SAVED.TXT", "plain");
  fs::create_directories(base_ / "c/WORK/MAIL");
  const std::pair<const char*, DosError> missing[] = {
      {"SAVED.TXT ", DosError::FileNotFound},
      {"SAVED.TXT.", DosError::FileNotFound},
      {"SAVED.TXT. .", DosError::FileNotFound},
      {"..\\WORK.\\SAVED.TXT", DosError::PathNotFound},
      {"MAIL \\X.TXT", DosError::PathNotFound},
  };
  for (const auto& [text, error] : missing) {
    SCOPED_TRACE(text);
    const DosName name = Name(text);
    EXPECT_EQ(Outcome(dos_->OpenRead(name)), Describe(error));
    EXPECT_EQ(Outcome(dos_->Claim(name)), Describe(error));
    EXPECT_EQ(Outcome(dos_->Rename(name, Name("OTHER.TXT"))), Describe(error));
  }
  EXPECT_EQ(Outcome(dos_->ChangeDirectory("MAIL.")), Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->ChangeDirectory("MAIL ")), Describe(DosError::PathNotFound));
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\WORK");

  // A file whose name ends in a space, made as the host's own programs
  // cannot make it, is the one its name reaches.
  const auto verbatim = [this](std::string_view relative) {
    return L"\\\\?\\" + fs::path(Host(relative)).make_preferred().wstring();
  };
  {
    const std::wstring spaced = verbatim("c/WORK/SAVED.TXT ");
    const HANDLE made = ::CreateFileW(spaced.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ::WriteFile(made, "spaced", 6, &wrote, nullptr);
    ::CloseHandle(made);
  }
  const File spaced = MustOpen(dos_->OpenRead(Name("SAVED.TXT ")));
  EXPECT_EQ(ReadWhole(spaced), "spaced");
  (void)spaced->Close();
  const File plain = MustOpen(dos_->OpenRead(Name("SAVED.TXT")));
  EXPECT_EQ(ReadWhole(plain), "plain");
  (void)plain->Close();
  EXPECT_EQ(Outcome(dos_->Rename(Name("SAVED.TXT "), Name("TALVERO.BAK"))), "ok");
  const File made = MustOpen(dos_->Create(Name("NEW. ")));
  (void)made->Close();
  EXPECT_EQ(Entries("c/WORK"),
            (std::vector<std::string>{"MAIL", "NEW. ", "SAVED.TXT", "TALVERO.BAK"}));
  EXPECT_EQ(Contents("c/WORK/SAVED.TXT"), "plain");
  // The scratch directory's removal names its entries the ordinary way, which
  // cannot reach this one.
  EXPECT_TRUE(::DeleteFileW(verbatim("c/WORK/NEW. ").c_str()));
}

TEST_F(WindowsDosTest, ReadersShareAndAWriterIsExclusive) {
  Put("c/WORK/shared.txt", "keep me");
  WindowsDos other({{'C', Host("c"), {"WORK"}}}, 'C');
  const File first = MustOpen(dos_->OpenRead(Name("SHARED.TXT")));
  const auto second = other.OpenRead(*other.Resolve("shared.txt"));
  EXPECT_EQ(Outcome(second), "ok") << "readers share";
  EXPECT_EQ(Outcome(other.OpenWrite(*other.Resolve("SHARED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(Outcome(other.Create(*other.Resolve("SHARED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(ReadWhole(first), "keep me") << "a refused create cuts nothing";
  (void)first->Close();
  if (second) (void)(*second)->Close();

  const File writer = MustOpen(dos_->OpenWrite(Name("SHARED.TXT")));
  EXPECT_EQ(Outcome(other.OpenRead(*other.Resolve("SHARED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(Outcome(dos_->OpenRead(Name("SHARED.TXT"))), Describe(DosError::SharingViolation))
      << "also within one machine, as two programs";
  (void)writer->Close();
  const File after = MustOpen(other.OpenRead(*other.Resolve("SHARED.TXT")));
  (void)after->Close();
}

TEST_F(WindowsDosTest, RenameNeverReplacesAndRefusesAnOpenFile) {
  Put("c/WORK/source.txt", "source");
  Put("c/WORK/Talvero.Bak", "older");
  fs::create_directories(base_ / "c/WORK/SUB");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    DosError expected;
  };
  const Case cases[] = {
      {"a new name that exists in another case", "SOURCE.TXT", "TALVERO.BAK",
       DosError::AccessDenied},
      {"its own name in other letters", "SOURCE.TXT", "Source.Txt", DosError::AccessDenied},
      {"a missing file", "MISSING.TXT", "NEW.TXT", DosError::FileNotFound},
      {"a missing directory", "NODIR\\SOURCE.TXT", "NEW.TXT", DosError::PathNotFound},
      {"another drive", "SOURCE.TXT", "D:\\DATA\\NEW.TXT", DosError::NotSameDevice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(dos_->Rename(Name(c.from), Name(c.to))), Describe(c.expected)) << c.name;
  }
  EXPECT_EQ(Contents("c/WORK/Talvero.Bak"), "older");

  WindowsDos other({{'C', Host("c"), {"WORK"}}}, 'C');
  const auto held = other.OpenRead(*other.Resolve("SOURCE.TXT"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(Outcome(dos_->Rename(Name("SOURCE.TXT"), Name("SUB\\MOVED.TXT"))),
            Describe(DosError::SharingViolation));
  (void)(*held)->Close();
  EXPECT_EQ(Outcome(dos_->Rename(Name("SOURCE.TXT"), Name("SUB\\MOVED.TXT"))), "ok");
  EXPECT_EQ(Entries("c/WORK/SUB"), std::vector<std::string>{"MOVED.TXT"});
  EXPECT_EQ(Contents("c/WORK/SUB/MOVED.TXT"), "source") << "others may read what the run renamed";

  EXPECT_EQ(Outcome(other.Rename(*other.Resolve("SUB\\MOVED.TXT"), *other.Resolve("SOURCE.TXT"))),
            "ok")
      << "a file that no run has claimed stays no run's after a rename";
}

TEST_F(WindowsDosTest, TheSameFileIsKnownByItsVolumeAndIndex) {
  Put("c/WORK/Source.txt", "s");
  Put("c/WORK/other.txt", "o");
  fs::create_hard_link(base_ / "c/WORK/Source.txt", base_ / "c/WORK/hard.txt");
  const File open = MustOpen(dos_->OpenRead(Name("SOURCE.TXT")));
  EXPECT_TRUE(open->IsSameFile(Name("source.txt")));
  EXPECT_TRUE(open->IsSameFile(Name("..\\WORK\\SOURCE.TXT")));
  EXPECT_TRUE(open->IsSameFile(Name("HARD.TXT"))) << "a second name of the file";
  EXPECT_FALSE(open->IsSameFile(Name("OTHER.TXT")));
  EXPECT_FALSE(open->IsSameFile(Name("MISSING.TXT")));
  (void)open->Close();
  EXPECT_FALSE(open->IsSameFile(Name("SOURCE.TXT"))) << "a closed file is no file";
}

TEST_F(WindowsDosTest, ExecutesTheProgramWithItsNameAndTheTailInTheCurrentDirectory) {
  fs::create_directories(base_ / "c/BIN");
  fs::copy_file(TALVERO_RECORD_TAIL_BINARY, base_ / "c/BIN/record.exe");
  ASSERT_EQ(Outcome(dos_->ChangeDirectory("D:\\DATA")), "ok");
  const Environment environment = {"RECORD_VARIABLE==D:", "PATH=C:\\windows"};
  ASSERT_EQ(Outcome(dos_->Execute(Name("\\BIN\\RECORD.EXE"), "/C ERASE TALVERO.bak",
                                  environment)),
            "ok")
      << "its exit status (7) is ignored";
  // Started in C:'s current directory, it found D:'s in the environment.
  EXPECT_EQ(Contents("c/WORK/TAIL.OUT"), "/C ERASE TALVERO.bak|" + Host("d") + "\\DATA|");

  EXPECT_EQ(Outcome(dos_->Execute(Name("\\BIN\\MISSING.EXE"), "/C X", environment)),
            Describe(DosError::FileNotFound));
  EXPECT_EQ(Outcome(dos_->Execute(Name("\\NODIR\\A.EXE"), "/C X", environment)),
            Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->Execute(Name("\\BIN"), "/C X", environment)),
            Describe(DosError::AccessDenied));
  Put("c/BIN/text.exe", "no program");
  EXPECT_EQ(Outcome(dos_->Execute(Name("\\BIN\\TEXT.EXE"), "/C X", environment)),
            Describe(DosError::AccessDenied));
}

TEST_F(WindowsDosTest, TheShippedMachineIsTheHostsOwnDrives) {
  const auto host = WindowsDos::ForHost();
  const auto current = host->CurrentDirectory(host->CurrentDrive());
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(fs::equivalent(fs::path(*host->HostPath(*current)), fs::current_path()));
  const auto config = host->Resolve("talvero.cfg");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(fs::path(*host->HostPath(*config)).parent_path(), fs::current_path());
}

// --- A run's own source --------------------------------------------------

// A second run on the same disk: a machine of its own over the same drive C:.
class ClaimTest : public WindowsDosTest {
 protected:
  std::unique_ptr<WindowsDos> OtherRun() const {
    return std::make_unique<WindowsDos>(std::vector<DriveRoot>{{'C', Host("c"), {}}}, 'C');
  }

  // Erases a host file as a command interpreter's ERASE does; the Windows
  // error when the host refuses.
  DWORD Erase(std::string_view relative) const {
    if (::DeleteFileW(fs::path(Host(relative)).c_str())) return ERROR_SUCCESS;
    return ::GetLastError();
  }

  // Moves the file's write time one second on or back, through a handle
  // that asks only to write attributes, as a program that touches the file
  // would (no sharing keeps that out).
  void TouchLater(std::string_view relative) const { MoveWriteTime(relative, 10'000'000); }
  void TouchEarlier(std::string_view relative) const { MoveWriteTime(relative, -10'000'000); }

  // Moves the file's write time by the given 100 ns units.
  void MoveWriteTime(std::string_view relative, LONGLONG by) const {
    const HANDLE file = ::CreateFileW(fs::path(Host(relative)).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    FILETIME written{};
    ASSERT_TRUE(::GetFileTime(file, nullptr, nullptr, &written));
    ULARGE_INTEGER at{{written.dwLowDateTime, written.dwHighDateTime}};
    at.QuadPart += static_cast<ULONGLONG>(by);
    written = {at.LowPart, at.HighPart};
    EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &written));
    ::CloseHandle(file);
  }
};

TEST_F(ClaimTest, ASourceIsOneRunsAtATimeAndNoProgramWritesOrErasesIt) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
  ASSERT_EQ(Outcome(dos_->Claim(source)), "ok");
  // The owner still reads it as DOS sharing lets it, and so may others.
  const File own = MustOpen(dos_->OpenRead(source));
  EXPECT_EQ(ReadWhole(own), "messages\r\n");
  (void)own->Close();
  auto other = OtherRun();
  const DosName theirs = *other->Resolve("C:\\MAIL\\saved.txt");
  const auto reader = other->OpenRead(theirs);
  EXPECT_EQ(Outcome(reader), "ok") << "readers share";
  if (reader) (void)(*reader)->Close();

  // No other run claims it, and no program writes, erases or renames it.
  const std::string refused = Describe(DosError::SharingViolation);
  EXPECT_EQ(Outcome(other->Claim(theirs)), refused);
  EXPECT_EQ(Outcome(other->OpenWrite(theirs)), refused);
  EXPECT_EQ(Outcome(other->Create(theirs)), refused);
  EXPECT_EQ(Outcome(other->Rename(theirs, *other->Resolve("C:\\MAIL\\X.TXT"))), refused);
  EXPECT_EQ(Erase("c/MAIL/SAVED.TXT"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  // Put aside by the run, it is still the run's: as a backup no other run
  // guards it away to erase it, nor does the owner itself.
  ASSERT_EQ(Outcome(dos_->Rename(source, backup)), "ok");
  EXPECT_EQ(Entries("c/MAIL"), std::vector<std::string>{"TALVERO.BAK"});
  const DosName theirBackup = *other->Resolve("C:\\MAIL\\talvero.bak");
  EXPECT_EQ(Outcome(other->GuardBackup(theirBackup)), refused);
  EXPECT_EQ(Outcome(dos_->GuardBackup(backup)), refused) << "nor the owner itself";
  EXPECT_EQ(Outcome(other->Claim(theirBackup)), refused);
  EXPECT_EQ(Erase("c/MAIL/TALVERO.BAK"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Contents("c/MAIL/TALVERO.BAK"), "messages\r\n");

  dos_.reset();  // the first run ends
  EXPECT_EQ(Outcome(other->GuardBackup(theirBackup)), "ok");
  other->ReleaseBackup();
  EXPECT_EQ(Outcome(other->Claim(theirBackup)), "ok");
}

// A machine that only looks (talvero --check) reads a file that a run is
// converting without refusing the run anything: its claim, its own reading
// and its rename go through while the file is open for looking, and the look
// reads on. A reader that shares as DOS does refuses the rename. (A writer
// that shares nothing is refused by any open handle, a look's too; a run
// never writes its source.)
TEST_F(ClaimTest, ALookingReadRefusesARunNeitherItsClaimNorItsRename) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
  auto plain = OtherRun();
  const File shared = MustOpen(plain->OpenRead(*plain->Resolve("C:\\MAIL\\SAVED.TXT")));
  EXPECT_EQ(Outcome(dos_->Rename(source, backup)), Describe(DosError::SharingViolation));
  (void)shared->Close();

  auto looking = OtherRun();
  looking->SetReading(WindowsDos::Reading::Look);
  const File look = MustOpen(looking->OpenRead(*looking->Resolve("C:\\MAIL\\saved.txt")));
  EXPECT_EQ(Outcome(dos_->Claim(source)), "ok");
  const File own = MustOpen(dos_->OpenRead(source));
  EXPECT_EQ(ReadWhole(own), "messages\r\n");
  (void)own->Close();
  EXPECT_EQ(Outcome(dos_->Rename(source, backup)), "ok");
  EXPECT_EQ(Entries("c/MAIL"), std::vector<std::string>{"TALVERO.BAK"});
  char bytes[8] = {};
  const auto got = look->Read(bytes);
  EXPECT_EQ(got.value_or(0), 8u) << "the look reads on: " << Outcome(got);
  EXPECT_EQ(std::string_view(bytes, 8), "messages");
  (void)look->Close();
}

TEST_F(ClaimTest, ASourceThatAnotherProgramWritesIsNotClaimed) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  auto other = OtherRun();
  const File writer = MustOpen(other->OpenWrite(*other->Resolve("C:\\MAIL\\SAVED.TXT")));
  // A writer that is no claim of another run: LockViolation, where another
  // run's claim is a SharingViolation.
  EXPECT_EQ(Outcome(dos_->Claim(Name("C:\\MAIL\\SAVED.TXT"))),
            Describe(DosError::LockViolation));
  (void)writer->Close();
  EXPECT_EQ(Outcome(dos_->Claim(Name("C:\\MAIL\\SAVED.TXT"))), "ok");
}

TEST_F(ClaimTest, TheClaimedSourceMustStillBeWhereAndAsItWasClaimed) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  Put("c/MAIL/OTHER.TXT", "messages\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  const std::string gone = Describe(DosError::FileNotFound);
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(source)), gone) << "nothing claimed yet";
  ASSERT_EQ(Outcome(dos_->Claim(source)), "ok");
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(Name("c:\\mail\\saved.txt"))), "ok");
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(Name("C:\\MAIL\\OTHER.TXT"))), gone)
      << "another file of the same content";

  // No program can write the claimed file, but one that touches it changes
  // what the run read.
  TouchLater("c/MAIL/SAVED.TXT");
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(source)), Describe(DosError::SharingViolation));

  ASSERT_EQ(Outcome(dos_->Rename(source, Name("C:\\MAIL\\MOVED.TXT"))), "ok");
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(source)), gone) << "the name denotes no file";

  EXPECT_EQ(Outcome(dos_->Claim(Name("C:\\MAIL\\NOSUCH.TXT"))), gone);
  EXPECT_EQ(Outcome(dos_->Claim(Name("C:\\NODIR\\SAVED.TXT"))),
            Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(Name("C:\\MAIL\\MOVED.TXT"))),
            Describe(DosError::SharingViolation))
      << "a failed claim keeps the one the run has";
}

// FinishRun's order: the source claimed, the backups guarded, the older one
// erased by the command, the source renamed, the guard given up.
TEST_F(ClaimTest, TheBackupGuardHoldsTheBackupsAndTheirDirectoryForOneRunAtATime) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  Put("c/MAIL/TALVERO.BAK", "older\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
  ASSERT_EQ(Outcome(dos_->Claim(source)), "ok");
  ASSERT_EQ(Outcome(dos_->GuardBackup(backup)), "ok");

  auto other = OtherRun();
  const DosName theirBackup = *other->Resolve("C:\\MAIL\\talvero.bak");
  EXPECT_EQ(Outcome(other->Claim(theirBackup)), Describe(DosError::SharingViolation))
      << "no run claims a backup that is about to be erased";
  // Another run's guard of the same directory waits for this one's.
  std::atomic<bool> guarded{false};
  std::expected<void, DosError> theirGuard;
  std::thread second([&] {
    theirGuard = other->GuardBackup(theirBackup);
    guarded = true;
  });
  ::Sleep(300);
  EXPECT_FALSE(guarded.load()) << "the second guard did not wait";

  EXPECT_EQ(Erase("c/MAIL/TALVERO.BAK"), static_cast<DWORD>(ERROR_SUCCESS))
      << "the erase command may erase a guarded backup";
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(source)), "ok");
  EXPECT_EQ(Outcome(dos_->Rename(source, backup)), "ok");
  EXPECT_EQ(Entries("c/MAIL"), std::vector<std::string>{"TALVERO.BAK"});
  EXPECT_FALSE(guarded.load());
  dos_->ReleaseBackup();
  second.join();
  // With the directory at last, the second run finds the backup to be the
  // first run's source.
  EXPECT_EQ(Outcome(theirGuard), Describe(DosError::SharingViolation));
  EXPECT_EQ(Contents("c/MAIL/TALVERO.BAK"), "messages\r\n");
}

TEST_F(ClaimTest, TwoNamesAreOneFileByTheirVolumeAndIndex) {
  Put("c/MAIL/TALVERO.BAK", "backup\r\n");
  Put("c/MAIL/OTHER.TXT", "backup\r\n");
  fs::create_hard_link(base_ / "c/MAIL/TALVERO.BAK", base_ / "c/MAIL/HARD.TXT");
  const DosName backup = Name("C:\\MAIL\\talvero.bak");
  EXPECT_TRUE(dos_->AreSameFile(Name("C:\\MAIL\\HARD.TXT"), backup));
  EXPECT_TRUE(dos_->AreSameFile(Name("\\MAIL\\TALVERO.BAK"), backup));
  EXPECT_FALSE(dos_->AreSameFile(Name("C:\\MAIL\\OTHER.TXT"), backup));
  EXPECT_FALSE(dos_->AreSameFile(Name("C:\\MAIL\\NOSUCH.TXT"), backup));
  EXPECT_FALSE(dos_->AreSameFile(Name("C:\\MAIL\\NOSUCH.TXT"), Name("C:\\MAIL\\NOSUCH.TXT")));
}

// Names written as directories open no file; only regular files open.
TEST_F(ClaimTest, OnlyRegularFilesOpenAndOnlyByTheNamesOfFiles) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  const std::pair<const char*, DosError> refusals[] = {
      {"C:\\MAIL\\SAVED.TXT\\", DosError::PathNotFound},
      {"C:\\MAIL\\SAVED.TXT\\.", DosError::PathNotFound},
      {"C:\\MAIL\\SAVED.TXT/", DosError::PathNotFound},
      {"C:\\MAIL\\", DosError::AccessDenied},
  };
  for (const auto& [text, error] : refusals) {
    SCOPED_TRACE(text);
    const DosName name = Name(text);
    const std::string expected = Describe(error);
    EXPECT_EQ(Outcome(dos_->OpenRead(name)), expected);
    EXPECT_EQ(Outcome(dos_->OpenWrite(name)), expected);
    EXPECT_EQ(Outcome(dos_->Create(name)), expected);
    EXPECT_EQ(Outcome(dos_->Claim(name)), expected);
  }
  // Devices' names reach no device: there is no such file to open, and none
  // is made.
  for (const char* text : {"C:\\MAIL\\NUL", "C:\\MAIL\\com1.txt", "C:\\MAIL\\CONIN$"}) {
    SCOPED_TRACE(text);
    const DosName name = Name(text);
    EXPECT_EQ(Outcome(dos_->OpenRead(name)), Describe(DosError::FileNotFound));
    EXPECT_EQ(Outcome(dos_->OpenWrite(name)), Describe(DosError::FileNotFound));
    EXPECT_EQ(Outcome(dos_->Claim(name)), Describe(DosError::FileNotFound));
    EXPECT_EQ(Outcome(dos_->Create(name)), Describe(DosError::AccessDenied));
  }
  EXPECT_EQ(Contents("c/MAIL/SAVED.TXT"), "messages\r\n");
  EXPECT_EQ(Entries("c/MAIL"), std::vector<std::string>{"SAVED.TXT"});
  EXPECT_EQ(Outcome(dos_->ChangeDirectory("C:\\MAIL\\")), "ok");
}

// --- Other programs' locks and opens ------------------------------------

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Another program's hold on a host file, made by this process, which the
// machines under test do not know: an open in the given access and sharing,
// with every byte of the file locked when `lockAll`. Given back after a
// while (GiveBackAfter) or when it goes.
class OtherProgramsHold {
 public:
  OtherProgramsHold(const std::string& path, DWORD access, DWORD share, bool lockAll) {
    handle_ = ::CreateFileW(fs::path(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path << ": " << ::GetLastError();
    if (lockAll && handle_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED at{};
      EXPECT_TRUE(::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                               MAXDWORD, MAXDWORD, &at))
          << ::GetLastError();
    }
  }
  ~OtherProgramsHold() {
    if (release_.joinable()) release_.join();
    GiveBack();
  }
  OtherProgramsHold(const OtherProgramsHold&) = delete;
  OtherProgramsHold& operator=(const OtherProgramsHold&) = delete;

  void GiveBackAfter(milliseconds delay) {
    release_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      GiveBack();
    });
  }

 private:
  void GiveBack() {
    const HANDLE handle = handle_.exchange(INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }

  std::atomic<HANDLE> handle_{INVALID_HANDLE_VALUE};
  std::thread release_;
};

// What another program holds, and the run's step that meets it: each step
// on the files a run has (the source SAVED.TXT, the older TALVERO.BAK,
// $QX7.txt in C:\PARCHLY), made from the start of a run as far as it needs.
struct HoldCase {
  const char* name;
  const char* held;  // below the machine's temporary directory
  DWORD access;
  DWORD share;
  bool lockAll;
  enum class Step { Claim, GuardBackup, LookBeforeErasing, RenameSource, ReplaceOutput } step;
  DosError refusal;  // when the hold outlasts the wait
  const char* cause;  // noted then ("@" for the temporary directory's C:)
};

void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const HoldCase HoldCases[] = {
    {"a lock over the whole source", "c/MAIL/SAVED.TXT", GENERIC_READ, ShareAll, true,
     HoldCase::Step::Claim, DosError::SharingViolation,
     "another program (Windows does not say which) holds a lock on it (waited 5 seconds)"},
    {"the source open for writing", "c/MAIL/SAVED.TXT", GENERIC_WRITE, FILE_SHARE_READ, false,
     HoldCase::Step::Claim, DosError::LockViolation,
     "another program (Windows does not say which) has it open for writing (waited 5 seconds)"},
    {"the older backup read without sharing its erasing", "c/MAIL/TALVERO.BAK", GENERIC_READ,
     FILE_SHARE_READ, false, HoldCase::Step::LookBeforeErasing, DosError::SharingViolation, ""},
    {"the source read without sharing its renaming", "c/MAIL/SAVED.TXT", GENERIC_READ,
     FILE_SHARE_READ, false, HoldCase::Step::RenameSource, DosError::SharingViolation, ""},
    {"a lock over the whole older backup", "c/MAIL/TALVERO.BAK", GENERIC_READ, ShareAll, true,
     HoldCase::Step::GuardBackup, DosError::SharingViolation,
     "another program (Windows does not say which) holds a lock on C:\\MAIL\\TALVERO.BAK "
     "(waited 5 seconds)"},
    {"$QX7.txt read without sharing its replacing", "c/PARCHLY/$QX7.txt", GENERIC_READ,
     FILE_SHARE_READ, false, HoldCase::Step::ReplaceOutput, DosError::SharingViolation,
     "another program (Windows does not say which) has $QX7.txt open and does not let it be "
     "replaced (waited 5 seconds): close it, or wait until it has printed; nothing was changed"},
};

class HoldTest : public ClaimTest, public ::testing::WithParamInterface<HoldCase> {
 protected:
  void SetUp() override {
    ClaimTest::SetUp();
    Put("c/MAIL/SAVED.TXT", "messages\r\n");
    Put("c/MAIL/TALVERO.BAK", "older\r\n");
    Put("c/PARCHLY/$QX7.txt", "the last output\r\n");
    ForgetHostCause();
  }

  // The run's steps up to the one of the case, the last of them timed.
  std::expected<void, DosError> RunUpTo(HoldCase::Step step, Clock::duration& took) {
    const DosName source = Name("C:\\MAIL\\SAVED.TXT");
    const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
    auto timed = [&took](const std::function<std::expected<void, DosError>()>& call) {
      const auto start = Clock::now();
      auto result = call();
      took = Clock::now() - start;
      return result;
    };
    switch (step) {
      case HoldCase::Step::Claim:
        return timed([&] { return dos_->Claim(source); });
      case HoldCase::Step::GuardBackup:
        if (auto claimed = dos_->Claim(source); !claimed) return claimed;
        return timed([&] { return dos_->GuardBackup(backup); });
      case HoldCase::Step::LookBeforeErasing:
        return timed([&] { return dos_->CheckErasable(backup); });
      case HoldCase::Step::RenameSource:
        if (auto claimed = dos_->Claim(source); !claimed) return claimed;
        return timed([&] { return dos_->Rename(source, Name("C:\\MAIL\\CONVERTED.TXT")); });
      case HoldCase::Step::ReplaceOutput:
        return timed([&]() -> std::expected<void, DosError> {
          auto opened = dos_->CreateReplacement(Name("C:\\PARCHLY\\$QX7.TXT"));
          if (!opened) return std::unexpected(opened.error());
          const File output = *std::move(opened);
          if (!output->Write(std::string_view("new output\r\n"))) return std::unexpected(DosError::WriteFault);
          if (auto closed = output->Close(); !closed) return closed;
          return dos_->PutReplacementsInPlace();
        });
    }
    return {};
  }

  std::string Held() const { return Host(GetParam().held); }
};

// A hold given back within the wait: the step goes through once it is, not
// before.
TEST_P(HoldTest, AHoldGivenBackWithinTheWaitIsWaitedFor) {
  const HoldCase& c = GetParam();
  OtherProgramsHold hold(Held(), c.access, c.share, c.lockAll);
  const auto start = Clock::now();
  hold.GiveBackAfter(milliseconds(300));
  Clock::duration took{};
  EXPECT_EQ(Outcome(RunUpTo(c.step, took)), "ok");
  EXPECT_GE(Clock::now() - start, milliseconds(300)) << "went through a hold";
  EXPECT_EQ(LastHostCause(), "");
}

// A hold that outlasts the wait (5 s): the step is refused, and the cause
// names the holder's kind, as far as Windows says.
TEST_P(HoldTest, AHoldThatOutlastsTheWaitIsRefusedAndItsHolderNamed) {
  const HoldCase& c = GetParam();
  Clock::duration took{};
  {
    OtherProgramsHold hold(Held(), c.access, c.share, c.lockAll);
    EXPECT_EQ(Outcome(RunUpTo(c.step, took)), Describe(c.refusal));
  }
  EXPECT_GE(took, milliseconds(4900)) << "not waited for";
  EXPECT_LT(took, std::chrono::seconds(12)) << "a wait without end";
  EXPECT_EQ(LastHostCause(), c.cause);
  EXPECT_EQ(Contents("c/MAIL/TALVERO.BAK"), "older\r\n");
  EXPECT_EQ(Contents("c/PARCHLY/$QX7.txt"), "the last output\r\n");
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, HoldTest, ::testing::ValuesIn(HoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& row) {
                           std::string name;
                           for (const char* c = row.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Another run's claim is told apart from another program's lock: refused at
// once and named as a run of talvero, as a backup that is another run's
// source is; another run's guard of the backups is waited for, and named
// when it outlasts the wait.
TEST_F(ClaimTest, AnotherRunsClaimAndGuardAreToldApartFromOtherPrograms) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  Put("c/MAIL/TALVERO.BAK", "older\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
  ASSERT_EQ(Outcome(dos_->Claim(source)), "ok");
  auto other = OtherRun();
  ForgetHostCause();
  auto start = Clock::now();
  EXPECT_EQ(Outcome(other->Claim(*other->Resolve("C:\\MAIL\\SAVED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_LT(Clock::now() - start, milliseconds(4000)) << "a run's claim was waited for";
  EXPECT_EQ(LastHostCause(), "another run of talvero is converting this file");

  // The guard of C:\MAIL, held by this run on a thread of its own (a guard
  // is a run's, whichever of its threads asks again) for longer than the
  // wait.
  std::atomic<bool> guarded{false};
  std::atomic<bool> done{false};
  std::thread first([&] {
    EXPECT_EQ(Outcome(dos_->GuardBackup(backup)), "ok");
    guarded = true;
    while (!done) std::this_thread::sleep_for(milliseconds(10));
    dos_->ReleaseBackup();
  });
  while (!guarded) std::this_thread::sleep_for(milliseconds(10));
  ForgetHostCause();
  start = Clock::now();
  EXPECT_EQ(Outcome(other->GuardBackup(*other->Resolve("C:\\MAIL\\TALVERO.BAK"))),
            Describe(DosError::SharingViolation));
  const auto took = Clock::now() - start;
  done = true;
  first.join();
  EXPECT_GE(took, milliseconds(4900)) << "another run's guard was not waited for";
  EXPECT_LT(took, std::chrono::seconds(12)) << "a wait without end";
  EXPECT_EQ(LastHostCause(), "another run of talvero holds a lock on C:\\MAIL (waited 5 seconds)");

  // Once the source is put aside as the backup, another run's guard finds
  // it claimed at once, and says nothing of another program.
  ASSERT_EQ(Erase("c/MAIL/TALVERO.BAK"), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(Outcome(dos_->Rename(source, backup)), "ok");
  ForgetHostCause();
  start = Clock::now();
  EXPECT_EQ(Outcome(other->GuardBackup(*other->Resolve("C:\\MAIL\\TALVERO.BAK"))),
            Describe(DosError::SharingViolation));
  EXPECT_LT(Clock::now() - start, milliseconds(4000)) << "a run's claim was waited for";
  EXPECT_EQ(LastHostCause(), "");
}

// A signal that ends the run (Ctrl-C, held back during the finishing work)
// ends a wait for another program's lock at once.
TEST_F(ClaimTest, ASignalHeldBackEndsTheWaitAtOnce) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  Put("c/MAIL/TALVERO.BAK", "older\r\n");
  ASSERT_EQ(Outcome(dos_->Claim(Name("C:\\MAIL\\SAVED.TXT"))), "ok");
  OtherProgramsHold hold(Host("c/MAIL/TALVERO.BAK"), GENERIC_READ, ShareAll, true);
  ForgetHostCause();
  HoldEndingSignals();
  std::thread interrupt([] {
    std::this_thread::sleep_for(milliseconds(300));
    (void)HoldBack(2);
  });
  const auto start = Clock::now();
  const auto guarded = dos_->GuardBackup(Name("C:\\MAIL\\TALVERO.BAK"));
  const auto took = Clock::now() - start;
  interrupt.join();
  EXPECT_EQ(HeldSignalNumber(), 2);
  // The window closes without the signal, which would end the tests.
  interrupts_detail::held = 0;
  ReleaseEndingSignals();
  EXPECT_EQ(Outcome(guarded), Describe(DosError::SharingViolation));
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2000)) << "the wait went on after the signal";
  EXPECT_EQ(LastHostCause(), "") << "a signal's end names no holder";
}

// The source is compared by its size, write time and change time, through
// the claim's own handle wherever it has been renamed to: the run's own
// rename is no change; a program that touches it, or sets its write time
// back after a change, is.
TEST_F(ClaimTest, TheClaimedFilesChangesAreSeenWhereverItWasRenamedTo) {
  Put("c/MAIL/SAVED.TXT", "messages\r\n");
  const DosName source = Name("C:\\MAIL\\SAVED.TXT");
  const DosName backup = Name("C:\\MAIL\\TALVERO.BAK");
  EXPECT_FALSE(dos_->ClaimChanges().changed) << "nothing claimed";
  ASSERT_EQ(Outcome(dos_->Claim(source)), "ok");
  auto change = dos_->ClaimChanges();
  EXPECT_FALSE(change.changed);
  EXPECT_EQ(change.sizeThen, 10u);
  EXPECT_EQ(change.sizeNow, 10u);
  // The rename moves the change time (wine's, as the POSIX host's ctime):
  // the run's own is no change.
  ::Sleep(20);
  ASSERT_EQ(Outcome(dos_->Rename(source, backup)), "ok");
  EXPECT_FALSE(dos_->ClaimChanges().changed) << "the run's own rename";
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(backup)), "ok");
  TouchLater("c/MAIL/TALVERO.BAK");
  change = dos_->ClaimChanges();
  EXPECT_TRUE(change.changed) << "touched after the rename";
  EXPECT_EQ(change.sizeNow, 10u);
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(backup)), Describe(DosError::SharingViolation));

  // A write time set back after a change is still a change: its change time
  // says so.
  Put("c/MAIL/OTHER.TXT", "messages\r\n");
  const DosName other = Name("C:\\MAIL\\OTHER.TXT");
  ASSERT_EQ(Outcome(dos_->Claim(other)), "ok");
  ::Sleep(20);
  TouchLater("c/MAIL/OTHER.TXT");
  TouchEarlier("c/MAIL/OTHER.TXT");
  EXPECT_TRUE(dos_->ClaimChanges().changed);
  EXPECT_EQ(Outcome(dos_->CheckClaimUnchanged(other)), Describe(DosError::SharingViolation));
}

// What the host already holds is used as it is; what the program is given
// obeys the naming rules.
TEST_F(ClaimTest, HostNamesAreNotHeldToTheNamingRules) {
  fs::create_directories(base_ / "c/w+rk [1];=,/MAIL");
  EXPECT_EQ(Outcome(dos_->Resolve("C:\\w+rk [1];=,")), Describe(DosError::InvalidName));
  const auto held = dos_->ResolveHostName("C:\\w+rk [1];=,");
  ASSERT_EQ(Outcome(held), "ok");
  ASSERT_EQ(Outcome(dos_->EnterDirectory(*held)), "ok");
  EXPECT_EQ(dos_->CurrentDirectory('C')->Canonical(), "C:\\W+RK [1];=,");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), base_ / "c/w+rk [1];=,"));
  const auto relative = dos_->Resolve("MAIL\\SAVED.TXT");
  ASSERT_EQ(Outcome(relative), "ok") << "relative to a host-named directory";
  EXPECT_EQ(relative->Canonical(), "C:\\W+RK [1];=,\\MAIL\\SAVED.TXT");

  const std::pair<const char*, DosError> refused[] = {
      {"", DosError::InvalidName},
      {"C:\\..", DosError::InvalidName},
      {"Q:\\w+rk", DosError::InvalidDrive},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(Outcome(dos_->ResolveHostName(text)), Describe(error)) << text;
  }
  Put("c/FILE", "x");
  EXPECT_EQ(Outcome(dos_->EnterDirectory(*dos_->ResolveHostName("C:\\NO+SUCH"))),
            Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->EnterDirectory(*dos_->ResolveHostName("C:\\FILE"))),
            Describe(DosError::PathNotFound));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), base_ / "c/w+rk [1];=,")) << "still there";
}

TEST_F(ClaimTest, AnUnknownCurrentDirectoryResolvesNoRelativeName) {
  dos_ = std::make_unique<WindowsDos>(std::vector<DriveRoot>{{'C', Host("c"), {}, false}}, 'C');
  EXPECT_EQ(Outcome(dos_->Resolve("TALVERO.cfg")), Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->CurrentDirectory('C')), Describe(DosError::PathNotFound));
  EXPECT_EQ(Outcome(dos_->Resolve("C:\\TALVERO.cfg")), "ok");
  ASSERT_EQ(Outcome(dos_->ChangeDirectory("C:\\WORK")), "ok");
  EXPECT_EQ(Name("TALVERO.cfg").Canonical(), "C:\\WORK\\TALVERO.CFG");
}

}  // namespace
}  // namespace platform
