// Everything the program asks of the machine, handed to the run by reference.
//
// main() builds the host's implementations; tests build fakes or wrappers, so
// that a whole run can be played in a temporary directory in microseconds.
#pragma once

#include <string>

#include "platform/dos.h"

namespace platform {

class Display;
class Keyboard;
class Ticks;

struct System {
  Dos& dos;
  Display& display;
  Keyboard& keyboard;
  Ticks& ticks;
  Environment environment;
  // The DOS name of the command interpreter installed beside the program, as
  // the host holds it (empty when there is none to be had): a COMSPEC that
  // names it is resolved as the host's own name.
  std::string bundledInterpreter = {};
};

}  // namespace platform
