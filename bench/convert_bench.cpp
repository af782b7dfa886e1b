// Prints how fast the conversion runs through the real platform, beside the
// tools a user would compare it with, and how much memory it needs.
//
//   convert_bench [--installed BINDIR] [megabytes] [directory]
//
// Generates a saved-messages file of the given size (500 MB unless told) in a
// fresh directory below the given one (the system's temporary directory unless
// told) and then prints, side by side, the wall and CPU time (user + system)
// of each, the best of five rounds (every disturbance on a shared machine
// only adds to a figure, so the least is the steadiest):
//   - with --installed, the installed program's whole run in a pseudo-terminal
//     (keys pressed on the banner and the farewell), the same with its printed
//     lines redirected to a file, and once in tmux, each less the fixed cost
//     of a one-message run;
//   - the conversion: a new process that opens the source and $QX7.txt through
//     PosixDos and TextFiles, runs ConvertMessages and CloseAll, which syncs
//     the output and its directory;
//   - a durable copy of our own (1 MiB reads and writes, write-back started
//     every 8 MiB, fdatasync at the end), the reference every row is held to,
//     since dd alone varies twofold between runs;
//   - dd bs=1M conv=fsync, cat into a new file (not synced) and the same
//     conversion done by bench/convert.awk (not synced).
// Then the goals and whether this run meets them, and a table over source
// shapes (ordinary messages, many small messages, one huge message, 4-byte
// lines, 30 KB lines): the conversion, the durable copy and awk on each.
// Before that it checks that the awk script writes the very bytes of the
// conversion on a small source, and it prints the peak resident memory of the
// conversion for a 5 MB and for the large source.
//
//   convert_bench --convert DIRECTORY
//
// is the conversion itself, as the measured process runs it (of SOURCE.TXT in
// the directory into $QX7.txt there),
//
//   convert_bench --durable-copy FROM TO
//
// the durable copy, and
//
//   convert_bench --generate MEGABYTES FILE [SHAPE]
//
// writes the generated source alone, for a profiler run of --convert; SHAPE
// is the number of a shape in the order of the table, from 0 (ordinary).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/CONSOLE.h"
#include "doubles/fake_console.h"
#include "convert/CONVERT.h"
#include "files/TEXTFILE.h"
#include "platform/posix/host_dos.h"
#include "base/RUNERROR.h"
#include "whole_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double Mega = 1e6;

// The conversion as the measured process runs it.
int Convert(const std::string& directory) {
  platform::PosixDos dos({{'C', directory, {}}}, 'C');
  doubles::FakeConsole quiet(doubles::FakeConsole::Quiet(doubles::FakeDisplay::Record::CountOnly));
  quiet.keyboard.SetAbsent();
  talvero::Console console(quiet.display, quiet.keyboard, quiet.ticks);
  talvero::TextFiles files(dos);
  // The screen kept up at every block of the source, as the run keeps it.
  files.SetProgress([&console] { console.KeepUp(); });
  try {
    files.OpenInput("SOURCE.TXT", talvero::SourceFileNumber);
    files.OpenOutput("$QX7.txt", talvero::OutputFileNumber);
    talvero::ConvertMessages(files, console);
    files.CloseAll();
  } catch (const talvero::RunError& error) {
    std::fprintf(stderr, "convert_bench: the conversion failed: %s\n", error.what());
    return 1;
  }
  console.RestoreConsole();
  // The high-water mark of this process's own memory. The parent cannot take
  // it from wait4: the kernel counts into it the parent's memory that the
  // child shared until it started this program.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) std::printf("%s\n", line.c_str());
  }
  return 0;
}

// The kinds of source the table of shapes compares: the ordinary messages of
// the main table, many small messages (a header and 0 to 2 short lines), one
// huge message (one header and all the rest body), bodies of 4-byte lines,
// and bodies of lines of 30,000 bytes.
enum class Shape { Ordinary, ManySmall, OneHuge, FourByteLines, LongLines };

constexpr std::array<Shape, 5> Shapes = {Shape::Ordinary, Shape::ManySmall, Shape::OneHuge,
                                         Shape::FourByteLines, Shape::LongLines};

