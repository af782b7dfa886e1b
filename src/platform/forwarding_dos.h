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
#include <optional>
#include <string>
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

  // The finishing work's looks and the host's words on names and holders,
  // which the base answers for a host that cannot tell (and so are no calls
  // the doubles count or fail), go to the machine as well.
  std::expected<void, DosError> CheckErasable(const DosName& name) const override {
    return target_.CheckErasable(name);
  }
  std::expected<void, DosError> PrepareRename(const DosName& name) override {
    return target_.PrepareRename(name);
  }
  std::expected<void, DosError> CheckEnterable(const DosName& directory) const override {
    return target_.CheckEnterable(directory);
  }
  std::optional<std::string> HostNameRefusal(const DosName& name, NameUse use) const override {
    return target_.HostNameRefusal(name, use);
  }
  std::optional<std::string> HolderOf(const DosName& name) const override {
    return target_.HolderOf(name);
  }
  bool IsDevice(const DosName& name) const override { return target_.IsDevice(name); }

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
