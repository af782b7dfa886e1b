/*
 * Lays out a scratch directory and runs the built program in it, either through the shell until it
 * ends or as a direct child with a pid. LayOutRun comes before either start. The pid that Spawn
 * sets serves SignalChild and SizeWrittenIn while the child runs; WaitForStatus comes last,
 * because it reaps the child and the pid then no longer names it.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/files.h"

#ifndef TALVERO_BINARY
#define TALVERO_BINARY ""
#endif

namespace support {

namespace fs = std::filesystem;

// The path must be absolute, as the drive is simply put in front: /tmp/run/MAIL becomes
// C:\tmp\run\MAIL.
std::string Dos(const fs::path& path) {
  std::string name = "C:" + path.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

void LayOutRun(const fs::path& dir, std::string_view source, std::string_view olderBackup) {
  WriteAll(dir / "MAIL" / "SAVED.TXT", source);
  if (!olderBackup.empty()) WriteAll(dir / "MAIL" / "TALVERO.BAK", olderBackup);
  fs::create_directories(dir / "PARCHLY");
  WriteAll(dir / "TALVERO.cfg", Dos(dir / "PARCHLY") + "\r\n" + Dos(dir / "MAIL" / "SAVED.TXT") + "\r\n");
}

int RunInShell(const fs::path& dir, std::string_view redirections, std::string_view before,
               std::string_view launcher) {
  std::string command = "cd '" + dir.string() + "' && ";
  // With &&, a failed cd or `before` keeps the program from starting, and a limit set by `before`
  // holds in the shell that starts it.
  if (!before.empty()) command += std::string(before) + " && ";
  if (!launcher.empty()) command += std::string(launcher) + ' ';
  command += "env -i PATH=/usr/bin:/bin '" + std::string(TALVERO_BINARY) + "' </dev/null " +
             std::string(redirections);
  return std::system(command.c_str());
}

int Spawn(const fs::path& dir, const fs::path& out, const fs::path& err, pid_t& pid,
          const std::vector<std::string>& environment, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in order, so relative names of the three files are looked
  // up in `dir`.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = TALVERO_BINARY;
  char* argv[] = {program.data(), nullptr};
  std::vector<std::string> entries{"PATH=/usr/bin:/bin"};
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  // The pointers lead into the strings of `entries`, which must not grow from here on.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) pid = -1;
  return spawned;
}

TypingKeyboard::TypingKeyboard() {
  ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
  // typist_ is declared after pty_, so it is stopped and joined before the terminal goes away.
  typist_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The master is non-blocking: a full input gives EAGAIN and the loop tries again, while
      // other errors end the thread.
      if (::write(pty_.master(), " ", 1) < 0 && errno != EAGAIN && errno != EINTR) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

int SignalChild(pid_t pid, int signal) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(pid, signal);
}

int WaitForStatus(pid_t pid) {
  int status = 0;
  // Given -1, waitpid would wait for any child.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uintmax_t SizeWrittenIn(pid_t pid, const fs::path& directory) {
  std::uintmax_t largest = 0;
  std::error_code error;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // The closing slash keeps /tmp/run2 out when the directory is /tmp/run.
  const std::string prefix = fs::weakly_canonical(directory, error).string() + "/";
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(prefix)) continue;
    const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" +
                             entry.path().filename().string();
    std::ifstream in(info);
    std::string key;
    unsigned flags = 0;
    while (in >> key) {
      if (key == "flags:") {
        in >> std::oct >> flags;
        break;
      }
    }
    // The flags are octal: 0100001 has access bits 1, write only. Flags that could not be read
    // stay 0, which is O_RDONLY, and are skipped.
    if ((flags & O_ACCMODE) == O_RDONLY) continue;
    struct stat st;
    // stat follows the /proc link to the open file itself, so a file without a name is measured
    // too.
    if (::stat(entry.path().c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > largest) {
      largest = static_cast<std::uintmax_t>(st.st_size);
    }
  }
  return largest;
}

}  // namespace support
