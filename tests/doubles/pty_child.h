// A forked child with a pseudo-terminal (doubles::PtyTerminal) as its
// standard input and output, running the real terminal console of the test,
// and the reports by which it tells the harness how far it has come. It runs
// in the test's own session: the terminal is not its controlling terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "doubles/pty_terminal.h"

namespace doubles {

// The end of a child: how it ended.
struct ChildEnd {
  bool exited = false;
  int exitStatus = -1;
  bool signalled = false;
  int signal = 0;
};

// Reports from the child to the harness: a tag and a number.
class ChildLink {
 public:
  void Report(char tag, std::int64_t value = 0) const;
  // Blocks until the harness says go.
  void AwaitGo() const;
  // Whether the harness has said go, without waiting (and takes the go).
  bool GoGiven() const;

 private:
  friend class Child;
  int reportFd_ = -1;
  int goFd_ = -1;
};

// A forked child with the pty as its standard input and output (or another
// output descriptor), running body and ending with _exit(0), or with 3 when
// body throws.
class Child {
 public:
  Child(PtyTerminal& terminal, const std::function<void(const ChildLink&)>& body,
        int outputFd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the child, as kill does, while it has not been reaped.
  int Signal(int signal) const { return terminal_.pty().Signal(signal); }

  // Waits for the report with this tag while pumping the terminal; returns
  // its value. Fails the test after a timeout.
  std::int64_t Expect(char tag, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Go() const;
  // Waits for the end while pumping the terminal, then reads what is left.
  ChildEnd Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  PtyTerminal& terminal_;
  pid_t pid_ = -1;
  int reportFd_ = -1;
  int goFd_ = -1;
};

}  // namespace doubles
