// TextFiles::ReadLine and AtEnd on arbitrary bytes with arbitrary block
// boundaries, against the line rules written out plainly (line_model.h).
//
// Input: one byte n, then n bytes that give the sizes of the chunks the system
// hands out in turn (1 to 512 bytes), one byte whose bits say before which
// reads an AtEnd is asked, one byte that repeats the content (1 to 64 times,
// so that lines near the 32,766-byte limit are cheap to reach), then the
// content. Every line, every AtEnd answer and the final "Input past end of
// file" must be the model's; no request to the system may exceed 64 KiB,
// and once the end has been met nothing more may be read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/TEXTFILE.h"
#include "line_model.h"
#include "doubles/memory_dos.h"
#include "base/RUNERROR.h"

namespace {

[[noreturn]] void Fault(const char* what, std::size_t lineNumber) {
  std::fprintf(stderr, "readline_fuzz: %s (line %zu)\n", what, lineNumber);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunks = data[0] % 16;
  if (size < 3 + chunks) return 0;
  doubles::MemoryDos dos;
  dos.ScheduleReads(data + 1, chunks);
  const std::uint8_t atEndBits = data[1 + chunks];
  const std::size_t repeat = 1 + data[2 + chunks] % 64;
  const std::string_view once(reinterpret_cast<const char*>(data + 3 + chunks), size - 3 - chunks);
  std::string content;
  for (std::size_t i = 0; i < repeat; ++i) content += once;
  dos.files["C:\\SOURCE.TXT"] = content;

  fuzzing::LineModel model(content);
  talvero::TextFiles files(dos);
  files.OpenInput("SOURCE.TXT", 1);
  std::size_t readsAtEnd = 0;
  for (std::size_t number = 1;; ++number) {
    if ((atEndBits >> (number % 8)) & 1) {
      const std::int16_t atEnd = files.AtEnd(1);
      if (atEnd != (model.AtEnd() ? -1 : 0)) Fault("AtEnd differs from the model", number);
    }
    std::string expected;
    const auto outcome = model.ReadLine(expected);
    std::string line;
    talvero::Condition condition{};
    bool failed = false;
    try {
      line = files.ReadLine(1);
    } catch (const talvero::RunError& error) {
      failed = true;
      condition = error.condition();
    }
    if (outcome == fuzzing::LineModel::Outcome::TooLong) {
      if (!failed || condition != talvero::Condition::IllegalFunctionCall) {
        Fault("a line longer than 32,766 bytes did not fail with Illegal function call", number);
      }
      break;
    }
    if (outcome == fuzzing::LineModel::Outcome::PastEnd) {
      if (!failed || condition != talvero::Condition::InputPastEndOfFile) {
        Fault("reading at the end did not fail with Input past end of file", number);
      }
      // Once at the end, the file is never read again.
      readsAtEnd = dos.reads;
      if (files.AtEnd(1) != -1) Fault("AtEnd after the end is not -1", number);
      try {
        (void)files.ReadLine(1);
        Fault("a second read at the end succeeded", number);
      } catch (const talvero::RunError&) {
      }
      if (dos.reads != readsAtEnd) Fault("the file was read again after its end", number);
      break;
    }
    if (failed) Fault("ReadLine failed where the model has a line", number);
    if (line != expected) Fault("line differs from the model", number);
  }
  if (dos.largestRequest > 65536) Fault("a read asked for more than 64 KiB", 0);
  if (dos.readsAfterEnd > 0) Fault("the file was read after a read of 0 bytes", 0);
  files.CloseAll();
  if (dos.OpenCount() != 0) Fault("a handle was left open", 0);
  return 0;
}
