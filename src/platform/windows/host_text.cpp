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

// The program and its interpreter stand in one folder, the user's own.
std::string UnreachableReason(std::string_view) { return {}; }

std::string LineEndCommand(std::string_view file) {
  const std::string name(file);
  return "powershell -Command \"(Get-Content " + name + ") | Set-Content " + name + "\"";
}

}  // namespace platform
