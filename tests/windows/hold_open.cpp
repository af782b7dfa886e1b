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
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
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
