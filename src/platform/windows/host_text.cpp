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

// PowerShell's Get-Content reads CR CR LF as a line and an empty one, which
// would keep the extra lines: the hint says what to do instead.
std::string DoubleCarriageReturnFix(std::string_view) {
  return " at the end of each line, in an editor that shows it";
}

// Windows names the file as the program does; a name of a space or another
// character that cmd.exe reads is quoted.
std::string ShellFileName(const DosName& name, bool lastOnly) {
  std::string text = name.Canonical();
  if (lastOnly && !name.components.empty()) text = name.components.back();
  if (text.find_first_of(" &()^%!;,") != std::string::npos) text = '"' + text + '"';
  return text;
}

std::string HostPathAsDos(std::string_view path) {
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return {};
  std::string dos;
  for (const char c : path) {
    dos += c == '/' ? '\\' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return dos;
}

// The program and its interpreter stand in one folder, the user's own.
std::string UnreachableReason(std::string_view) { return {}; }

// Windows looks names up ignoring case itself: no name is ever ambiguous.
std::string AmbiguityOwners(const std::vector<std::string>&) { return {}; }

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
