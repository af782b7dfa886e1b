// ForwardingDos: a Dos that hands every call to another Dos.
//
// The base of the test doubles that sit over a real Dos: a double overrides
// only the calls it changes or watches and leaves the rest to this class, so
// that a call added to platform::Dos is forwarded in this one place.
//
//   class SlowCommit final : public support::ForwardingDos {
//    public:
//     using ForwardingDos::ForwardingDos;
//     std::expected<void, platform::DosError> CommitAll() override { ...; return Target().CommitAll(); }
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/dos.h"

namespace support {

// Only calls made on this object pass through a double's overrides. The target does not know the
// double, so when one of its methods calls another of its own, that inner call stays in the
// target. A signature changed in platform::Dos stops the compile here through `override`, but a
// new virtual that has a body there would run on this object's own base part until a forwarder is
// added.
class ForwardingDos : public platform::Dos {
 public:
  // Keeps a reference and owns nothing, so the target must outlive the double. Doubles can be
  // stacked, since the target may itself be a ForwardingDos.
  explicit ForwardingDos(platform::Dos& target) : target_(target) {}

  // The result, value or DosError, comes back as the target gave it; no forwarder retries or
  // translates an error.
  std::expected<platform::DosName, platform::DosError> Resolve(std::string_view name) const override {
    return target_.Resolve(name);
  }
  std::expected<platform::DosName, platform::DosError> ResolveHostName(
      std::string_view name) const override {
    return target_.ResolveHostName(name);
  }
  char CurrentDrive() const override { return target_.CurrentDrive(); }
  std::expected<platform::DosName, platform::DosError> CurrentDirectory(char drive) const override {
    return target_.CurrentDirectory(drive);
  }
  std::expected<void, platform::DosError> ChangeDirectory(std::string_view path) override {
    return target_.ChangeDirectory(path);
  }
  std::expected<void, platform::DosError> EnterDirectory(const platform::DosName& directory) override {
    return target_.EnterDirectory(directory);
  }
  // The handle comes from the target and goes back to it unchanged in Read, Write, Truncate, Seek,
  // Close and IsSameFile. A double that returns a handle of its own must override those calls too,
  // or the target receives one it never gave out.
  std::expected<platform::Handle, platform::DosError> OpenRead(const platform::DosName& name) override {
    return target_.OpenRead(name);
  }
  std::expected<platform::Handle, platform::DosError> OpenWrite(const platform::DosName& name) override {
    return target_.OpenWrite(name);
  }
  std::expected<platform::Handle, platform::DosError> Create(const platform::DosName& name) override {
    return target_.Create(name);
  }
  std::expected<platform::Handle, platform::DosError> CreateReplacement(
      const platform::DosName& name) override {
    return target_.CreateReplacement(name);
  }
  std::expected<void, platform::DosError> PutReplacementsInPlace() override {
    return target_.PutReplacementsInPlace();
  }
  void DiscardReplacements() override { target_.DiscardReplacements(); }
  // The target gets the caller's own buffer, and its count is returned as is. A double that wants
  // short reads can hand on a smaller span: buffer.first(10) of a 512-character buffer offers the
  // target room for 10.
  std::expected<std::size_t, platform::DosError> Read(platform::Handle handle,
                                                      std::span<char> buffer) override {
    return target_.Read(handle, buffer);
  }
  std::expected<std::size_t, platform::DosError> Write(platform::Handle handle,
                                                       std::span<const char> bytes) override {
    return target_.Write(handle, bytes);
  }
  std::expected<void, platform::DosError> Truncate(platform::Handle handle) override {
    return target_.Truncate(handle);
  }
  std::expected<void, platform::DosError> Seek(platform::Handle handle,
                                               std::uint64_t offset) override {
    return target_.Seek(handle, offset);
  }
  std::expected<void, platform::DosError> Close(platform::Handle handle) override {
    return target_.Close(handle);
  }
  bool IsSameFile(const platform::DosName& name, platform::Handle handle) const override {
    return target_.IsSameFile(name, handle);
  }
  bool AreSameFile(const platform::DosName& a, const platform::DosName& b) const override {
    return target_.AreSameFile(a, b);
  }
  std::expected<void, platform::DosError> Claim(const platform::DosName& name) override {
    return target_.Claim(name);
  }
  std::expected<void, platform::DosError> CheckClaimUnchanged(
      const platform::DosName& name) const override {
    return target_.CheckClaimUnchanged(name);
  }
  std::uint64_t ClaimGrowth() const override { return target_.ClaimGrowth(); }
  std::expected<void, platform::DosError> GuardBackup(const platform::DosName& backup) override {
    return target_.GuardBackup(backup);
  }
  void ReleaseBackup() override { target_.ReleaseBackup(); }
  std::expected<void, platform::DosError> Rename(const platform::DosName& from,
                                                 const platform::DosName& to) override {
    return target_.Rename(from, to);
  }
  // A double may return an error before calling the target, which then commits nothing, or after
  // it, when the real work has been tried.
  std::expected<void, platform::DosError> CommitAll() override { return target_.CommitAll(); }
  std::expected<void, platform::DosError> Execute(const platform::DosName& program,
                                                  std::string_view tail,
                                                  const platform::Environment& environment) override {
    return target_.Execute(program, tail, environment);
  }

 protected:
  // The Dos every call goes to.
  platform::Dos& Target() const { return target_; }

 private:
  // Being a reference, it lets const forwarders and Target() reach a non-const Dos, and it leaves
  // doubles without assignment.
  platform::Dos& target_;
};

}  // namespace support
