/*
 * Puts a counting and fault-injecting step in front of the calls to a wrapped Dos. Tests add marks
 * first; each override then runs Count, which numbers the call, appends a trace entry if the call
 * can fail, and looks for a matching mark. A fault that is found replaces or shortens the call,
 * otherwise the call is forwarded. Note and Opened then correct the newest trace entry when the
 * wrapped Dos refuses, so Count must run exactly once per override and before the forwarding.
 */
#include "support/faulty_dos.h"

#include <algorithm>
#include <new>
#include <utility>

namespace support {

using platform::DosError;
using platform::DosName;
using platform::Handle;

// There is no default label, so a compiler can warn about an enumerator without a case; "?" is
// left for values outside the enumeration. A new enumerator also needs a larger DosCallKinds,
// which sizes calls_.
std::string DosCallName(DosCall call) {
  switch (call) {
    case DosCall::Resolve: return "Resolve";
    case DosCall::CurrentDrive: return "CurrentDrive";
    case DosCall::CurrentDirectory: return "CurrentDirectory";
    case DosCall::ChangeDirectory: return "ChangeDirectory";
    case DosCall::OpenRead: return "OpenRead";
    case DosCall::OpenWrite: return "OpenWrite";
    case DosCall::Create: return "Create";
    case DosCall::Read: return "Read";
    case DosCall::Write: return "Write";
    case DosCall::Truncate: return "Truncate";
    case DosCall::Seek: return "Seek";
    case DosCall::Close: return "Close";
    case DosCall::IsSameFile: return "IsSameFile";
    case DosCall::Rename: return "Rename";
    case DosCall::CommitAll: return "CommitAll";
    case DosCall::Execute: return "Execute";
    case DosCall::ResolveHostName: return "ResolveHostName";
    case DosCall::EnterDirectory: return "EnterDirectory";
    case DosCall::AreSameFile: return "AreSameFile";
    case DosCall::Claim: return "Claim";
    case DosCall::CheckClaimUnchanged: return "CheckClaimUnchanged";
    case DosCall::GuardBackup: return "GuardBackup";
    case DosCall::ReleaseBackup: return "ReleaseBackup";
    case DosCall::CreateReplacement: return "CreateReplacement";
    case DosCall::PutReplacementsInPlace: return "PutReplacementsInPlace";
    case DosCall::DiscardReplacements: return "DiscardReplacements";
  }
  return "?";
}

std::string Describe(const Fired& fired) {
  std::string text = DosCallName(fired.call) + " #" + std::to_string(fired.callNumber) +
                     " (call " + std::to_string(fired.anyNumber) + "): ";
  // `error` holds a value in every kind of fault, so the short write and the exhausted memory have
  // to be told apart before it is printed.
  if (fired.fault.written) return text + "short write of " + std::to_string(*fired.fault.written);
  if (fired.fault.outOfMemory) return text + "out of memory";
  return text + "error " + std::to_string(static_cast<int>(fired.fault.error));
}

// A mark on a call for which CanFail is false never fires, because Count returns before it looks
// at the marks.
void FaultyDos::FailCall(DosCall call, int nth, DosError error) {
  marks_.push_back({call, nth, Fault::Error(error)});
}

// The empty operation makes Count compare nth with the number among all failable calls: with
// Resolve, OpenRead, Read as the run, nth 3 hits the Read.
void FaultyDos::FailAnyCall(int nth, DosError error) {
  marks_.push_back({std::nullopt, nth, Fault::Error(error)});
}

// Here nth counts Writes only, whatever other calls lie between them.
void FaultyDos::ShortWrite(int nth, std::size_t written) {
  marks_.push_back({DosCall::Write, nth, Fault::ShortWrite(written)});
}

void FaultyDos::ExhaustMemory(DosCall call, int nth) {
  marks_.push_back({call, nth, Fault::OutOfMemory()});
}

// The last field, `onwards`, keeps the mark in force: with nth 7, failable calls 1 to 6 pass and
// 7, 8 and later ones fail.
void FaultyDos::FailFromCall(int nth, DosError error) {
  marks_.push_back({std::nullopt, nth, Fault::Error(error), true});
}

void FaultyDos::ShortWritesFrom(int nth, std::size_t written) {
  marks_.push_back({DosCall::Write, nth, Fault::ShortWrite(written), true});
}

// Marks are tried in the order they were added and the first match wins, so at most one fault
// fires per call. A one-shot mark that loses to an earlier one on its own call stays unused, and
// its number does not come round again.
std::optional<Fault> FaultyDos::Count(DosCall call) const {
  if (watch_) watch_(call);
  // The enumerator's value is the index. Calls that cannot fail are counted here too, but get no
  // failable number and no trace entry.
  const int callNumber = ++calls_[static_cast<int>(call)];
  if (!CanFail(call)) return std::nullopt;
  const int anyNumber = ++failable_;
  // Entered as a success for now; a fault below, or Note after the forwarded call, turns it into a
  // failure.
  trace_.push_back({call, false});
  for (Mark& mark : marks_) {
    if (mark.used) continue;
    // For a run of Read, Write, Read, the last call is number 2 for a mark on Read and number 3
    // for a mark on any call.
    const int number = mark.call ? callNumber : anyNumber;
    if (mark.call && *mark.call != call) continue;
    if (mark.onwards ? number < mark.nth : number != mark.nth) continue;
    if (!mark.onwards) mark.used = true;
    fired_.push_back({call, callNumber, anyNumber, mark.fault});
    trace_.back().failed = true;
    // Thrown only after the fault is recorded, so the trace and the fired list include it. The
    // wrapped Dos is not reached.
    if (mark.fault.outOfMemory) throw std::bad_alloc();
    return mark.fault;
  }
  return std::nullopt;
}

std::expected<DosName, DosError> FaultyDos::Resolve(std::string_view name) const {
  if (auto fault = Count(DosCall::Resolve)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Resolve(name));
}

std::expected<DosName, DosError> FaultyDos::ResolveHostName(std::string_view name) const {
  if (auto fault = Count(DosCall::ResolveHostName)) return std::unexpected(fault->error);
  return Note(ForwardingDos::ResolveHostName(name));
}

char FaultyDos::CurrentDrive() const {
  // The result can be dropped: CanFail is false for this operation, so Count returns no fault. The
  // call is still watched and counted.
  Count(DosCall::CurrentDrive);
  return ForwardingDos::CurrentDrive();
}

std::expected<DosName, DosError> FaultyDos::CurrentDirectory(char drive) const {
  if (auto fault = Count(DosCall::CurrentDirectory)) return std::unexpected(fault->error);
  return Note(ForwardingDos::CurrentDirectory(drive));
}

std::expected<void, DosError> FaultyDos::ChangeDirectory(std::string_view path) {
  // An injected error returns before forwarding, so the wrapped Dos keeps its current directory.
  if (auto fault = Count(DosCall::ChangeDirectory)) return std::unexpected(fault->error);
  return Note(ForwardingDos::ChangeDirectory(path));
}

std::expected<void, DosError> FaultyDos::EnterDirectory(const DosName& directory) {
  if (auto fault = Count(DosCall::EnterDirectory)) return std::unexpected(fault->error);
  return Note(ForwardingDos::EnterDirectory(directory));
}

// Every override that yields a handle ends here. A refused open adds nothing to open_ and is only
// traced as failed.
std::expected<Handle, DosError> FaultyDos::Opened(std::expected<Handle, DosError> handle) {
  if (handle) open_.insert(*handle);
  return Note(std::move(handle));
}

std::expected<Handle, DosError> FaultyDos::OpenRead(const DosName& name) {
  if (auto fault = Count(DosCall::OpenRead)) return std::unexpected(fault->error);
  return Opened(ForwardingDos::OpenRead(name));
}

std::expected<Handle, DosError> FaultyDos::OpenWrite(const DosName& name) {
  if (auto fault = Count(DosCall::OpenWrite)) return std::unexpected(fault->error);
  return Opened(ForwardingDos::OpenWrite(name));
}

std::expected<Handle, DosError> FaultyDos::Create(const DosName& name) {
  if (auto fault = Count(DosCall::Create)) return std::unexpected(fault->error);
  return Opened(ForwardingDos::Create(name));
}

std::expected<std::size_t, DosError> FaultyDos::Read(Handle handle, std::span<char> buffer) {
  // With an injected error the buffer is left as the caller passed it.
  if (auto fault = Count(DosCall::Read)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Read(handle, buffer));
}

std::expected<std::size_t, DosError> FaultyDos::Write(Handle handle, std::span<const char> bytes) {
  if (auto fault = Count(DosCall::Write)) {
    // A fault without a count, from FailCall or FailAnyCall for instance, is a plain error and
    // nothing is written.
    if (!fault->written) return std::unexpected(fault->error);
    // The limit keeps first(k) within the span: a count of 100 writes 100 of 512 bytes, but 60 of
    // 60.
    const std::size_t k = std::min(*fault->written, bytes.size());
    // A count of zero is answered here, without an empty write reaching the wrapped Dos.
    if (k == 0) return 0;
    return ForwardingDos::Write(handle, bytes.first(k));
  }
  auto written = Note(ForwardingDos::Write(handle, bytes));
  // A short count from the wrapped Dos is a success to Note, so it is marked here: 200 of 512
  // bytes written counts as failed.
  if (written && *written < bytes.size()) trace_.back().failed = true;
  return written;
}

std::expected<void, DosError> FaultyDos::Truncate(Handle handle) {
  if (auto fault = Count(DosCall::Truncate)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Truncate(handle));
}

std::expected<void, DosError> FaultyDos::Seek(Handle handle, std::uint64_t offset) {
  if (auto fault = Count(DosCall::Seek)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Seek(handle, offset));
}

std::expected<void, DosError> FaultyDos::Close(Handle handle) {
  // Removed before the outcome is known, so the handle leaves the set even when the close reports
  // an error.
  open_.erase(handle);
  // The real close still takes place and its own result is dropped, as the caller gets the
  // injected error.
  if (auto fault = Count(DosCall::Close)) {
    (void)ForwardingDos::Close(handle);
    return std::unexpected(fault->error);
  }
  return Note(ForwardingDos::Close(handle));
}

bool FaultyDos::IsSameFile(const DosName& name, Handle handle) const {
  Count(DosCall::IsSameFile);
  return ForwardingDos::IsSameFile(name, handle);
}

bool FaultyDos::AreSameFile(const DosName& a, const DosName& b) const {
  Count(DosCall::AreSameFile);
  return ForwardingDos::AreSameFile(a, b);
}

std::expected<void, DosError> FaultyDos::Claim(const DosName& name) {
  if (auto fault = Count(DosCall::Claim)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Claim(name));
}

std::expected<void, DosError> FaultyDos::CheckClaimUnchanged(const DosName& name) const {
  if (auto fault = Count(DosCall::CheckClaimUnchanged)) return std::unexpected(fault->error);
  return Note(ForwardingDos::CheckClaimUnchanged(name));
}

std::expected<void, DosError> FaultyDos::GuardBackup(const DosName& backup) {
  if (auto fault = Count(DosCall::GuardBackup)) return std::unexpected(fault->error);
  return Note(ForwardingDos::GuardBackup(backup));
}

void FaultyDos::ReleaseBackup() {
  Count(DosCall::ReleaseBackup);
  ForwardingDos::ReleaseBackup();
}

std::expected<Handle, DosError> FaultyDos::CreateReplacement(const DosName& name) {
  if (auto fault = Count(DosCall::CreateReplacement)) return std::unexpected(fault->error);
  // The handle enters open_ like one from Create, and only Close takes it out; putting
  // replacements in place or discarding them leaves the set alone.
  return Opened(ForwardingDos::CreateReplacement(name));
}

std::expected<void, DosError> FaultyDos::PutReplacementsInPlace() {
  // An injected error comes back before the wrapped Dos has put anything in place.
  if (auto fault = Count(DosCall::PutReplacementsInPlace)) return std::unexpected(fault->error);
  return Note(ForwardingDos::PutReplacementsInPlace());
}

void FaultyDos::DiscardReplacements() {
  Count(DosCall::DiscardReplacements);
  ForwardingDos::DiscardReplacements();
}

std::expected<void, DosError> FaultyDos::Rename(const DosName& from, const DosName& to) {
  // On an injected error neither name is touched.
  if (auto fault = Count(DosCall::Rename)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Rename(from, to));
}

std::expected<void, DosError> FaultyDos::CommitAll() {
  if (auto fault = Count(DosCall::CommitAll)) return std::unexpected(fault->error);
  return Note(ForwardingDos::CommitAll());
}

std::expected<void, DosError> FaultyDos::Execute(const DosName& program, std::string_view tail,
                                                 const platform::Environment& environment) {
  // An injected error means the program is not started at all.
  if (auto fault = Count(DosCall::Execute)) return std::unexpected(fault->error);
  return Note(ForwardingDos::Execute(program, tail, environment));
}

}  // namespace support
