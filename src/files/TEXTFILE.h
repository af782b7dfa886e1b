// TextFile: the program's numbered text line files.
//
// Files numbered 1 to 255 are opened for input or output, read or written one
// line at a time through a 512-byte buffer, tested for their end and closed.
// A written line is its bytes followed by CR LF; a read line ends at CR, and the
// end of the data or a Ctrl-Z ends a file. Every operation either does its whole
// work or raises a RunError with its condition.
#pragma once

#include <cstdint>

#include "convert/TEXTOPS.h"
#include "platform/dos.h"

namespace talvero {

class TextFiles {
 public:
  explicit TextFiles(platform::Dos& dos);
  ~TextFiles();
  TextFiles(const TextFiles&) = delete;
  TextFiles& operator=(const TextFiles&) = delete;

  void OpenInput(const Text& name, int number);
  void OpenOutput(const Text& name, int number);
  Text ReadLine(int number);
  std::int16_t AtEnd(int number);  // -1 at the end, else 0
  void WriteLine(int number, const Text& text);
  void CloseFile(int number);
  void CloseAll();

  // True when a file is open under this resolved name.
  bool IsOpen(const platform::DosName& name) const;

  // True when any number is bound.
  bool AnyOpen() const;

 private:
  struct OpenFile;
  platform::Dos& dos_;
  // Implementation state is the TextFile module's own.
  struct State;
  State* state_;
};

}  // namespace talvero
