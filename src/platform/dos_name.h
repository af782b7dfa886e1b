// The words every interface of the DOS machine speaks: the error codes the
// system reports and a fully resolved DOS name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The codes the system reports. 19 to 31 are the critical (INT 24h) errors.
enum class DosError : std::uint8_t {
  FileNotFound = 2,
  PathNotFound = 3,
  TooManyOpenFiles = 4,
  AccessDenied = 5,
  InvalidHandle = 6,
  InsufficientMemory = 8,
  InvalidDrive = 15,
  NotSameDevice = 17,
  WriteProtected = 19,
  UnknownUnit = 20,
  DriveNotReady = 21,
  UnknownCommand = 22,
  CrcError = 23,
  BadRequestLength = 24,
  SeekError = 25,
  UnknownMedium = 26,
  SectorNotFound = 27,
  OutOfPaper = 28,
  WriteFault = 29,
  ReadFault = 30,
  GeneralFailure = 31,
  SharingViolation = 32,
  LockViolation = 33,
  // No room left on the disk: for the data of a file, for a new entry of a
  // directory (a created file, a link, a rename's new name), or for blocks a
  // sync must still write. The value is the one later systems use.
  DiskFull = 39,
  // A name that breaks the naming rules (forbidden character, wildcard, too
  // long, ".." above the root). The value is the one later systems use.
  InvalidName = 123,
};

constexpr bool IsCritical(DosError error) {
  const auto code = static_cast<int>(error);
  return code >= 19 && code <= 31;
}

// A fully resolved DOS name: a drive and the components below its root, with
// "." and ".." already resolved. Components keep the letter case in which the
// program (or the host, for current directories) wrote them; comparison uses
// the canonical form, in which a to z are upper case.
struct DosName {
  char drive = 'C';
  std::vector<std::string> components;
  // The name was written as a directory: it ends in a separator (other than
  // the root's own) or in "." or "..". Such a name opens no file, whatever
  // its last component is on the host; it can only be a directory to enter.
  bool directory = false;
  // How many leading components are spelt as the host spells its entries
  // (the current directory a relative name continues, or a name the host
  // holds): those name the host's entry of exactly that spelling. The others,
  // written by the program's user, name the one entry equal to them ignoring
  // letter case.
  std::size_t hostSpelt = 0;

  // "C:\DIR\FILE.TXT": the drive, a backslash, the components joined by
  // backslashes, letters a to z made upper case. The root is "C:\".
  std::string Canonical() const;

  friend bool operator==(const DosName& a, const DosName& b) {
    return a.Canonical() == b.Canonical();
  }
};

}  // namespace platform
