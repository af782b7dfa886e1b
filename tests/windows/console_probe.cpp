// console-probe: reads a console back from outside, for the console test in
// a real console window. It attaches to the console of the first running
// process of a given name and writes what it finds to a file, as UTF-8:
//
//   console-probe dump PROGRAM FILE
//     the console's state and cells: a line "buffer W H window L T R B
//     cursor X Y visible V attributes A input-mode I output-mode O", then
//     each row of the buffer down to the window's bottom as "row N |text|"
//     and "attr N hex hex ...".
//   console-probe watch PROGRAM FILE TEXT1 TEXT2 SECONDS
//     polls the console every millisecond until a row begins with TEXT1
//     (it then dumps it to FILE.first and says "seen"), then until a key-down
//     event waits in the input queue (peeked, never read; it says "key") and
//     a row begins with TEXT2; it
//     writes "key-to-screen MS" with the milliseconds from the key's arrival
//     to TEXT2's, and "waiting N" with the key-down events still waiting
//     then, and dumps the console to FILE.
//
//   console-probe run PROGRAM PREFIX
//     for the console's own process (wineconsole console-probe.exe run ...):
//     prints a line, dumps its console to PREFIX.before, runs PROGRAM in it
//     and waits for it, dumps the console to PREFIX.after and then writes its
//     exit status to PREFIX.status (the sign that both are there); then keeps
//     the console, ignoring Ctrl-C, until a file PREFIX.quit appears.
//
// Exits 0 on success, 2 when no such process or console is found in time.
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

