/*
 * Turns a DOS error code into message text by looking its name up in a switch and joining it with
 * the number, which appears even when the lookup finds no name.
 */
#include "doubles/dos_names.h"

namespace doubles {

namespace {

const char* NameOf(platform::DosError error) {
  using enum platform::DosError;
  switch (error) {
    case FileNotFound: return "FileNotFound";
    case PathNotFound: return "PathNotFound";
    case TooManyOpenFiles: return "TooManyOpenFiles";
    case AccessDenied: return "AccessDenied";
    case InvalidHandle: return "InvalidHandle";
    case InsufficientMemory: return "InsufficientMemory";
    case InvalidDrive: return "InvalidDrive";
    case NotSameDevice: return "NotSameDevice";
    case WriteProtected: return "WriteProtected";
    case UnknownUnit: return "UnknownUnit";
    case DriveNotReady: return "DriveNotReady";
    case UnknownCommand: return "UnknownCommand";
    case CrcError: return "CrcError";
    case BadRequestLength: return "BadRequestLength";
    case SeekError: return "SeekError";
    case UnknownMedium: return "UnknownMedium";
    case SectorNotFound: return "SectorNotFound";
    case OutOfPaper: return "OutOfPaper";
    case WriteFault: return "WriteFault";
    case ReadFault: return "ReadFault";
    case GeneralFailure: return "GeneralFailure";
    case SharingViolation: return "SharingViolation";
    case LockViolation: return "LockViolation";
    case DiskFull: return "DiskFull";
    case InvalidName: return "InvalidName";
  }
  // Reached when the value matches no case above, as a code cast from an integer can. The switch
  // has no default label, so a compiler that checks enum switches can warn about an enumerator
  // left out.
  return nullptr;
}

}  // namespace

std::string DosErrorName(platform::DosError error) {
  const std::string code = std::to_string(static_cast<int>(error));
  const char* name = NameOf(error);
  // The null test has to come first, since building a std::string from a null pointer is
  // undefined.
  return name ? std::string(name) + " (" + code + ")" : "code " + code;
}

}  // namespace doubles
