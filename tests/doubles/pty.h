// A pseudo-terminal pair and the one child started on it: the harness under
// every test and benchmark that runs something on a terminal (PtyTerminal
// reads it back through libvterm; the end-to-end tests run the built program
// on it or give it as a keyboard nobody types on).
//
// Both ends are closed on exec; a child gets the slave side as the
// descriptors it is started with. The pair keeps the slave side open until
// CloseSlave, so that keys typed on the master stay readable after the child
// has ended; once the harness has let go of it, a read of the master ends
// (returns 0) when the child's last copy closes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace doubles {

// Writes all `length` bytes to `fd`, as far as it takes them: a pipe or pty
// end that is gone ends the write without a word.
void WriteAll(int fd, const void* data, std::size_t length);

class Pty {
 public:
  // A pair of this size; 0 x 0 leaves the size unset, as a terminal that
  // never told it. Throws when the system has no pseudo-terminal to give.
  explicit Pty(int rows = 0, int columns = 0);
  // Ends a child still running (SIGKILL), reaps it and closes both ends.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slavePath() const { return slavePath_; }
  // Lets go of the harness's slave side (see above).
  void CloseSlave();

  // How the child has the terminal: as its controlling terminal, in a
  // session of its own, and as its standard input, output and error (as a
  // program started in a terminal window has it); or in the test's own
  // session with only the descriptors the body sets up.
  enum class Session { Own, Tests };
  // Forks a child that runs `body` and ends with _exit(0), or with 3 when
  // body throws (a body that starts a program ends by exec). Returns the
  // child's id; throws when fork fails or a child is still unreaped.
  pid_t Start(const std::function<void()>& body, Session session = Session::Own);
  // The child's id, -1 when there is none (not started, or reaped).
  pid_t child() const { return child_; }
  // Sends `signal` to the child, as kill does, only while there is one:
  // returns -1 with ESRCH when there is none.
  int Signal(int signal) const;
  // Waits for the child's end and returns its raw wait status (-1 when
  // there is no child); `usage` gets what it used.
  int Reap(rusage* usage = nullptr);
  // Whether the child has ended (and is reaped), without waiting; its raw
  // wait status in `status`.
  bool Reaped(int& status, rusage* usage = nullptr);

  // Reads what the slave side wrote, as read does (EINTR retried).
  ssize_t Read(void* buffer, std::size_t size);
  // Reads until the end (after CloseSlave: until the child has closed the
  // terminal); returns every byte.
  std::string ReadToEnd();
  // Types bytes on the keyboard (writes them to the master side).
  void Write(std::string_view bytes) const;
  // Sets the terminal's size; the child is told by SIGWINCH.
  void Resize(int rows, int columns) const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  pid_t child_ = -1;
};

}  // namespace doubles
