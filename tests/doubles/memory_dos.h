// MemoryDos: a DOS machine whose files are byte strings in memory, for the
// fuzz targets and any test that wants no host at all.
//
// One drive C: with the root as its current directory; a name resolves to one
// component, its text after an optional "C:" and "\". Reads are served in
// chunks whose sizes follow a schedule chosen by the fuzzer, so that every
// reader sees arbitrary block boundaries (never 0 bytes before the end, since
// that means the end). It records what the reader asked for, so a target can
// hold the reader to its promises: no request larger than a block, nothing
// read after the end was reported.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/host_names.h"

namespace doubles {

using platform::DosError;
using platform::DosName;
using platform::Handle;

class MemoryDos final : public platform::Dos {
 public:
  std::map<std::string, std::string> files;  // keyed by canonical name
  std::vector<std::size_t> readSchedule;     // chunk sizes, used in turn
  std::size_t largestRequest = 0;
  std::size_t readsAfterEnd = 0;
  std::size_t reads = 0;
  std::size_t commits = 0;
  // The most a file may hold, as a disk of that size would: a write beyond
  // it writes what fits and comes back short.
  std::size_t diskSize = static_cast<std::size_t>(-1);

  // Adds a chunk size for each byte: 255 a whole block, any other b 2b + 1.
  void ScheduleReads(const std::uint8_t* sizes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = sizes[i];
      readSchedule.push_back(b == 255 ? 512 : 1 + static_cast<std::size_t>(b) * 2);
    }
  }

  std::expected<DosName, DosError> Resolve(std::string_view name) const override {
    if (platform::DrivePrefix(name) == 'C') name.remove_prefix(2);
    if (!name.empty() && name[0] == '\\') name.remove_prefix(1);
    if (name.empty()) return std::unexpected(DosError::InvalidName);
    return DosName{'C', {std::string(name)}};
  }
  std::expected<DosName, DosError> ResolveHostName(std::string_view name) const override {
    return Resolve(name);
  }
  char CurrentDrive() const override { return 'C'; }
  std::expected<DosName, DosError> CurrentDirectory(char) const override { return DosName{}; }
  std::expected<void, DosError> ChangeDirectory(std::string_view) override { return {}; }
  std::expected<void, DosError> EnterDirectory(const DosName&) override { return {}; }

  std::expected<Handle, DosError> OpenRead(const DosName& name) override {
    return Open(name, Mode::Read);
  }
  std::expected<Handle, DosError> OpenWrite(const DosName& name) override {
    return Open(name, Mode::Write);
  }
  std::expected<Handle, DosError> Create(const DosName& name) override {
    files[name.Canonical()].clear();
    return Open(name, Mode::ReadWrite);
  }

  // A replacement is written under a name of its own beside the one it
  // replaces, and moved over it when put in place.
  std::expected<Handle, DosError> CreateReplacement(const DosName& name) override {
    const DosName own{name.drive, {name.Canonical() + ReplacementMark}};
    const std::string temporary = own.Canonical();
    files[temporary].clear();
    replacing_[temporary] = name.Canonical();
    return Open(own, Mode::Write);
  }
  std::expected<void, DosError> PutReplacementsInPlace() override {
    for (const auto& [temporary, key] : replacing_) {
      files[key] = std::move(files[temporary]);
      files.erase(temporary);
    }
    replacing_.clear();
    return {};
  }
  void DiscardReplacements() override {
    for (const auto& [temporary, key] : replacing_) files.erase(temporary);
    replacing_.clear();
  }

  std::expected<std::size_t, DosError> Read(Handle handle, std::span<char> buffer) override {
    OpenFile* file = Find(handle);
    if (file == nullptr) return std::unexpected(DosError::InvalidHandle);
    ++reads;
    largestRequest = std::max(largestRequest, buffer.size());
    if (file->ended) ++readsAfterEnd;
    const std::string& content = files[file->name];
    std::size_t chunk = buffer.size();
    if (!readSchedule.empty()) {
      chunk = std::min(chunk, readSchedule[nextChunk_++ % readSchedule.size()]);
    }
    const std::size_t left = content.size() - std::min(content.size(), file->position);
    const std::size_t got = std::min(chunk, left);
    std::copy_n(content.data() + file->position, got, buffer.data());
    file->position += got;
    if (got == 0) file->ended = true;
    return got;
  }

