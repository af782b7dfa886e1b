// Prints how fast ConvertMessages converts a large saved-messages file through
// the real file layer, and how much memory the conversion needed. It makes a
// source of realistic messages (at least the given size) in a temporary
// directory, converts it with PosixDos, TextFiles and a console over a display
// that shows nothing, and removes both files afterwards.
// Usage: convert_bench [MB] [directory]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"
#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/posix_dos.h"
#include "platform/ticks.h"
#include "run/RUNERROR.h"

namespace {

using Clock = std::chrono::steady_clock;

// A display with nothing behind it: lines go nowhere, and nothing is drawn.
class NullDisplay final : public platform::Display {
 public:
  platform::DisplayClass Class() const override { return platform::DisplayClass::Colour; }
  int StartColumns() const override { return 80; }
  int Rows() const override { return 25; }
  platform::LineRoute Lines() const override { return platform::LineRoute::Screen; }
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

class NullKeyboard final : public platform::Keyboard {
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

class NullTicks final : public platform::Ticks {
 public:
  std::int64_t WaitTicks(std::int64_t, const platform::StopCheck&) override { return 0; }
  void Delay(std::chrono::milliseconds) override {}
};

// A small deterministic generator, so that every run converts the same file.
class Random {
 public:
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::size_t Below(std::size_t n) { return Next() % n; }

 private:
  std::uint32_t state_ = 2463534242u;
};

const std::vector<std::string> Boards = {"Lakeside Board Ankara", "The Night Owl Izmir",
                                         "Harbour Lights BBS Kiel", "Moonbase Alpha Graz"};
const std::vector<std::string> Conferences = {"Pascal Echo (PE)", "Sysop Chat (SYS)",
                                              "Amateur Radio (HAM)", "For Sale (4SALE)"};
const std::vector<std::string> Names = {"ANN KRAUSE", "BORIS LENK", "CEM ONAT", "DORA VEIT",
                                        "ALL"};
const std::vector<std::string> Words = {
    "the", "modem", "answer", "baud", "file", "echo", "message", "reply", "sysop",
    "upload", "download", "node", "mail", "thanks", "please", "driver", "printer",
    "disk", "archive", "config", "tonight", "weekend", "version", "works", "again"};

// One message: a separator (or the file's first line), five header lines and
// a body of 5 to 40 lines of up to 75 characters, with now and then an empty
// line, a quoted line or a rule of "=" that is not a separator.
void WriteMessage(std::ofstream& out, Random& random, std::size_t number) {
  out << (number == 0 ? "Saved by DYX" : std::string(73, '=')) << "\r\n";
  out << Boards[random.Below(Boards.size())] << "\r\n";
  out << "From: " << Names[random.Below(Names.size())] << "\r\n";
  out << "To: " << Names[random.Below(Names.size())] << "\r\n";
  out << "  Conf: " << Conferences[random.Below(Conferences.size())] << "\r\n";
  out << "Date: 0" << 1 + random.Below(9) << "-1" << random.Below(10) << "-91  1"
      << random.Below(10) << ":3" << random.Below(10) << "   Msg #" << number << "\r\n";
  const std::size_t lines = 5 + random.Below(36);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t kind = random.Below(20);
    if (kind == 0) {
      out << "\r\n";
      continue;
    }
    if (kind == 1) {
      out << std::string(72 + random.Below(2) * 3, '=') << "\r\n";
      continue;
    }
    std::string line = kind == 2 ? " > " : "";
    const std::size_t width = 30 + random.Below(46);
    while (line.size() < width) {
      if (!line.empty() && line.back() != ' ') line += ' ';
      line += Words[random.Below(Words.size())];
    }
    out << line.substr(0, 75) << "\r\n";
  }
}

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uintmax_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::filesystem::path base =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const std::filesystem::path directory = base / ("convert_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::filesystem::path sourcePath = directory / "MESSAGES.TXT";
  const std::filesystem::path outputPath = directory / "$QX7.TXT";

  const std::uintmax_t wanted = megabytes * 1000 * 1000;
  std::size_t messages = 0;
  {
    std::ofstream out(sourcePath, std::ios::binary);
    Random random;
    while (static_cast<std::uintmax_t>(out.tellp()) < wanted) WriteMessage(out, random, messages++);
  }
  const std::uintmax_t sourceBytes = std::filesystem::file_size(sourcePath);
  const long residentBefore = PeakResidentKilobytes();

  platform::PosixDos dos({{'C', directory.string(), {}}}, 'C');
  talvero::TextFiles files(dos);
  NullDisplay display;
  NullKeyboard keyboard;
  NullTicks ticks;
  talvero::Console console(display, keyboard, ticks);

  const auto start = Clock::now();
  try {
    files.OpenInput("C:\\MESSAGES.TXT", talvero::SourceFileNumber);
    files.OpenOutput("C:\\$QX7.TXT", talvero::OutputFileNumber);
    talvero::ConvertMessages(files, console);
    files.CloseAll();
  } catch (const talvero::RunError& error) {
    std::fprintf(stderr, "conversion failed: %s\n", error.what());
    std::filesystem::remove_all(directory);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uintmax_t outputBytes = std::filesystem::file_size(outputPath);
  std::filesystem::remove_all(directory);

  std::printf("source       %10.1f MB in %zu messages\n",
              static_cast<double>(sourceBytes) / 1e6, messages);
  std::printf("output       %10.1f MB\n", static_cast<double>(outputBytes) / 1e6);
  std::printf("conversion   %10.3f s, %.1f MB/s of source (including the final commit)\n",
              seconds, static_cast<double>(sourceBytes) / 1e6 / seconds);
  std::printf("peak RSS     %10ld kB before the conversion, %ld kB after it\n", residentBefore,
              PeakResidentKilobytes());
  return 0;
}
