// OneWritePerBlock: a machine over another whose files hand a run of blocks
// on as one Write of each block, with room of their own to lend.
//
// What a file with no way of its own to take several blocks at once does
// (platform::WriteEachBlock): put over a FaultyDos, it lets a test see,
// count and fail each block of a write of blocks as the Write it stands for,
// to hold the writing of blocks together to the writing of each on its own.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "platform/dos_file.h"
#include "platform/forwarding_dos.h"

namespace doubles {

class OneWritePerBlock final : public platform::ForwardingDos {
 public:
  using ForwardingDos::ForwardingDos;

  platform::OpenedFile OpenRead(const platform::DosName& name) override {
    return Wrap(Target().OpenRead(name));
  }
  platform::OpenedFile OpenWrite(const platform::DosName& name) override {
    return Wrap(Target().OpenWrite(name));
  }
  platform::OpenedFile Create(const platform::DosName& name) override {
    return Wrap(Target().Create(name));
  }
  platform::OpenedFile CreateReplacement(const platform::DosName& name) override {
    return Wrap(Target().CreateReplacement(name));
  }

 private:
  class File final : public platform::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    std::expected<void, platform::BlockWriteStop> WriteBlocks(std::span<const char> bytes,
                                                              std::size_t block) override {
      return platform::WriteEachBlock(Target(), bytes, block);
    }
    std::span<char> BlockRoom(std::size_t size) override { return room_.Lend(size); }
    std::expected<void, platform::BlockWriteStop> WriteRoomBlocks(std::size_t size,
                                                                  std::size_t block) override {
      return platform::WriteEachBlock(Target(), room_.First(size), block);
    }

   private:
    platform::LentRoom room_;
  };

  static platform::OpenedFile Wrap(platform::OpenedFile opened) {
    if (!opened) return opened;
    return std::make_unique<File>(*std::move(opened));
  }
};

}  // namespace doubles
