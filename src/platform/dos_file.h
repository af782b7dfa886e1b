// One open file of the DOS machine: what a handle stood for, as an object.
//
// Dos opens and creates files and hands each one back as a DosFile, which the
// caller owns; reading, writing, lending room, seeking, cutting and closing
// are calls of the file itself. Every call either succeeds or returns the DOS
// error code the system would have reported for that handle. A file must be
// closed or destroyed before the Dos that opened it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/dos_name.h"

namespace platform {

// Where a run of block writes (DosFile::WriteBlocks) stopped: the whole blocks
// written before it, and the failure of the block after them, or no error
// when that block was written short because the disk is full.
struct BlockWriteStop {
  std::size_t blocksWritten = 0;
  std::optional<DosError> error;
};

class DosFile {
 public:
  // Destroying a file that is still open closes it as Close does, and the
  // answer is lost: a caller that wants it closes the file first.
  virtual ~DosFile() = default;

  // Reads up to buffer.size() bytes at the current position; 0 at the end.
  virtual std::expected<std::size_t, DosError> Read(std::span<char> buffer) = 0;

  // Writes the bytes at the current position and returns how many were
  // written: fewer than asked means the disk is full.
  virtual std::expected<std::size_t, DosError> Write(std::span<const char> bytes) = 0;

  // The bytes as Writes of `block` bytes one after another (the last may be
  // shorter), stopping at the first one that fails or is short; as if each
  // were a Write of its own, so that a file system with a cost per call can
  // take them in one. Where it stopped, when it did not write them all.
  virtual std::expected<void, BlockWriteStop> WriteBlocks(std::span<const char> bytes,
                                                          std::size_t block) = 0;

  // Room of `size` writable bytes for the next bytes of the file, to be built
  // in place and then written by WriteRoomBlocks, so that a host that keeps
  // writes behind can have them built where it keeps them, without a copy.
  // One room is lent at a time: it is the caller's, and what it holds stays
  // as it is (also through WriteRoomBlocks), until the next BlockRoom or a
  // Read or Write of this file; calls on other files, and a cut or a seek of
  // this one, leave it alone. A file that keeps no writes behind lends a
  // buffer of its own (LentRoom) and writes it by WriteBlocks.
  virtual std::span<char> BlockRoom(std::size_t size) = 0;

  // The first `size` bytes of the room BlockRoom lent, as WriteBlocks writes
  // bytes, with the same answer.
  virtual std::expected<void, BlockWriteStop> WriteRoomBlocks(std::size_t size,
                                                              std::size_t block) = 0;

  // Cuts the file at its current position (a write of zero bytes).
  virtual std::expected<void, DosError> Truncate() = 0;

  // Moves the position to `offset` bytes from the start of the file (the
  // system's move of the file pointer, from the start). Reads and writes go
  // on from there; Truncate cuts there.
  virtual std::expected<void, DosError> Seek(std::uint64_t offset) = 0;

  // Closes the file. It is closed even when an error is returned; every
  // later call of it fails with InvalidHandle (IsSameFile is false).
  virtual std::expected<void, DosError> Close() = 0;

  // True when the name denotes this very file, also through another name
  // such as a link. False when the name denotes no file, or this one is
  // closed.
  virtual bool IsSameFile(const DosName& name) const = 0;
};

// What opening or creating a file gives: the open file, or why not.
using OpenedFile = std::expected<std::unique_ptr<DosFile>, DosError>;

// WriteBlocks for a file that has no way of its own to take several blocks
// at once: one Write of the file per block.
inline std::expected<void, BlockWriteStop> WriteEachBlock(DosFile& file,
                                                          std::span<const char> bytes,
                                                          std::size_t block) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t size = std::min(block, bytes.size() - done);
    auto written = file.Write(bytes.subspan(done, size));
    if (!written) return std::unexpected(BlockWriteStop{done / block, written.error()});
    if (*written < size) return std::unexpected(BlockWriteStop{done / block, std::nullopt});
    done += size;
  }
  return {};
}

// The room a file lends where it keeps no writes behind: a buffer of its own,
// whose bytes WriteRoomBlocks hands to WriteBlocks, so that such a file sees
// exactly the Writes it would see.
class LentRoom {
 public:
  std::span<char> Lend(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size);
    return std::span<char>(bytes_.data(), size);
  }
  std::span<const char> First(std::size_t size) const {
    return std::span<const char>(bytes_.data(), std::min(size, bytes_.size()));
  }

 private:
  std::vector<char> bytes_;
};

}  // namespace platform
