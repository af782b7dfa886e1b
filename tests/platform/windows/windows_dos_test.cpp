#include "platform/windows/windows_dos.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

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
      {"full directory", WindowsOp::Create, ERROR_DISK_FULL, DosError::TooManyOpenFiles},
      {"full disk at the flush", WindowsOp::Sync, ERROR_DISK_FULL, DosError::WriteFault},
      {"full disk at the cut", WindowsOp::Truncate, ERROR_HANDLE_DISK_FULL,
       DosError::WriteFault},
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
      // No DOS code: logged once, the general failure.
      {"missing file on read", WindowsOp::Read, ERROR_FILE_NOT_FOUND, DosError::GeneralFailure},
      {"exists on write", WindowsOp::Write, ERROR_ALREADY_EXISTS, DosError::GeneralFailure},
      {"bad parameter", WindowsOp::Seek, ERROR_INVALID_PARAMETER, DosError::GeneralFailure},
      {"not supported", WindowsOp::Sync, ERROR_NOT_SUPPORTED, DosError::GeneralFailure},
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

  Handle MustOpen(std::expected<Handle, DosError> opened) {
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : Describe(opened.error()));
    return opened.value_or(-1);
  }

  std::string ReadWhole(Handle handle) {
    std::string bytes;
    char buffer[100];
    while (true) {
      auto got = dos_->Read(handle, buffer);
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
  const Handle created = MustOpen(dos_->Create(Name("New.Txt")));
  EXPECT_EQ(dos_->Write(created, std::string_view("hello world")).value_or(0), 11u);
  ASSERT_EQ(Outcome(dos_->Seek(created, 5)), "ok");
  ASSERT_EQ(Outcome(dos_->Truncate(created)), "ok");
  ASSERT_EQ(Outcome(dos_->Seek(created, 0)), "ok");
  EXPECT_EQ(ReadWhole(created), "hello");
  ASSERT_EQ(Outcome(dos_->CommitAll()), "ok");
  ASSERT_EQ(Outcome(dos_->Close(created)), "ok");
  EXPECT_EQ(Entries("c/WORK"), std::vector<std::string>{"New.Txt"}) << "the case as written";
  EXPECT_EQ(Contents("c/WORK/New.Txt"), "hello");

  // Create cuts an existing file; OpenWrite keeps its content.
  const Handle again = MustOpen(dos_->Create(Name("NEW.TXT")));
  ASSERT_EQ(Outcome(dos_->Close(again)), "ok");
  EXPECT_EQ(Contents("c/WORK/New.Txt"), "");
  Put("c/WORK/keep.txt", "abcdef");
  const Handle writer = MustOpen(dos_->OpenWrite(Name("KEEP.TXT")));
  EXPECT_EQ(dos_->Write(writer, std::string_view("XY")).value_or(0), 2u);
  EXPECT_EQ(Outcome(dos_->Read(writer, std::span<char>())), Describe(DosError::AccessDenied));
  ASSERT_EQ(Outcome(dos_->Close(writer)), "ok");
  EXPECT_EQ(Contents("c/WORK/keep.txt"), "XYcdef");

  const Handle reader = MustOpen(dos_->OpenRead(Name("keep.TXT")));
  EXPECT_EQ(Outcome(dos_->Write(reader, std::string_view("no"))), Describe(DosError::AccessDenied));
  EXPECT_EQ(ReadWhole(reader), "XYcdef");
  ASSERT_EQ(Outcome(dos_->Close(reader)), "ok");
  EXPECT_EQ(Outcome(dos_->Close(reader)), Describe(DosError::InvalidHandle));
}

TEST_F(WindowsDosTest, RefusesWhatIsNoFileToOpen) {
  fs::create_directories(base_ / "c/WORK/DIR");
  Put("c/WORK/ro.txt", "read only");
  MakeReadOnly("c/WORK/ro.txt");
  struct Case {
    const char* name;
    std::function<std::expected<Handle, DosError>()> open;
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
      {"the null device", [&] { return dos_->OpenRead(Name("NUL")); }, DosError::AccessDenied},
      {"the console", [&] { return dos_->Create(Name("CON")); }, DosError::AccessDenied},
  };
  for (const Case& c : cases) {
    const auto opened = c.open();
    EXPECT_EQ(Outcome(opened), Describe(c.expected)) << c.name;
    if (opened) (void)dos_->Close(*opened);
  }
  EXPECT_EQ(Contents("c/WORK/ro.txt"), "read only");
}

TEST_F(WindowsDosTest, ReadersShareAndAWriterIsExclusive) {
  Put("c/WORK/shared.txt", "keep me");
  WindowsDos other({{'C', Host("c"), {"WORK"}}}, 'C');
  const Handle first = MustOpen(dos_->OpenRead(Name("SHARED.TXT")));
  const auto second = other.OpenRead(*other.Resolve("shared.txt"));
  EXPECT_EQ(Outcome(second), "ok") << "readers share";
  EXPECT_EQ(Outcome(other.OpenWrite(*other.Resolve("SHARED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(Outcome(other.Create(*other.Resolve("SHARED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(ReadWhole(first), "keep me") << "a refused create cuts nothing";
  (void)dos_->Close(first);
  if (second) (void)other.Close(*second);

  const Handle writer = MustOpen(dos_->OpenWrite(Name("SHARED.TXT")));
  EXPECT_EQ(Outcome(other.OpenRead(*other.Resolve("SHARED.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(Outcome(dos_->OpenRead(Name("SHARED.TXT"))), Describe(DosError::SharingViolation))
      << "also within one machine, as two programs";
  (void)dos_->Close(writer);
  const Handle after = MustOpen(other.OpenRead(*other.Resolve("SHARED.TXT")));
  (void)other.Close(after);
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
  (void)other.Close(*held);
  EXPECT_EQ(Outcome(dos_->Rename(Name("SOURCE.TXT"), Name("SUB\\MOVED.TXT"))), "ok");
  EXPECT_EQ(Entries("c/WORK/SUB"), std::vector<std::string>{"MOVED.TXT"});
  EXPECT_EQ(Contents("c/WORK/SUB/MOVED.TXT"), "source") << "others may read what the run renamed";

  // What the run renamed is its own while it lasts: another run can neither
  // erase nor rename it.
  std::error_code error;
  EXPECT_FALSE(fs::remove(base_ / "c/WORK/SUB/MOVED.TXT", error));
  EXPECT_EQ(Outcome(other.Rename(*other.Resolve("SUB\\MOVED.TXT"), *other.Resolve("X.TXT"))),
            Describe(DosError::SharingViolation));
  EXPECT_EQ(Outcome(dos_->Rename(Name("SUB\\MOVED.TXT"), Name("SUB\\AGAIN.TXT"))), "ok")
      << "the run itself may";
  dos_.reset();
  EXPECT_TRUE(fs::remove(base_ / "c/WORK/SUB/AGAIN.TXT", error)) << "free once the run ends";
}

TEST_F(WindowsDosTest, TheSameFileIsKnownByItsVolumeAndIndex) {
  Put("c/WORK/Source.txt", "s");
  Put("c/WORK/other.txt", "o");
  fs::create_hard_link(base_ / "c/WORK/Source.txt", base_ / "c/WORK/hard.txt");
  const Handle open = MustOpen(dos_->OpenRead(Name("SOURCE.TXT")));
  EXPECT_TRUE(dos_->IsSameFile(Name("source.txt"), open));
  EXPECT_TRUE(dos_->IsSameFile(Name("..\\WORK\\SOURCE.TXT"), open));
  EXPECT_TRUE(dos_->IsSameFile(Name("HARD.TXT"), open)) << "a second name of the file";
  EXPECT_FALSE(dos_->IsSameFile(Name("OTHER.TXT"), open));
  EXPECT_FALSE(dos_->IsSameFile(Name("MISSING.TXT"), open));
  EXPECT_FALSE(dos_->IsSameFile(Name("SOURCE.TXT"), open + 100));
  (void)dos_->Close(open);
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

}  // namespace
}  // namespace platform
