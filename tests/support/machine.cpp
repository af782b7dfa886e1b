/*
 * Builds host directories that stand for drives, then a HostDos over them. The constructor keeps
 * an order: directories first, then the process's working directory, then the DOS services. The
 * file helpers find their paths through Host and bypass HostDos, so a test can lay out and check
 * files independently of the services it exercises.
 */
#include "support/machine.h"

#include <fstream>
#include <stdexcept>

#include "support/files.h"

#ifndef TALVERO_COMMAND_BINARY
#define TALVERO_COMMAND_BINARY ""
#endif

namespace support {

namespace fs = std::filesystem;

ScratchMachine::ScratchMachine(std::vector<std::string> current, std::string_view otherDrives)
    : scratch_("talvero-machine"), base_(scratch_.path()) {
  std::vector<platform::DriveRoot> drives;
  // C comes first, so front() below is drive C: in both lists; "D" gives "CD" and the directories
  // C and D.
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
  dos_ = std::make_unique<HostDos>(std::move(drives), 'C');
}

ScratchMachine::~ScratchMachine() {
  // The DOS services go before their drives do.
  dos_.reset();
}

// Drive letters match by exact case, so 'c' throws. The path must be relative: a leading slash
// would make operator/ drop the root.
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
  const fs::path path = Host(relative, drive);
  // ReadAll returns an empty string for an unreadable file too, so the open is tried first to tell
  // that from an empty file.
  if (!std::ifstream(path, std::ios::binary)) throw std::runtime_error("cannot read " + path.string());
  return ReadAll(path);
}

bool ScratchMachine::Exists(std::string_view relative, char drive) const {
  // Looks at the link itself, so a symbolic link whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(Host(relative, drive)));
}

void ScratchMachine::MakeDirectory(std::string_view relative, char drive) const {
  fs::create_directories(Host(relative, drive));
}

std::string ScratchMachine::InstallInterpreter() const {
  const std::string name = std::string("talvero-command") + ExecutableSuffix;
  const fs::path target = Host("BIN/" + name);
  fs::create_directories(target.parent_path());
  fs::copy_file(TALVERO_COMMAND_BINARY, target, fs::copy_options::overwrite_existing);
  return "COMSPEC=C:\\BIN\\" + name;
}

std::string ScratchMachine::CurrentDirectory(char drive) const {
  const auto current = dos_->CurrentDirectory(drive);
  return current ? current->Canonical() : std::string("?");
}

}  // namespace support
