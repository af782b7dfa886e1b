// What a terminal can do, as its terminfo entry says.
//
// The entry is read from the compiled terminfo database where the system
// keeps it ($TERMINFO, ~/.terminfo, $TERMINFO_DIRS, /etc/terminfo,
// /lib/terminfo, /usr/share/terminfo); a terminal without an entry can do
// none of it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct TerminalAbilities {
  // Answers ESC [ 6 n with its cursor position (the entry's u7).
  bool reportsCursor = false;
  // Erases in the current background colour (bce).
  bool backColourErase = false;
  // Erases a number of characters in place, ESC [ n X (ech).
  bool eraseCharacters = false;
};

// The abilities of the terminal named by TERM, from its entry.
TerminalAbilities AbilitiesOf(const std::string& term);

// The same from a compiled entry's bytes; none when they are no entry.
TerminalAbilities AbilitiesFromEntry(std::string_view entry);

}  // namespace platform
