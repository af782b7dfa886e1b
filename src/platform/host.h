// The host's machine: file services, console and environment, built once by
// the program's entry point. Each host implements what this header declares
// once, in its own folder (posix/host.cpp and posix/terminal.cpp,
// windows/host.cpp and windows/host_console.cpp); the build picks one.
#pragma once

#include <memory>
#include <string>

#include "platform/display.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace platform {

// The host's console: display, keyboard and ticks.
struct HostConsole {
  std::unique_ptr<Display> display;
  std::unique_ptr<Keyboard> keyboard;
  std::unique_ptr<Ticks> ticks;
};

// Builds the host's console as the environment and the standard streams
// describe it, after installing what gives it back on every ending (the
// signal handlers on POSIX, the console control handler on Windows). Never
// fails: what cannot be opened is simply absent.
HostConsole OpenHostConsole();

struct Host {
  std::unique_ptr<Display> display;
  std::unique_ptr<Keyboard> keyboard;
  std::unique_ptr<Ticks> ticks;
  std::unique_ptr<Dos> dos;
  Environment environment;
  // The bundled command interpreter beside the running program, as a DOS
  // name (platform::BundledInterpreter).
  std::string bundledInterpreter;
};

// Makes the process fit for a run, before it opens anything or prints: on
// POSIX a standard descriptor the process was started without is opened on
// /dev/null, so that no file the run opens becomes standard input, output or
// error and receives printed lines; SIGPIPE is ignored, so that a reader of
// standard output that has gone away costs the printed lines, never the run;
// and SIGXFSZ is ignored, so that the limit on file sizes is a full disk.
// These are the process-wide settings of a run, all made here, at the top of
// main. Windows needs none: a file the run opens never becomes a standard
// handle, and a write to a pipe without a reader just fails.
void PrepareProcess();

// Builds the console first, so that what guards it (the signal or console
// control handlers that give it back) is in place for the whole run, then the
// file services and the environment. Never fails: what cannot be had is
// simply absent.
Host OpenHost();

// The host's file services and environment with no console at all, for a
// check that reads as a run would and changes nothing: the file services open
// files for reading without taking part in their sharing, so that no open or
// rename of a run at the same time is refused because of the check.
struct LookingHost {
  std::unique_ptr<Dos> dos;
  Environment environment;
};
LookingHost OpenHostToLook();

}  // namespace platform
