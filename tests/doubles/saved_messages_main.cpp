// talvero-saved-messages: prints a saved-messages source made by the
// generator of the tests (MakeMessages), for the scripts that run the built
// program (tools/memcheck), so that they lay out the same messages as the
// tests instead of a copy of the generator.
//
//   talvero-saved-messages MESSAGES BODY-LINES [--converted]
//
// MESSAGES messages numbered from 1, each with BODY-LINES body lines; with
// --converted, what the program makes of them instead.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "doubles/saved_messages.h"

int main(int argc, char** argv) {
  const bool converted = argc == 4 && std::string_view(argv[3]) == "--converted";
  if (argc != 3 && !converted) {
    std::fprintf(stderr, "usage: talvero-saved-messages MESSAGES BODY-LINES [--converted]\n");
    return 64;
  }
  const int messages = std::atoi(argv[1]);
  const int bodyLines = std::atoi(argv[2]);
  if (messages < 1 || bodyLines < 0) {
    std::fprintf(stderr, "talvero-saved-messages: at least one message, no negative body lines\n");
    return 64;
  }
  const doubles::Messages made =
      doubles::MakeMessages({.atLeastMessages = messages, .bodyLines = bodyLines});
  const std::string& bytes = converted ? made.converted : made.source;
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
