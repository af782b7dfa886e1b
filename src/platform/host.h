// The host's machine: file services, console and environment, built once by
// the program's entry point. Each host has its own OpenHost (the POSIX one
// beside this header, the Windows one in windows/); the build picks one.
#pragma once

#include <memory>

#include "platform/display.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/ticks.h"

namespace platform {

struct Host {
  std::unique_ptr<Display> display;
  std::unique_ptr<Keyboard> keyboard;
  std::unique_ptr<Ticks> ticks;
  std::unique_ptr<Dos> dos;
  Environment environment;
};

// Builds the console first, so that what guards it (the signal or console
// control handlers that give it back) is in place for the whole run, then the
// file services and the environment. Never fails: what cannot be had is
// simply absent.
Host OpenHost();

}  // namespace platform
