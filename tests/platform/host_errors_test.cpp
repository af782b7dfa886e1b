// What a DOS program is told when the host refuses: each row is one thing that
// can go wrong on the host, and the code that INT 21h would have reported for
// it to a program that made the same call.
#include "platform/posix/host_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "doubles/dos_names.h"

namespace platform {
namespace {

using doubles::DosErrorName;

// "ENOENT", as the row's errno is spelt in the source.
std::string ErrnoName(int error) {
  // strerrorname_np is a GNU extension that answers null for a number it does not know, so the
  // number itself is shown instead: 9999 becomes "errno 9999". Building a std::string from the
  // null pointer would be undefined behaviour.
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : "errno " + std::to_string(error);
}

// One expectation of the mapping. Only operation and error go into FromErrno; situation is text
// for the failure message and cannot change the outcome. Two rows may therefore share an errno and
// differ in the operation alone.
struct Row {
  const char* situation;
  HostOperation operation;
  int error;
  DosError expected;
};

// "open ENOENT (a file removed after its lookup)".
std::string Describe(const Row& row) {
  return std::string(HostOperationName(row.operation)) + " " + ErrnoName(row.error) + " (" +
         row.situation + ")";
}

// Checks with EXPECT rather than ASSERT, so one wrong mapping does not hide the rows after it.
// Both sides pass through DosErrorName, which makes a failure print names instead of bare enum
// values.
void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(DosErrorName(FromErrno(row.operation, row.error)), DosErrorName(row.expected))
        << Describe(row);
  }
}

using enum HostOperation;

// ENOENT is split by operation. Open, Execute, Rename and Erase name a file that should exist, so
// they give FileNotFound; for Create, ChangeDirectory and OpenDirectory it is a directory that is
// missing, so they give PathNotFound. ENAMETOOLONG is split too: InvalidName for Lookup and
// Create, but FileNotFound for Execute.
TEST(FromErrno, NamesThatDoNotLeadToAFile) {
  ExpectRows({
      {"a file removed after its lookup", Open, ENOENT, DosError::FileNotFound},
      {"a program that is not there", Execute, ENOENT, DosError::FileNotFound},
      {"a file renamed away by another program", Rename, ENOENT, DosError::FileNotFound},
      {"a file erased by another program meanwhile", Erase, ENOENT, DosError::FileNotFound},
      {"creating in a directory that is gone", Create, ENOENT, DosError::PathNotFound},
      {"entering a directory that is gone", ChangeDirectory, ENOENT, DosError::PathNotFound},
      {"a directory on the way removed", OpenDirectory, ENOENT, DosError::PathNotFound},
      {"a file where a directory on the way should be", Lookup, ENOTDIR, DosError::PathNotFound},
      {"a directory on the way that is a file", OpenDirectory, ENOTDIR, DosError::PathNotFound},
      {"a loop of links on the way", Rename, ELOOP, DosError::PathNotFound},
      {"a file on the way to the program", Execute, ENOTDIR, DosError::PathNotFound},
      {"a component longer than the host takes", Lookup, ENAMETOOLONG, DosError::InvalidName},
      {"a new name longer than the host takes", Create, ENAMETOOLONG, DosError::InvalidName},
      {"a program name longer than the host takes", Execute, ENAMETOOLONG,
       DosError::FileNotFound},
  });
}

// Many errnos that the host keeps apart fold into one code here. EEXIST on Rename is among them
// because a rename must not replace an existing name. EACCES is no refusal of this kind for every
// operation: on Lock it is a sharing violation.
TEST(FromErrno, RefusalsAreAccessDenied) {
  ExpectRows({
      {"no permission to open", Open, EACCES, DosError::AccessDenied},
      {"no permission to search a directory", OpenDirectory, EACCES, DosError::AccessDenied},
      {"an immutable file", Create, EPERM, DosError::AccessDenied},
      {"reading a directory", Read, EISDIR, DosError::AccessDenied},
      {"a read-only file", Write, EACCES, DosError::AccessDenied},
      {"a new name that exists", Rename, EEXIST, DosError::AccessDenied},
      {"a directory that is not empty", Rename, ENOTEMPTY, DosError::AccessDenied},
      {"a mount point", Rename, EBUSY, DosError::AccessDenied},
      {"a program being written", Execute, ETXTBSY, DosError::AccessDenied},
      {"a file that is no program", Execute, ENOEXEC, DosError::AccessDenied},
      {"a file in use", Erase, EBUSY, DosError::AccessDenied},
      {"no permission to erase", Erase, EPERM, DosError::AccessDenied},
      {"no permission to enter", ChangeDirectory, EACCES, DosError::AccessDenied},
  });
}

