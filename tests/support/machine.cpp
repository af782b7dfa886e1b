#include "support/machine.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TALVERO_COMMAND_BINARY
#define TALVERO_COMMAND_BINARY ""
#endif

namespace support {

namespace fs = std::filesystem;

ScratchMachine::ScratchMachine(std::vector<std::string> current, std::string_view otherDrives)
    : savedCwd_(fs::current_path()) {
  std::string pattern = (fs::temp_directory_path() / "talvero-machine-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;

  std::vector<platform::DriveRoot> drives;
  std::string letters = "C" + std::string(otherDrives);
  for (char letter : letters) {
    fs::path root = base_ / std::string(1, letter);
    fs::create_directories(root);
    roots_.emplace_back(letter, root);
    drives.push_back({letter, root.string(), {}});
  }
  fs::path cwd = roots_.front().second;
  for (const auto& part : current) cwd /= part;
  fs::create_directories(cwd);
  drives.front().currentDirectory = current;
  fs::current_path(cwd);
  dos_ = std::make_unique<platform::PosixDos>(std::move(drives), 'C');
}

ScratchMachine::~ScratchMachine() {
  dos_.reset();
  std::error_code ignored;
  fs::current_path(savedCwd_, ignored);
  // Read-only files and directories would stop the removal.
  for (auto it = fs::recursive_directory_iterator(base_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(base_, ignored);
}

fs::path ScratchMachine::Host(std::string_view relative, char drive) const {
  for (const auto& [letter, root] : roots_) {
    if (letter == drive) return relative.empty() ? root : root / fs::path(relative);
  }
  throw std::invalid_argument("no such drive");
}

void ScratchMachine::Write(std::string_view relative, std::string_view bytes, char drive) const {
  const fs::path path = Host(relative, drive);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ScratchMachine::Read(std::string_view relative, char drive) const {
  std::ifstream in(Host(relative, drive), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Host(relative, drive).string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool ScratchMachine::Exists(std::string_view relative, char drive) const {
  return fs::exists(fs::symlink_status(Host(relative, drive)));
}

void ScratchMachine::MakeDirectory(std::string_view relative, char drive) const {
  fs::create_directories(Host(relative, drive));
}

std::string ScratchMachine::InstallInterpreter() const {
  const fs::path target = Host("BIN/talvero-command");
  fs::create_directories(target.parent_path());
  fs::copy_file(TALVERO_COMMAND_BINARY, target, fs::copy_options::overwrite_existing);
  return "COMSPEC=C:\\BIN\\talvero-command";
}

std::string ScratchMachine::CurrentDirectory(char drive) const {
  const auto current = dos_->CurrentDirectory(drive);
  return current ? current->Canonical() : std::string("?");
}

}  // namespace support
