/*
 * Finds the compiled terminfo entry for a terminal name and reads three abilities out of its
 * bytes. The lookup by name builds a list of folders from the environment, tries two file layouts
 * in each, and hands the first non-empty file to the parser. The parser works on bytes alone, and
 * whatever fails along the way ends in the default result, with no ability set.
 */
#include "platform/posix/terminfo.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform {

namespace {

// Where the capabilities stand in a compiled entry's tables.
constexpr std::size_t BackColourEraseFlag = 28;
constexpr std::size_t EraseCharactersString = 37;
constexpr std::size_t CursorReportString = 294;  // u7

// The magic numbers of entries with 16-bit and with 32-bit numbers.
constexpr int LegacyMagic = 0432;
constexpr int WideMagic = 01036;

// Reads a signed little-endian 16-bit number: bytes 1A 01 give 0432 octal, FF FF give -1. The
// caller must ensure that at + 1 lies inside the bytes.
int Short(std::string_view bytes, std::size_t at) {
  const auto low = static_cast<unsigned char>(bytes[at]);
  const auto high = static_cast<unsigned char>(bytes[at + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// An unopenable file and one larger than 1 MiB both come back empty, which the caller takes as no
// entry here.
std::string ReadEntry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.size() > 1 << 20 ? std::string() : bytes;
}

// The folders searched, in order; an empty element of TERMINFO_DIRS stands
// for the system's own.
std::vector<std::string> SearchPath() {
  std::vector<std::string> folders;
  if (const char* own = std::getenv("TERMINFO"); own != nullptr && own[0] != '\0') {
    folders.emplace_back(own);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    folders.push_back(std::string(home) + "/.terminfo");
  }
  const std::vector<std::string> system = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
  const char* dirs = std::getenv("TERMINFO_DIRS");
  if (dirs == nullptr || dirs[0] == '\0') {
    folders.insert(folders.end(), system.begin(), system.end());
    return folders;
  }
  std::string_view rest = dirs;
  while (true) {
    const std::size_t colon = rest.find(':');
    // With no colon left, substr takes the whole remainder. "a::b" yields a, the system folders,
    // then b; a trailing colon also adds the system folders.
    const std::string_view folder = rest.substr(0, colon);
    if (folder.empty()) {
      folders.insert(folders.end(), system.begin(), system.end());
    } else {
      folders.emplace_back(folder);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

TerminalAbilities AbilitiesFromEntry(std::string_view entry) {
  TerminalAbilities abilities;
  if (entry.size() < 12) return abilities;
  const int magic = Short(entry, 0);
  if (magic != LegacyMagic && magic != WideMagic) return abilities;
  const int namesSize = Short(entry, 2), flags = Short(entry, 4), numbers = Short(entry, 6),
            strings = Short(entry, 8), tableSize = Short(entry, 10);
  if (namesSize < 0 || flags < 0 || numbers < 0 || strings < 0 || tableSize < 0) return abilities;
  const std::size_t flagsAt = 12 + static_cast<std::size_t>(namesSize);
  std::size_t numbersAt = flagsAt + static_cast<std::size_t>(flags);
  // The numbers start on an even offset: 25 bytes of names and 38 flags end at 12 + 25 + 38 = 75,
  // so they begin at 76.
  if (numbersAt % 2 != 0) ++numbersAt;
  const std::size_t offsetsAt =
      numbersAt + static_cast<std::size_t>(numbers) * (magic == WideMagic ? 4 : 2);
  const std::size_t tableAt = offsetsAt + static_cast<std::size_t>(strings) * 2;
  // This one check keeps the reads below in bounds, since the flags and string offsets lie before
  // the string table.
  if (tableAt + static_cast<std::size_t>(tableSize) > entry.size()) return abilities;
  abilities.backColourErase =
      BackColourEraseFlag < static_cast<std::size_t>(flags) && entry[flagsAt + BackColourEraseFlag] == 1;
  const auto present = [&](std::size_t index) {
    // An entry may stop before this index, and a negative offset marks a string the terminal
    // lacks.
    return index < static_cast<std::size_t>(strings) && Short(entry, offsetsAt + 2 * index) >= 0;
  };
  abilities.eraseCharacters = present(EraseCharactersString);
  abilities.reportsCursor = present(CursorReportString);
  return abilities;
}

TerminalAbilities AbilitiesOf(const std::string& term) {
  // The name becomes the last part of a path, so it must not lead out of the folder.
  if (term.empty() || term.find('/') != std::string::npos || term == "." || term == "..") {
    return {};
  }
  static constexpr char Hex[] = "0123456789abcdef";
  const auto first = static_cast<unsigned char>(term[0]);
  const std::string letter(1, term[0]);
  // For "xterm" the two subfolders are "x" and "78".
  const std::string hex = {Hex[first >> 4], Hex[first & 0x0F]};
  for (const std::string& folder : SearchPath()) {
    for (const std::string& sub : {letter, hex}) {
      const std::string entry = ReadEntry(folder + '/' + sub + '/' + term);
      if (!entry.empty()) return AbilitiesFromEntry(entry);
    }
  }
  return {};
}

}  // namespace platform
