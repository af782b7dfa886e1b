// ConversionPaths: one conversion run both ways, in one pass over the
// buffers and line by line, on the same source and machine, with all that
// either leaves behind, for the tests and the fuzz target that hold the one
// pass to the line rules.
//
// The machine is a MemoryDos that hands the source out in chunks of the
// sizes scheduled (so that the buffer's edges fall where a case wants them)
// on a disk of the size given, under a FaultyDos that fails one call or cuts
// one write short, under a OneWritePerBlock, so that every block written is
// a call of its own, which a fault can hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/RUNERROR.h"
#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "doubles/dos_calls.h"
#include "doubles/fake_console.h"
#include "doubles/faulty_dos.h"
#include "doubles/memory_dos.h"
#include "doubles/one_write_per_block.h"
#include "files/TEXTFILE.h"

namespace doubles {

struct PathMachine {
  std::vector<std::size_t> chunks;                  // read sizes, in turn; none: whole requests
  std::size_t diskSize = static_cast<std::size_t>(-1);
  int failingCall = 0;  // this failable call fails (0: none)
  int shortWrite = 0;   // this write writes only `shortBy` bytes (0: none)
  std::size_t shortBy = 0;
};

// All that a conversion left behind.
struct PathRun {
  std::string failure;  // the condition's text, or empty
  talvero::ConversionPlace place;
  std::uint64_t lines = 0;  // TextFiles::LinesRead of the source once it ended
  std::string console;      // what the console printed
  std::string output;       // the output file once every file is closed
  std::vector<std::string> calls;  // every failable call, "Write!" for a failed one
  bool operator==(const PathRun&) const = default;
};

inline PathRun RunConversion(talvero::ConversionPath path, std::string_view source,
                             const PathMachine& machine) {
  MemoryDos memory;
  memory.readSchedule = machine.chunks;
  memory.diskSize = machine.diskSize;
  memory.files["C:\\SOURCE.TXT"] = std::string(source);
  memory.files["C:\\$QX7.TXT"] = "old content that must go";
  FaultyDos faulty(memory);
  OneWritePerBlock dos(faulty);
  FakeConsole quiet(FakeConsole::Quiet(FakeDisplay::Record::Output));
  quiet.keyboard.SetAbsent();
  PathRun run;
  {
    talvero::Console console(quiet.display, quiet.keyboard, quiet.ticks);
    talvero::TextFiles files(dos);
    files.OpenInput("SOURCE.TXT", talvero::SourceFileNumber);
    files.OpenOutput("$QX7.txt", talvero::OutputFileNumber);
    if (machine.failingCall > 0) {
      faulty.FailAnyCall(faulty.FailableCalls() + machine.failingCall,
                         platform::DosError::GeneralFailure);
    }
    if (machine.shortWrite > 0) {
      faulty.ShortWrite(faulty.Calls(DosCall::Write) + machine.shortWrite, machine.shortBy);
    }
    try {
      talvero::ConvertMessages(files, console, run.place, talvero::ConversionStart::FirstMessage,
                               path);
    } catch (const talvero::RunError& error) {
      run.failure = talvero::ConditionText(error.condition());
    }
    run.lines = files.LinesRead(talvero::SourceFileNumber);
    // Closed as the failure screen closes them: until nothing is open.
    for (int tries = 0; files.AnyOpen() && tries < 4; ++tries) {
      try {
        files.CloseAll();
      } catch (const talvero::RunError&) {
      }
    }
    console.RestoreConsole();
  }
  run.console = quiet.display.Output();
  run.output = memory.files["C:\\$QX7.TXT"];
  for (const Traced& traced : faulty.Trace()) {
    run.calls.push_back(DosCallName(traced.call) + (traced.failed ? "!" : ""));
  }
  return run;
}

// The first thing in which two runs differ, or empty when none does.
inline std::string Difference(const PathRun& a, const PathRun& b) {
  if (a.failure != b.failure) return "failure: " + a.failure + " / " + b.failure;
  if (!(a.place == b.place)) {
    auto text = [](const talvero::ConversionPlace& place) {
      return "phase " + std::to_string(static_cast<int>(place.phase)) + " message " +
             std::to_string(place.message) + " header line " + std::to_string(place.headerLine) +
             " slot " + std::to_string(place.slot) + " separator slot " +
             std::to_string(place.separatorSlot);
    };
    return "place: " + text(a.place) + " / " + text(b.place);
  }
  if (a.lines != b.lines) {
    return "lines read: " + std::to_string(a.lines) + " / " + std::to_string(b.lines);
  }
  if (a.console != b.console) return "console output";
  if (a.output != b.output) {
    return "output: " + std::to_string(a.output.size()) + " / " + std::to_string(b.output.size()) +
           " bytes";
  }
  if (a.calls != b.calls) {
    return "calls: " + std::to_string(a.calls.size()) + " / " + std::to_string(b.calls.size());
  }
  return {};
}

}  // namespace doubles
