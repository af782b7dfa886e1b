// ForwardingDos: a Dos that hands every call to another Dos.
//
// The base of the test doubles that sit over a real Dos: a double overrides
// only the calls it changes or watches and leaves the rest to this class.
// Its calls come from the one list of Dos calls (dos_calls.h), so that a call
// added to platform::Dos is forwarded without a line here.
//
//   class SlowCommit final : public doubles::ForwardingDos {
//    public:
//     using ForwardingDos::ForwardingDos;
//     std::expected<void, platform::DosError> CommitAll() override { ...; return Target().CommitAll(); }
//   };
#pragma once

#include <type_traits>

#include "doubles/dos_calls.h"
#include "platform/dos.h"

namespace doubles {

class ForwardingDos : public platform::Dos {
 public:
  explicit ForwardingDos(platform::Dos& target) : target_(target) {}

#define TALVERO_FORWARD(Name, Result, Parameters, Arguments, Qualifier) \
  Result Name Parameters Qualifier override { return target_.Name Arguments; }
  TALVERO_DOS_CALLS(TALVERO_FORWARD)
#undef TALVERO_FORWARD

 protected:
  // The Dos every call goes to.
  platform::Dos& Target() const { return target_; }

 private:
  platform::Dos& target_;
};

// A call of platform::Dos missing from the list leaves this class abstract.
static_assert(!std::is_abstract_v<ForwardingDos>, "a call of platform::Dos is missing from dos_calls.h");

}  // namespace doubles
