// The parts of the program's words to its users that belong to the host.
//
// The help, the hints after a failure and the manual speak of the machine the
// user has in front of them: on Linux drive C: is the root directory, a file
// is given CR LF line ends with sed and the manual is a manual page; on
// Windows the drive letters are the machine's own, PowerShell gives the line
// ends, the manual is MANUAL.txt beside the program and a run ended from the
// console has statuses of its own. The program's texts are written once, with
// these parts filled in from the host the program was built for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace platform {

// The arguments that ask for help as this host's users write them, for the
// usage line ("--help" on Linux; "/? | --help" on Windows).
std::string_view HelpSwitches();

// Whether the argument asks for help in the host's own way besides --help and
// -h: "/?" on Windows. On Linux "/?" is a path like any other and is refused.
bool IsHostHelpArgument(std::string_view argument);

// The end of the help's sentence on TALVERO.cfg's names, from "both as DOS
// names" on: what the drive letters are on this host, with an example.
std::string_view HelpNames();

// The help's words on the statuses of a run ended from outside (a signal on
// Linux; Ctrl-C, Ctrl-Break, the closed window on Windows).
std::string_view HelpEndings();

// The help's last line: where the manual is.
std::string_view HelpManual();

// A command that a user of this host types to give the file of this name CR
// LF line ends, for the hints on files whose lines end in LF alone.
std::string LineEndCommand(std::string_view file);

// The end of the hint on lines that end in CR CR LF (after "take one CR
// away"): a command for the file of this name, or how to do it by hand.
std::string DoubleCarriageReturnFix(std::string_view file);

// The file of this DOS name as a user of this host types it in a command:
// each component as the host spells it, quoted for the shell where needed
// (only the last component when `lastOnly`); empty when the host cannot say.
std::string ShellFileName(const DosName& name, bool lastOnly);

// A full host path written as a DOS name of this machine, upper case as the
// program writes its names ("/home/ann/bbs" gives C:\HOME\ANN\BBS); empty for
// one that is not full.
std::string HostPathAsDos(std::string_view path);

// Why the program of this DOS name (spelt as the host spells it) cannot be
// reached although it may well exist: "permission: user nobody may not
// enter /usr/libexec/talvero (drwx------, owner root)" for the first folder
// on its way that this user may not enter, or for the program itself when
// this user may not run it; empty when nothing on the way refuses this user
// (or the host cannot tell).
std::string UnreachableReason(std::string_view program);

// Who owns the entries of a name that matched them all (host paths of one
// directory, as Dos::AmbiguousEntries gives them) and their directory, for
// the user who must leave only one: "/tmp/x/MAIL is user ann's, /tmp/x/mail
// user bob's; /tmp/x is user root's, anyone may add to it, and only an
// entry's owner or root may remove one". Empty when the host cannot tell.
std::string AmbiguityOwners(const std::vector<std::string>& entries);

// The hint on a drive that a name of TALVERO.cfg gives and this machine does
// not have: "drive D: does not exist here", and on Linux that the current
// drive `current` is the root, its only drive, and how a path is written on it.
std::string MissingDriveHint(char drive, char current);

// What the hint on a COMSPEC that names no program it can start says after
// "COMSPEC names X, which does not exist": the command interpreter of this
// host and how to name it (`bundled`, the one installed beside talvero, or
// empty).
std::string InterpreterAdvice(std::string_view bundled);

// The module a source file of the program is, as the fatal report names it:
// the file's name without its folders or extension, from the path the
// compiler was given on this host ("TALVERO" for .../src/run/TALVERO.cpp).
std::string SourceModule(std::string_view file);

}  // namespace platform
