// A scratch DOS machine for tests: drive C: (and optionally more drives) rooted
// in fresh temporary directories on the host, with the host's real file
// services, and helpers to lay out and inspect files by host-relative paths.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "support/host_dos.h"
#include "support/files.h"

namespace support {

class ScratchMachine {
 public:
  // Drive C: is rooted in a new temporary directory and its current directory
  // is `current` (created). `otherDrives` names further drives ("D" gives a
  // drive D: rooted in a directory of its own). The process's working
  // directory follows C:'s current directory and is restored on destruction.
  explicit ScratchMachine(std::vector<std::string> current = {"WORK"},
                          std::string_view otherDrives = "");
  ~ScratchMachine();
  ScratchMachine(const ScratchMachine&) = delete;
  ScratchMachine& operator=(const ScratchMachine&) = delete;

  HostDos& dos() { return *dos_; }

  // The host path of a drive's root, or of a path below it ("WORK/A.TXT").
  std::filesystem::path Host(std::string_view relative = "", char drive = 'C') const;

  void Write(std::string_view relative, std::string_view bytes, char drive = 'C') const;
  std::string Read(std::string_view relative, char drive = 'C') const;
  bool Exists(std::string_view relative, char drive = 'C') const;
  void MakeDirectory(std::string_view relative, char drive = 'C') const;

  // Puts the built command interpreter at C:\BIN\talvero-command and returns
  // the environment entry that names it.
  std::string InstallInterpreter() const;

  // The canonical current directory of a drive, such as "C:\WORK".
  std::string CurrentDirectory(char drive = 'C') const;

 private:
  TempDirectory scratch_;
  std::filesystem::path base_;
  std::vector<std::pair<char, std::filesystem::path>> roots_;
  std::unique_ptr<HostDos> dos_;
};

}  // namespace support
