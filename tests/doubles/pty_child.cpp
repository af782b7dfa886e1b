/*
 * Runs a body in a forked child on a test's terminal and keeps the two in step over a pair of
 * pipes: reports come up to the harness, go bytes travel down. Expect and Wait look without
 * blocking and pump the terminal between looks, because a child whose output nobody reads would
 * block once the terminal's buffer is full.
 */
#include "doubles/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace doubles {

namespace {

// Travels as raw memory, since both ends are the same program. It is far smaller than PIPE_BUF, so
// a record enters the pipe whole and Expect can read it in one piece.
struct ReportRecord {
  char tag;
  std::int64_t value;
};

}  // namespace

void ChildLink::Report(char tag, std::int64_t value) const {
  const ReportRecord report{tag, value};
  WriteAll(reportFd_, &report, sizeof report);
}

void ChildLink::AwaitGo() const {
  char go = 0;
  while (read(goFd_, &go, 1) < 0 && errno == EINTR) {
  }
}

bool ChildLink::GoGiven() const {
  pollfd wait{goFd_, POLLIN, 0};
  if (poll(&wait, 1, 0) <= 0) return false;
  char go = 0;
  // poll also reports a pipe whose other end has closed; read then gives 0, which does not count
  // as a go.
  return read(goFd_, &go, 1) == 1;
}

Child::Child(PtyTerminal& terminal, const std::function<void(const ChildLink&)>& body,
             int outputFd)
    : terminal_(terminal) {
  int reports[2], go[2];
  if (pipe2(reports, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = terminal.pty().Start(
      [&] {
        close(reports[0]);
        close(go[1]);
        // No core files from SIGQUIT in the test's directory.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        dup2(terminal.slave(), 0);
        dup2(outputFd >= 0 ? outputFd : terminal.slave(), 1);
        ChildLink link;
        link.reportFd_ = reports[1];
        link.goFd_ = go[0];
        body(link);
      },
      Pty::Session::Tests);
  // The harness must drop its copy of the write end: while one is open, Expect would never see the
  // end of file that tells it the child is gone.
  close(reports[1]);
  close(go[0]);
  reportFd_ = reports[0];
  goFd_ = go[1];
}

Child::~Child() {
  // Wait may have reaped this child already, and another may have been started on the same
  // terminal since; that one is not ours to kill.
  if (terminal_.pty().child() == pid_) {
    terminal_.pty().Signal(SIGKILL);
    terminal_.pty().Reap();
  }
  close(reportFd_);
  close(goFd_);
}

std::int64_t Child::Expect(char tag, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd wait{reportFd_, POLLIN, 0};
    if (poll(&wait, 1, 0) > 0) {
      ReportRecord report{};
      const ssize_t got = read(reportFd_, &report, sizeof report);
      if (got == static_cast<ssize_t>(sizeof report)) {
        if (report.tag == tag) return report.value;
        // Reports are taken strictly in order: one with another tag is used up and fails the test
        // at once.
        ADD_FAILURE() << "child reported '" << report.tag << "', expected '" << tag << "'";
        return -1;
      }
      if (got == 0) break;
    }
    terminal_.Pump(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no report '" << tag << "' from the child";
  return -1;
}

void Child::Go() const {
  const char go = 'g';
  WriteAll(goFd_, &go, 1);
}

ChildEnd Child::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  Pty& pty = terminal_.pty();
  int status = 0;
  while (!pty.Reaped(status)) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the child did not end";
      pty.Signal(SIGKILL);
      status = pty.Reap();
      break;
    }
    terminal_.Pump(std::chrono::milliseconds(2));
  }
  // The child's last output can still lie in the terminal's buffer after it has ended.
  terminal_.Pump(std::chrono::milliseconds(30));
  ChildEnd ending;
  ending.exited = WIFEXITED(status);
  ending.exitStatus = ending.exited ? WEXITSTATUS(status) : -1;
  ending.signalled = WIFSIGNALED(status);
  ending.signal = ending.signalled ? WTERMSIG(status) : 0;
  return ending;
}

}  // namespace doubles
