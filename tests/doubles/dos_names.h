// The names of the system's error codes, for the messages of failed tests.
#pragma once

#include <string>

#include "platform/dos.h"

namespace doubles {

// "SharingViolation (32)"; "code 99" for a value without a name.
std::string DosErrorName(platform::DosError error);

}  // namespace doubles
