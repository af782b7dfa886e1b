// ARGUMENTS: what the command line may ask of the program.
//
// The program converts without being told anything: a run has no arguments.
// An argument is never a run: --help (or -h) and --version answer on standard
// output and end with status 0; anything else is refused with one line on
// standard error and status 64 (a usage error), before the terminal is
// opened or any file is touched.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace talvero {

// The program's version, as the banner, --version, the manual page and the
// package name it.
inline constexpr std::string_view Version = TALVERO_VERSION;

// The one argument that asks for a check instead of a run (talvero --check:
// CheckSequence); it stands alone, and beside any other it is refused.
inline constexpr std::string_view CheckArgument = "--check";

// The line under the version: who holds the copyright and the licence it is
// given under (LICENSE holds the whole text).
inline constexpr std::string_view Licence =
    "Copyright (c) 2026 the TALVERO developers. Released under the MIT License; no warranty.";

// The exit status of a refused argument (EX_USAGE).
inline constexpr int UsageStatus = 64;

// The status to exit with when the arguments (those after the program's
// name) ask for no run; nothing when there are none and the run goes ahead.
// The first argument that is none of --help, -h, --version and --check is
// refused by its name (shown with its control bytes as <XX>), whatever stands
// beside it; --check beside another known one is refused as such; else the
// first argument decides. An answer that
// cannot be written (a full disk) ends with status 1.
std::optional<int> AnswerArguments(std::span<const std::string_view> arguments,
                                   std::ostream& out, std::ostream& errors);

}  // namespace talvero
