// talvero --check against a real run, on arbitrary sources.
//
// Input: one byte n, then n bytes that give the sizes of the chunks the system
// hands out in turn, one byte that repeats the content (1 to 16 times), then
// the source. The same machine (TALVERO.cfg, the source, a COMSPEC that names
// no program) is given once to a whole run and once to the check. The check
// must agree with the run:
//  - it says that all would convert (status 0) exactly when the run's
//    conversion went through to the finishing work, and then counts the
//    messages the run printed an empty line for;
//  - it ends with status 3 exactly when the run's conversion failed, its
//    first listed line is the run's line on standard error word for word, and
//    its last line counts the messages converted before it as the run did;
//  - it ends with status 3 with its last line on the finishing work exactly
//    when the run's finishing work found, before it changed anything, that
//    it could not finish, and its first listed line is the run's line;
//  - it ends with status 2 only for an empty source or one saved as UTF-16, which the run also meets
//    at its first read;
//  - and it leaves every file of the machine as it was.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "doubles/fake_console.h"
#include "doubles/memory_dos.h"
#include "platform/system.h"
#include "run/CHECK.h"
#include "run/DIAGNOSIS.h"
#include "run/TALVERO.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "check_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run's line as the check lists it: without what the run says of the
// $QX7.txt it left, which the check, writing nothing, does not say. Empty
// when the line says it more than once.
std::string AsTheCheckListsIt(std::string line) {
  const std::string_view note = talvero::ConversionStoppedNote;
  const std::size_t at = line.find(note);
  if (at == std::string::npos) return line;
  line.erase(at, note.size());
  return line.find(note) == std::string::npos ? line : std::string();
}

void Prepare(doubles::MemoryDos& dos, const std::uint8_t* sizes, std::size_t chunks,
             const std::string& source) {
  dos.ScheduleReads(sizes, chunks);
  dos.files["C:\\TALVERO.CFG"] = "\r\n\\SAVED.TXT\r\n";
  dos.files["C:\\SAVED.TXT"] = source;
}

