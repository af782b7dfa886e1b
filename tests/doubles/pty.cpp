/*
 * Opens a pseudo-terminal pair, forks one child at a time onto its slave side and carries bytes
 * over its master side. child_ holds the child's id from Start until Reap or Reaped collects it,
 * and Signal goes by it, so no signal reaches an id that the system may since have given to
 * another process. Start needs the slave side open, so it has to come before CloseSlave.
 */
#include "doubles/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace doubles {

namespace {

winsize SizeOf(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  return size;
}

}  // namespace

void WriteAll(int fd, const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

Pty::Pty(int rows, int columns) {
  winsize size = SizeOf(rows, columns);
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, rows > 0 || columns > 0 ? &size : nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  slavePath_ = name;
  // The flag belongs to the descriptor, not to the terminal: the copies that dup2 makes in Start
  // do not carry it and outlive an exec.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  if (child_ > 0) {
    Signal(SIGKILL);
    Reap();
  }
  close(master_);
  CloseSlave();
}

void Pty::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

pid_t Pty::Start(const std::function<void()>& body, Session session) {
  if (child_ > 0) throw std::logic_error("the terminal's child has not been reaped");
  if (slave_ < 0) throw std::logic_error("the terminal's slave side is closed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (session == Session::Own) {
      // Only a session leader can take a controlling terminal, so setsid has to come before
      // TIOCSCTTY.
      setsid();
      if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(126);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave_, fd);
      if (slave_ > 2) close(slave_);
    }
    try {
      body();
    } catch (...) {
      _exit(3);
    }
    // _exit runs no exit handlers and flushes no stdio buffers: those are copies of the test
    // process's own, and buffered output would otherwise appear twice.
    _exit(0);
  }
  child_ = pid;
  return pid;
}

int Pty::Signal(int signal) const {
  if (child_ <= 0) {
    errno = ESRCH;
    return -1;
  }
  return kill(child_, signal);
}

int Pty::Reap(rusage* usage) {
  if (child_ <= 0) return -1;
  int status = 0;
  while (wait4(child_, &status, 0, usage) < 0 && errno == EINTR) {
  }
  child_ = -1;
  return status;
}

bool Pty::Reaped(int& status, rusage* usage) {
  if (child_ <= 0) return true;
  // WNOHANG gives 0 while the child still runs; child_ then stays, and the caller can ask again.
  if (wait4(child_, &status, WNOHANG, usage) == child_) {
    child_ = -1;
    return true;
  }
  return false;
}

ssize_t Pty::Read(void* buffer, std::size_t size) {
  ssize_t got;
  while ((got = read(master_, buffer, size)) < 0 && errno == EINTR) {
  }
  return got;
}

std::string Pty::ReadToEnd() {
  std::string seen;
  char buffer[4096];
  // An error ends the loop as an end of file does: Linux reports EIO on the master once the last
  // slave descriptor has closed.
  for (ssize_t got; (got = Read(buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen;
}

void Pty::Write(std::string_view bytes) const { WriteAll(master_, bytes.data(), bytes.size()); }

void Pty::Resize(int rows, int columns) const {
  const winsize size = SizeOf(rows, columns);
  ioctl(master_, TIOCSWINSZ, &size);
}

}  // namespace doubles
