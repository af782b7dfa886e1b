// The file services on a Windows host: running a program.
#include "platform/windows/host_dos.h"

#include <string>

#include "base/ASCII.h"
#include "platform/windows/host_dos_internal.h"

namespace platform {

using namespace windows_detail;

namespace {

// A command-line argument as the C runtime of the started program reads it
// back: in quotes, with quotes and the backslashes before them escaped.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The entry "=X:=X:\DIR" by which the host tells a started program the
// current directory of a drive that is not its own current one.
bool IsDriveDirectoryEntry(std::string_view entry) {
  return entry.size() >= 4 && entry[0] == '=' && talvero::IsAsciiLetter(entry[1]) &&
         entry[2] == ':' && entry[3] == '=';
}

}  // namespace

std::expected<void, DosError> WindowsDos::Execute(const DosName& program, std::string_view tail,
                                                  const Environment& environment) {
  auto path = RegularFilePath(program, WindowsOp::Execute);
  if (!path) return std::unexpected(path.error());

  // The command line is the program's own name, in its ordinary form, then
  // the tail, as a DOS command interpreter's command line reads; the host
  // starts the program by its verbatim name, the one the run resolved.
  std::wstring commandLine = Quoted(JoinWide(WideRoot(*FindDrive(program.drive)),
                                             program.components));
  if (!tail.empty()) commandLine += L' ' + WideFromBytes(tail);

  // The environment, with the current directories of the other drives in
  // the host's "=X:" entries, so that the interpreter works with them.
  std::wstring block;
  for (const DriveRoot& drive : drives_.Drives()) {
    if (drive.letter == drives_.Current() || drive.currentDirectory.empty() || !drive.currentKnown) {
      continue;
    }
    const std::wstring directory = JoinWide(WideRoot(drive), drive.currentDirectory);
    block += L'=';
    block += static_cast<wchar_t>(drive.letter);
    block += L":=" + directory;
    block += L'\0';
  }
  for (const auto& entry : environment) {
    if (entry.empty() || IsDriveDirectoryEntry(entry)) continue;
    block += WideFromBytes(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';

  // A current directory the host cannot name is the one the process is in.
  const DriveRoot& current = *FindDrive(drives_.Current());
  const std::wstring directory = JoinWide(WideRoot(current), current.currentDirectory);

  // The same standard output and error, handed over explicitly and
  // inheritable for that; the program's own files are not. Standard input
  // is the null device, so that a question the interpreter asks (an erase
  // that would empty a folder) is answered at once by its end instead of
  // waiting for a keyboard.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE nothing = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nothing == INVALID_HANDLE_VALUE) return FailHost(WindowsOp::Execute);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE stream : {startup.hStdOutput, startup.hStdError}) {
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
      ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(),
                        current.currentKnown ? directory.c_str() : nullptr, &startup, &process)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(nothing);
    return std::unexpected(FromWindowsError(WindowsOp::Execute, error));
  }
  ::CloseHandle(nothing);
  ::CloseHandle(process.hThread);
  // The exit status is not looked at.
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace platform
