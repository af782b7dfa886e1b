// CHECK: what `talvero --check` runs on instead of the machine a run changes.
//
// The check reads TALVERO.cfg and the source exactly as a run would, through
// the same run control, text line files and conversion, and changes nothing.
// It runs on a DOS machine whose writes go nowhere (LookingDos over the host's
// file services: reads and names as the host has them, every file opened for
// writing a sink, every change refused) and on a console that shows nothing
// and waits for nothing: no screen is drawn, no pause is made, no key is read.
#pragma once

#include <cstdint>

#include "platform/display.h"
#include "platform/dos.h"
#include "platform/forwarding_dos.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace talvero {

// The host's file services for reading and naming; what would write or
// change anything writes nowhere or is refused:
//  - OpenWrite, Create and CreateReplacement give a file of nothing (no
//    file is made, cut or replaced): writes to it are taken whole, reads give
//    nothing, and putting replacements in place puts nothing anywhere;
//  - Claim succeeds and takes no lock, so that a run started meanwhile can
//    claim the source; as nothing is claimed, CheckClaimUnchanged finds no
//    claimed file (FileNotFound) and ClaimChanges finds none;
//  - ChangeDirectory, EnterDirectory, Rename, GuardBackup and Execute are
//    refused with AccessDenied, and CommitAll has nothing to write;
//  - the finishing work's looks (CheckErasable, PrepareRename, which finds
//    nothing claimed, CheckEnterable) and the host's names are the host's.
class LookingDos final : public platform::ForwardingDos {
 public:
  explicit LookingDos(platform::Dos& host) : ForwardingDos(host) {}

  std::expected<void, platform::DosError> ChangeDirectory(std::string_view path) override;
  std::expected<void, platform::DosError> EnterDirectory(
      const platform::DosName& directory) override;
  platform::OpenedFile OpenWrite(const platform::DosName& name) override;
  platform::OpenedFile Create(const platform::DosName& name) override;
  platform::OpenedFile CreateReplacement(const platform::DosName& name) override;
  std::expected<void, platform::DosError> PutReplacementsInPlace() override;
  void DiscardReplacements() override;
  std::expected<void, platform::DosError> Claim(const platform::DosName& name) override;
  std::expected<void, platform::DosError> CheckClaimUnchanged(
      const platform::DosName& name) const override;
  platform::ClaimChange ClaimChanges() const override;
  std::expected<void, platform::DosError> GuardBackup(const platform::DosName& backup) override;
  void ReleaseBackup() override;
  std::expected<void, platform::DosError> Rename(const platform::DosName& from,
                                                 const platform::DosName& to) override;
  std::expected<void, platform::DosError> CommitAll() override;
  std::expected<void, platform::DosError> Execute(const platform::DosName& program,
                                                  std::string_view tail,
                                                  const platform::Environment& environment) override;
};

// A display with no screen: it draws nothing, sounds nothing, and drops the
// printed lines (the conversion's empty line per message).
class BlankDisplay final : public platform::Display {
 public:
  platform::DisplayClass Class() const override { return platform::DisplayClass::Colour; }
  int StartColumns() const override { return 80; }
  int Rows() const override { return 25; }
  platform::LineRoute Lines() const override { return platform::LineRoute::StandardOutput; }
  bool OutputIsTerminal() const override { return false; }
  void SetMode(int) override {}
  void Show(const platform::ScreenView&) override {}
  void SetBorder(int) override {}
  void Bell() override {}
  void HideCursor() override {}
  void ShowCursor(platform::Position) override {}
  platform::Position CursorPosition() override { return {}; }
  void Release(platform::Position) override {}
  void Resume() override {}
  void Restore(platform::Position) override {}
  void WriteOutput(std::string_view) override {}
};

// No keyboard: nothing waits, nothing is read.
class NoKeyboard final : public platform::Keyboard {
 public:
  bool Present() const override { return false; }
  bool InputIsTerminal() const override { return false; }
  std::size_t WaitingCount() override { return 0; }
  void DiscardWaiting() override {}
  void ReadKey(const platform::StopCheck&) override {}
  void Release() override {}
  void Resume() override {}
  void Restore() override {}
};

// A clock whose waits are over at once.
class NoWaitTicks final : public platform::Ticks {
 public:
  std::int64_t WaitTicks(std::int64_t count, const platform::StopCheck&) override {
    return count > 0 ? count : 0;
  }
  void Delay(std::chrono::milliseconds) override {}
};

}  // namespace talvero