// The empty lines the run printed after its greeting: one per converted
// message, and the first line of its ending.
std::size_t EmptyLinesAfterGreeting(const std::string& printed) {
  const std::string greeting = " Converting your DYX files now.\r\n";
  const std::size_t at = printed.find(greeting);
  if (at == std::string::npos) return 0;
  std::size_t count = 0;
  for (std::size_t i = at + greeting.size(); printed.compare(i, 2, "\r\n") == 0; i += 2) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunks = data[0] % 16;
  if (size < 2 + chunks) return 0;
  const std::size_t repeat = 1 + data[1 + chunks] % 16;
  const std::string_view once(reinterpret_cast<const char*>(data + 2 + chunks), size - 2 - chunks);
  std::string source;
  for (std::size_t i = 0; i < repeat; ++i) source += once;
  const platform::Environment environment = {"COMSPEC=C:\\SHELL.COM"};

  doubles::MemoryDos runDos;
  Prepare(runDos, data + 1, chunks, source);
  doubles::FakeConsole quiet(doubles::FakeConsole::Quiet(doubles::FakeDisplay::Record::Output));
  quiet.keyboard.SetAbsent();
  std::ostringstream runErrors;
  talvero::Ending run = talvero::Ending::Success;
  {
    platform::System system{runDos, quiet.display, quiet.keyboard, quiet.ticks, environment};
    run = talvero::RunSequence(system, runErrors);
  }

  doubles::MemoryDos checkDos;
  Prepare(checkDos, data + 1, chunks, source);
  const auto filesBefore = checkDos.files;
  talvero::LookingDos looking(checkDos);
  talvero::BlankDisplay display;
  talvero::NoKeyboard noKeyboard;
  talvero::NoWaitTicks noWait;
  std::ostringstream out;
  talvero::Ending check = talvero::Ending::Success;
  {
    platform::System system{looking, display, noKeyboard, noWait, environment};
    check = talvero::CheckSequence(system, out);
  }
  if (checkDos.files != filesBefore) Fault("the check changed a file");
  if (checkDos.OpenCount() != 0) Fault("the check left a file open");

  const std::string runLine = runErrors.str();
  const auto lines = LinesOf(out.str());
  if (lines.empty()) Fault("the check said nothing");
  if (out.str().find(talvero::ConversionStoppedNote) != std::string::npos) {
    Fault("the check speaks of a $QX7.txt it did not write", out.str());
  }
  // The run's conversion went through when its ending is the finishing
  // work's: the interpreter that COMSPEC names is not there.
  // The finishing work's look ahead, which stops a run before its erase,
  // comes after the whole conversion too.
  // The words are the program's only where they stand after the line's last
  // quoted text: a quoted line of the source may hold them too.
  const std::size_t unchanged = runLine.rfind("; nothing was erased or renamed");
  const std::size_t lastQuote = runLine.rfind('"');
  const bool finishing =
      unchanged != std::string::npos && (lastQuote == std::string::npos || unchanged > lastQuote);
  const bool converted =
      run == talvero::Ending::Success ||
      runLine.starts_with("talvero: output stage: Illegal function call: C:\\SHELL.COM");
  const std::size_t printed = EmptyLinesAfterGreeting(quiet.display.Output());

  if (run == talvero::Ending::SourceFailure && check != talvero::Ending::SourceFailure) {
    Fault("the run refused the source, the check did not", out.str() + runLine);
  }
  switch (check) {
    case talvero::Ending::Success: {
      if (!converted) Fault("the check says all convert, the run did not", out.str() + runLine);
      // The ending's first line (the farewell's or the failure screen's) is
      // empty too.
      const std::size_t messages = printed - 1;
      const std::string count =
          std::to_string(messages) + (messages == 1 ? " message" : " messages");
      if (printed < 1000 && !lines.back().starts_with(count + ":")) {
        Fault("the check counts other messages than the run converted", out.str());
      }
      break;
    }
    case talvero::Ending::OutputFailure: {
      if (lines.back().find("would stop in its finishing work") != std::string::npos) {
        // The whole file converts, and the finishing work would fail before
        // it changed anything, as it did for the run.
        // Its line is the run's but for what the run says of the $QX7.txt it
        // left; notes on near-separators may stand before it.
        const std::string left =
            "; $QX7.txt is the new conversion already, so the next run converts the same "
            "messages again";
        std::string expected = runLine;
        if (const auto at = expected.find(left); at != std::string::npos) expected.erase(at, left.size());
        const auto listed = std::find_if(lines.begin() + 1, lines.end(), [](const std::string& line) {
          return line.starts_with("talvero: ");
        });
        if (!finishing || listed == lines.end() || *listed + "\n" != expected) {
          Fault("the check's finishing failure is not the run's", out.str() + runLine);
        }
        const std::size_t messages = printed - 1;
        if (printed < 1000 &&
            !lines.back().starts_with(std::to_string(messages) +
                                      (messages == 1 ? " message " : " messages "))) {
          Fault("the check counts other messages than the run converted", out.str());
        }
        break;
      }
      if (finishing) Fault("the run failed in its finishing work, the check did not", out.str());
      // An empty source ends the run on the output stage, and the check so.
      if (lines.back() == "no message: the file to convert is empty") {
        if (!source.empty() && source.front() != '\x1A') {
          Fault("the check calls a file empty that is not", out.str());
        }
        if (run != talvero::Ending::OutputFailure || lines.size() != 3 ||
            lines[1] + "\n" != AsTheCheckListsIt(runLine)) {
          Fault("the check's empty source is not the run's", out.str() + runLine);
        }
        break;
      }
      if (converted || run != talvero::Ending::OutputFailure) {
        Fault("the check says a message stops the run, the run did not stop", out.str() + runLine);
      }
      if (lines.size() < 3 || lines[1] + "\n" != AsTheCheckListsIt(runLine)) {
        Fault("the check's first failure is not the run's", out.str() + runLine);
      }
      // The failure screen's first line is empty too.
      const std::string before = "with " + std::to_string(printed - 1) + " converted before it";
      if (printed < 1000 && !lines.back().ends_with(before)) {
        Fault("the check counts other converted messages than the run", out.str());
      }
      break;
    }
    case talvero::Ending::SourceFailure:
      if (run != talvero::Ending::SourceFailure) {
        Fault("the check fails on the source stage, the run did not", out.str() + runLine);
      }
      break;
    case talvero::Ending::ConfigFailure:
    case talvero::Ending::FatalReport:
    case talvero::Ending::SourceChangedAfterRename:
      Fault("the check ended otherwise than a run can on this machine", out.str() + runLine);
  }
  return 0;
}