const char* ShapeName(Shape shape) {
  switch (shape) {
    case Shape::Ordinary: return "ordinary messages";
    case Shape::ManySmall: return "many small messages";
    case Shape::OneHuge: return "one huge message";
    case Shape::FourByteLines: return "4-byte lines";
    case Shape::LongLines: return "30 KB lines";
  }
  return "";
}

// A saved-messages file of about `bytes` bytes of the shape, the same for the
// same size. Ordinary messages have six header lines and 5 to 60 body lines
// of words, now and then a line of "=" that is not a separator.
void Generate(const fs::path& path, std::size_t bytes, Shape shape = Shape::Ordinary) {
  static constexpr std::array<std::string_view, 24> Words = {
      "the",   "modem", "board", "sysop",  "reply", "file",   "upload", "of",
      "a",     "to",    "and",   "echo",   "net",   "node",   "mail",   "point",
      "baud",  "door",  "game",  "zmodem", "is",    "for",    "tagline", "BBS"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state](std::uint64_t below) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % below;
  };
  auto words = [&](std::string& line, std::size_t length) {
    while (line.size() < length) {
      if (!line.empty() && line.back() != ' ') line += ' ';
      line += Words[next(Words.size())];
    }
  };
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  const std::string separator(73, '=');
  std::string text;
  std::size_t written = 0;
  std::size_t number = 0;
  auto line = [&text](std::string_view s) {
    text += s;
    text += "\r\n";
  };
  auto flush = [&] {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    written += text.size();
    text.clear();
  };
  auto ordinaryBody = [&] {
    const std::uint64_t kind = next(100);
    if (kind == 0) {
      line(std::string(72 + 2 * next(2), '='));
    } else if (kind < 10) {
      line("");
    } else {
      std::string b;
      words(b, next(77));
      line(b);
    }
  };
  while (written < bytes) {
    ++number;
    line(separator);
    std::string l2 = "Msg " + std::to_string(number) + " From ";
    words(l2, l2.size() + 10 + next(20));
    l2 += " Board";
    l2 += std::to_string(next(40));
    line(l2);
    std::string l3 = "  Subj: ";
    words(l3, 20 + next(40));
    line(l3);
    line("  Date: 12-03-93  14:" + std::to_string(10 + next(50)));
    std::string l5 = "  Conf: ";
    words(l5, 14 + next(20));
    l5 += " (ECHO" + std::to_string(next(100)) + ")";
    line(l5);
    line("  Read: No");
    switch (shape) {
      case Shape::Ordinary:
        for (std::uint64_t i = 5 + next(56); i > 0; --i) ordinaryBody();
        break;
      case Shape::ManySmall:
        for (std::uint64_t i = next(3); i > 0; --i) {
          std::string b;
          words(b, next(30));
          line(b);
        }
        break;
      case Shape::OneHuge:
        while (written < bytes) {
          for (int i = 0; i < 1000; ++i) ordinaryBody();
          flush();
        }
        break;
      case Shape::FourByteLines:
        for (std::uint64_t i = 200 + next(1800); i > 0; --i) {
          std::string b(4, 'a');
          for (char& c : b) c = static_cast<char>('a' + next(26));
          line(b);
        }
        break;
      case Shape::LongLines:
        for (std::uint64_t i = 1 + next(4); i > 0; --i) {
          std::string b;
          words(b, 30'000);
          b.resize(30'000);
          line(b);
        }
        break;
    }
    flush();
  }
}

// A durable copy as a careful program makes one: 1 MiB reads and writes, the
// host asked to start writing back every 8 MiB, fdatasync at the end. dd
// alone varies twofold between runs here; this is the steady reference.
int DurableCopy(const char* from, const char* to) {
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::perror("convert_bench: durable copy");
    return 1;
  }
  constexpr std::size_t Size = 1 << 20;
  constexpr off_t WriteBackEvery = 8 << 20;
  std::vector<char> buffer(Size);
  off_t written = 0;
  off_t started = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), Size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::perror("convert_bench: durable copy: read");
      return 1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        std::perror("convert_bench: durable copy: write");
        return 1;
      }
      done += put;
    }
    written += got;
    if (written - started >= WriteBackEvery) {
      (void)::sync_file_range(out, started, written - started, SYNC_FILE_RANGE_WRITE);
      started = written;
    }
  }
  if (::fdatasync(out) != 0 || ::close(out) != 0) {
    std::perror("convert_bench: durable copy: fdatasync");
    return 1;
  }
  ::close(in);
  return 0;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void SyncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

