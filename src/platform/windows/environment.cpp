// The program's environment on a Windows host: the process's own, as UTF-8,
// with COMSPEC added, naming the bundled interpreter beside the program, only
// when the host has none (Windows always sets one to its cmd.exe).
#include "platform/environment.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/ASCII.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

constexpr std::string_view ComspecEntry = "COMSPEC=";

bool IsComspec(std::string_view entry) {
  if (entry.size() < ComspecEntry.size()) return false;
  return talvero::EqualIgnoringCase(entry.substr(0, ComspecEntry.size()), ComspecEntry);
}

std::string RunningProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return Utf8FromWide(std::wstring_view(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string HostPathToDos(std::string_view hostPath) {
  // A host path with a drive letter is a DOS path already.
  std::string dos(hostPath);
  for (char& c : dos) {
    if (c == '/') c = '\\';
  }
  return dos;
}

std::string BundledInterpreter(std::string_view programPath) {
  const auto separator = programPath.find_last_of("\\/");
  if (separator == std::string_view::npos) return {};
  return HostPathToDos(std::string(programPath.substr(0, separator + 1)) + BundledInterpreterName +
                       ".exe");
}

std::string BundledInterpreter() { return BundledInterpreter(RunningProgramPath()); }

Environment HostEnvironment(const char* const* entries, std::string_view programPath) {
  Environment environment;
  bool hasComspec = false;
  for (const char* const* entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
    // Windows spells it "ComSpec" and ignores the case of names; the program
    // looks for the name as DOS writes it.
    if (IsComspec(environment.back())) {
      environment.back().replace(0, ComspecEntry.size(), ComspecEntry);
      hasComspec = true;
    }
  }
  const std::string interpreter = BundledInterpreter(programPath);
  if (!hasComspec && !interpreter.empty()) {
    environment.push_back(std::string(ComspecEntry) + interpreter);
  }
  return environment;
}

Environment HostEnvironment() {
  std::vector<std::string> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      // The "=X:" entries are the host's record of per-drive directories,
      // which the file services keep themselves.
      if (entry[0] == L'=') continue;
      entries.push_back(Utf8FromWide(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  std::vector<const char*> pointers;
  for (const auto& entry : entries) pointers.push_back(entry.c_str());
  pointers.push_back(nullptr);
  return HostEnvironment(pointers.data(), RunningProgramPath());
}

}  // namespace platform
