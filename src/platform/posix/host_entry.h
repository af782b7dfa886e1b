// What the POSIX host's lookup of names (host_entry.cpp) offers the rest of
// the host beside FindHostEntry.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace platform {

// Every entry of a host directory equal to a component ignoring the case of
// ASCII letters, as the host spells them (none, one, or several when the
// name is ambiguous), read as FindHostEntry reads them: from the run's one
// listing of the directory while the directory is unchanged.
std::expected<std::vector<std::string>, DosError> MatchingEntries(const std::string& directory,
                                                                  std::string_view component);

}  // namespace platform
