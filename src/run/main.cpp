// talvero: builds the host's DOS machine and console and runs the program once.
// A run takes no arguments; --check looks at what a run would meet and changes
// nothing; --help and --version answer and end, and any other argument is
// refused, before the terminal is opened or any file touched.
#include <iostream>
#include <new>
#include <source_location>
#include <string_view>
#include <vector>

#include "base/RUNERROR.h"
#include "platform/host.h"
#include "platform/system.h"
#include "run/ARGUMENTS.h"
#include "run/CHECK.h"
#include "run/TALVERO.h"

namespace {

// talvero --check: the host's file services seen through LookingDos, and no
// console at all, so that nothing is drawn, written or waited for.
int Check() {
  platform::LookingHost host = platform::OpenHostToLook();
  talvero::LookingDos dos(*host.dos);
  talvero::BlankDisplay display;
  talvero::NoKeyboard keyboard;
  talvero::NoWaitTicks ticks;
  platform::System system{dos, display, keyboard, ticks, std::move(host.environment)};
  return static_cast<int>(talvero::CheckSequence(system, std::cout));
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcess();
  // Before anything allocates: an allocation that finds no memory must be
  // able to raise its error, however little is left.
  if (!talvero::PrepareForExhaustion()) {
    return static_cast<int>(
        talvero::ReportExhaustedStart(std::cerr, std::source_location::current()));
  }
  try {
    const talvero::AtWork starting;
    if (argc == 2 && std::string_view(argv[1]) == talvero::CheckArgument) return Check();
    if (argc > 1) {
      const std::vector<std::string_view> arguments(argv + 1, argv + argc);
      if (const auto status = talvero::AnswerArguments(arguments, std::cout, std::cerr)) {
        return *status;
      }
    }
    // The console comes first, so that its signal handlers guard the
    // terminal for the whole run.
    platform::Host host = platform::OpenHost();
    platform::System system{*host.dos,  *host.display, *host.keyboard, *host.ticks,
                            std::move(host.environment), std::move(host.bundledInterpreter)};
    const talvero::Ending ending = talvero::RunSequence(system, std::cerr);
    return static_cast<int>(ending);
  } catch (const std::bad_alloc& exhausted) {
    // No memory for the host's machine or its console: the run cannot begin,
    // and what was made of the console has been given back.
    return static_cast<int>(talvero::ReportExhaustedStart(std::cerr, talvero::PlaceOf(exhausted)));
  }
}
