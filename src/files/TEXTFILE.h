// TextFile: the program's numbered text line files.
//
// Files numbered 1 to 255 are opened for input or output, read or written one
// line at a time, tested for their end and closed. A written line is its bytes
// followed by CR LF; a read line ends at CR, and the end of the data or a
// Ctrl-Z ends a file. Every operation either does its whole work or raises a
// RunError with its condition.
//
// Output moves in blocks of 512 bytes: a full block is written out when the
// next byte comes, and a block that cannot be written out is lost. Input is
// asked for 64 KiB at a time and scanned where the system put it; the blocks
// of input are bookkeeping only, since nothing depends on where one ends. The
// body copy and the header write gather several blocks of output and hand
// them to the system together, as the blocks they are, before anything else
// happens: what is written, lost or reported is as if each block had been
// written out on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/TEXTOPS.h"
#include "platform/dos.h"
#include "platform/dos_file.h"
#include "base/RUNERROR.h"

namespace talvero {

class TextFiles {
 public:
  explicit TextFiles(platform::Dos& dos);
  ~TextFiles();
  TextFiles(const TextFiles&) = delete;
  TextFiles& operator=(const TextFiles&) = delete;

  // Called after every block read from an input file (64 KiB), so that the
  // run can keep its screen up while one long stretch of input (the body of
  // a huge message) goes by with nothing on the screen changing: a terminal
  // that was stopped and continued or resized meanwhile is drawn again
  // within a refresh interval, not when the stretch ends. The call must be
  // cheap when there is nothing to do; none is made before one is set.
  void SetProgress(std::function<void()> progress);

  // Opens an existing file for reading under the number. Fails "Bad file name
  // or number" for an empty name or a number outside 1 to 255, "Bad file name"
  // for a name that breaks the naming rules, "File already open" for a number
  // in use, and as the system refuses: "Path not found", "Path/File access
  // error", "Permission denied", a critical disk error, else "File not found".
  void OpenInput(const Text& name, int number);

  // The same opening of a name resolved already (the run resolves its
  // source once, for every check it makes of it): fails as OpenInput does
  // once the name is resolved.
  void OpenInput(const platform::DosName& name, int number);

  // Opens a file for writing under the number, creating it empty when it does
  // not exist. An existing file keeps its content until the first block is
  // written out or the file is closed; then it is cut to length 0. Fails as
  // OpenInput for the name and the number; "File already open" when the name
  // is that of an open file, or the host says it is the same file (a link);
  // then as the system refuses: "Path not found", "Path/File access error",
  // "Permission denied", "File not found" (gone right after its creation), a
  // critical disk error, else "Too many files".
  void OpenOutput(const Text& name, int number);

  // How an output file reaches its name: written in place, as OpenOutput
  // above writes it, or written into a new file of its own that replaces the
  // name whole only when CloseAll puts it in place (Replace). Until then the
  // name denotes what it denoted before, and what stands there (a link among
  // others) is never opened for writing. Both fail at the same steps and with
  // the same conditions: a read-only file, a directory that refuses writing,
  // the name of an open file.
  enum class Writing { InPlace, Replace };
  void OpenOutput(const Text& name, int number, Writing writing);

  // The next line of an input file, without its line end. Fails "Bad file
  // name or number" for a number that is not open, "Input past end of file" at
  // the end or for an output file, "Illegal function call" for a line of more
  // than 32,766 bytes, and as a read fails. The file stays open after a failure.
  Text ReadLine(int number);

  // The same read into a text of the caller's, whose storage it reuses, so
  // that a loop over the lines of a file need not allocate for each of them.
  // A failed read leaves the text unspecified.
  void ReadLine(int number, Text& line);

  // -1 when the input file is at its end, else 0; looks one byte ahead at most.
  // Fails "Bad file name or number" for a number that is not open, "Bad file
  // mode" for an output file, and as a read fails.
  std::int16_t AtEnd(int number);

  // Adds the text and CR LF to an output file's buffer, writing full blocks
  // out. Fails "Bad file name or number" for a number that is not open, "Bad
  // file mode" for an input file, "Disk full" (the file is then closed and the
  // number free) or as a write fails (the file stays open, its buffer empty).
  // A block that cannot be written out is lost, and the file is cut back to
  // the end of the last whole line it holds, so that it never ends in part of
  // a line. Before the line is taken, a signal that ends the run and has been
  // held back is thrown as platform::HeldSignal: the run ends between lines.
  void WriteLine(int number, std::string_view text);

  // Writes the texts as WriteLine would, one after another, with what the
  // system is asked to do for them done once for all of them; the signal
  // held back is met before the first. Fails as WriteLine does, at the same
  // block and with the same file left behind.
  void WriteLines(int number, std::span<const std::string_view> texts);

  // Copies the lines of input file `from` to output file `to` as a loop of
  // AtEnd(from), ReadLine(from) and WriteLine(to) would, one line at a time,
  // until the input is at its end (false) or a line equal to `stop` has been
  // read (true; that line is not written). Lines are copied from buffer to
  // buffer where they can be, many in one piece where the body scan accepts
  // them (BODYSCAN.h; only for a stop line of 63 or more "="); one that the
  // input's buffer does not hold whole is put together in `spill` first.
  // Fails as those operations do, with the same files left behind, and meets
  // a signal held back where WriteLine would. Where the input stands after a
  // failure is not kept: the copy may have read on in the input's buffer.
  bool CopyLinesUntil(int from, int to, std::string_view stop, Text& spill);