struct Measured {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the process and what it waited for
  long peakKiB = 0;       // only where the process reports it
  bool ok = false;
};

// Runs a program and waits for it: wall time and success.
Measured Run(std::vector<std::string> argv, const std::string& standardOutput = {}) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!standardOutput.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, 1, standardOutput.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  Measured measured;
  const auto start = Clock::now();
  pid_t child = -1;
  const int error = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "convert_bench: cannot start %s: %s\n", args[0], std::strerror(error));
    return measured;
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measured.cpuSeconds = bench::CpuSeconds(usage);
  measured.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return measured;
}

// The least of the rounds: on a machine shared with other work every
// disturbance only adds, so the best round is the steadiest figure.
double Best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// The conversion in its own process, with the peak memory it reports.
Measured ConvertIn(const fs::path& directory) {
  const fs::path report = directory / "peak.txt";
  Measured measured = Run({Self(), "--convert", directory.string()}, report.string());
  std::ifstream in(report);
  std::string label;
  in >> label >> measured.peakKiB;
  if (label != "VmHWM:") measured.ok = false;
  in.close();
  fs::remove(report);
  return measured;
}

}  // namespace


namespace {

// A directory the installed program converts in: TALVERO.cfg names its
// SOURCE.TXT and its Parchly directory, which receives $QX7.txt.
struct RunDirectory {
  fs::path directory;

  fs::path Source() const { return directory / "SOURCE.TXT"; }
  fs::path Output() const { return directory / "parchly" / "$QX7.txt"; }

  // The host path as the program's drive C: names it.
  static std::string DosPath(const fs::path& path) {
    std::string dos = "C:" + path.string();
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return dos;
  }

  static RunDirectory Make(const fs::path& directory, std::size_t bytes) {
    RunDirectory run{directory};
    fs::create_directories(directory / "parchly");
    Generate(run.Source(), bytes);
    std::ofstream config(directory / "TALVERO.cfg", std::ios::binary);
    config << DosPath(directory / "parchly") << "\r\n" << DosPath(run.Source()) << "\r\n";
    return run;
  }

  // Undoes what a run did: the source back under its name, no output.
  void Reset() const {
    std::error_code ignored;
    if (fs::exists(directory / "TALVERO.BAK")) {
      fs::rename(directory / "TALVERO.BAK", Source(), ignored);
    }
    fs::remove(Output(), ignored);
  }
};

// The installed program's peak resident memory in KiB, taken by GNU time
// around the program itself in a pseudo-terminal: 0 when it failed.
long PeakOf(const fs::path& program, const RunDirectory& run) {
  const fs::path report = run.directory / "peak.txt";
  const bench::WholeRun whole = bench::RunInPty(
      {"/usr/bin/time", "-f", "%M", "-o", report.string(), program.string()}, run.directory);
  run.Reset();
  std::ifstream in(report);
  long kib = 0;
  in >> kib;
  in.close();
  fs::remove(report);
  return whole.ok ? kib : 0;
}

struct Rounds {
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;
  std::vector<double> toBanner;
  std::vector<double> lastKeyToExit;
  bool ok = true;

