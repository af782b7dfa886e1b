// Names between the program's bytes and the wide characters of Windows.
//
// The program's names are bytes. Windows names files in UTF-16; the names
// the program is given are taken as UTF-8 when they are valid UTF-8 (which
// plain ASCII is), else as bytes of the OEM code page, the code page of the
// console and of files written on DOS. What the host names is handed back as
// UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A name's bytes as the host's wide characters (see above).
std::wstring WideFromBytes(std::string_view bytes);

// Wide characters as UTF-8.
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace platform
