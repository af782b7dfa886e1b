// Letter case of ASCII text, the only case the program and its names know.
//
// DOS names, drive letters and command keywords ignore the case of the letters
// a to z and A to Z; every other byte, code page 437 letters included, is
// compared as it is.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvero {

// The byte with a to z made A to Z; every other byte unchanged.
constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True for a to z and A to Z.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the two are equal once a to z are made upper case.
constexpr bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

}  // namespace talvero
