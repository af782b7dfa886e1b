// Running the built program in a scratch directory, as a user's batch job
// runs it: a bare environment (PATH only), no terminal, standard input from
// /dev/null.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The DOS name of a host path on drive C:, which is the host's root.
std::string Dos(const std::filesystem::path& path);

// Lays out a directory for the program: TALVERO.cfg naming PARCHLY (made
// empty) and MAIL\SAVED.TXT below it, the source holding `source`, and, when
// `olderBackup` is not empty, MAIL\TALVERO.BAK beside it holding those bytes.
void LayOutRun(const std::filesystem::path& dir, std::string_view source,
               std::string_view olderBackup = {});

// Runs the built program in `dir` through the shell and returns the raw
// status std::system gives. `redirections` ends the command line (">'out'
// 2>&1"); `before` is put in front of the program's start ("ulimit -f 8").
int RunInShell(const std::filesystem::path& dir, std::string_view redirections,
               std::string_view before = {});

// Starts the built program in `dir` with its standard output and error in
// the files `out` and `err`; returns what posix_spawn returns and sets `pid`.
// `environment` is added to the bare one ("COMSPEC=C:\\...").
int Spawn(const std::filesystem::path& dir, const std::filesystem::path& out,
          const std::filesystem::path& err, pid_t& pid,
          const std::vector<std::string>& environment = {});

}  // namespace support
