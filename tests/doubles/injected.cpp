/*
 * Turns a fault held as a value into words for a test's trace or into a mark on a FaultyDos; the
 * kind decides which of the other fields count.
 */
#include "doubles/injected.h"

#include "doubles/dos_names.h"

namespace doubles {

std::string FaultName(const Injected& fault) {
  const std::string call = DosCallName(fault.call) + " #" + std::to_string(fault.nth);
  switch (fault.kind) {
    case Injected::Kind::None: return "no fault";
    case Injected::Kind::Refusal: return call + " refused: " + DosErrorName(fault.error);
    case Injected::Kind::FullDisk:
      return call + " finds the disk full after " + std::to_string(fault.fits) + " bytes";
    case Injected::Kind::NoMemory: return call + " finds no memory";
  }
  return "?";
}

void Inject(FaultyDos& dos, const Injected& fault) {
  switch (fault.kind) {
    case Injected::Kind::None: return;
    case Injected::Kind::Refusal: return dos.FailCall(fault.call, fault.nth, fault.error);
    // The fault's call is not passed on: nth counts Writes here, whatever call the value names.
    case Injected::Kind::FullDisk: return dos.ShortWrite(fault.nth, fault.fits);
    case Injected::Kind::NoMemory: return dos.ExhaustMemory(fault.call, fault.nth);
  }
}

}  // namespace doubles
