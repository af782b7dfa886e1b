// A display, keyboard and timer that show nothing and wait for nothing, for
// the fuzz targets: printed lines go to "standard output", which only counts
// the bytes it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace fuzzing {

class QuietDisplay final : public platform::Display {
 public:
  std::string output;        // what PrintLine sent to standard output
  bool keepOutput = true;    // false: only count it
  std::size_t outputBytes = 0;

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
  void WriteOutput(std::string_view bytes) override {
    outputBytes += bytes.size();
    if (keepOutput) output += bytes;
  }
};

class QuietKeyboard final : public platform::Keyboard {
 public:
  bool Present() const override { return false; }
  bool InputIsTerminal() const override { return false; }
  std::size_t WaitingCount() override { return 0; }
  void DiscardWaiting() override {}
  void ReadKey() override {}
  void Release() override {}
  void Resume() override {}
  void Restore() override {}
};

class QuietTicks final : public platform::Ticks {
 public:
  std::int64_t WaitTicks(std::int64_t count, const platform::StopCheck&) override {
    return count > 0 ? count : 0;
  }
  void Delay(std::chrono::milliseconds) override {}
};

}  // namespace fuzzing
