// The host's words to users on Windows: the drive letters are the machine's
// own, PowerShell gives a file CR LF line ends (Set-Content ends every line
// it writes with CR LF), the manual is MANUAL.txt in the folder of the
// program, and /? asks for help as it does of every Windows command.
#include "platform/host_text.h"

namespace platform {

std::string_view HelpSwitches() { return "/? | --help"; }

bool IsHostHelpArgument(std::string_view argument) { return argument == "/?"; }

std::string_view HelpNames() {
  return "both with this machine's drive letters,\n"
         "such as C:\\PARCHLY and C:\\USERS\\ANN\\MAIL\\SAVED.TXT.";
}

std::string_view HelpEndings() {
  return "130 Ctrl-C, 131 Ctrl-Break, 129 the console window closed,\n"
         "143 logoff or shutdown.";
}

std::string_view HelpManual() { return "More in MANUAL.txt, in the folder of talvero.exe."; }

std::string LineEndCommand(std::string_view file) {
  const std::string name(file);
  return "powershell -Command \"(Get-Content " + name + ") | Set-Content " + name + "\"";
}

std::string MissingDriveHint(char drive, char) {
  return std::string("drive ") + drive + ": does not exist here";
}

std::string InterpreterAdvice(std::string_view) {
  return "the command interpreter of Windows is cmd.exe: set COMSPEC to "
         "C:\\Windows\\System32\\cmd.exe";
}

std::string SourceModule(std::string_view file) {
  if (const auto slash = file.find_last_of("\\/"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file.substr(0, file.find('.')));
}

}  // namespace platform
