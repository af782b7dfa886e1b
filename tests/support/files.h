// Whole host files and temporary directories for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The bytes of a host file; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

// Writes the bytes as the whole of a host file, creating its directories.
void WriteAll(const std::filesystem::path& path, std::string_view bytes);

// The names in a directory, sorted; none for a directory that is missing.
std::vector<std::string> EntriesOf(const std::filesystem::path& directory);

// The lines, each ended by CR LF.
std::string CrLf(const std::vector<std::string>& lines);

// A fresh directory below the host's temporary directory, named from
// `prefix` ("talvero-e2e" gives /tmp/talvero-e2e-XXXXXX). On destruction the
// working directory the process had when it was made is restored and the
// directory is removed with everything in it, read-only parts included.
class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix);
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path savedCwd_;
  std::filesystem::path path_;
};

}  // namespace support
