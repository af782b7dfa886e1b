#include "run/CHECK.h"

namespace talvero {

using platform::DosError;
using platform::DosName;
using platform::Handle;

std::expected<DosName, DosError> LookingDos::Resolve(std::string_view name) const {
  return host_.Resolve(name);
}

std::expected<DosName, DosError> LookingDos::ResolveHostName(std::string_view name) const {
  return host_.ResolveHostName(name);
}

char LookingDos::CurrentDrive() const { return host_.CurrentDrive(); }

std::expected<DosName, DosError> LookingDos::CurrentDirectory(char drive) const {
  return host_.CurrentDirectory(drive);
}

std::expected<void, DosError> LookingDos::ChangeDirectory(std::string_view) {
  return std::unexpected(DosError::AccessDenied);
}

std::expected<void, DosError> LookingDos::EnterDirectory(const DosName&) {
  return std::unexpected(DosError::AccessDenied);
}

std::expected<Handle, DosError> LookingDos::OpenRead(const DosName& name) {
  return host_.OpenRead(name);
}

std::expected<Handle, DosError> LookingDos::OpenWrite(const DosName&) {
  const Handle sink = nextSink_++;
  sinks_.insert(sink);
  return sink;
}

std::expected<Handle, DosError> LookingDos::Create(const DosName& name) { return OpenWrite(name); }

std::expected<Handle, DosError> LookingDos::CreateReplacement(const DosName& name) {
  return OpenWrite(name);
}

std::expected<void, DosError> LookingDos::PutReplacementsInPlace() { return {}; }

void LookingDos::DiscardReplacements() {}

std::expected<std::size_t, DosError> LookingDos::Read(Handle handle, std::span<char> buffer) {
  if (IsSink(handle)) return 0;
  return host_.Read(handle, buffer);
}

std::expected<std::size_t, DosError> LookingDos::Write(Handle handle,
                                                       std::span<const char> bytes) {
  if (IsSink(handle)) return bytes.size();
  return host_.Write(handle, bytes);
}

std::expected<void, DosError> LookingDos::Truncate(Handle handle) {
  if (IsSink(handle)) return {};
  return host_.Truncate(handle);
}

std::expected<void, DosError> LookingDos::Seek(Handle handle, std::uint64_t offset) {
  if (IsSink(handle)) return {};
  return host_.Seek(handle, offset);
}

std::expected<void, DosError> LookingDos::Close(Handle handle) {
  if (sinks_.erase(handle) > 0) return {};
  return host_.Close(handle);
}

bool LookingDos::IsSameFile(const DosName& name, Handle handle) const {
  return !IsSink(handle) && host_.IsSameFile(name, handle);
}

bool LookingDos::AreSameFile(const DosName& a, const DosName& b) const {
  return host_.AreSameFile(a, b);
}

std::expected<void, DosError> LookingDos::Claim(const DosName&) { return {}; }

// Nothing is claimed, so nothing is the claimed file.
std::expected<void, DosError> LookingDos::CheckClaimUnchanged(const DosName&) const {
  return std::unexpected(DosError::FileNotFound);
}

std::uint64_t LookingDos::ClaimGrowth() const { return 0; }

std::expected<void, DosError> LookingDos::GuardBackup(const DosName&) {
  return std::unexpected(DosError::AccessDenied);
}

void LookingDos::ReleaseBackup() {}

std::expected<void, DosError> LookingDos::Rename(const DosName&, const DosName&) {
  return std::unexpected(DosError::AccessDenied);
}

std::expected<void, DosError> LookingDos::CommitAll() { return {}; }

std::expected<void, DosError> LookingDos::Execute(const DosName&, std::string_view,
                                                  const platform::Environment&) {
  return std::unexpected(DosError::AccessDenied);
}

}  // namespace talvero