// The operation has to be weighed together with the errno. EAGAIN on Lock is a conflict with
// another open, while on Execute it is a lack of process slots; EXDEV has its own code on Rename
// but none on ChangeDirectory. EMFILE, the limit of the process, and ENFILE, the limit of the
// system, give the same code.
TEST(FromErrno, SharingAndDevices) {
  ExpectRows({
      {"another open holds a conflicting lock", Lock, EAGAIN, DosError::SharingViolation},
      {"another open holds a conflicting lock (POSIX allows this errno too)", Lock, EACCES,
       DosError::SharingViolation},
      {"the new name on another file system", Rename, EXDEV, DosError::NotSameDevice},
      {"the process has no descriptor left", Open, EMFILE, DosError::TooManyOpenFiles},
      {"the system has no open file left", Create, ENFILE, DosError::TooManyOpenFiles},
      {"no descriptor left for a directory search", Lookup, EMFILE, DosError::TooManyOpenFiles},
      {"no descriptor left for the program", Execute, ENFILE, DosError::TooManyOpenFiles},
      {"a handle that is not open", Read, EBADF, DosError::InvalidHandle},
  });
}

// ENOMEM gives the same code for the three operations tried. The two Execute rows reach it by
// other errnos: EAGAIN is how fork reports that no process can be added, and E2BIG is how exec
// reports arguments and environment that are too large together.
TEST(FromErrno, LackOfMemory) {
  ExpectRows({
      {"no memory for a read", Read, ENOMEM, DosError::InsufficientMemory},
      {"no memory for a lock", Lock, ENOMEM, DosError::InsufficientMemory},
      {"no memory for a lookup", Lookup, ENOMEM, DosError::InsufficientMemory},
      {"no process slot left", Execute, EAGAIN, DosError::InsufficientMemory},
      {"an environment too large for the program", Execute, E2BIG, DosError::InsufficientMemory},
  });
}

// EIO follows the direction of the data. Read gives ReadFault; Write, Sync and Close give
// WriteFault, since the last two can report writes that were delayed; Lookup and Rename give
// GeneralFailure. EROFS is WriteProtected only where the operation changes the disk, so Read and
// Execute are expected to fall through to GeneralFailure.
TEST(FromErrno, DiskFailuresAreCriticalErrors) {
  ExpectRows({
      {"creating on a read-only disk", Create, EROFS, DosError::WriteProtected},
      {"writing to a read-only disk", Write, EROFS, DosError::WriteProtected},
      {"a disk gone read-only under a sync", Sync, EROFS, DosError::WriteProtected},
      {"renaming on a read-only disk", Rename, EROFS, DosError::WriteProtected},
      {"erasing on a read-only disk", Erase, EROFS, DosError::WriteProtected},
      {"a bad block under a read", Read, EIO, DosError::ReadFault},
      {"a bad block under a write", Write, EIO, DosError::WriteFault},
      {"a write-back that failed, reported at the sync", Sync, EIO, DosError::WriteFault},
      {"a write-back that failed, reported at the close", Close, EIO, DosError::WriteFault},
      {"a disk that fails a lookup", Lookup, EIO, DosError::GeneralFailure},
      {"a disk that fails a rename", Rename, EIO, DosError::GeneralFailure},
      {"a device that went away", Open, ENXIO, DosError::UnknownUnit},
      {"a device without a driver", Read, ENODEV, DosError::UnknownUnit},
      {"a drive without its medium", Open, ENOMEDIUM, DosError::DriveNotReady},
      {"a medium of the wrong kind", Read, EMEDIUMTYPE, DosError::UnknownMedium},
  });
}

// No room on the disk is a full disk, whatever needed the room and whichever
// call found none: never a fault of the device, a lack of handles or an
// unknown error.
TEST(FromErrno, NoRoomOnTheDiskIsDiskFull) {
  // Three host limits, ENOSPC, EDQUOT and EFBIG, have one DOS answer. The Open and Lookup rows
  // guard against treating every shortage in those calls alike: EMFILE there is TooManyOpenFiles,
  // while ENOSPC must stay DiskFull.
  ExpectRows({
      {"no room for another directory entry", Create, ENOSPC, DosError::DiskFull},
      {"no inode left for an unnamed file", Create, EDQUOT, DosError::DiskFull},
      {"a file system that needs room to open", Open, ENOSPC, DosError::DiskFull},
      {"a directory opened to be searched", OpenDirectory, ENOSPC, DosError::DiskFull},
      {"a directory opened to look a name up", Lookup, ENOSPC, DosError::DiskFull},
      {"delayed blocks that found no room", Sync, ENOSPC, DosError::DiskFull},
      {"a directory's sync without room", Sync, EDQUOT, DosError::DiskFull},
      {"delayed blocks over the quota", Close, EDQUOT, DosError::DiskFull},
      {"a link or rename without room for its entry", Rename, ENOSPC, DosError::DiskFull},
      {"a rename over the quota", Rename, EDQUOT, DosError::DiskFull},
      {"a cut that needs a block", Truncate, ENOSPC, DosError::DiskFull},
      {"a cut past the limit on file sizes", Truncate, EFBIG, DosError::DiskFull},
      {"a write that stops short of the limit on file sizes", Write, EFBIG, DosError::DiskFull},
  });
}

