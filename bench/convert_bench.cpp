// Prints how fast the conversion runs through the real platform, beside the
// tools a user would compare it with, and how much memory it needs.
//
//   convert_bench [--installed BINDIR] [megabytes or "all"] [directory]
//
// Generates saved-messages files in a fresh directory below the given one
// (the system's temporary directory unless told) and prints, for a source of
// the given size (500 MB unless told, or told "all"), the wall and CPU time
// (user + system) of each command below over five rounds. Every round runs every command
// once, the references among ours, and every ratio is taken within a round
// and reported as the median of the rounds with their range: on a machine
// shared with other work, a disturbance then moves one round's ratio, not
// the figure. The commands:
//   - with --installed, the installed program's whole run in a pseudo-terminal
//     (keys pressed on the banner and the farewell) and the same with its
//     printed lines redirected to a file, each less the same round's
//     one-message run (its fixed cost), and once in tmux;
//   - the conversion: a new process that opens the source and $QX7.txt through
//     PosixDos and TextFiles, runs ConvertMessages and CloseAll, which syncs
//     the output and its directory;
//   - a durable copy of our own (1 MiB reads and writes, write-back started
//     every 8 MiB, fdatasync at the end), the reference every ratio is held
//     to, since dd alone varies twofold between runs;
//   - dd bs=1M conv=fsync, cat into a new file (not synced) and the same
//     conversion done by bench/convert.awk (not synced).
// Then a table over source shapes (ordinary messages, many small messages,
// one huge message, 4-byte lines, 30 KB lines): the conversion, the durable
// copy and awk on each; a table of sizes (50 MB, 500 MB and 3 GB when no
// size is told, each where the disk has room): the whole run and the
// conversion against the copy, and the program's peak memory; with
// --installed, a run with 300,000 entries beside its source against the same
// run without them and one listing of that directory; the conversion's
// instructions a byte and a message of each shape (callgrind, when valgrind
// is there); and the goals, met or not. Before that it checks that the awk
// script writes the very bytes of the conversion on a small source. It fails
// only when a run fails, never on a figure.
//
//   convert_bench --convert DIRECTORY
//
// is the conversion itself, as the measured process runs it (of SOURCE.TXT in
// the directory into $QX7.txt there),
//
//   convert_bench --durable-copy FROM TO
//
// the durable copy,
//
//   convert_bench --list DIRECTORY
//
// one listing of a directory, and
//
//   convert_bench --generate MEGABYTES FILE [SHAPE]
//
// writes the generated source alone, for a profiler run of --convert; SHAPE
// is the number of a shape in the order of the table, from 0 (ordinary).
#include <dirent.h>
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
#include <thread>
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
std::size_t Generate(const fs::path& path, std::size_t bytes, Shape shape = Shape::Ordinary) {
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
  return number;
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
  // What this process printed comes before what the program prints.
  std::fflush(stdout);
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// The first three figures of /proc/loadavg and a new line: how busy the
// machine was.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + "\n";
}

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
// SOURCE.TXT (in the directory itself, or in a folder of its own beside it)
// and its Parchly directory, which receives $QX7.txt.
struct RunDirectory {
  fs::path directory;
  fs::path sourceDirectory;

  fs::path Source() const { return sourceDirectory / "SOURCE.TXT"; }
  fs::path Output() const { return directory / "parchly" / "$QX7.txt"; }

  // The host path as the program's drive C: names it.
  static std::string DosPath(const fs::path& path) {
    std::string dos = "C:" + path.string();
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return dos;
  }

  static RunDirectory Make(const fs::path& directory, std::size_t bytes,
                           const fs::path& sourceFolder = {}) {
    RunDirectory run{directory, sourceFolder.empty() ? directory : directory / sourceFolder};
    fs::create_directories(directory / "parchly");
    fs::create_directories(run.sourceDirectory);
    Generate(run.Source(), bytes);
    std::ofstream config(directory / "TALVERO.cfg", std::ios::binary);
    config << DosPath(directory / "parchly") << "\r\n" << DosPath(run.Source()) << "\r\n";
    return run;
  }

