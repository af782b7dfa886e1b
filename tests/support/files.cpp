/*
 * Gives tests whole-file reads and writes, sorted listings and a directory that removes itself.
 * Reading and listing turn a failed open into an empty result, while TempDirectory throws when it
 * gets no directory. Its constructor records the working directory for the destructor to return
 * to.
 */
#include "support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteAll(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> EntriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string CrLf(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

TempDirectory::TempDirectory(std::string_view prefix) : savedCwd_(fs::current_path()) {
#ifdef _WIN32
  // No mkdtemp: a random name, again until one is new.
  std::random_device random;
  // Gives up after 102 names, attempts 0 to 101; create_directory returns false for a name already
  // taken.
  for (int attempt = 0;; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate;
      break;
    }
    if (attempt > 100) throw std::runtime_error("no temporary directory: " + candidate.string());
  }
#else
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in the string itself, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
#endif
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // Windows refuses to remove a process's working directory, so the process leaves it first.
  fs::current_path(savedCwd_, ignored);
  // Read-only files and directories would stop the removal.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Runs before the iterator moves on into a directory, so one without read permission can still
    // be entered.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

}  // namespace support