// Several of these errnos do have a code, but for another operation: EMFILE is TooManyOpenFiles on
// Open and nothing on Erase, ENOENT is FileNotFound on Open and nothing on Read. A table keyed on
// the errno alone would fail these rows.
TEST(FromErrno, WhatHasNoCodeIsAGeneralFailure) {
  // Each is also said on standard error, which is not what this test is about.
  ::testing::internal::CaptureStderr();
  ExpectRows({
      {"an offset the host cannot take", Seek, EINVAL, DosError::GeneralFailure},
      {"an offset beyond the host's largest", Seek, EOVERFLOW, DosError::GeneralFailure},
      {"a read that names nothing", Read, ENOENT, DosError::GeneralFailure},
      {"a read on a read-only disk is no write", Read, EROFS, DosError::GeneralFailure},
      {"running a program from a read-only disk", Execute, EROFS, DosError::GeneralFailure},
      {"erasing opens no descriptor", Erase, EMFILE, DosError::GeneralFailure},
      {"entering a directory on another device", ChangeDirectory, EXDEV,
       DosError::GeneralFailure},
  });
  (void)::testing::internal::GetCapturedStderr();
}

// The report is remembered beyond the call that made it. No other test in this file uses ECHRNG,
// because a report made earlier in the same process could leave this capture empty.
TEST(FromErrno, SaysOnceWhatItHasNoCodeFor) {
  ::testing::internal::CaptureStderr();
  // Both calls must return GeneralFailure: holding back the second message must not change the
  // answer that the program gets.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(DosErrorName(FromErrno(Rename, ECHRNG)), DosErrorName(DosError::GeneralFailure));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, so a second report would fail the test by doubling it. The wording
  // of the error is taken from strerror, as it depends on the C library and the locale.
  EXPECT_EQ(said, std::string("talvero: unexpected host error in rename: ") +
                      std::strerror(ECHRNG) + " (errno " + std::to_string(ECHRNG) + ")\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DosErrorName(FromErrno(Read, EIO)), DosErrorName(DosError::ReadFault));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a mapped errno is not logged";
}

// These predicates pick out the errnos that the caller handles as an ordinary outcome instead of
// passing them on as a DosError.
TEST(HostErrors, AnswersThatAreNoFailure) {
  struct Answer {
    const char* situation;
    // The three predicates share one signature, so a single table can hold rows for all of them.
    bool (*check)(int);
    int error;
    bool expected;
  };
  // One errno can be an ordinary outcome for one call and a failure for another, which is why the
  // predicates are separate. ENOSPC is true for IsOutOfRoom, as a write then keeps what fits, but
  // false for IsDirectoryUnsyncable, where it means that the sync really failed.
  const Answer answers[] = {
      {"a write on a full disk writes what fits", IsOutOfRoom, ENOSPC, true},
      {"a write over the quota writes what fits", IsOutOfRoom, EDQUOT, true},
      {"a write past the limit on file sizes writes what fits", IsOutOfRoom, EFBIG, true},
      {"a bad block is a failure of the write", IsOutOfRoom, EIO, false},
      {"a read-only disk is a failure of the write", IsOutOfRoom, EROFS, false},
      {"a file system without locks shares without them", IsLockingUnsupported, ENOLCK, true},
      {"a lock the file system does not know", IsLockingUnsupported, EINVAL, true},
      {"a file system that refuses locks", IsLockingUnsupported, EOPNOTSUPP, true},
      {"a lock held by another is a refusal", IsLockingUnsupported, EAGAIN, false},
      {"a file system that cannot sync a directory", IsDirectoryUnsyncable, EINVAL, true},
      {"a disk gone read-only is a failure of the sync", IsDirectoryUnsyncable, EROFS, false},
      {"a failed write-back is a failure of the sync", IsDirectoryUnsyncable, EIO, false},
      {"delayed blocks without room are a failure of the sync", IsDirectoryUnsyncable, ENOSPC, false},
      {"a quota without room is a failure of the sync", IsDirectoryUnsyncable, EDQUOT, false},
  };
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.check(answer.error), answer.expected)
        << ErrnoName(answer.error) << ": " << answer.situation;
  }
}

}  // namespace
}  // namespace platform