  void Add(const bench::WholeRun& run, const char* what) {
    if (!run.ok) std::fprintf(stderr, "convert_bench: %s: %s\n", what, run.trouble.c_str());
    ok = ok && run.ok;
    seconds.push_back(run.seconds);
    cpuSeconds.push_back(run.cpuSeconds);
    toBanner.push_back(run.toBanner);
    lastKeyToExit.push_back(run.lastKeyToExit);
  }
};

// Whether this run's figures can judge the goals: false on a source too
// small for the conversion to outweigh the fixed costs and the machine's
// noise, or on a machine so busy that the reference's rounds differ widely.
// The goals are then printed for the record only, in brackets.
bool goalsMeaningful = true;

const char* Met(bool met) {
  if (!goalsMeaningful) return met ? "(met)" : "(not met)";
  return met ? "met" : "NOT met";
}

// The smallest source whose figures judge the goals, and the widest spread
// of the reference's rounds (worst against best) that still does.
constexpr double SmallestMeaningfulMegabytes = 200;
constexpr double WidestMeaningfulSpread = 0.25;

constexpr int RoundCount = 5;

// One row of a table: wall and CPU time (user + system) of a measured run.
struct Timing {
  double seconds = 0;
  double cpuSeconds = 0;
};

Timing BestOf(const std::vector<Measured>& runs) {
  std::vector<double> seconds, cpu;
  for (const Measured& run : runs) {
    seconds.push_back(run.seconds);
    cpu.push_back(run.cpuSeconds);
  }
  return {Best(seconds), Best(cpu)};
}

// The table of source shapes: the conversion in-process, the durable copy
// and the awk script on a source of each shape, the best of the rounds each. The awk script's output must be the conversion's.
bool ShapeTable(const fs::path& work, std::size_t megabytes, const std::string& awkScript) {
  const std::size_t bytes = std::max<std::size_t>(megabytes / 5, 10) * 1'000'000;
  std::printf("\nsource shapes, %zu MB each, best of %d rounds (CPU: user + system)\n",
              bytes / 1'000'000, RoundCount);
  std::printf("%-22s %9s %8s %9s %8s %8s %8s %8s %8s\n", "", "convert s", "CPU s", "durable s",
              "CPU s", "wall x", "CPU x", "awk s", "awk / c");
  bool ok = true;
  for (const Shape shape : Shapes) {
    const RunDirectory run = RunDirectory::Make(work / "shape", 0);
    Generate(run.Source(), bytes, shape);
    SyncFile(run.Source());
    const fs::path output = run.directory / "$QX7.txt";
    const fs::path copy = run.directory / "copy.txt";
    const fs::path awkOut = run.directory / "awk.txt";
    std::vector<Measured> converts, copies, awks;
    bool same = true;
    for (int round = 0; round < RoundCount; ++round) {
      ::sync();
      converts.push_back(ConvertIn(run.directory));
      if (round == 0) {
        ::sync();
        awks.push_back(Run({"/usr/bin/env", "LC_ALL=C", "awk", "-f", awkScript,
                            run.Source().string()},
                           awkOut.string()));
        same = ReadAll(output) == ReadAll(awkOut);
      }
      fs::remove(output);
      ::sync();
      copies.push_back(Run({Self(), "--durable-copy", run.Source().string(), copy.string()}));
      fs::remove(copy);
      if (round > 0) {
        ::sync();
        awks.push_back(Run({"/usr/bin/env", "LC_ALL=C", "awk", "-f", awkScript,
                            run.Source().string()},
                           awkOut.string()));
      }
      fs::remove(awkOut);
    }
    for (const auto* runs : {&converts, &copies, &awks}) {
      for (const Measured& m : *runs) ok = ok && m.ok;
    }
    ok = ok && same;
    const Timing c = BestOf(converts);
    const Timing d = BestOf(copies);
    const Timing k = BestOf(awks);
    std::printf("%-22s %9.3f %8.3f %9.3f %8.3f %7.2fx %7.2fx %8.3f %7.1fx%s\n", ShapeName(shape),
                c.seconds, c.cpuSeconds, d.seconds, d.cpuSeconds, c.seconds / d.seconds,
                c.cpuSeconds / d.cpuSeconds, k.seconds, k.seconds / c.seconds,
                same ? "" : "  AWK DIFFERS");
    fs::remove_all(run.directory);
  }
  std::printf("(wall x, CPU x: the conversion against the durable copy; awk / c: how many times "
              "slower awk is)\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--convert") return Convert(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "--durable-copy") {
    return DurableCopy(argv[2], argv[3]);
  }
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--generate") {
    const std::size_t shape = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0;
    Generate(argv[3], std::strtoul(argv[2], nullptr, 10) * 1'000'000,
             Shapes[std::min(shape, Shapes.size() - 1)]);
    return 0;
  }
  if (argc == 5 && std::string_view(argv[1]) == "--stopwatch") {
    return bench::Stopwatch(argv[2], argv[3], argv[4]);
  }

