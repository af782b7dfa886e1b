// talvero-command: the bundled command interpreter. The program starts it with
// one argument, the command tail ("/C ERASE TALVERO.bak"); should it be given
// several, they are joined with spaces as a DOS command line would hold them.
#include <cstdio>
#include <string>

#include "shell/command.h"

int main(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  std::string output;
  const shell::ExitStatus status = shell::RunTail(tail, ".", output);
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  return static_cast<int>(status);
}
