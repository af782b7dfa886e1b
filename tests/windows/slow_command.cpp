// slow-command: a command interpreter that takes its time, for the two-runs
// test under wine. It waits 300 ms, then hands its command line after its
// own name (the program's "/C ERASE TALVERO.bak") to the host's cmd.exe in
// the same directory and environment, waits for it and ends with its status.
// The wait stretches the time between a run's look at the older backup and
// its rename, in which a second run of the same configuration acts.
#include <windows.h>

#include <string>

#include "command_tail.h"

int main() {
  ::Sleep(300);
  std::wstring line = ::GetCommandLineW();
  const std::size_t start = TailStart(line);
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  const std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
  std::wstring commandLine = L"\"" + cmd + L"\"" + line.substr(start);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return 1;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