  // Undoes what a run did: the source back under its name, no output.
  void Reset() const {
    std::error_code ignored;
    if (fs::exists(sourceDirectory / "TALVERO.BAK")) {
      fs::rename(sourceDirectory / "TALVERO.BAK", Source(), ignored);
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

// One measurement of each round: wall and CPU time (user + system).
struct Timing {
  double seconds = 0;
  double cpuSeconds = 0;
};

// A figure taken in every round, such as the ratio of two commands that ran
// in the same round: a disturbance of the machine moves one round's figure,
// not the median of the rounds.
struct PerRound {
  std::vector<double> values;

  void Add(double value) { values.push_back(value); }
  bool Empty() const { return values.empty(); }
  double Median() const { return values.empty() ? 0 : ::Median(values); }
  double Low() const { return values.empty() ? 0 : *std::ranges::min_element(values); }
  double High() const { return values.empty() ? 0 : *std::ranges::max_element(values); }
  // "1.23x (1.10-1.40)": the median and the range of the rounds.
  std::string Ratio() const {
    char text[64];
    std::snprintf(text, sizeof text, "%5.2fx (%.2f-%.2f)", Median(), Low(), High());
    return text;
  }
};

std::vector<Timing> Timings(const std::vector<Measured>& runs) {
  std::vector<Timing> timings;
  for (const Measured& run : runs) timings.push_back({run.seconds, run.cpuSeconds});
  return timings;
}

// The rounds of a command less another's (a whole run less a one-message
// run of the same round).
std::vector<Timing> Less(const Rounds& runs, const Rounds& fixed) {
  std::vector<Timing> timings;
  for (std::size_t i = 0; i < runs.seconds.size() && i < fixed.seconds.size(); ++i) {
    timings.push_back({runs.seconds[i] - fixed.seconds[i], runs.cpuSeconds[i] - fixed.cpuSeconds[i]});
  }
  return timings;
}

Timing MedianOf(const std::vector<Timing>& timings) {
  std::vector<double> seconds, cpu;
  for (const Timing& t : timings) {
    seconds.push_back(t.seconds);
    cpu.push_back(t.cpuSeconds);
  }
  if (seconds.empty()) return {};
  return {Median(seconds), Median(cpu)};
}

// Round by round, a command's wall and CPU time against the reference's.
struct Against {
  PerRound wall;
  PerRound cpu;
};

Against Ratios(const std::vector<Timing>& ours, const std::vector<Timing>& reference) {
  Against against;
  for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
    against.wall.Add(ours[i].seconds / reference[i].seconds);
    against.cpu.Add(ours[i].cpuSeconds / reference[i].cpuSeconds);
  }
  return against;
}

Measured Awk(const std::string& awkScript, const fs::path& source, const fs::path& output) {
  return Run({"/usr/bin/env", "LC_ALL=C", "awk", "-f", awkScript, source.string()},
             output.string());
}

Measured DurableCopyOf(const fs::path& source, const fs::path& copy) {
  Measured measured = Run({Self(), "--durable-copy", source.string(), copy.string()});
  fs::remove(copy);
  return measured;
}

// What the table of shapes found of each shape, for the goals.
struct ShapeResult {
  Against convert;  // the conversion against the durable copy
  PerRound awkSlower;
};

// The table of source shapes: the conversion in-process, the durable copy
// and the awk script on a source of each shape, all three in every round.
// The awk script's output must be the conversion's.
bool ShapeTable(const fs::path& work, std::size_t megabytes, const std::string& awkScript,
                std::array<ShapeResult, Shapes.size()>& results) {
  const std::size_t bytes = std::max<std::size_t>(megabytes / 5, 10) * 1'000'000;
  std::printf("\nsource shapes, %zu MB each, %d rounds, each ratio taken per round: the median "
              "(range)\n",
              bytes / 1'000'000, RoundCount);
  std::printf("%-20s %8s %8s %22s %22s %8s %17s\n", "", "convert", "durable", "wall x",
              "CPU x", "awk s", "awk / convert");
  bool ok = true;
  for (std::size_t i = 0; i < Shapes.size(); ++i) {
    const Shape shape = Shapes[i];
    const RunDirectory run = RunDirectory::Make(work / "shape", 0);
    Generate(run.Source(), bytes, shape);
    SyncFile(run.Source());
    const fs::path output = run.directory / "$QX7.txt";
    const fs::path awkOut = run.directory / "awk.txt";
    std::vector<Measured> converts, copies, awks;
    bool same = true;
    for (int round = 0; round < RoundCount; ++round) {
      ::sync();
      converts.push_back(ConvertIn(run.directory));
      ::sync();
      awks.push_back(Awk(awkScript, run.Source(), awkOut));
      if (round == 0) same = ReadAll(output) == ReadAll(awkOut);
      fs::remove(output);
      fs::remove(awkOut);
      ::sync();
      copies.push_back(DurableCopyOf(run.Source(), run.directory / "copy.txt"));
    }
    for (const auto* runs : {&converts, &copies, &awks}) {
      for (const Measured& m : *runs) ok = ok && m.ok;
    }
    ok = ok && same;
    ShapeResult& result = results[i];
    result.convert = Ratios(Timings(converts), Timings(copies));
    for (std::size_t r = 0; r < converts.size(); ++r) {
      result.awkSlower.Add(awks[r].seconds / converts[r].seconds);
    }
    const Timing c = MedianOf(Timings(converts));
    const Timing d = MedianOf(Timings(copies));
    const Timing k = MedianOf(Timings(awks));
    std::printf("%-20s %7.3fs %7.3fs %22s %22s %7.3fs %17s%s\n", ShapeName(shape), c.seconds,
                d.seconds, result.convert.wall.Ratio().c_str(), result.convert.cpu.Ratio().c_str(),
                k.seconds, result.awkSlower.Ratio().c_str(), same ? "" : "  AWK DIFFERS");
    fs::remove_all(run.directory);
  }
  std::printf("(convert, durable, awk s: median wall seconds; wall x, CPU x: the conversion "
              "against the durable copy of the same round)\n");
  return ok;
}

// The instructions the conversion executes (valgrind's callgrind) on a
// source of each shape, less those of a one-message source: per byte and
// per message of the source. Nothing when valgrind is not there.
void Profile(const fs::path& work) {
  if (!Run({"/usr/bin/env", "valgrind", "--version"}, "/dev/null").ok) {
    std::printf("\n(no valgrind: the profile of instructions is left out)\n");
    return;
  }
  auto instructions = [&work](const fs::path& directory) -> double {
    const fs::path log = work / "callgrind.txt";
    const Measured run = Run({"/usr/bin/env", "valgrind", "--tool=callgrind",
                              "--callgrind-out-file=/dev/null", "--log-file=" + log.string(),
                              Self(), "--convert", directory.string()},
                             "/dev/null");
    std::ifstream in(log);
    double collected = 0;
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("Collected : ");
      if (at != std::string::npos) collected = std::strtod(line.c_str() + at + 12, nullptr);
    }
    in.close();
    fs::remove(log);
    return run.ok ? collected : 0;
  };
  constexpr std::size_t Bytes = 4'000'000;
  const RunDirectory one = RunDirectory::Make(work / "profile-one", 1);
  const double fixed = instructions(one.directory);
  fs::remove_all(one.directory);
  std::printf("\nthe conversion's instructions (callgrind), %zu MB of each shape, less a "
              "one-message conversion (%.2f million)\n",
              Bytes / 1'000'000, fixed / 1e6);
  std::printf("%-20s %14s %10s %12s %10s\n", "", "instructions", "a byte", "a message",
              "messages");
  for (const Shape shape : Shapes) {
    const RunDirectory run = RunDirectory::Make(work / "profile", 0);
    const std::size_t messages = Generate(run.Source(), Bytes, shape);
    const double bytes = static_cast<double>(fs::file_size(run.Source()));
    const double count = instructions(run.directory) - fixed;
    std::printf("%-20s %14.0f %10.2f %12.0f %10zu\n", ShapeName(shape), count, count / bytes,
                count / static_cast<double>(messages), messages);
    fs::remove_all(run.directory);
  }
}

// Lists a directory to its end, as one lookup of a name in it must.
int List(const char* directory) {
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) return 1;
  std::size_t entries = 0;
  while (::readdir(dir) != nullptr) ++entries;
  ::closedir(dir);
  return entries > 0 ? 0 : 1;
}