  // The one-pass conversion's way to the buffers (convert/ONEPASS.h), for
  // the lines the buffers hold whole in the common case of the line rules:
  // each ends in CR LF and holds no other CR, LF, NUL or Ctrl-Z, and none is
  // longer than the longest line. What these do is what ReadLine,
  // WriteLines and CopyLinesUntil do with the same lines.
  //
  // The bytes of an input file's buffer not taken yet, without reading on:
  // empty when none wait, the end of the file has been met, or the next read
  // takes the rest of a line too long to be read. Valid until the next
  // operation on the file.
  std::string_view BufferedInput(int number) const;

  // Takes the first `bytes` bytes that BufferedInput showed, `lines` whole
  // lines, as as many ReadLine calls would take them.
  void TakeBufferedLines(int number, std::size_t bytes, std::uint64_t lines);

  // Room for lines of `size` bytes in all, to be made in place behind what
  // an output file has waiting and then written by WriteMadeLines, as
  // WriteLines would write them in one piece; empty when WriteLines would
  // not take that many bytes in one piece. Meets a signal held back first.
  std::span<char> LineRoom(int number, std::size_t size);

  // Writes the `bytes` bytes made in the room LineRoom gave, whole lines in
  // the common case, as WriteLines writes them.
  void WriteMadeLines(int number, std::size_t bytes);

  // Copies the first `bytes` bytes that BufferedInput shows of input file
  // `from`, `lines` whole lines in the common case, to output file `to`, and
  // takes the `stopBytes` bytes behind them, the stop line and its CR LF, as
  // CopyLinesUntil(from, to, stop) would when the buffers hold them whole.
  // Without a stop line (stopBytes 0), the lines must reach the end of the
  // buffer but for part of a line, where that copy would stop gathering,
  // and a CopyLinesUntil goes on with the rest as that one would have gone
  // on. `firstLine` is the length of the first of the lines, its CR LF
  // included. False, with nothing done, when that copy would not take them
  // all in one go: a signal held back, more than the output gathers at a
  // time.
  bool CopyBufferedLines(int from, int to, std::size_t bytes, std::size_t firstLine,
                         std::uint64_t lines, std::size_t stopBytes);

  // Writes out an output file's buffer and closes the file; the number is free
  // afterwards even when this fails. A number that is not open: nothing.
  void CloseFile(int number);

  // What CloseAll does with the output files opened to replace their names:
  // puts them in place once they are on disk, or discards them (after
  // writing out what their buffers hold, as closing does, so that a full
  // disk is still reported).
  enum class Replacements { PutInPlace, Discard };

  // Closes every open file as CloseFile does, then has the system write its
  // disk buffers; then the replacements closed so far take their names, or
  // are discarded. The first failure is raised at once; files not yet closed
  // stay open, and no replacement takes its name.
  void CloseAll(Replacements replacements = Replacements::Discard);

  // True when a file is open under this resolved name (compared canonically).
  bool IsOpen(const platform::DosName& name) const;

  // True when any number is bound.
  bool AnyOpen() const;

  // How many lines have been taken from the input file under the number since
  // it was opened, by ReadLine and CopyLinesUntil alike: the number of the line
  // read last. A read that fails at the end is about the line after it; one
  // that fails on a line too long to be read has counted that line, and the
  // reads after it take the rest of that line without counting another. 0 for
  // a number that is not open for input.
  std::uint64_t LinesRead(int number) const;

  // The first bytes of an input file that nothing has been read from yet
  // (one block, read now, as the first read would read it); empty when the
  // file is empty or has been read from already. Raises as a read does.
  std::string_view FirstBytes(int number);

 private:
  struct OpenFile;

  // What a file number was opened for.
  enum class FileMode { Input, Output };

  static constexpr int MaxNumber = 255;

  OpenFile* Bound(int number) const;
  OpenFile& InputFile(int number, Condition wrongMode) const;
  OpenFile& OutputFile(int number) const;
  platform::DosName OpenChecks(const Text& name, int number) const;
  // The number lies in 1 to 255 and is free; raised with the name otherwise.
  void NumberChecks(const platform::DosName& name, int number) const;
  void Bind(int number, std::unique_ptr<platform::DosFile> dosFile, platform::DosName name,
            FileMode mode);
  void Refill(OpenFile& file);
  bool TakeByte(OpenFile& file, char& byte);
  bool IsAtEnd(OpenFile& file);
  std::string_view ReadFrom(OpenFile& file, Text& spill);
  void ReadLongWay(OpenFile& file, Text& line);
  void ReadOn(OpenFile& file, Text& line, char byte);
  void CountLine(OpenFile& file);
  [[noreturn]] void FailLongLine(OpenFile& file);
  void WriteTo(int number, OpenFile& file, std::string_view text);
  void WriteLongWay(int number, OpenFile& file, std::string_view text);
  void WriteOut(int number, OpenFile& file);
  void CutToWholeLines(OpenFile& file);
  void WriteOutGathered(int number, OpenFile& file);
  static std::size_t LastLineEndBy(const OpenFile& file, std::size_t at);
  void HoldRoom(OpenFile& file);
  void ReturnRoom(OpenFile& file);
  void OpenInPlace(const platform::DosName& resolved, int number);

  platform::Dos& dos_;
  std::function<void()> progress_;
  // Index 0 stays empty: the numbers are 1 to 255.
  std::array<std::unique_ptr<OpenFile>, MaxNumber + 1> files_;
  // The output file whose bytes are built in room the system lent, if any:
  // it lends room to one file at a time.
  OpenFile* roomHolder_ = nullptr;
  // The name of the latest file opened to be replaced whole, which putting
  // the replacements in place names when it fails.
  std::string replacedName_;
};

}  // namespace talvero
