// ForwardingDos and ForwardingFile: a machine and a file that hand every
// call to another, generated from the lists of calls (dos_calls.h).
//
// The base of every machine that sits over another (the check's LookingDos,
// the test doubles): it overrides only the calls it changes or watches and
// leaves the rest to these classes. A ForwardingDos hands back the files its
// target opens as they are; a machine that must see or change what is done
// with a file wraps it in a ForwardingFile of its own.
//
//   class SlowCommit final : public platform::ForwardingDos {
//    public:
//     using ForwardingDos::ForwardingDos;
//     std::expected<void, platform::DosError> CommitAll() override {
//       ...; return Target().CommitAll(); }
//   };
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/dos.h"
#include "platform/dos_calls.h"
#include "platform/dos_file.h"

namespace platform {

class ForwardingDos : public Dos {
 public:
  explicit ForwardingDos(Dos& target) : target_(target) {}

#define TALVERO_FORWARD(Name, Result, Parameters, Arguments, Qualifier) \
  Result Name Parameters Qualifier override { return target_.Name Arguments; }
  TALVERO_DOS_CALLS(TALVERO_FORWARD)
#undef TALVERO_FORWARD

 protected:
  // The machine every call goes to.
  Dos& Target() const { return target_; }

 private:
  Dos& target_;
};

class ForwardingFile : public DosFile {
 public:
  explicit ForwardingFile(std::unique_ptr<DosFile> target) : target_(std::move(target)) {}

#define TALVERO_FORWARD(Name, Result, Parameters, Arguments, Qualifier) \
  Result Name Parameters Qualifier override { return target_->Name Arguments; }
  TALVERO_DOS_FILE_CALLS(TALVERO_FORWARD)
#undef TALVERO_FORWARD

 protected:
  // The file every call goes to.
  DosFile& Target() const { return *target_; }

 private:
  std::unique_ptr<DosFile> target_;
};

// A call of Dos or DosFile missing from the lists leaves its class abstract.
static_assert(!std::is_abstract_v<ForwardingDos>, "a call of Dos is missing from dos_calls.h");
static_assert(!std::is_abstract_v<ForwardingFile>,
              "a call of DosFile is missing from dos_calls.h");

}  // namespace platform