// One size of the table of sizes: the whole run in a pty (less the fixed
// cost of the same round's one-message run) and the conversion in-process,
// each against the durable copy of the same round, and the program's peak
// memory; and the median CPU seconds a GB of the conversion and of the copy,
// which say whether each alone stays linear.
struct SizeResult {
  std::size_t megabytes = 0;
  Against whole;
  Against convert;
  long peakKiB = 0;
  bool ok = true;
  double convertPerGB = 0;
  double copyPerGB = 0;
};

// The shipped program in a pty, on the big source and on one message, each
// after the disk has settled; both directories laid out again afterwards.
void RunOursInPty(const fs::path& program, const RunDirectory& big, const RunDirectory& one,
                  Rounds& pty, Rounds& ptyFixed) {
  ::sync();
  pty.Add(bench::RunInPty({program.string()}, big.directory), "talvero in a pty");
  big.Reset();
  ::sync();
  ptyFixed.Add(bench::RunInPty({program.string()}, one.directory), "talvero in a pty, one message");
  one.Reset();
}

SizeResult MeasureSize(const fs::path& work, std::size_t megabytes, const fs::path& program,
                       bool whole) {
  SizeResult result;
  result.megabytes = megabytes;
  const RunDirectory one = RunDirectory::Make(work / "size-one", 1);
  const RunDirectory big = RunDirectory::Make(work / "size", megabytes * 1'000'000);
  SyncFile(big.Source());
  Rounds pty, ptyFixed;
  std::vector<Measured> converts, copies;
  for (int round = 0; round < RoundCount; ++round) {
    if (whole) RunOursInPty(program, big, one, pty, ptyFixed);
    ::sync();
    converts.push_back(ConvertIn(big.directory));
    fs::remove(big.directory / "$QX7.txt");
    ::sync();
    copies.push_back(DurableCopyOf(big.Source(), big.directory / "copy.txt"));
  }
  for (const auto* runs : {&converts, &copies}) {
    for (const Measured& m : *runs) result.ok = result.ok && m.ok;
  }
  const std::vector<Timing> reference = Timings(copies);
  if (whole) {
    result.whole = Ratios(Less(pty, ptyFixed), reference);
    ::sync();
    result.peakKiB = PeakOf(program, big);
    result.ok = result.ok && pty.ok && ptyFixed.ok && result.peakKiB > 0;
  }
  result.convert = Ratios(Timings(converts), reference);
  const double gigabytes = static_cast<double>(fs::file_size(big.Source())) / 1e9;
  result.convertPerGB = MedianOf(Timings(converts)).cpuSeconds / gigabytes;
  result.copyPerGB = MedianOf(reference).cpuSeconds / gigabytes;
  fs::remove_all(big.directory);
  fs::remove_all(one.directory);
  return result;
}

