// hold-open: another program that has a file open, for the sharing cases of
// the Windows end-to-end tests. `hold-open MODE FILE SECONDS` opens FILE as
// MODE says, prints "held" once it has it, keeps it open for SECONDS and
// ends; status 1 when it cannot open it.
//   read          reading, sharing reading only (as most programs read)
//   read-delete   reading, sharing reading and deletion (and so renaming)
//   write         writing, sharing reading (as an editor saving into it)
//   read-alone    reading, sharing nothing
//   delete        for deletion only, sharing reading
//   lock          reading, sharing everything, with every byte of the file
//                 locked (as a program that locks the whole file)
// `hold-open touch FILE SECONDS` prints "held" at once, waits up to SECONDS
// for FILE to appear and moves its write time one second on as soon as it
// does, through a handle that only writes attributes (which no sharing keeps
// out), as a program that touches a file; status 1 when it never appears.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int TouchWhenThere(const char* path, DWORD seconds) {
  std::printf("held\n");
  std::fflush(stdout);
  const ULONGLONG until = ::GetTickCount64() + seconds * 1000ull;
  while (::GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    if (::GetTickCount64() > until) return 1;
    ::Sleep(1);
  }
  const HANDLE file = ::CreateFileA(path, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME written{};
  if (file == INVALID_HANDLE_VALUE || !::GetFileTime(file, nullptr, nullptr, &written)) return 1;
  ULARGE_INTEGER at{{written.dwLowDateTime, written.dwHighDateTime}};
  at.QuadPart += 10'000'000;
  written = {at.LowPart, at.HighPart};
  const bool touched = ::SetFileTime(file, nullptr, nullptr, &written) != 0;
  ::CloseHandle(file);
  return touched ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (std::strcmp(argv[1], "touch") == 0) {
    return TouchWhenThere(argv[2], static_cast<DWORD>(std::atoi(argv[3])));
  }
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ;
  if (std::strcmp(argv[1], "read-delete") == 0) {
    share |= FILE_SHARE_DELETE;
  } else if (std::strcmp(argv[1], "write") == 0) {
    access = GENERIC_WRITE;
  } else if (std::strcmp(argv[1], "read-alone") == 0) {
    share = 0;
  } else if (std::strcmp(argv[1], "delete") == 0) {
    access = DELETE;
  } else if (std::strcmp(argv[1], "lock") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else if (std::strcmp(argv[1], "read") != 0) {
    return 2;
  }
  const HANDLE file = ::CreateFileA(argv[2], access, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  OVERLAPPED whole{};
  if (std::strcmp(argv[1], "lock") == 0 &&
      !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::atoi(argv[3])) * 1000);
  ::CloseHandle(file);
  return 0;
}
