// The body copy (TextFiles::CopyLinesUntil, which takes lines in bulk where it
// can) against the loop of AtEnd, ReadLine and WriteLine it stands for, and
// the header write (WriteLines) against seven WriteLine, on arbitrary bytes,
// arbitrary block boundaries and a disk that may fill up.
//
// Input: one byte n, then n bytes that give the sizes of the chunks the system
// hands out in turn (1 to 512 bytes), one byte for the length of a line
// already written before the copy (so that the output's blocks fall anywhere;
// seven lines taken from the content, LF bytes and all, follow it),
// two bytes for the size of the disk (0: no limit), one byte that repeats the
// content (1 to 64 times, for lines near the 32,766-byte limit), then the
// content. Both ways run on a machine of their own; the answer (stopped at
// the separator, at the end, or the condition), the line read after it when
// nothing failed, and the output file once closed must be the same.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "files/TEXTFILE.h"
#include "doubles/memory_dos.h"
#include "base/RUNERROR.h"

namespace {

enum class Way { Loop, Copy };

struct Setup {
  const std::uint8_t* schedule;
  std::size_t chunks;
  std::size_t primed;
  std::size_t diskSize;
  std::string source;
  std::array<std::string_view, 7> header;
};

struct Outcome {
  std::string answer;
  std::string after;
  std::string output;
  bool operator==(const Outcome&) const = default;
};

std::string Answer(const std::optional<talvero::Condition>& failure, bool stopped) {
  if (failure) return "condition " + std::to_string(static_cast<int>(*failure));
  return stopped ? "stopped" : "at end";
}

Outcome Run(Way way, const Setup& setup) {
  const std::string separator(73, '=');
  doubles::MemoryDos dos;
  dos.ScheduleReads(setup.schedule, setup.chunks);
  if (setup.diskSize > 0) dos.diskSize = setup.diskSize;
  dos.files["C:\\SOURCE.TXT"] = setup.source;
  dos.files["C:\\$QX7.TXT"] = "old content that must go";
  Outcome outcome;
  {
    talvero::TextFiles files(dos);
    files.OpenInput("SOURCE.TXT", 1);
    files.OpenOutput("$QX7.txt", 2);
    std::optional<talvero::Condition> failure;
    bool stopped = false;
    try {
      files.WriteLine(2, std::string(setup.primed, 'p'));
      if (way == Way::Copy) {
        files.WriteLines(2, setup.header);
      } else {
        for (const std::string_view line : setup.header) files.WriteLine(2, line);
      }
      if (way == Way::Copy) {
        talvero::Text spill;
        stopped = files.CopyLinesUntil(1, 2, separator, spill);
      } else {
        while (!stopped && files.AtEnd(1) == 0) {
          const talvero::Text line = files.ReadLine(1);
          if (line == separator) {
            stopped = true;
          } else {
            files.WriteLine(2, line);
          }
        }
      }
    } catch (const talvero::RunError& error) {
      failure = error.condition();
    }
    outcome.answer = Answer(failure, stopped);
    // After a failure the run ends: where the source stands then is of no
    // use to anyone, and the copy may have read on into the buffer.
    if (!failure) {
      try {
        outcome.after = files.AtEnd(1) != 0 ? "at end" : "line " + files.ReadLine(1);
      } catch (const talvero::RunError& error) {
        outcome.after = Answer(error.condition(), false);
      }
    }
    for (int attempt = 0; attempt < 3 && files.AnyOpen(); ++attempt) {
      try {
        files.CloseAll();
      } catch (const talvero::RunError&) {
      }
    }
  }
  outcome.output = dos.files["C:\\$QX7.TXT"];
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunks = data[0] % 16;
  if (size < 5 + chunks) return 0;
  const std::uint8_t* settings = data + 1 + chunks;
  Setup setup{data + 1, chunks, settings[0], 0, {}, {}};
  setup.diskSize = (static_cast<std::size_t>(settings[1]) << 8 | settings[2]) * 8;
  const std::size_t repeat = 1 + settings[3] % 64;
  const std::string_view once(reinterpret_cast<const char*>(settings + 4),
                              size - 5 - chunks);
  for (std::size_t i = 0; i < repeat; ++i) setup.source += once;
  // Header lines: pieces of the content between CR bytes, at most 700 bytes
  // each, so that they cross the output's blocks.
  std::string_view rest = setup.source;
  for (std::string_view& line : setup.header) {
    const std::size_t cr = std::min(rest.find('\r'), rest.size());
    line = rest.substr(0, std::min<std::size_t>(cr, 700));
    rest.remove_prefix(std::min(rest.size(), cr + 1));
  }

  const Outcome loop = Run(Way::Loop, setup);
  const Outcome copy = Run(Way::Copy, setup);
  if (copy.answer != loop.answer) {
    std::fprintf(stderr, "bodycopy_fuzz: the copy ends \"%s\", the loop \"%s\"\n",
                 copy.answer.c_str(), loop.answer.c_str());
    std::abort();
  }
  if (copy.after != loop.after) {
    std::fprintf(stderr, "bodycopy_fuzz: after the copy \"%s\", after the loop \"%s\"\n",
                 copy.after.substr(0, 80).c_str(), loop.after.substr(0, 80).c_str());
    std::abort();
  }
  if (copy.output != loop.output) {
    std::fprintf(stderr, "bodycopy_fuzz: outputs differ (%zu and %zu bytes)\n", copy.output.size(),
                 loop.output.size());
    std::abort();
  }
  return 0;
}
