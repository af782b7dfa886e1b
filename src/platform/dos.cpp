/*
 * Joins a name's drive and upper-cased components into one path.
 */
#include "platform/dos.h"

#include "base/ASCII.h"

namespace platform {

std::string DosName::Canonical() const {
  std::string out;
  out += drive;
  out += ":\\";
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The root's backslash already precedes the first component.
    if (i > 0) out += '\\';
    for (char c : components[i]) out += talvero::UpperAscii(c);
  }
  return out;
}

}  // namespace platform
