// The one-pass conversion against the line-by-line one: both run on the same
// source and machine (doubles/conversion_paths.h), and everything they leave
// must be the same: the output, the condition of a failure, the place of the
// conversion, the lines read, the console's lines and every call made to the
// system with its outcome.
//
// Input: one byte n, then n % 16 bytes that give the sizes of the chunks the
// system hands out in turn (b % 128 * 8 + b / 128 + 1 bytes: 1 to 1,017, so
// that a block's edge falls anywhere in a message), one byte of forms, two
// bytes of a fault, then the text. The forms: bit 0 makes every LF of the
// text a CR LF, bit 1 every "~" a separator line's 73 "=", bits 2 to 5 repeat
// the text 1 to 16 times. The fault: its first byte % 4 is none, a disk that
// holds only 13 times the second byte, that failable call failing, or that
// write cut short.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/CONVERT.h"
#include "doubles/conversion_paths.h"

namespace {

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "onepass_fuzz: the two ways differ in %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunks = data[0] % 16;
  if (size < 4 + chunks) return 0;
  doubles::PathMachine machine;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::uint8_t b = data[1 + i];
    machine.chunks.push_back(static_cast<std::size_t>(b % 128) * 8 + b / 128 + 1);
  }
  const std::uint8_t forms = data[1 + chunks];
  const std::uint8_t kind = data[2 + chunks] % 4;
  const std::uint8_t value = data[3 + chunks];
  if (kind == 1) machine.diskSize = static_cast<std::size_t>(value) * 13;
  if (kind == 2) machine.failingCall = 1 + value;
  if (kind == 3) {
    machine.shortWrite = 1 + value % 32;
    machine.shortBy = value / 32 * 70;
  }

  std::string text;
  for (std::size_t i = 4 + chunks; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if ((forms & 1) != 0 && c == '\n') {
      text += "\r\n";
    } else if ((forms & 2) != 0 && c == '~') {
      text += std::string(73, '=');
    } else {
      text += c;
    }
  }
  std::string source;
  for (int i = 0; i <= (forms >> 2) % 16; ++i) source += text;

  const doubles::PathRun onePass =
      doubles::RunConversion(talvero::ConversionPath::OnePass, source, machine);
  const doubles::PathRun lineByLine =
      doubles::RunConversion(talvero::ConversionPath::LineByLine, source, machine);
  if (const std::string difference = doubles::Difference(onePass, lineByLine);
      !difference.empty()) {
    Fault(difference);
  }
  return 0;
}
