// A fault for a FaultyDos as a plain value, for the rows of test tables: none,
// a call that the system refuses, a Write that finds the disk full, or a
// call that finds no memory.
//
//   const Injected fault = Refuse(DosCall::OpenRead, 1, DosError::SharingViolation);
//   SCOPED_TRACE(FaultName(fault));  // "OpenRead #1 refused: SharingViolation (32)"
//   Inject(dos, fault);
#pragma once

#include <cstddef>
#include <string>

#include "platform/dos.h"
#include "doubles/faulty_dos.h"

namespace doubles {

struct Injected {
  enum class Kind { None, Refusal, FullDisk, NoMemory };
  Kind kind = Kind::None;
  DosCall call = DosCall::Write;
  int nth = 0;  // which call of the operation, from 1
  platform::DosError error = platform::DosError::GeneralFailure;
  std::size_t fits = 0;  // FullDisk: the bytes of the write the disk still takes
};

inline constexpr Injected NoFault{};

// The nth call of the operation returns the error.
constexpr Injected Refuse(DosCall call, int nth, platform::DosError error) {
  return {Injected::Kind::Refusal, call, nth, error, 0};
}

// The nth Write writes only its first `fits` bytes and returns that count.
constexpr Injected DiskFullAtWrite(int nth, std::size_t fits) {
  return {Injected::Kind::FullDisk, DosCall::Write, nth, platform::DosError::GeneralFailure, fits};
}

// The nth call of the operation throws std::bad_alloc: the host has no
// memory for what it makes (a file's buffers, at its opening).
constexpr Injected NoMemoryAt(DosCall call, int nth) {
  return {Injected::Kind::NoMemory, call, nth, platform::DosError::InsufficientMemory, 0};
}

// "no fault", "OpenRead #1 refused: SharingViolation (32)", "Write #2 finds
// the disk full after 100 bytes".
std::string FaultName(const Injected& fault);

// Marks the fault on the wrapper; like every mark, it fires once.
void Inject(FaultyDos& dos, const Injected& fault);

}  // namespace doubles
