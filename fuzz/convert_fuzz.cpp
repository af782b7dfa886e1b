// ConvertMessages on arbitrary sources, against a plain model of the
// conversion.
//
// Input: one byte n, then n bytes that give the sizes of the chunks the system
// hands out in turn (1 to 512 bytes), one byte that repeats the content (1 to
// 16 times, for lines near the length limits), then the source. The model
// splits the source into lines by the line rules (line_model.h) and converts
// message by message with plain string operations. After the conversion ends,
// by returning or by failing, and the files are closed, the output file must
// hold exactly the model's bytes, the console must have had one empty line per
// converted header, and a failure must carry the model's condition.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/CONSOLE.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"
#include "line_model.h"
#include "doubles/fake_console.h"
#include "doubles/memory_dos.h"
#include "base/RUNERROR.h"

namespace {

using talvero::Condition;

constexpr std::size_t Limit = 32767;

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "convert_fuzz: %s\n", what);
  std::abort();
}

struct ModelRun {
  std::string output;
  std::size_t headers = 0;
  std::optional<Condition> failure;
};

// Every occurrence of pattern replaced left to right, searching on behind
// each replacement; nullopt when the text would pass the limit.
std::optional<std::string> ReplaceEvery(const std::string& text, const std::string& pattern,
                                        const std::string& replacement) {
  std::string result;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(pattern, from);
    if (at == std::string::npos) break;
    result.append(text, from, at - from);
    result += replacement;
    from = at + pattern.size();
    if (result.size() + (text.size() - from) > Limit) return std::nullopt;
  }
  result.append(text, from, std::string::npos);
  return result;
}

// The six input lines of a header (index 1 to 6) made into the seven output
// lines, or the failure that stops it.
std::optional<std::vector<std::string>> RewriteHeader(const std::vector<std::string>& in) {
  const std::string& line2 = in[2];
  const std::string& line5 = in[5];
  const std::size_t space = line2.rfind(' ');
  const std::string word = space == std::string::npos ? line2 : line2.substr(space + 1);
  const std::string head = space == std::string::npos ? std::string() : line2.substr(0, space + 1);
  const std::string label = " BBS: " + word;
  if (label.size() > Limit) return std::nullopt;
  const std::size_t paren = line5.rfind('(');
  const std::string tail = paren == std::string::npos ? line5 : line5.substr(paren);
  const std::string replacement = "Conf: " + tail + " ";
  if (replacement.size() > Limit) return std::nullopt;
  const auto replaced = ReplaceEvery(line5, "  Conf: ", replacement);
  if (!replaced) return std::nullopt;
  const std::size_t cut = replaced->rfind('(');
  if (cut == std::string::npos) return std::nullopt;
  return std::vector<std::string>{std::string(75, '='), label, head, in[3], in[4],
                                  replaced->substr(0, cut), std::string(75, '-')};
}

ModelRun ModelConvert(std::string_view source) {
  ModelRun run;
  fuzzing::LineModel lines(source);
  const std::string separator(73, '=');
  auto emit = [&run](const std::string& line) {
    run.output += line;
    run.output += "\r\n";
  };
  auto read = [&](std::string& line) -> bool {
    switch (lines.ReadLine(line)) {
      case fuzzing::LineModel::Outcome::Line: return true;
      case fuzzing::LineModel::Outcome::PastEnd: run.failure = Condition::InputPastEndOfFile; return false;
      case fuzzing::LineModel::Outcome::TooLong: run.failure = Condition::IllegalFunctionCall; return false;
    }
    return false;
  };
  std::vector<std::string> header(7);
  std::size_t start = 1;
  for (;;) {
    for (std::size_t i = start; i <= 6; ++i) {
      if (!read(header[i])) return run;
    }
    const auto rewritten = RewriteHeader(header);
    if (!rewritten) {
      run.failure = Condition::IllegalFunctionCall;
      return run;
    }
    ++run.headers;
    for (const auto& line : *rewritten) emit(line);
    for (;;) {
      if (lines.AtEnd()) return run;
      std::string line;
      if (!read(line)) return run;
      if (line == separator) {
        start = 2;
        break;
      }
      emit(line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunks = data[0] % 16;
  if (size < 2 + chunks) return 0;
  doubles::MemoryDos dos;
  dos.ScheduleReads(data + 1, chunks);
  const std::size_t repeat = 1 + data[1 + chunks] % 16;
  const std::string_view once(reinterpret_cast<const char*>(data + 2 + chunks), size - 2 - chunks);
  std::string source;
  for (std::size_t i = 0; i < repeat; ++i) source += once;
  dos.files["C:\\SOURCE.TXT"] = source;
  dos.files["C:\\$QX7.TXT"] = "old content that must go";

  const ModelRun model = ModelConvert(source);

  doubles::FakeConsole quiet(doubles::FakeConsole::Quiet(doubles::FakeDisplay::Record::Output));
  quiet.keyboard.SetAbsent();
  std::optional<Condition> failure;
  {
    talvero::Console console(quiet.display, quiet.keyboard, quiet.ticks);
    talvero::TextFiles files(dos);
    files.OpenInput("SOURCE.TXT", talvero::SourceFileNumber);
    files.OpenOutput("$QX7.txt", talvero::OutputFileNumber);
    try {
      talvero::ConvertMessages(files, console);
    } catch (const talvero::RunError& error) {
      failure = error.condition();
    }
    files.CloseAll();
    console.RestoreConsole();
  }
  if (failure != model.failure) Fault(failure ? "failed unlike the model" : "succeeded unlike the model");
  if (dos.files["C:\\$QX7.TXT"] != model.output) Fault("output differs from the model");
  std::string blankLines;
  for (std::size_t i = 0; i < model.headers; ++i) blankLines += "\r\n";
  if (quiet.display.Output() != blankLines) Fault("console lines differ from one empty line per message");
  return 0;
}
