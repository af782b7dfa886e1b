// Prints how fast the text line files write and read a file of 72-byte lines
// through their 512-byte buffers on the real DOS layer, and how fast AtEnd and
// ReadLine take a file apart. Usage: textfile_bench [MiB] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/TEXTFILE.h"
#include "platform/posix/host_dos.h"
#include "report.h"

using bench::Clock;
using bench::Report;
using bench::Seconds;

int main(int argc, char** argv) {
  const auto [mebibytes, directory] = bench::ReadArguments(argc, argv);
  platform::PosixDos dos({{'C', directory.string(), {}}}, 'C');
  talvero::TextFiles files(dos);

  const std::string line(72, 'x');
  const std::size_t lines = mebibytes * 1024 * 1024 / (line.size() + 2);
  const std::size_t bytes = lines * (line.size() + 2);

  auto start = Clock::now();
  files.OpenOutput("TFBENCH.TXT", 2);
  for (std::size_t i = 0; i < lines; ++i) files.WriteLine(2, line);
  files.CloseFile(2);
  Report("WriteLine, 72-byte lines", bytes, Seconds(start));

  start = Clock::now();
  std::size_t read = 0;
  files.OpenInput("TFBENCH.TXT", 1);
  while (files.AtEnd(1) == 0) read += files.ReadLine(1).size() + 2;
  files.CloseFile(1);
  Report("AtEnd + ReadLine, 72-byte lines", read, Seconds(start));

  std::filesystem::remove(directory / "TFBENCH.TXT");
  return read == bytes ? 0 : 1;
}