// A run with many entries beside its source: the installed program's whole
// run with the entries and without them, and one listing of the source's
// directory in a process of its own, in every round; the run's extra time
// in listings of that directory.
struct EntriesResult {
  PerRound listings;     // wall
  PerRound cpuListings;  // CPU
  double listing = 0;    // median seconds of one listing
  long peakKiB = 0;
  bool ok = true;
};

EntriesResult MeasureEntries(const fs::path& work, std::size_t count, const fs::path& program) {
  EntriesResult result;
  const RunDirectory crowded = RunDirectory::Make(work / "crowded", 1, "mail");
  const RunDirectory plain = RunDirectory::Make(work / "plain", 1, "mail");
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/M%07zu.TXT", i);
    const int fd = ::open((crowded.sourceDirectory.string() + name).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("convert_bench: an entry beside the source");
      result.ok = false;
      return result;
    }
    ::close(fd);
  }
  Rounds withEntries, without;
  std::vector<Measured> lists;
  for (int round = 0; round < RoundCount; ++round) {
    ::sync();
    withEntries.Add(bench::RunInPty({program.string()}, crowded.directory),
                    "talvero beside many entries");
    crowded.Reset();
    ::sync();
    without.Add(bench::RunInPty({program.string()}, plain.directory), "talvero beside none");
    plain.Reset();
    ::sync();
    lists.push_back(Run({Self(), "--list", crowded.sourceDirectory.string()}));
  }
  std::vector<double> listSeconds;
  for (std::size_t r = 0; r < lists.size(); ++r) {
    result.ok = result.ok && lists[r].ok;
    listSeconds.push_back(lists[r].seconds);
    result.listings.Add((withEntries.seconds[r] - without.seconds[r]) / lists[r].seconds);
    result.cpuListings.Add((withEntries.cpuSeconds[r] - without.cpuSeconds[r]) /
                           lists[r].cpuSeconds);
  }
  result.listing = Median(listSeconds);
  ::sync();
  result.peakKiB = PeakOf(program, crowded);
  result.ok = result.ok && withEntries.ok && without.ok && result.peakKiB > 0;
  fs::remove_all(crowded.directory);
  fs::remove_all(plain.directory);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--convert") return Convert(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "--durable-copy") {
    return DurableCopy(argv[2], argv[3]);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--list") return List(argv[2]);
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

  // A size told is measured alone; else the main table is of 500 MB and the
  // table of sizes adds 50 MB and 3 GB.
  const bool sizeTold = argc > 1 && std::strtoul(argv[1], nullptr, 10) > 0;
  const std::size_t megabytes = sizeTold ? std::strtoul(argv[1], nullptr, 10) : 500;
  const std::vector<std::size_t> sizes =
      sizeTold ? std::vector<std::size_t>{megabytes} : std::vector<std::size_t>{50, 500, 3000};
  const fs::path base = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path());
  const std::string awkScript = TALVERO_SOURCE_DIR "/bench/convert.awk";
  std::string pattern = (base / "convert-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("convert_bench: mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  std::printf("machine: %u processors, load average %s", std::thread::hardware_concurrency(),
              LoadAverage().c_str());

  // The awk script is only a fair comparison if it does the same work, and
  // the installed program is only the thing measured if it makes the bytes
  // the conversion makes.
  const RunDirectory small = RunDirectory::Make(work / "small", 2'000'000);
  const bool smallConverted = ConvertIn(small.directory).ok;
  const bool smallAwk = Awk(awkScript, small.Source(), small.directory / "awk.txt").ok;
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

  // Every command once in every round, the references among ours, so that
  // a disturbance moves one round, and each ratio is taken within a round.
  std::vector<Measured> converts, durables, dds, cats, awks;
  Rounds pty, ptyFixed, redirected, redirectedFixed;
  long bigPeak = 0;
  ok = ok && fiveRun.ok;
  for (int round = 0; round < RoundCount; ++round) {
    // Each output is removed and the disk settled before the next
    // measurement, so that no one pays for another's write-back.
    if (whole) RunOursInPty(program, big, one, pty, ptyFixed);
    ::sync();
    durables.push_back(DurableCopyOf(source, copy));
    if (whole) {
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
    dds.push_back(Run({"/usr/bin/env", "dd", "if=" + source.string(), "of=" + copy.string(),
                       "bs=1M", "conv=fsync", "status=none"}));
    fs::remove(copy);
    ::sync();
    cats.push_back(Run({"/usr/bin/env", "cat", source.string()}, copy.string()));
    fs::remove(copy);
    ::sync();
    awks.push_back(Awk(awkScript, source, awkOut));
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

  const std::vector<Timing> reference = Timings(durables);
  std::printf("\nsource: %.0f MB, %d rounds; seconds are medians, CPU is user + system time; "
              "the ratios are taken per round against the durable copy: their median (range)\n",
              size / Mega, RoundCount);
  std::printf("%-52s %8s %8s %22s %8s %22s\n", "", "seconds", "MB/s", "vs copy", "CPU s",
              "CPU vs copy");
  auto row = [&](const char* what, const std::vector<Timing>& rounds) {
    const Timing t = MedianOf(rounds);
    const Against against = Ratios(rounds, reference);
    std::printf("%-52s %8.3f %8.1f %22s %8.3f %22s\n", what, t.seconds, size / Mega / t.seconds,
                against.wall.Ratio().c_str(), t.cpuSeconds, against.cpu.Ratio().c_str());
    return against;
  };
  Against wholeRun, redirectedRun;
  std::vector<Timing> ptyLess;
  double tmuxLess = 0;
  if (whole) {
    ptyLess = Less(pty, ptyFixed);
    wholeRun = row("talvero in a pty, whole run less its fixed cost", ptyLess);
    redirectedRun = row("the same, its lines redirected to a file", Less(redirected, redirectedFixed));
    tmuxLess = tmux.seconds[0] - tmuxFixed.seconds[0];
    std::printf("%-52s %8.3f %8.1f %6.2fx (once)\n",
                "talvero in tmux 80 x 25, once, less its fixed cost", tmuxLess,
                size / Mega / tmuxLess, tmuxLess / MedianOf(reference).seconds);
  }
  const Against inProcess = row("conversion in-process (PosixDos, CommitAll)", Timings(converts));
  row("durable copy (1 MiB blocks, write-back, fdatasync)", reference);
  row("dd bs=1M conv=fsync", Timings(dds));
  row("cat > new file (not synced)", Timings(cats));
  row("awk conversion script (not synced)", Timings(awks));
  PerRound awkSlower;
  for (std::size_t r = 0; r < awks.size(); ++r) {
    awkSlower.Add(awks[r].seconds / (whole ? ptyLess[r].seconds : converts[r].seconds));
  }
  std::printf("awk is %s slower than %s, round by round\n", awkSlower.Ratio().c_str(),
              whole ? "the whole run in a pty" : "the conversion in-process");

  double banner = 0;
  double exitAfterKey = 0;
  if (whole) {
    auto ms = [](double seconds) { return seconds * 1000.0; };
    std::printf("\nfixed cost of a run (a one-message source, keys on cue), subtracted above "
                "round by round:\n"
                "  in a pty %.1f ms (median; CPU %.1f ms), redirected %.1f ms (CPU %.1f ms), "
                "in tmux %.1f ms (once)\n",
                ms(Median(ptyFixed.seconds)), ms(Median(ptyFixed.cpuSeconds)),
                ms(Median(redirectedFixed.seconds)), ms(Median(redirectedFixed.cpuSeconds)),
                ms(tmuxFixed.seconds[0]));
    std::printf("the whole run in a pty less the conversion in-process: %+.3f s (drawing the "
                "screen, the terminal's work, the finishing work)\n",
                MedianOf(ptyLess).seconds - MedianOf(Timings(converts)).seconds);
    banner = Median(pty.toBanner);
    exitAfterKey = Median(pty.lastKeyToExit);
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
  } else {
    std::printf("\n(no installed program given: the whole-run rows are left out)\n");
  }
  std::printf("the conversion in-process: its peak memory %.2f MiB (5 MB), %.2f MiB (%.0f MB)\n",
              static_cast<double>(fiveRun.peakKiB) / 1024.0, static_cast<double>(bigPeak) / 1024.0,
              size / Mega);

  std::array<ShapeResult, Shapes.size()> shapes{};
  ok = ShapeTable(work, megabytes, awkScript, shapes) && ok;

  // The sizes, each where the disk has room for the source, the output and
  // the copy at once.
  std::printf("\nsizes, %d rounds each; ratios against the durable copy of the same round, "
              "median (range)\n",
              RoundCount);
  std::printf("%-8s %22s %22s %22s %10s %14s %10s\n", "", "whole run CPU x", "whole run wall x",
              "in-process CPU x", "peak MiB", "in-process s/GB", "copy s/GB");
  std::vector<SizeResult> bySize;
  for (const std::size_t mb : sizes) {
    const auto room = fs::space(work).available;
    if (room < 3 * mb * 1'000'000 + 1'000'000'000) {
      std::printf("%6zu MB (left out: %.1f GB free on the disk)\n", mb,
                  static_cast<double>(room) / 1e9);
      continue;
    }
    SizeResult result;
    if (mb == megabytes) {
      result = {mb, wholeRun, inProcess, wholePeak, true,
                MedianOf(Timings(converts)).cpuSeconds / (size / 1e9),
                MedianOf(reference).cpuSeconds / (size / 1e9)};
    } else {
      result = MeasureSize(work, mb, program, whole);
      ok = ok && result.ok;
    }
    bySize.push_back(result);
    std::printf("%6zu MB %22s %22s %22s %10.2f %14.3f %10.3f\n", mb,
                whole ? result.whole.cpu.Ratio().c_str() : "-",
                whole ? result.whole.wall.Ratio().c_str() : "-",
                result.convert.cpu.Ratio().c_str(), static_cast<double>(result.peakKiB) / 1024.0,
                result.convertPerGB, result.copyPerGB);
  }

  constexpr std::size_t Entries = 300'000;
  EntriesResult entries;
  if (whole) {
    std::printf("\na run with %zu entries beside its source (a one-message source in a "
                "directory of its own), against the same run without them and one listing of "
                "that directory, %d rounds:\n",
                Entries, RoundCount);
    entries = MeasureEntries(work, Entries, program);
    ok = ok && entries.ok;
    std::printf("  one listing %.1f ms; the run's extra time %s listings (wall), %s (CPU); its "
                "peak memory %.2f MiB\n",
                entries.listing * 1000.0, entries.listings.Ratio().c_str(),
                entries.cpuListings.Ratio().c_str(),
                static_cast<double>(entries.peakKiB) / 1024.0);
  }

  Profile(work);

  // The goals, from this run's medians. A small source or a busy machine
  // makes the ratios noise: a whole run less its fixed cost may even come
  // out below zero.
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
    std::vector<double> copySeconds;
    for (const Measured& m : durables) copySeconds.push_back(m.seconds);
    const double best = *std::ranges::min_element(copySeconds);
    const double worst = *std::ranges::max_element(copySeconds);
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
    std::printf("\ngoals (the whole run in a pty less its fixed cost where a run is measured; "
                "medians of the per-round ratios):\n");
  } else {
    std::printf("\ngoals: NOT MEANINGFUL in this run, shown in brackets for the record only "
                "(medians of the per-round ratios):\n");
    for (const std::string& why : noise) std::printf("  - %s\n", why.c_str());
    std::printf("  (run tools/bench with 500 MB or more, on a quiet machine)\n");
  }
  const ShapeResult& ordinary = shapes[0];
  const ShapeResult& manySmall = shapes[1];
  const ShapeResult& fourByte = shapes[3];
  const ShapeResult& longLines = shapes[4];
  if (whole) {
    std::printf("  ordinary messages, CPU <= 1.3 x the durable copy's:  %5.2f x   %s\n",
                wholeRun.cpu.Median(), Met(wholeRun.cpu.Median() <= 1.3));
    std::printf("  ordinary messages, wall <= 1.2 x the durable copy:   %5.2f x   %s\n",
                wholeRun.wall.Median(), Met(wholeRun.wall.Median() <= 1.2));
  }
  std::printf("  in-process, ordinary messages, CPU <= 1.3 x:          %5.2f x   %s\n",
              ordinary.convert.cpu.Median(), Met(ordinary.convert.cpu.Median() <= 1.3));
  std::printf("  many small messages, CPU <= 2 x:                      %5.2f x   %s\n",
              manySmall.convert.cpu.Median(), Met(manySmall.convert.cpu.Median() <= 2.0));
  std::printf("  4-byte lines, CPU <= 1.2 x:                           %5.2f x   %s\n",
              fourByte.convert.cpu.Median(), Met(fourByte.convert.cpu.Median() <= 1.2));
  std::printf("  30 KB lines, CPU <= 1.2 x:                            %5.2f x   %s\n",
              longLines.convert.cpu.Median(), Met(longLines.convert.cpu.Median() <= 1.2));
  const SizeResult* smallest = nullptr;
  const SizeResult* largest = nullptr;
  for (const SizeResult& r : bySize) {
    if (r.megabytes == 50) smallest = &r;
    if (r.megabytes == 3000) largest = &r;
  }
  if (smallest != nullptr && largest != nullptr) {
    const Against& s50 = whole ? smallest->whole : smallest->convert;
    const Against& s3g = whole ? largest->whole : largest->convert;
    const double drift = s3g.cpu.Median() / s50.cpu.Median();
    std::printf("  CPU ratio at 3 GB within 10 %% of 50 MB's:             %5.2f x   %s\n", drift,
                Met(drift <= 1.1 && drift >= 1 / 1.1));
    const double ours = largest->convertPerGB / smallest->convertPerGB;
    const double copied = largest->copyPerGB / smallest->copyPerGB;
    std::printf("    (CPU a GB at 3 GB against 50 MB: the conversion %.2f x, the copy %.2f x)\n",
                ours, copied);
  } else {
    std::printf("  CPU ratio at 3 GB within 10 %% of 50 MB's:             not measured\n");
  }
  std::printf("  >= 10 x faster than awk on ordinary messages:         %5.2f x   %s\n",
              awkSlower.Median(), Met(awkSlower.Median() >= 10));
  if (whole) {
    std::printf("  %zu entries beside the source cost <= 2 listings:  %5.2f     %s\n", Entries,
                entries.listings.Median(), Met(entries.listings.Median() <= 2));
    bool underFour = fivePeak > 0 && fivePeak < 4096 && entries.peakKiB > 0 &&
                     entries.peakKiB < 4096;
    for (const SizeResult& r : bySize) underFour = underFour && r.peakKiB > 0 && r.peakKiB < 4096;
    std::printf("  peak memory under 4 MiB at every size and directory:  %s\n", Met(underFour));
    std::printf("  start to banner under 10 ms:                          %s\n", Met(banner < 0.010));
    std::printf("  last key to exit under 10 ms:                         %s\n",
                Met(exitAfterKey < 0.010));
    std::printf("  redirected CPU <= 1.1 x the pty run:                  %5.2f x   %s\n",
                redirectedRun.cpu.Median() / wholeRun.cpu.Median(),
                Met(redirectedRun.cpu.Median() <= 1.1 * wholeRun.cpu.Median()));
    std::printf("  tmux within 1.1 x of the pty (once):                  %5.2f x   %s\n",
                tmuxLess / MedianOf(ptyLess).seconds,
                Met(tmuxLess <= 1.1 * MedianOf(ptyLess).seconds));
  }
  std::printf("machine at the end: load average %s", LoadAverage().c_str());
  fs::remove_all(work);
  if (!ok) std::printf("SOME RUNS FAILED\n");
  return ok ? 0 : 1;
}