  fs::path installed;
  if (argc > 2 && std::string_view(argv[1]) == "--installed") {
    installed = fs::absolute(argv[2]);
    argc -= 2;
    argv += 2;
  }
  const fs::path program = installed / "talvero";
  const bool whole = !installed.empty();

  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const fs::path base = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path());
  const std::string awkScript = TALVERO_SOURCE_DIR "/bench/convert.awk";
  std::string pattern = (base / "convert-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("convert_bench: mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  auto awk = [&](const fs::path& source, const fs::path& output) {
    return Run({"/usr/bin/env", "LC_ALL=C", "awk", "-f", awkScript, source.string()},
               output.string());
  };

  // The awk script is only a fair comparison if it does the same work, and
  // the installed program is only the thing measured if it makes the bytes
  // the conversion makes.
  const RunDirectory small = RunDirectory::Make(work / "small", 2'000'000);
  const bool smallConverted = ConvertIn(small.directory).ok;
  const bool smallAwk = awk(small.Source(), small.directory / "awk.txt").ok;
  const std::string expected = ReadAll(small.directory / "$QX7.txt");
  const bool same = smallConverted && smallAwk && expected == ReadAll(small.directory / "awk.txt");
  std::printf("awk script on a 2 MB source: %s (%zu bytes)\n",
              same ? "the same bytes as the conversion" : "DIFFERENT BYTES", expected.size());
  bool ok = same;
  if (whole) {
    const bench::WholeRun run = bench::RunInPty({program.string()}, small.directory);
    const bool sameWhole = run.ok && ReadAll(small.Output()) == expected;
    std::printf("installed talvero in a pty on it: %s\n",
                sameWhole ? "the same bytes" : ("FAILED " + run.trouble).c_str());
    ok = ok && sameWhole;
  }
  fs::remove_all(small.directory);

  const RunDirectory five = RunDirectory::Make(work / "five", 5'000'000);
  const Measured fiveRun = ConvertIn(five.directory);
  const long fivePeak = whole ? PeakOf(program, five) : 0;
  fs::remove_all(five.directory);

  const RunDirectory one = RunDirectory::Make(work / "one", 1);
  const RunDirectory big = RunDirectory::Make(work / "big", megabytes * 1'000'000);
  const fs::path source = big.Source();
  SyncFile(source);
  const double size = static_cast<double>(fs::file_size(source));
  const fs::path copy = big.directory / "copy.txt";
  const fs::path awkOut = big.directory / "awk.txt";
  const fs::path output = big.directory / "$QX7.txt";
  const fs::path printed = work / "printed.txt";

  std::vector<Measured> converts, durables, dds, cats, awks;
  Rounds pty, ptyFixed, redirected, redirectedFixed;
  long bigPeak = 0;
  ok = ok && fiveRun.ok;
  for (int round = 0; round < RoundCount; ++round) {
    // Each output is removed and the disk settled before the next
    // measurement, so that no one pays for another's write-back.
    if (whole) {
      ::sync();
      pty.Add(bench::RunInPty({program.string()}, big.directory), "talvero in a pty");
      big.Reset();
      ::sync();
      ptyFixed.Add(bench::RunInPty({program.string()}, one.directory),
                   "talvero in a pty, one message");
      one.Reset();
      ::sync();
      redirected.Add(bench::RunInPty({program.string()}, big.directory, printed),
                     "talvero in a pty, its lines redirected to a file");
      big.Reset();
      ::sync();
      redirectedFixed.Add(bench::RunInPty({program.string()}, one.directory, printed),
                          "talvero in a pty, its lines redirected, one message");
      one.Reset();
    }
    ::sync();
    const Measured c = ConvertIn(big.directory);
    converts.push_back(c);
    bigPeak = std::max(bigPeak, c.peakKiB);
    fs::remove(output);
    ::sync();
    durables.push_back(Run({Self(), "--durable-copy", source.string(), copy.string()}));
    fs::remove(copy);
    ::sync();
    dds.push_back(Run({"/usr/bin/env", "dd", "if=" + source.string(), "of=" + copy.string(),
                       "bs=1M", "conv=fsync", "status=none"}));
    fs::remove(copy);
    ::sync();
    cats.push_back(Run({"/usr/bin/env", "cat", source.string()}, copy.string()));
    fs::remove(copy);
    ::sync();
    awks.push_back(awk(source, awkOut));
    fs::remove(awkOut);
  }
  for (const auto* runs : {&converts, &durables, &dds, &cats, &awks}) {
    for (const Measured& m : *runs) ok = ok && m.ok;
  }
  Rounds tmux, tmuxFixed;
  long wholePeak = 0;
  if (whole) {
    ::sync();
    tmux.Add(bench::RunInTmux(Self(), program.string(), big.directory), "talvero in tmux");
    big.Reset();
    ::sync();
    tmuxFixed.Add(bench::RunInTmux(Self(), program.string(), one.directory),
                  "talvero in tmux, one message");
    one.Reset();
    ::sync();
    wholePeak = PeakOf(program, big);
    ok = ok && pty.ok && ptyFixed.ok && redirected.ok && redirectedFixed.ok && tmux.ok &&
         tmuxFixed.ok && fivePeak > 0 && wholePeak > 0;
  }
  fs::remove_all(big.directory);
  fs::remove_all(one.directory);

  const Timing tConvert = BestOf(converts);
  const Timing tDurable = BestOf(durables);
  const Timing tDd = BestOf(dds);
  const Timing tCat = BestOf(cats);
  const Timing tAwk = BestOf(awks);
  std::printf("\nsource: %.0f MB, best of %d rounds; CPU is user + system time\n",
              size / Mega, RoundCount);
  std::printf("%-52s %8s %8s %8s %8s %8s\n", "", "seconds", "MB/s", "vs copy", "CPU s",
              "CPU vs");
  auto row = [&](const char* what, Timing t) {
    std::printf("%-52s %8.3f %8.1f %7.2fx %8.3f %7.2fx\n", what, t.seconds,
                size / Mega / t.seconds, t.seconds / tDurable.seconds, t.cpuSeconds,
                t.cpuSeconds / tDurable.cpuSeconds);
  };
  Timing tPty, tRedirected, tTmux;
  if (whole) {
    tPty = {Best(pty.seconds) - Best(ptyFixed.seconds),
            Best(pty.cpuSeconds) - Best(ptyFixed.cpuSeconds)};
    tRedirected = {Best(redirected.seconds) - Best(redirectedFixed.seconds),
                   Best(redirected.cpuSeconds) - Best(redirectedFixed.cpuSeconds)};
    tTmux = {tmux.seconds[0] - tmuxFixed.seconds[0], 0};
    row("talvero in a pty, whole run less its fixed cost", tPty);
    row("the same, its lines redirected to a file", tRedirected);
    std::printf("%-52s %8.3f %8.1f %7.2fx %8s\n",
                "talvero in tmux 80 x 25, once, less its fixed cost", tTmux.seconds,
                size / Mega / tTmux.seconds, tTmux.seconds / tDurable.seconds, "-");
  }
  row("conversion in-process (PosixDos, CommitAll)", tConvert);
  row("durable copy (1 MiB blocks, write-back, fdatasync)", tDurable);
  row("dd bs=1M conv=fsync", tDd);
  row("cat > new file (not synced)", tCat);
  row("awk conversion script (not synced)", tAwk);
  std::printf("(vs copy, CPU vs: against the durable copy of our own)\n");

  if (whole) {
    auto ms = [](double seconds) { return seconds * 1000.0; };
    std::printf("\nfixed cost of a run (a one-message source, keys on cue), subtracted above:\n"
                "  in a pty %.1f ms (best; CPU %.1f ms), redirected %.1f ms (CPU %.1f ms), "
                "in tmux %.1f ms (once)\n",
                ms(Best(ptyFixed.seconds)), ms(Best(ptyFixed.cpuSeconds)),
                ms(Best(redirectedFixed.seconds)), ms(Best(redirectedFixed.cpuSeconds)),
                ms(tmuxFixed.seconds[0]));
    std::printf("whole run as measured: in a pty %.3f s (best), redirected %.3f s, in tmux "
                "%.3f s\n",
                Best(pty.seconds), Best(redirected.seconds), tmux.seconds[0]);
    std::printf("the whole run in a pty less the conversion in-process: %+.3f s (drawing the "
                "screen, the terminal's work, the finishing work)\n",
                tPty.seconds - tConvert.seconds);
    const double banner = Median(pty.toBanner);
    const double exitAfterKey = Median(pty.lastKeyToExit);
    std::printf("start-up in a pty (median of the %.0f MB runs; one-message runs in brackets):\n"
                "  start to banner drawn %.1f ms (%.1f ms); last key to exit %.1f ms (%.1f ms)\n",
                size / Mega, ms(banner), ms(Median(ptyFixed.toBanner)), ms(exitAfterKey),
                ms(Median(ptyFixed.lastKeyToExit)));
    std::printf("  in tmux: start to banner %.1f ms, last key to exit %.1f ms\n",
                ms(tmux.toBanner[0]), ms(tmux.lastKeyToExit[0]));
    std::printf("peak resident memory of talvero in a pty (GNU time %%M): %.2f MiB (5 MB source), "
                "%.2f MiB (%.0f MB source)\n",
                static_cast<double>(fivePeak) / 1024.0, static_cast<double>(wholePeak) / 1024.0,
                size / Mega);
    // A small source or a busy machine makes the ratios noise: a whole run
    // less its fixed cost may even come out below zero.
    std::vector<std::string> noise;
    if (size / Mega < SmallestMeaningfulMegabytes) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "the source is %.0f MB, below %.0f MB, where the fixed costs and the "
                    "machine's noise outweigh the conversion",
                    size / Mega, SmallestMeaningfulMegabytes);
      noise.emplace_back(text);
    }
    {
      std::vector<double> reference;
      for (const Measured& m : durables) reference.push_back(m.seconds);
      const double best = *std::ranges::min_element(reference);
      const double worst = *std::ranges::max_element(reference);
      const double spread = best > 0 ? (worst - best) / best : 0;
      if (spread > WidestMeaningfulSpread) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the durable copy's rounds vary by %.0f %% (%.3f s to %.3f s), more than "
                      "%.0f %%: the machine is busy",
                      spread * 100, best, worst, WidestMeaningfulSpread * 100);
        noise.emplace_back(text);
      }
    }
    goalsMeaningful = noise.empty();
    if (goalsMeaningful) {
      std::printf("\ngoals (whole run in a pty less its fixed cost, ratios from this run):\n");
    } else {
      std::printf("\ngoals: NOT MEANINGFUL in this run, shown in brackets for the record only:\n");
      for (const std::string& why : noise) std::printf("  - %s\n", why.c_str());
      std::printf("  (run tools/bench with 500 MB or more, on a quiet machine)\n");
    }
    std::printf("  CPU <= 1.5 x the durable copy's CPU:  %5.2f x   %s\n",
                tPty.cpuSeconds / tDurable.cpuSeconds,
                Met(tPty.cpuSeconds <= 1.5 * tDurable.cpuSeconds));
    std::printf("  wall <= 1.1 x the durable copy:       %5.2f x   %s\n",
                tPty.seconds / tDurable.seconds, Met(tPty.seconds <= 1.1 * tDurable.seconds));
    std::printf("  >= 7 x faster than the awk script:    %5.2f x   %s\n",
                tAwk.seconds / tPty.seconds, Met(tAwk.seconds >= 7 * tPty.seconds));
    std::printf("  redirected CPU <= 1.1 x the pty run:  %5.2f x   %s\n",
                tRedirected.cpuSeconds / tPty.cpuSeconds,
                Met(tRedirected.cpuSeconds <= 1.1 * tPty.cpuSeconds));
    std::printf("  peak memory under 4 MiB:              %s\n",
                Met(fivePeak > 0 && wholePeak > 0 && fivePeak < 4096 && wholePeak < 4096));
    std::printf("  tmux within 1.1 x of the pty:         %5.2f x   %s\n",
                tTmux.seconds / tPty.seconds, Met(tTmux.seconds <= 1.1 * tPty.seconds));
    std::printf("  start to banner under 10 ms:          %s\n", Met(banner < 0.010));
    std::printf("  last key to exit under 10 ms:         %s\n", Met(exitAfterKey < 0.010));
  } else {
    std::printf("\n(no installed program given: the whole-run rows are left out)\n");
  }
  std::printf("\nthe conversion in-process: %.2f x the durable copy, CPU %.2f x its CPU; awk "
              "%.1f x slower; its peak memory %.2f MiB (5 MB), %.2f MiB (%.0f MB)\n",
              tConvert.seconds / tDurable.seconds, tConvert.cpuSeconds / tDurable.cpuSeconds,
              tAwk.seconds / tConvert.seconds, static_cast<double>(fiveRun.peakKiB) / 1024.0,
              static_cast<double>(bigPeak) / 1024.0, size / Mega);

  ok = ShapeTable(work, megabytes, awkScript) && ok;
  fs::remove_all(work);
  if (!ok) std::printf("SOME RUNS FAILED\n");
  return ok ? 0 : 1;
}