DWORD FindProcess(const char* name) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = ::Process32First(snapshot, &entry); more;
       more = ::Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, name) == 0 && entry.th32ProcessID != ::GetCurrentProcessId()) {
      found = entry.th32ProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

bool Attach(const char* name, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (const DWORD pid = FindProcess(name)) {
      ::FreeConsole();
      if (::AttachConsole(pid)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

HANDLE Open(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

std::wstring Wide(const char* text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
  return wide;
}

struct Screen {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  CONSOLE_CURSOR_INFO cursor{};
  DWORD inputMode = 0;
  DWORD outputMode = 0;
  std::size_t waiting = 0;  // key-down events in the input queue
  std::vector<CHAR_INFO> cells;  // rows 0 to the window's bottom
  int Rows() const { return info.srWindow.Bottom + 1; }
  std::wstring Row(int row) const {
    std::wstring text;
    for (int x = 0; x < info.dwSize.X; ++x) {
      text += cells[static_cast<std::size_t>(row * info.dwSize.X + x)].Char.UnicodeChar;
    }
    return text;
  }
};

std::size_t KeyDownsWaiting(HANDLE in) {
  DWORD count = 0;
  if (!::GetNumberOfConsoleInputEvents(in, &count) || count == 0) return 0;
  std::vector<INPUT_RECORD> records(count);
  DWORD got = 0;
  ::PeekConsoleInputW(in, records.data(), count, &got);
  std::size_t downs = 0;
  for (DWORD r = 0; r < got; ++r) {
    downs += records[r].EventType == KEY_EVENT && records[r].Event.KeyEvent.bKeyDown;
  }
  return downs;
}

bool Read(HANDLE out, HANDLE in, Screen& screen) {
  if (!::GetConsoleScreenBufferInfo(out, &screen.info)) return false;
  ::GetConsoleCursorInfo(out, &screen.cursor);
  ::GetConsoleMode(in, &screen.inputMode);
  ::GetConsoleMode(out, &screen.outputMode);
  screen.waiting = KeyDownsWaiting(in);
  const int width = screen.info.dwSize.X;
  const int rows = screen.Rows();
  screen.cells.assign(static_cast<std::size_t>(width * rows), CHAR_INFO{});
  const int chunk = std::max(1, 8000 / width);
  for (int top = 0; top < rows; top += chunk) {
    const int count = std::min(chunk, rows - top);
    SMALL_RECT region{0, static_cast<SHORT>(top), static_cast<SHORT>(width - 1),
                      static_cast<SHORT>(top + count - 1)};
    if (!::ReadConsoleOutputW(out, screen.cells.data() + static_cast<std::ptrdiff_t>(top) * width,
                              COORD{static_cast<SHORT>(width), static_cast<SHORT>(count)},
                              COORD{0, 0}, &region)) {
      return false;
    }
  }
  return true;
}

void Write(const Screen& screen, const std::string& file) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return;
  const auto& i = screen.info;
  std::fprintf(out,
               "buffer %d %d window %d %d %d %d cursor %d %d visible %d attributes %02X "
               "input-mode %lX output-mode %lX waiting %zu\n",
               i.dwSize.X, i.dwSize.Y, i.srWindow.Left, i.srWindow.Top, i.srWindow.Right,
               i.srWindow.Bottom, i.dwCursorPosition.X, i.dwCursorPosition.Y,
               screen.cursor.bVisible ? 1 : 0, i.wAttributes,
               static_cast<unsigned long>(screen.inputMode),
               static_cast<unsigned long>(screen.outputMode), screen.waiting);
  for (int row = 0; row < screen.Rows(); ++row) {
    const std::wstring text = screen.Row(row);
    std::fprintf(out, "row %d |%s|\nattr %d", row + 1,
                 Utf8(text.data(), static_cast<int>(text.size())).c_str(), row + 1);
    for (int x = 0; x < i.dwSize.X; ++x) {
      std::fprintf(out, " %02X", screen.cells[static_cast<std::size_t>(row * i.dwSize.X + x)]
                                     .Attributes & 0xFF);
    }
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}


bool AnyRowStartsWith(const Screen& screen, const std::wstring& text) {
  for (int row = 0; row < screen.Rows(); ++row) {
    if (screen.Row(row).starts_with(text)) return true;
  }
  return false;
}


}  // namespace

BOOL WINAPI KeepConsole(DWORD) { return TRUE; }

int RunInOwnConsole(const char* program, const std::string& prefix) {
  ::SetConsoleCtrlHandler(KeepConsole, TRUE);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD written = 0;
  const wchar_t line[] = L"Before the run: what the console showed stays.\r\n";
  ::WriteConsoleW(out, line, static_cast<DWORD>(std::wcslen(line)), &written, nullptr);
  Screen screen;
  // The console window may still be coming up: the program starts once the
  // console can be read and its window can take 80 x 25.
  for (int attempt = 0; attempt < 100 && !Read(out, in, screen); ++attempt) ::Sleep(50);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const COORD largest = ::GetLargestConsoleWindowSize(out);
    if (largest.X >= 80 && largest.Y >= 25) break;
    ::Sleep(50);
  }
  if (!Read(out, in, screen)) {
    if (FILE* file = std::fopen((prefix + ".log").c_str(), "wb")) {
      std::fprintf(file, "cannot read the console: error %lu (out %p)\n",
                   static_cast<unsigned long>(::GetLastError()), out);
      std::fclose(file);
    }
  }
  Write(screen, prefix + ".before");
  std::wstring command = Wide(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  DWORD status = 255;
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  // The console is dumped before the status is written: the status is what
  // the script waits for, and it reads the dump as soon as the status is there.
  if (Read(out, in, screen)) Write(screen, prefix + ".after");
  if (FILE* file = std::fopen((prefix + ".status").c_str(), "wb")) {
    std::fprintf(file, "%lu\n", static_cast<unsigned long>(status));
    std::fclose(file);
  }
  const std::wstring quit = Wide((prefix + ".quit").c_str());
  while (::GetFileAttributesW(quit.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  const std::string mode = argv[1];
  if (mode == "run") return RunInOwnConsole(argv[2], argv[3]);
  const double wait = mode == "watch" && argc > 6 ? std::atof(argv[6]) : 10.0;
  if (!Attach(argv[2], wait)) return 2;
  const HANDLE out = Open(L"CONOUT$");
  const HANDLE in = Open(L"CONIN$");
  if (out == INVALID_HANDLE_VALUE) return 2;
  Screen screen;
  if (mode == "dump") {
    if (!Read(out, in, screen)) return 2;
    Write(screen, argv[3]);
    return 0;
  }
  if (mode != "watch" || argc < 7) return 64;
  using Clock = std::chrono::steady_clock;
  const std::wstring first = Wide(argv[4]);
  const std::wstring second = Wide(argv[5]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(wait * 1000));
  const auto poll = std::chrono::milliseconds(1);
  while (!(Read(out, in, screen) && AnyRowStartsWith(screen, first))) {
    if (Clock::now() > deadline) return 2;
    std::this_thread::sleep_for(poll);
  }
  Write(screen, std::string(argv[3]) + ".first");
  // Told on standard output, so that the test types its key now.
  std::printf("seen\n");
  std::fflush(stdout);
  const std::size_t before = KeyDownsWaiting(in);
  Clock::time_point key{};
  while (true) {
    if (Clock::now() > deadline) return 2;
    if (key == Clock::time_point{} && KeyDownsWaiting(in) > before) {
      key = Clock::now();
      std::printf("key\n");
      std::fflush(stdout);
    }
    if (Read(out, in, screen) && AnyRowStartsWith(screen, second)) break;
    std::this_thread::sleep_for(poll);
  }
  const auto shown = Clock::now();
  const std::size_t waiting = KeyDownsWaiting(in);
  Write(screen, argv[3]);
  FILE* report = std::fopen((std::string(argv[3]) + ".timing").c_str(), "wb");
  if (report != nullptr) {
    const long ms = key == Clock::time_point{}
                        ? -1
                        : static_cast<long>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(shown - key)
                                  .count());
    std::fprintf(report, "key-to-screen %ld\nwaiting %zu\n", ms, waiting);
    std::fclose(report);
  }
  return 0;
}
