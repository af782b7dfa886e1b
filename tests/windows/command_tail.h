// Where a Windows command line's tail begins: just after the program's own
// name, which stands first, in quotes when it holds spaces. The stand-in
// interpreters of the Windows tests read what the program handed them there.
#pragma once

#include <cstddef>
#include <string>

inline std::size_t TailStart(const std::wstring& line) {
  if (!line.empty() && line[0] == L'"') {
    const std::size_t quote = line.find(L'"', 1);
    return quote == std::wstring::npos ? line.size() : quote + 1;
  }
  const std::size_t space = line.find(L' ');
  return space == std::wstring::npos ? line.size() : space;
}
