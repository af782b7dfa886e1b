// record-tail: a stand-in for the command interpreter in the Windows tests.
// Appends to TAIL.OUT, in the directory it was started in, its command line
// after its own name and a "|"; when RECORD_VARIABLE names an environment
// entry, that entry's value and a "|" follow. Then it ends with status 7,
// which the program must ignore.
#include <windows.h>

#include <string>

#include "command_tail.h"

namespace {

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr,
                                           nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
  return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

}  // namespace

int main() {
  std::wstring line = ::GetCommandLineW();
  std::size_t start = TailStart(line);
  if (start < line.size() && line[start] == L' ') ++start;
  std::string record = Utf8(line.substr(start)) + "|";
  const std::wstring name = Variable(L"RECORD_VARIABLE");
  if (!name.empty()) record += Utf8(Variable(name.c_str())) + "|";

  const HANDLE out = ::CreateFileW(L"TAIL.OUT", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(out, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  ::CloseHandle(out);
  return 7;
}
