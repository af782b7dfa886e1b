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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_file.h"
#include "platform/host_names.h"

namespace doubles {

using platform::BlockWriteStop;
using platform::DosError;
using platform::DosName;
using platform::OpenedFile;

class MemoryDos final : public platform::Dos {
 public:
  MemoryDos() = default;
  MemoryDos(const MemoryDos&) = delete;
  MemoryDos& operator=(const MemoryDos&) = delete;
  ~MemoryDos() override {
    for (File* file : open_) file->Detach();
  }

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
  // Its names are found by their DOS spelling alone: none is ambiguous.
  std::vector<std::string> AmbiguousEntries(const DosName&) const override { return {}; }
  char CurrentDrive() const override { return 'C'; }
  std::expected<DosName, DosError> CurrentDirectory(char) const override { return DosName{}; }
  std::expected<void, DosError> ChangeDirectory(std::string_view) override { return {}; }
  std::expected<void, DosError> EnterDirectory(const DosName&) override { return {}; }

  OpenedFile OpenRead(const DosName& name) override {
    return Open(name, Mode::Read);
  }
  OpenedFile OpenWrite(const DosName& name) override {
    return Open(name, Mode::Write);
  }
  OpenedFile Create(const DosName& name) override {
    files[name.Canonical()].clear();
    return Open(name, Mode::ReadWrite);
  }

  // A replacement is written under a name of its own beside the one it
  // replaces, and moved over it when put in place.
  OpenedFile CreateReplacement(const DosName& name) override {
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

  platform::ClaimChange ClaimChanges() const override { return {}; }

  // Nothing stands in the finishing work's way, and every name is one the
  // machine can hold: its naming rules are the program's.
  std::expected<void, DosError> CheckErasable(const DosName&) const override { return {}; }
  std::expected<void, DosError> PrepareRename(const DosName&) override { return {}; }
  std::expected<void, DosError> CheckEnterable(const DosName&) const override { return {}; }
  std::optional<std::string> HostNameRefusal(const DosName&, NameUse) const override {
    return std::nullopt;
  }
  std::optional<std::string> HolderOf(const DosName&) const override { return std::nullopt; }
  bool IsDevice(const DosName&) const override { return false; }

  std::size_t OpenCount() const { return open_.size(); }

 private:
  enum class Mode { Read, Write, ReadWrite };

  // One open file: its name among `files` and the position in it.
  class File final : public platform::DosFile {
   public:
    File(MemoryDos& dos, std::string name) : dos_(&dos), name_(std::move(name)) {
      dos_->open_.insert(this);
    }
    ~File() override { (void)Close(); }

    std::expected<std::size_t, DosError> Read(std::span<char> buffer) override {
      if (dos_ == nullptr) return std::unexpected(DosError::InvalidHandle);
      ++dos_->reads;
      dos_->largestRequest = std::max(dos_->largestRequest, buffer.size());
      if (ended_) ++dos_->readsAfterEnd;
      const std::string& content = dos_->files[name_];
      std::size_t chunk = buffer.size();
      if (!dos_->readSchedule.empty()) {
        chunk = std::min(chunk, dos_->readSchedule[dos_->nextChunk_++ % dos_->readSchedule.size()]);
      }
      const std::size_t left = content.size() - std::min(content.size(), position_);
      const std::size_t got = std::min(chunk, left);
      std::copy_n(content.data() + position_, got, buffer.data());
      position_ += got;
      if (got == 0) ended_ = true;
      return got;
    }

    std::expected<std::size_t, DosError> Write(std::span<const char> bytes) override {
      if (dos_ == nullptr) return std::unexpected(DosError::InvalidHandle);
      std::string& content = dos_->files[name_];
      const std::size_t room = dos_->diskSize - std::min(dos_->diskSize, position_);
      bytes = bytes.first(std::min(bytes.size(), room));
      if (content.size() < position_ + bytes.size()) content.resize(position_ + bytes.size());
      std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(position_));
      position_ += bytes.size();
      return bytes.size();
    }

    std::expected<void, BlockWriteStop> WriteBlocks(std::span<const char> bytes,
                                                    std::size_t block) override {
      return platform::WriteEachBlock(*this, bytes, block);
    }
    std::span<char> BlockRoom(std::size_t size) override { return room_.Lend(size); }
    std::expected<void, BlockWriteStop> WriteRoomBlocks(std::size_t size,
                                                        std::size_t block) override {
      return WriteBlocks(room_.First(size), block);
    }

    std::expected<void, DosError> Truncate() override {
      if (dos_ == nullptr) return std::unexpected(DosError::InvalidHandle);
      dos_->files[name_].resize(position_);
      return {};
    }

    std::expected<void, DosError> Seek(std::uint64_t offset) override {
      if (dos_ == nullptr) return std::unexpected(DosError::InvalidHandle);
      position_ = static_cast<std::size_t>(offset);
      return {};
    }

    std::expected<void, DosError> Close() override {
      if (dos_ == nullptr) return std::unexpected(DosError::InvalidHandle);
      dos_->open_.erase(this);
      dos_ = nullptr;
      return {};
    }

    bool IsSameFile(const DosName& name) const override {
      return dos_ != nullptr && name_ == name.Canonical();
    }

    // The machine is going: the file is closed with it.
    void Detach() { dos_ = nullptr; }

   private:
    MemoryDos* dos_;
    std::string name_;
    std::size_t position_ = 0;
    bool ended_ = false;
    platform::LentRoom room_;
  };

  OpenedFile Open(const DosName& name, Mode) {
    const std::string key = name.Canonical();
    if (!files.contains(key)) return std::unexpected(DosError::FileNotFound);
    return std::make_unique<File>(*this, key);
  }

  static constexpr char ReplacementMark[] = "<new>";

  std::set<File*> open_;
  std::string claimed_;
  // The replacements not yet put in place: their own names and those they
  // replace.
  std::map<std::string, std::string> replacing_;
  std::size_t nextChunk_ = 0;
};

}  // namespace doubles