  std::expected<std::size_t, DosError> Write(Handle handle, std::span<const char> bytes) override {
    OpenFile* file = Find(handle);
    if (file == nullptr) return std::unexpected(DosError::InvalidHandle);
    std::string& content = files[file->name];
    const std::size_t room = diskSize - std::min(diskSize, file->position);
    bytes = bytes.first(std::min(bytes.size(), room));
    if (content.size() < file->position + bytes.size()) content.resize(file->position + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(file->position));
    file->position += bytes.size();
    return bytes.size();
  }

  std::expected<void, DosError> Truncate(Handle handle) override {
    OpenFile* file = Find(handle);
    if (file == nullptr) return std::unexpected(DosError::InvalidHandle);
    files[file->name].resize(file->position);
    return {};
  }

  std::expected<void, DosError> Seek(Handle handle, std::uint64_t offset) override {
    OpenFile* file = Find(handle);
    if (file == nullptr) return std::unexpected(DosError::InvalidHandle);
    file->position = static_cast<std::size_t>(offset);
    return {};
  }

  std::expected<void, DosError> Close(Handle handle) override {
    if (open_.erase(handle) == 0) return std::unexpected(DosError::InvalidHandle);
    return {};
  }

  bool IsSameFile(const DosName& name, Handle handle) const override {
    const auto it = open_.find(handle);
    return it != open_.end() && it->second.name == name.Canonical();
  }

  bool AreSameFile(const DosName& a, const DosName& b) const override {
    return a == b && files.contains(a.Canonical());
  }

  // One run at a time: every claim and guard is granted.
  std::expected<void, DosError> Claim(const DosName& name) override {
    if (!files.contains(name.Canonical())) return std::unexpected(DosError::FileNotFound);
    claimed_ = name.Canonical();
    return {};
  }
  // The claimed file is the one of the claimed name: another name (the
  // backup's, before any rename) denotes no claimed file.
  std::expected<void, DosError> CheckClaimUnchanged(const DosName& name) const override {
    if (claimed_.empty() || name.Canonical() != claimed_ || !files.contains(claimed_)) {
      return std::unexpected(DosError::FileNotFound);
    }
    return {};
  }
  std::expected<void, DosError> GuardBackup(const DosName&) override { return {}; }
  void ReleaseBackup() override {}

  std::expected<void, DosError> Rename(const DosName&, const DosName&) override {
    return std::unexpected(DosError::AccessDenied);
  }
  std::expected<void, DosError> CommitAll() override {
    ++commits;
    return {};
  }
  std::expected<void, DosError> Execute(const DosName&, std::string_view,
                                        const platform::Environment&) override {
    return std::unexpected(DosError::FileNotFound);
  }

  std::size_t OpenCount() const { return open_.size(); }

 private:
  enum class Mode { Read, Write, ReadWrite };
  struct OpenFile {
    std::string name;
    std::size_t position = 0;
    bool ended = false;
  };

  std::expected<Handle, DosError> Open(const DosName& name, Mode) {
    const std::string key = name.Canonical();
    if (!files.contains(key)) return std::unexpected(DosError::FileNotFound);
    const Handle handle = nextHandle_++;
    open_[handle] = OpenFile{key, 0, false};
    return handle;
  }

  OpenFile* Find(Handle handle) {
    const auto it = open_.find(handle);
    return it == open_.end() ? nullptr : &it->second;
  }

  static constexpr char ReplacementMark[] = "<new>";

  std::map<Handle, OpenFile> open_;
  std::string claimed_;
  // The replacements not yet put in place: their own names and those they
  // replace.
  std::map<std::string, std::string> replacing_;
  Handle nextHandle_ = 5;
  std::size_t nextChunk_ = 0;
};

}  // namespace doubles
