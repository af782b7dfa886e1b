// The host's words to users on Linux: drive C: is the root directory, sed
// gives a file CR LF line ends, the manual is a manual page.
#include "platform/host_text.h"

#include "platform/environment.h"

namespace platform {

std::string_view HelpSwitches() { return "--help"; }

bool IsHostHelpArgument(std::string_view) { return false; }

std::string_view HelpNames() {
  return "both as DOS names (drive C: is the root\n"
         "of this machine, so C:\\HOME\\ANN\\MAIL is /home/ann/mail).";
}

std::string_view HelpEndings() { return "128+n a signal ended the run (130 Ctrl-C)."; }

std::string_view HelpManual() { return "More in the manual page: man talvero"; }

std::string LineEndCommand(std::string_view file) {
  return "sed -i 's/$/\\r/' " + std::string(file);
}

std::string MissingDriveHint(char drive, char current) {
  return std::string("drive ") + drive + ": does not exist here: " + current +
         ": is the root of this machine (/), its only drive, so write " + current +
         ":\\HOME\\... for /home/...";
}

std::string InterpreterAdvice(std::string_view bundled) {
  std::string advice = std::string("the command interpreter of this machine is ") +
                       BundledInterpreterName + ", installed beside talvero";
  if (!bundled.empty()) advice += ": unset COMSPEC, or set it to " + std::string(bundled);
  return advice;
}

std::string SourceModule(std::string_view file) {
  if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file.substr(0, file.find('.')));
}

}  // namespace platform
