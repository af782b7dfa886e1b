/*
 * Each conversion calls Windows twice, first for the length and then to fill a string of that
 * size; a failed conversion gives an empty string, just as empty input does.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace platform {

std::wstring WideFromBytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  UINT page = CP_UTF8;
  // Strict decoding makes bad UTF-8 fail instead of being replaced: a lone byte 0x81 gives length
  // 0 and so reaches the OEM page.
  DWORD flags = MB_ERR_INVALID_CHARS;
  int length = ::MultiByteToWideChar(page, flags, bytes.data(), size, nullptr, 0);
  if (length <= 0) {
    page = CP_OEMCP;
    flags = 0;
    length = ::MultiByteToWideChar(page, flags, bytes.data(), size, nullptr, 0);
  }
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(page, flags, bytes.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Flags of 0 let an unpaired surrogate through as U+FFFD, so such a name does not convert back
  // to itself.
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

}  // namespace platform
