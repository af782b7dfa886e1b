// The console for the finishing tests: the real Console over the fake display,
// keyboard and timer, counting how often it was released to the interpreter
// and taken back.
#pragma once

#include <algorithm>

#include "console/CONSOLE.h"
#include "doubles/fake_console.h"

namespace talvero::finish_test {

struct ConsoleProbe {
  doubles::FakeConsole fakes;
  Console console{fakes.display, fakes.keyboard, fakes.ticks};

  int Releases() const { return Count("display released"); }
  int Resumes() const { return Count("display resumed"); }

 private:
  int Count(const char* event) const {
    return static_cast<int>(std::count(fakes.log.begin(), fakes.log.end(), event));
  }
};

}  // namespace talvero::finish_test
