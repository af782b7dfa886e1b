// Prints how fast the DOS file services stream a file in the 512-byte blocks
// the program uses, beside plain 512-byte write(2) and read(2) calls on the
// same disk. Usage: dos_bench [MiB] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/host_dos.h"
#include "report.h"

using bench::Clock;
using bench::Report;
using bench::Seconds;

// Streams the same number of bytes twice, first through raw descriptors and then through PosixDos,
// so that the printed rates can be compared. Each pass writes its file before reading it back, and
// one 512-byte buffer serves every transfer. The exit status is 0 only if the PosixDos pass reads
// back as many bytes as were asked for.
int main(int argc, char** argv) {
  const auto [mebibytes, directory] = bench::ReadArguments(argc, argv);
  // 2048 blocks of 512 bytes make one MiB, so the default 64 gives 131072 blocks.
  const std::size_t blocks = mebibytes * 2048;
  const std::size_t bytes = blocks * 512;
  std::vector<char> block(512, 'x');
  const std::string raw = (directory / "dos_bench_raw.txt").string();

  auto start = Clock::now();
  int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::size_t i = 0; i < blocks; ++i) {
    if (::write(fd, block.data(), block.size()) != 512) return 1;
  }
  ::close(fd);
  Report("write(2), 512-byte blocks", bytes, Seconds(start));

  start = Clock::now();
  fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  Report("read(2), 512-byte blocks", bytes, Seconds(start));
  std::filesystem::remove(raw);

  platform::PosixDos dos({{'C', directory.string(), {}}}, 'C');
  const auto name = dos.Resolve("\\DOS_BENCH.TXT");
  if (!name) return 1;

  start = Clock::now();
  auto out = dos.Create(*name);
  if (!out) return 1;
  for (std::size_t i = 0; i < blocks; ++i) {
    if ((*out)->Write(block) != 512u) return 1;
  }
  if (!(*out)->Close()) return 1;
  Report("PosixDos Write, 512-byte blocks", bytes, Seconds(start));

  start = Clock::now();
  // Timed apart from the writes, so their rate leaves out this cost, just as the write(2) figure
  // includes no fsync.
  if (!dos.CommitAll()) return 1;
  std::printf("%-34s %17.3f s\n", "PosixDos CommitAll (fsync)", Seconds(start));

  start = Clock::now();
  auto in = dos.OpenRead(*name);
  if (!in) return 1;
  std::size_t total = 0;
  for (;;) {
    auto got = (*in)->Read(block);
    // A failed read ends the loop just as end of file does; the short total then makes the exit
    // status 1.
    if (!got || *got == 0) break;
    total += *got;
  }
  (void)(*in)->Close();
  Report("PosixDos Read, 512-byte blocks", total, Seconds(start));
  std::filesystem::remove(directory / "DOS_BENCH.TXT");
  return total == bytes ? 0 : 1;
}
