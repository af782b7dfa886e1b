// The bundled command interpreter: just enough of a DOS command interpreter
// for the one command the program gives it, "/C ERASE TALVERO.bak".
//
// It understands the tail "/C ERASE name" and "/C DEL name" (keywords and the
// switch in any case) and nothing else. The name follows DOS rules on the host:
//
//  - an optional directory part, relative or absolute, with "\" or "/" as
//    separators; "C:" (the only drive of the shipped machine) is the host root;
//    each directory component is found ignoring letter case, the exact entry
//    first, else the lowest matching entry in byte order;
//  - the last component is matched ignoring case (ASCII letters) against every
//    entry of that directory, and every entry that matches is erased, so that
//    no file of that name in any letter case is left;
//  - "*" and "?" in the last component: the name and the pattern are both split
//    at their last dot into a name part and an extension part (a name without a
//    dot has an empty extension), and each part is matched on its own. "*"
//    matches any run of characters, the empty run included, within its part; it
//    never crosses into the other part, so "*.TXT" matches every name whose
//    extension is TXT, "*.*" matches every name, and "*" alone matches only
//    names without an extension, as on DOS. Characters after "*" count (DOS
//    ignores them), which can only erase fewer files, never more. "?" matches
//    exactly one character, or nothing once the name's part has run out
//    ("TALVERO.BA?" matches TALVERO.BA), as on DOS.
//
// Directories are never erased, and a name that denotes a directory is not
// taken to mean its contents. A read-only file (no owner write bit) is left
// and reported with "Access denied". There is no "Are you sure" question for
// "*.*": the interpreter never reads the keyboard.
//
// Messages are the interpreter's own, each followed by CR LF as a DOS
// interpreter writes them (correct on a terminal whether or not it adds a CR
// of its own): "File not found", "Access denied", "Path not found",
// "Required parameter missing", "Too many parameters",
// "Invalid drive" and "Bad command or file name".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

enum class ExitStatus : int { Success = 0, Failure = 1 };

// Runs one command tail, the program's single argument such as
// "/C ERASE TALVERO.bak", with relative names taken from `directory`. Appends
// the messages to `output` and returns Success when the command did all its
// work, Failure otherwise (nothing matched, a file was refused, a bad command).
ExitStatus RunTail(std::string_view tail, const std::filesystem::path& directory,
                   std::string& output);

// True when the name matches the pattern of the last component by the rules
// above; letter case is ignored.
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace shell
