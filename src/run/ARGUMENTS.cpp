/*
 * Decides what a command line gets in place of a run: the help, the version, or a refusal.
 * AnswerArguments first sorts the arguments with IsHelp and IsVersion and turns down what it
 * cannot answer, and only then writes to the output stream. The help is built anew for each
 * request by HostUsage, which puts the host's words into the shared text. No state is kept between
 * calls.
 */
#include "run/ARGUMENTS.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>

#include "platform/host_text.h"
#include "run/DIAGNOSIS.h"

namespace talvero {
namespace {

// The help as both hosts print it; each @NAME@ is filled in with the host's
// own words (HostUsage), so that the text stays one.
constexpr std::string_view Usage =
    "Usage: talvero\n"
    "       talvero --check\n"
    "       talvero @SWITCHES@ | --version\n"
    "\n"
    "Converts a file of saved bulletin-board messages into $QX7.txt, the input\n"
    "file of the Parchly printing program. It takes no other arguments: run it\n"
    "from the directory that holds TALVERO.cfg.\n"
    "\n"
    "TALVERO.cfg has two lines, each ended by CR LF: Parchly's directory and the\n"
    "full path of the file to convert, @NAMES@\n"
    "\n"
    "A run replaces $QX7.txt in Parchly's directory (print it before the next\n"
    "run), erases TALVERO.BAK beside the converted file and then gives the\n"
    "converted file that name. To undo a run, rename TALVERO.BAK back.\n"
    "\n"
    "Exit status: 0 converted; 1, 2, 3 the configuration, source or output\n"
    "stage failed (one line on standard error says why, with the message and\n"
    "line of the file to convert at fault; after a failure of the output stage\n"
    "the source keeps its name, unless the failure came after its rename); 4\n"
    "fatal report; 5 converted, but a program that still had the source open\n"
    "added to it afterwards (standard error says how much; the addition is in\n"
    "TALVERO.BAK, not in $QX7.txt); 64 an unknown argument;\n@ENDINGS@\n"
    "\n"
    "  --check      read TALVERO.cfg and the file to convert as a run would and\n"
    "               list every message that would stop a run, with its line;\n"
    "               writes nothing, shows no screen, waits for nothing. Exit\n"
    "               status 0 all would convert, 1 or 2 the configuration or the\n"
    "               file to convert would fail, 3 a message would stop the run\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "@MANUAL@\n";

// Works on a copy of Usage and replaces the first occurrence of each marker, so a marker written
// twice in the text would keep its second copy. A marker that is not found is passed over without
// an error.
std::string HostUsage() {
  // The pairs hold views, not copies: the text behind them has to last until the loop below is
  // done.
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"@SWITCHES@", platform::HelpSwitches()},
      {"@NAMES@", platform::HelpNames()},
      {"@ENDINGS@", platform::HelpEndings()},
      {"@MANUAL@", platform::HelpManual()},
  };
  std::string usage(Usage);
  for (const auto& [marker, words] : parts) {
    if (const auto at = usage.find(marker); at != std::string::npos) {
      // The words may be longer or shorter than the marker, which shifts the rest of the text;
      // each marker is therefore looked up afresh, not at a stored position.
      usage.replace(at, marker.size(), words);
    }
  }
  return usage;
}

bool IsHelp(std::string_view argument) {
  return argument == "--help" || argument == "-h" || platform::IsHostHelpArgument(argument);
}
bool IsVersion(std::string_view argument) { return argument == "--version"; }

}  // namespace

std::optional<int> AnswerArguments(std::span<const std::string_view> arguments,
                                   std::ostream& out, std::ostream& errors) {
  // An empty optional is not the same as one holding 0, which means answered: the caller must test
  // for a value, not for zero.
  if (arguments.empty()) return std::nullopt;
  // The argument named is the one the program does not know, wherever it
  // stands: in "--check --verbose" it is --verbose.
  const auto unknown = std::ranges::find_if(arguments, [](std::string_view a) {
    return !IsHelp(a) && !IsVersion(a) && a != CheckArgument;
  });
  if (unknown != arguments.end()) {
    errors << "talvero: unknown argument '" << Printable(*unknown)
           << "': a run takes none and reads TALVERO.cfg in the current directory"
              " (see talvero --help)\n"
           << std::flush;
    return UsageStatus;
  }
  // A lone --check is refused here as well, so a caller has to handle it before this call.
  if (std::ranges::find(arguments, CheckArgument) != arguments.end()) {
    errors << "talvero: " << CheckArgument << " takes no other argument (see talvero --help)\n"
           << std::flush;
    return UsageStatus;
  }
  // Only help and version arguments are left by now, so the else branch needs no test: "--version
  // -h" prints the version.
  if (IsHelp(arguments.front())) {
    out << HostUsage();
  } else {
    out << "talvero " << Version << '\n' << Licence << '\n';
  }
  // Buffered text may fail only when it is flushed, so the flush has to come before the stream is
  // tested.
  out << std::flush;
  if (!out) {
    errors << "talvero: cannot write to standard output\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace talvero
