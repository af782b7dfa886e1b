/*
 * Builds the spelling that name equality compares: components are upper-cased, while the drive
 * letter goes in as it stands.
 */
#include "platform/dos.h"

namespace platform {

std::string DosName::Canonical() const {
  std::string out;
  out += drive;
  out += ":\\";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '\\';
    for (char c : components[i]) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace platform
