// Prints how fast the conversion runs through the real platform, beside the
// tools a user would compare it with, and how much memory it needs.
//
//   convert_bench [megabytes] [directory]
//
// Generates a saved-messages file of the given size (500 MB unless told) in a
// fresh directory below the given one (the system's temporary directory unless
// told) and then prints, side by side, the median of three rounds of:
//   - the conversion: a new process that opens the source and $QX7.txt through
//     PosixDos and TextFiles, runs ConvertMessages and CloseAll, which syncs
//     the output and its directory;
//   - dd bs=1M conv=fsync of the same file (a durable copy);
//   - cat of the same file into a new file (not synced);
//   - the same conversion done by bench/convert.awk (not synced).
// Before that it checks that the awk script writes the very bytes of the
// conversion on a small source, and it prints the peak resident memory of the
// conversion for a 5 MB and for the large source.
//
//   convert_bench --convert DIRECTORY
//
// is the conversion itself, as the measured process runs it (of SOURCE.TXT in
// the directory into $QX7.txt there), and
//
//   convert_bench --generate MEGABYTES FILE
//
// writes the generated source alone, for a profiler run of --convert.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/posix/posix_dos.h"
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

// A saved-messages file of about `bytes` bytes, the same for the same size:
// messages of six header lines and 5 to 60 body lines of words, now and then
// a line of "=" that is not a separator.
void Generate(const fs::path& path, std::size_t bytes) {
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
  while (written < bytes) {
    text.clear();
    auto line = [&text](std::string_view s) {
      text += s;
      text += "\r\n";
    };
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
    const std::uint64_t body = 5 + next(56);
    for (std::uint64_t i = 0; i < body; ++i) {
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
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    written += text.size();
  }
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

const char* Met(bool met) { return met ? "met" : "NOT met"; }

constexpr int RoundCount = 3;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--convert") return Convert(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "--generate") {
    Generate(argv[3], std::strtoul(argv[2], nullptr, 10) * 1'000'000);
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

  std::vector<double> convert, convertCpu, dd, cat, awkTimes;
  Rounds pty, ptyFixed;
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
    }
    ::sync();
    const Measured c = ConvertIn(big.directory);
    ok = ok && c.ok;
    convert.push_back(c.seconds);
    convertCpu.push_back(c.cpuSeconds);
    bigPeak = std::max(bigPeak, c.peakKiB);
    fs::remove(output);
    ::sync();
    const Measured d = Run({"/usr/bin/env", "dd", "if=" + source.string(), "of=" + copy.string(),
                            "bs=1M", "conv=fsync", "status=none"});
    ok = ok && d.ok;
    dd.push_back(d.seconds);
    fs::remove(copy);
    ::sync();
    const Measured k = Run({"/usr/bin/env", "cat", source.string()}, copy.string());
    ok = ok && k.ok;
    cat.push_back(k.seconds);
    fs::remove(copy);
    ::sync();
    const Measured a = awk(source, awkOut);
    ok = ok && a.ok;
    awkTimes.push_back(a.seconds);
    fs::remove(awkOut);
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
    ok = ok && pty.ok && ptyFixed.ok && tmux.ok && tmuxFixed.ok && fivePeak > 0 && wholePeak > 0;
  }
  fs::remove_all(work);

  const double tConvert = Median(convert);
  const double tDd = Median(dd);
  const double tCat = Median(cat);
  const double tAwk = Median(awkTimes);
  std::printf("\nsource: %.0f MB, median of %d rounds\n", size / Mega, RoundCount);
  std::printf("%-50s %8s %9s %12s\n", "", "seconds", "MB/s", "vs dd fsync");
  auto row = [&](const char* what, double seconds) {
    std::printf("%-50s %8.3f %9.1f %11.2fx\n", what, seconds, size / Mega / seconds,
                seconds / tDd);
  };
  double tPty = 0;
  double tTmux = 0;
  if (whole) {
    tPty = Median(pty.seconds) - Median(ptyFixed.seconds);
    tTmux = tmux.seconds[0] - tmuxFixed.seconds[0];
    row("talvero in a pty, whole run less its fixed cost", tPty);
    row("talvero in tmux 80 x 25, once, less its fixed cost", tTmux);
  }
  row("conversion in-process (PosixDos, CommitAll)", tConvert);
  row("dd bs=1M conv=fsync (durable copy)", tDd);
  row("cat > new file (not synced)", tCat);
  row("awk conversion script (not synced)", tAwk);

  if (whole) {
    auto ms = [](double seconds) { return seconds * 1000.0; };
    std::printf("\nfixed cost of a run (a one-message source, keys on cue), subtracted above:\n"
                "  in a pty %.1f ms (median), in tmux %.1f ms (once)\n",
                ms(Median(ptyFixed.seconds)), ms(tmuxFixed.seconds[0]));
    std::printf("whole run as measured: in a pty %.3f s (median), in tmux %.3f s\n",
                Median(pty.seconds), tmux.seconds[0]);
    std::printf("CPU time (user + system) of talvero in a pty: %.3f s (median), one message "
                "%.1f ms\n",
                Median(pty.cpuSeconds), ms(Median(ptyFixed.cpuSeconds)));
    std::printf("the whole run in a pty less the conversion in-process: %+.3f s (drawing the "
                "screen, the terminal's work, the finishing work)\n",
                tPty - tConvert);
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
    std::printf("\ngoals (whole run in a pty, ratios from this run):\n");
    std::printf("  <= 1.25 x the durable copy:          %5.2f x   %s\n", tPty / tDd,
                Met(tPty <= 1.25 * tDd));
    std::printf("  >= 5 x faster than the awk script:   %5.2f x   %s\n", tAwk / tPty,
                Met(tAwk >= 5 * tPty));
    std::printf("  tmux within 1.1 x of the pty:        %5.2f x   %s\n", tTmux / tPty,
                Met(tTmux <= 1.1 * tPty));
    std::printf("  peak memory under 4 MiB:             %s\n",
                Met(fivePeak > 0 && wholePeak > 0 && fivePeak < 4096 && wholePeak < 4096));
    std::printf("  start to banner under 10 ms:         %s\n", Met(banner < 0.010));
    std::printf("  last key to exit under 10 ms:        %s\n", Met(exitAfterKey < 0.010));
  } else {
    std::printf("\n(no installed program given: the whole-run rows are left out)\n");
  }
  std::printf("\nthe conversion in-process: %.2f x dd; awk %.1f x slower; CPU time (user + "
              "system) %.3f s of its %.3f s; its peak memory %.2f MiB (5 MB), %.2f MiB (%.0f MB)\n",
              tConvert / tDd, tAwk / tConvert, Median(convertCpu), tConvert,
              static_cast<double>(fiveRun.peakKiB) / 1024.0, static_cast<double>(bigPeak) / 1024.0,
              size / Mega);
  if (!ok) std::printf("SOME RUNS FAILED\n");
  return ok ? 0 : 1;
}
