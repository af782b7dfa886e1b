#include "files/TEXTFILE.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "base/RUNERROR.h"
#include "files/BODYSCAN.h"
#include "files/DOSERRORS.h"
#include "files/LINESCAN.h"
#include "platform/interrupts.h"

namespace talvero {

namespace {

using platform::DosError;

using linescan::Cr;
using linescan::CtrlZ;
using linescan::FindLineByte;
using linescan::Lf;
using linescan::Nul;
using linescan::ScanWidth;

// The longest line ReadLine returns: one less than the longest text.
constexpr std::size_t MaxLineLength = MaxTextLength - 1;

// The blocks the file's data moves in, as the line rules count them: a full
// block of output is written out when another byte comes.
constexpr std::size_t BlockSize = 512;

// What an input file asks the system for at a time. The blocks of input are
// bookkeeping only: nothing the program does depends on where one ends, and
// the host reads this much in one piece, straight into the buffer.
constexpr std::size_t InputSize = 64 * 1024;

// How much output the body copy may gather before its full blocks are handed
// to the system, all at once but as the blocks they are (DosFile::WriteRoomBlocks).
// Outside the body copy an output buffer holds one block at most.
constexpr std::size_t OutputGathered = 64 * 1024 + BlockSize;

}  // namespace

struct TextFiles::OpenFile {
  FileMode mode = FileMode::Input;
  std::unique_ptr<platform::DosFile> dosFile;
  platform::DosName name;
  // Input: InputSize bytes; output: OutputGathered. The line scan's slack
  // lies behind either. An output buffer holds one block at most outside
  // the gathering, which happens in room the system lends (HoldRoom): its
  // pages are left untouched until they are written, so that they cost no
  // memory meanwhile; an input buffer's are cleared, so that what the scan
  // sees in its slack is known.
  std::unique_ptr<char[]> buffer;
  // Input: bytes of the buffer read from the file; output: bytes waiting.
  std::size_t count = 0;
  // Input: the next byte of the buffer to be taken.
  std::size_t position = 0;
  // Input: cleared for good once the end of the file has been met.
  bool moreData = true;
  // Input: the lines taken from the file so far. A line too long to be read
  // counts when its read fails; the read after that takes the rest of it,
  // which is no line of its own, so `restOfLine` keeps it from counting.
  std::uint64_t lines = 0;
  bool restOfLine = false;
  // Output: the old content has not been discarded yet.
  bool emptyingPending = true;
  // Output: the bytes written out since the emptying, and how many of them
  // lie up to the end of the last whole line (its CR LF) among them.
  std::uint64_t written = 0;
  std::uint64_t wholeLines = 0;
  // Output: where the block in progress lies, and the bytes gathered after
  // it, with the line scan's slack: the buffer, or room the system lent
  // (HoldRoom), where the system keeps what is written behind, so that the
  // bytes are built in place there and never copied on their way.
  char* block = nullptr;
  // Output: the bytes of the block up to the end of its last whole line.
  std::size_t bufferWholeLines = 0;
  // Output: cleared when a cut back to whole lines failed; the length of the
  // file is then unknown, and no further cut is tried.
  bool lengthKnown = true;
  // Output, while the body copy gathers blocks: from this byte of the buffer
  // on, every LF is the end of a line (the copy takes no line that holds one),
  // and the bytes before it end their last whole line at gatheredAfterLine.
  std::size_t gatheredFrom = 0;
  std::size_t gatheredAfterLine = 0;
  // Output, while the header write gathers its lines: where each ends, as
  // its lines may hold an LF of their own.
  std::array<std::size_t, 8> gatheredEnds{};
  std::size_t gatheredEndCount = 0;
  // Output: a new file that replaces its name when CloseAll puts it in place.
  bool replacement = false;
};

TextFiles::TextFiles(platform::Dos& dos) : dos_(dos) {}

void TextFiles::SetProgress(std::function<void()> progress) { progress_ = std::move(progress); }

// The run closes its files itself; this only makes sure that no file
// outlives the module when the run could not. Failures have nowhere to go.
TextFiles::~TextFiles() {
  // A closing that fails, or finds no memory, leaves its file to the host's
  // own end, never the program's.
  for (int number = 1; number <= MaxNumber; ++number) {
    try {
      CloseFile(number);
    } catch (const RunError&) {
    } catch (const std::bad_alloc&) {
    }
  }
}

TextFiles::OpenFile* TextFiles::Bound(int number) const {
  if (number < 1 || number > MaxNumber) return nullptr;
  return files_[static_cast<std::size_t>(number)].get();
}

TextFiles::OpenFile& TextFiles::InputFile(int number, Condition wrongMode) const {
  OpenFile* file = Bound(number);
  if (file == nullptr) Raise(Condition::BadFileNameOrNumber, NoName);
  if (file->mode == FileMode::Output) Raise(wrongMode, file->name.Canonical());
  return *file;
}

TextFiles::OpenFile& TextFiles::OutputFile(int number) const {
  OpenFile* file = Bound(number);
  if (file == nullptr) Raise(Condition::BadFileNameOrNumber, NoName);
  if (file->mode != FileMode::Output) Raise(Condition::BadFileMode, file->name.Canonical());
  return *file;
}

// Steps 1 to 4 of an opening, in their order: the name, its resolution, the
// number's range, the number's use. Nothing is opened yet.
platform::DosName TextFiles::OpenChecks(const Text& name, int number) const {
  if (name.empty()) Raise(Condition::BadFileNameOrNumber, NoName);
  auto resolved = dos_.Resolve(name);
  if (!resolved) Raise(ResolveCondition(name, resolved.error()), name);
  NumberChecks(*resolved, number);
  return *std::move(resolved);
}

void TextFiles::NumberChecks(const platform::DosName& name, int number) const {
  if (number < 1 || number > MaxNumber) Raise(Condition::BadFileNameOrNumber, name.Canonical());
  if (Bound(number) != nullptr) Raise(Condition::FileAlreadyOpen, name.Canonical());
}

void TextFiles::Bind(int number, std::unique_ptr<platform::DosFile> dosFile,
                     platform::DosName name, FileMode mode) {
  std::unique_ptr<OpenFile> file;
  try {
    file = std::make_unique<OpenFile>();
    file->name = std::move(name);
    file->buffer = mode == FileMode::Input
                       ? std::make_unique<char[]>(InputSize + ScanWidth)
                       : std::make_unique_for_overwrite<char[]>(OutputGathered + ScanWidth);
    file->block = file->buffer.get();
  } catch (const std::bad_alloc&) {
    // A failed opening binds nothing and leaves no file open; with no
    // memory left, the error names no file either.
    (void)dosFile->Close();
    Raise(Condition::OutOfMemory, NoName);
  }
  file->mode = mode;
  file->dosFile = std::move(dosFile);
  files_[static_cast<std::size_t>(number)] = std::move(file);
}

namespace {

// An opening of the system's, whose failure for want of memory for the
// file's state and buffers (which the system makes at the opening) is the
// opening's "Out of memory", as when the text file's own buffer finds none.
template <typename Opening>
auto WithoutMemory(Opening opening) -> decltype(opening()) {
  try {
    return opening();
  } catch (const std::bad_alloc&) {
    Raise(Condition::OutOfMemory, NoName);
  }
}

}  // namespace

void TextFiles::OpenInput(const Text& name, int number) {
  OpenInput(OpenChecks(name, number), number);
}

void TextFiles::OpenInput(const platform::DosName& name, int number) {
  const AtWork opening;
  NumberChecks(name, number);
  platform::DosName resolved = name;
  auto opened = WithoutMemory([&] { return dos_.OpenRead(resolved); });
  if (!opened) RaiseDosError(DosOperation::OpenInput, opened.error(), resolved.Canonical());
  Bind(number, *std::move(opened), std::move(resolved), FileMode::Input);
}

void TextFiles::OpenOutput(const Text& name, int number) {
  OpenOutput(name, number, Writing::InPlace);
}

void TextFiles::OpenOutput(const Text& name, int number, Writing writing) {
  const AtWork opening;
  platform::DosName resolved = OpenChecks(name, number);

  // The output must never be a file that is open already, under its own name
  // or another one (a link to the source, for instance): emptying it would
  // destroy what is still to be read.
  for (const auto& other : files_) {
    if (other && (other->name == resolved || other->dosFile->IsSameFile(resolved))) {
      Raise(Condition::FileAlreadyOpen, resolved.Canonical());
    }
  }

  if (writing == Writing::Replace) {
    auto opened = WithoutMemory([&] { return dos_.CreateReplacement(resolved); });
    if (!opened) RaiseDosError(DosOperation::OpenOutput, opened.error(), resolved.Canonical());
    replacedName_ = resolved.Canonical();
    Bind(number, *std::move(opened), std::move(resolved), FileMode::Output);
    OpenFile& file = *files_[static_cast<std::size_t>(number)];
    // The new file is empty and of the run's own: there is nothing to
    // discard, and nothing to cut back after a lost block, since a run that
    // fails never gives it the name.
    file.emptyingPending = false;
    file.replacement = true;
    return;
  }
  OpenInPlace(resolved, number);
}

void TextFiles::OpenInPlace(const platform::DosName& resolved, int number) {
  const AtWork opening;
  auto opened = WithoutMemory([&] { return dos_.OpenWrite(resolved); });
  if (!opened && opened.error() == DosError::FileNotFound) {
    auto created = WithoutMemory([&] { return dos_.Create(resolved); });
    if (!created) RaiseDosError(DosOperation::OpenOutput, created.error(), resolved.Canonical());
    if (auto closed = (*created)->Close(); !closed) {
      RaiseDosError(DosOperation::Close, closed.error(), resolved.Canonical());
    }
    opened = WithoutMemory([&] { return dos_.OpenWrite(resolved); });
  }
  if (!opened) RaiseDosError(DosOperation::OpenOutput, opened.error(), resolved.Canonical());
  Bind(number, *std::move(opened), resolved, FileMode::Output);
}

// Reads the next block of an input file into its empty buffer. A read of no
// bytes clears the more-data flag for good.
void TextFiles::Refill(OpenFile& file) {
  auto got = file.dosFile->Read(std::span<char>(file.buffer.get(), InputSize));
  if (!got) RaiseDosError(DosOperation::Read, got.error(), file.name.Canonical());
  file.count = *got;
  file.position = 0;
  if (file.count == 0) file.moreData = false;
  if (progress_) progress_();
}

// Takes the next byte of an input file. False when none can be taken: the end
// of the data or a Ctrl-Z, which stays where it is. Either clears the
// more-data flag for good.
bool TextFiles::TakeByte(OpenFile& file, char& byte) {
  if (!file.moreData) return false;
  if (file.position == file.count) {
    Refill(file);
    if (!file.moreData) return false;
  }
  byte = file.buffer[file.position];
  if (byte == CtrlZ) {
    file.moreData = false;
    return false;
  }
  ++file.position;
  return true;
}

std::string_view TextFiles::FirstBytes(int number) {
  const AtWork reading;
  OpenFile& file = InputFile(number, Condition::BadFileMode);
  if (file.lines != 0 || file.position != 0) return {};
  if (file.count == 0 && file.moreData) Refill(file);
  return std::string_view(file.buffer.get(), file.count);
}

Text TextFiles::ReadLine(int number) {
  Text line;
  ReadLine(number, line);
  return line;
}

void TextFiles::ReadLine(int number, Text& line) {
  const AtWork reading;
  OpenFile& file = InputFile(number, Condition::InputPastEndOfFile);
  const std::string_view read = ReadFrom(file, line);
  CountLine(file);
  if (read.data() == line.data()) return;
  try {
    // The size handed to the copy is not looked at: the library of g++ 12
    // hands a grown one when it had to allocate.
    line.resize_and_overwrite(read.size(), [read](char* into, std::size_t) {
      std::memcpy(into, read.data(), read.size());
      return read.size();
    });
  } catch (const std::bad_alloc&) {
    Raise(Condition::OutOfStringSpace, file.name.Canonical());
  }
}

// ReadLine without a copy where it can be had: the line as a view of the
// file's buffer, valid until the next operation on the file. A line that the
// buffer does not hold whole is put together in `spill`, which the view then
// shows.
inline std::string_view TextFiles::ReadFrom(OpenFile& file, Text& spill) {
  // An empty buffer is filled first, as taking the line's first byte would.
  if (file.moreData && file.position == file.count) Refill(file);

  if (file.moreData) {
    const char* begin = file.buffer.get() + file.position;
    const char* end = file.buffer.get() + file.count;
    const char* stop = FindLineByte(begin, end);
    // A run of ordinary bytes longer than the longest line is refused the
    // long way, which takes exactly the bytes the rules take before failing.
    if (static_cast<std::size_t>(stop - begin) > MaxLineLength) {
      ReadLongWay(file, spill);
      return spill;
    }
    // The common line: ordinary bytes, then CR and the byte after it, all in
    // the buffer. It is taken in one piece, where it stands.
    if (end - stop >= 2 && *stop == Cr) {
      const auto size = static_cast<std::size_t>(stop - begin);
      file.position += size + 1;
      // An LF belongs to the line end; a Ctrl-Z ends the file where it is;
      // any other byte starts the next line.
      if (stop[1] == Lf) {
        ++file.position;
      } else if (stop[1] == CtrlZ) {
        file.moreData = false;
      }
      return {begin, size};
    }
    // A line that runs on into the next block: the ordinary bytes up to the
    // end of this one start it, and the rest is read on as the line rules
    // say, the first byte of that block first.
    if (stop == end) {
      try {
        spill.assign(begin, end);
      } catch (const std::bad_alloc&) {
        Raise(Condition::OutOfStringSpace, file.name.Canonical());
      }
      file.position = file.count;
      char byte = 0;
      if (TakeByte(file, byte)) ReadOn(file, spill, byte);
      return spill;
    }
  }
  // Every other line goes the long way, one run of bytes after another.
  ReadLongWay(file, spill);
  return spill;
}

// ReadLine for any line: the bytes are taken as the line rules say, a run of
// ordinary bytes at a time, with new blocks read as they are needed.
void TextFiles::ReadLongWay(OpenFile& file, Text& line) {
  char byte = 0;
  if (!TakeByte(file, byte)) Raise(Condition::InputPastEndOfFile, file.name.Canonical());
  line.clear();
  ReadOn(file, line, byte);
}

// Reads on with a line that holds the ordinary bytes taken so far (none, or a
// run that did not follow an LF), `byte` being the one just taken.
void TextFiles::ReadOn(OpenFile& file, Text& line, char byte) {
  auto append = [&line, &file](const char* bytes, std::size_t size) {
    try {
      line.append(bytes, size);
    } catch (const std::bad_alloc&) {
      Raise(Condition::OutOfStringSpace, file.name.Canonical());
    }
  };
  bool afterLf = false;
  do {
    if (byte == Cr && !afterLf) {
      char next = 0;
      // An LF belongs to the line end; any other byte starts the next line.
      if (TakeByte(file, next) && next != Lf) --file.position;
      break;
    }
    if (byte == Nul) {
      afterLf = false;
    } else if (byte == Lf || byte == Cr) {
      afterLf = byte == Lf;
      if (line.size() == MaxLineLength) FailLongLine(file);
      append(&byte, 1);
    } else {
      // The byte just taken and the ordinary ones behind it in the buffer.
      // When they would pass the longest line, the first byte too many is
      // taken and the read fails.
      const char* from = file.buffer.get() + file.position - 1;
      const char* stop = FindLineByte(from + 1, file.buffer.get() + file.count);
      const auto run = static_cast<std::size_t>(stop - from);
      if (line.size() + run > MaxLineLength) {
        file.position += MaxLineLength - line.size();
        FailLongLine(file);
      }
      append(from, run);
      file.position += run - 1;
      afterLf = false;
    }
  } while (TakeByte(file, byte));
}

inline void TextFiles::CountLine(OpenFile& file) {
  if (file.restOfLine) [[unlikely]] {
    file.restOfLine = false;
    return;
  }
  ++file.lines;
}

// A line longer than a text holds fails its read; it has been taken in part
// and counts as a line read, the rest of it being read as part of it.
void TextFiles::FailLongLine(OpenFile& file) {
  if (!file.restOfLine) ++file.lines;
  file.restOfLine = true;
  Raise(Condition::IllegalFunctionCall, file.name.Canonical());
}

std::int16_t TextFiles::AtEnd(int number) {
  const AtWork reading;
  return IsAtEnd(InputFile(number, Condition::BadFileMode)) ? -1 : 0;
}

inline bool TextFiles::IsAtEnd(OpenFile& file) {
  // The commonest case first: an ordinary byte waiting in the buffer.
  if (file.moreData && file.position < file.count && file.buffer[file.position] != CtrlZ) {
    return false;
  }
  char byte = 0;
  if (!TakeByte(file, byte)) return true;
  --file.position;  // the next ReadLine begins with it
  return false;
}

namespace {

// Whether the body scan may take lines in bulk before `stop` is looked for:
// it never takes a line of 63 or more "=", so a stop line of that kind can
// never be among the lines it takes.
bool BulkCanSkipStop(std::string_view stop) {
  // Looked at once per message body, so it is made cheap for the stop lines
  // the program uses: lines of "=", compared in one piece.
  static constexpr std::size_t Longest = 128;
  static constexpr auto Equals = [] {
    std::array<char, Longest> equals{};
    equals.fill('=');
    return equals;
  }();
  return stop.size() >= 63 && stop.size() <= Longest &&
         std::memcmp(stop.data(), Equals.data(), stop.size()) == 0;
}

}  // namespace

bool TextFiles::CopyLinesUntil(int from, int to, std::string_view stop, Text& spill) {
  const AtWork copying;
  OpenFile& input = InputFile(from, Condition::BadFileMode);
  const bool bulk = BulkCanSkipStop(stop);
  // Looked up at the first line to be written, where WriteLine would first
  // look at it.
  OpenFile* output = nullptr;
  for (;;) {
    // The common lines, as IsAtEnd, ReadFrom and WriteTo would take them in
    // their own common cases, in one step each: ordinary bytes and CR LF, all
    // in the input's buffer. A line is copied together with its line end.
    // The output gathers them past its block, up to OutputGathered bytes,
    // in the room the system lent (HoldRoom). The full blocks among them are
    // written out, as the blocks they are, before anything else happens
    // (WriteOutGathered), which is as if each had been written out when the
    // byte after it came: nothing between can tell. The places in the
    // buffers are kept in locals, which the copies into a buffer cannot be
    // taken to change, and stored back when the run of such lines ends.
    if (output != nullptr && input.moreData) {
      const char* const in = input.buffer.get();
      HoldRoom(*output);
      char* const out = output->block;
      std::size_t position = input.position;
      const std::size_t count = input.count;
      std::size_t waiting = output->count;
      std::uint64_t lines = input.lines;
      output->gatheredFrom = waiting;
      output->gatheredAfterLine = output->bufferWholeLines;
      output->gatheredEndCount = 0;
      bool stopped = false;
      // A signal held back is left to the line-by-line way below, which
      // meets it where WriteLine would.
      while (position < count && in[position] != CtrlZ && platform::HeldSignalNumber() == 0) {
        // Lines in bulk first, as many whole ones as the body scan accepts
        // and the output has room for, in one copy; the line after them,
        // which it did not accept, goes the way below.
        if (bulk) {
          const std::size_t span = std::min(count - position, OutputGathered - waiting);
          const bodyscan::Accepted taken =
              bodyscan::AcceptedLines(in + position, in + position + span, MaxLineLength);
          if (taken.bytes > 0) {
            std::memcpy(out + waiting, in + position, taken.bytes);
            lines += taken.lines;
            position += taken.bytes;
            waiting += taken.bytes;
            if (position == count || in[position] == CtrlZ) break;
          }
        }
        // The line is copied as it is looked at; should it turn out not to
        // be copied, what was copied lies behind the bytes waiting, where it
        // is written over later.
        const char* begin = in + position;
        char* into = out + waiting;
        const char* cr = linescan::FindLineByteCopying(begin, in + count, into,
                                                       out + OutputGathered + ScanWidth);
        if (cr == nullptr || in + count - cr < 2 || cr[0] != Cr || cr[1] != Lf) break;
        const auto size = static_cast<std::size_t>(cr - begin);
        const std::size_t taken = size + 2;
        if (size > MaxLineLength || taken > OutputGathered - waiting) break;
        position += taken;
        ++lines;
        if (std::string_view(begin, size) == stop) {
          stopped = true;
          break;
        }
        into[size] = Cr;
        into[size + 1] = Lf;
        waiting += taken;
      }
      input.position = position;
      input.lines = lines;
      // Nothing gathered leaves the block in progress where it was.
      if (waiting != output->count) {
        output->bufferWholeLines = waiting;
        output->count = waiting;
        WriteOutGathered(to, *output);
      }
      if (stopped) return true;
    }
    if (IsAtEnd(input)) return false;
    const std::string_view line = ReadFrom(input, spill);
    CountLine(input);
    if (line == stop) return true;
    platform::ReachSafePoint();
    if (output == nullptr) output = &OutputFile(to);
    WriteTo(to, *output, line);
  }
}

void TextFiles::WriteLines(int number, std::span<const std::string_view> texts) {
  const AtWork writing;
  platform::ReachSafePoint();
  OpenFile& file = OutputFile(number);
  // The lines go into the buffer in one piece, to be written out together,
  // when they fit; where each ends is kept, for a block that is lost.
  std::size_t total = 0;
  for (const std::string_view text : texts) total += text.size() + 2;
  if (texts.size() > file.gatheredEnds.size() || total > OutputGathered - file.count) {
    for (const std::string_view text : texts) WriteTo(number, OutputFile(number), text);
    return;
  }
  HoldRoom(file);
  file.gatheredAfterLine = file.bufferWholeLines;
  file.gatheredEndCount = 0;
  char* const buffer = file.block;
  std::size_t at = file.count;
  for (const std::string_view text : texts) {
    std::memcpy(buffer + at, text.data(), text.size());
    at += text.size();
    buffer[at++] = Cr;
    buffer[at++] = Lf;
    file.gatheredEnds[file.gatheredEndCount++] = at;
  }
  // No LF in the gathered bytes is taken for a line end: the ends are known.
  file.gatheredFrom = at;
  file.count = at;
  file.bufferWholeLines = at;
  WriteOutGathered(number, file);
}

std::string_view TextFiles::BufferedInput(int number) const {
  const OpenFile& file = InputFile(number, Condition::BadFileMode);
  // The rest of a line too long to be read is no line to be counted.
  if (!file.moreData || file.restOfLine) return {};
  return std::string_view(file.buffer.get() + file.position, file.count - file.position);
}

void TextFiles::TakeBufferedLines(int number, std::size_t bytes, std::uint64_t lines) {
  OpenFile& file = InputFile(number, Condition::BadFileMode);
  file.position += bytes;
  file.lines += lines;
}

std::span<char> TextFiles::LineRoom(int number, std::size_t size) {
  const AtWork lending;
  platform::ReachSafePoint();
  OpenFile& file = OutputFile(number);
  if (size > OutputGathered - file.count) return {};
  HoldRoom(file);
  // Every LF in the lines to be made ends one of them.
  file.gatheredFrom = file.count;
  file.gatheredAfterLine = file.bufferWholeLines;
  file.gatheredEndCount = 0;
  return std::span<char>(file.block + file.count, OutputGathered - file.count);
}

void TextFiles::WriteMadeLines(int number, std::size_t bytes) {
  const AtWork writing;
  OpenFile& file = OutputFile(number);
  file.count += bytes;
  file.bufferWholeLines = file.count;
  WriteOutGathered(number, file);
}

bool TextFiles::CopyBufferedLines(int from, int to, std::size_t bytes, std::size_t firstLine,
                                  std::uint64_t lines, std::size_t stopBytes) {
  const AtWork copying;
  OpenFile& input = InputFile(from, Condition::BadFileMode);
  // No line before the stop line: the copy reads that one and is done,
  // without looking at the output.
  if (bytes == 0 && stopBytes > 0) {
    input.position += stopBytes;
    ++input.lines;
    return true;
  }
  if (platform::HeldSignalNumber() != 0) return false;
  OpenFile& output = OutputFile(to);
  // The copy writes the first line as WriteLine would, into the block in
  // progress when it fits there, and gathers the rest behind it, as much
  // as the output gathers at a time; the stop line is looked at where it
  // would be copied to, a scan step at a time.
  const bool longFirst = firstLine > BlockSize - output.count;
  const std::size_t gathered = longFirst ? bytes - firstLine : bytes;
  if (gathered + stopBytes + 2 * ScanWidth > OutputGathered - BlockSize) return false;
  std::uint64_t rest = lines;
  if (longFirst) {
    const char* const first = input.buffer.get() + input.position;
    input.position += firstLine;
    ++input.lines;
    --rest;
    WriteLongWay(to, output, std::string_view(first, firstLine - 2));
  }
  HoldRoom(output);
  output.gatheredFrom = output.count;
  output.gatheredAfterLine = output.bufferWholeLines;
  output.gatheredEndCount = 0;
  std::memcpy(output.block + output.count, input.buffer.get() + input.position, gathered);
  input.position += gathered + stopBytes;
  input.lines += rest + (stopBytes > 0 ? 1 : 0);
  output.count += gathered;
  output.bufferWholeLines = output.count;
  WriteOutGathered(to, output);
  return true;
}

void TextFiles::WriteLine(int number, std::string_view text) {
  const AtWork writing;
  // Between two lines is where a run that must end can end with its output
  // whole.
  platform::ReachSafePoint();
  WriteTo(number, OutputFile(number), text);
}

inline void TextFiles::WriteTo(int number, OpenFile& file, std::string_view text) {
  // The commonest case first: the line and its end fit into the buffer. It
  // may fill the buffer; a full buffer is written out only when another byte
  // comes. The line end is put behind the place of the text before the text
  // itself, so that the copy of the text is the last thing done.
  const std::size_t size = text.size();
  if (size + 2 > BlockSize - file.count) return WriteLongWay(number, file, text);
  char* at = file.block + file.count;
  at[size] = Cr;
  at[size + 1] = Lf;
  file.count += size + 2;
  file.bufferWholeLines = file.count;
  std::memcpy(at, text.data(), size);
}

// WriteLine for a line that does not fit into the buffer: its bytes go in as
// there is room, and each full buffer is written out when another byte comes.
void TextFiles::WriteLongWay(int number, OpenFile& file, std::string_view text) {
  ReturnRoom(file);
  auto put = [&](const char* bytes, std::size_t left) {
    while (left > 0) {
      if (file.count == BlockSize) WriteOut(number, file);
      const std::size_t room = std::min(left, BlockSize - file.count);
      std::copy_n(bytes, room, file.buffer.get() + file.count);
      file.count += room;
      bytes += room;
      left -= room;
    }
  };
  put(text.data(), text.size());
  static constexpr char LineEnd[] = {Cr, Lf};
  put(LineEnd, sizeof LineEnd);
  file.bufferWholeLines = file.count;
}

// Writes out the buffer of an output file. The buffer is empty afterwards,
// whatever happens. A short write closes the file and frees its number.
void TextFiles::WriteOut(int number, OpenFile& file) {
  ReturnRoom(file);
  const std::size_t count = std::exchange(file.count, 0);
  const std::size_t whole = std::exchange(file.bufferWholeLines, 0);
  if (file.emptyingPending) {
    // The file is still at its start: cutting it there discards the old
    // content. The flag stays set until that has really happened, so that a
    // failed cut is never followed by new bytes over old ones.
    if (auto cut = file.dosFile->Truncate(); !cut) {
      RaiseDosError(DosOperation::Write, cut.error(), file.name.Canonical());
    }
    file.emptyingPending = false;
  }
  if (count == 0) return;
  auto written = file.dosFile->Write(std::span<const char>(file.buffer.get(), count));
  if (!written || *written < count) {
    // The block is lost. What part of it reached the file, and the start of
    // a line that the blocks before it left open, would end the file in a
    // broken line: it is cut back to the end of its last whole line.
    CutToWholeLines(file);
    const std::string name = file.name.Canonical();
    if (!written) RaiseDosError(DosOperation::Write, written.error(), name);
    (void)file.dosFile->Close();
    files_[static_cast<std::size_t>(number)].reset();  // `file` is gone with it
    Raise(Condition::DiskFull, name);
  }
  file.written += count;
  if (whole > 0) file.wholeLines = file.written - count + whole;
}

// The end of the last whole line at or before byte `at` of the output that
// the body copy or the header write has gathered, or 0 when none ends there.
std::size_t TextFiles::LastLineEndBy(const OpenFile& file, std::size_t at) {
  const char* const gathered = file.block;
  if (at > file.gatheredFrom) {
    const char* from = gathered + file.gatheredFrom;
    const std::size_t size = at - file.gatheredFrom;
#ifdef __GLIBC__
    if (const void* lf = ::memrchr(from, Lf, size); lf != nullptr) {
      return static_cast<std::size_t>(static_cast<const char*>(lf) + 1 - gathered);
    }
#else
    // A C library without memrchr (Windows).
    const std::string_view bytes(from, size);
    if (const std::size_t lf = bytes.rfind(Lf); lf != std::string_view::npos) {
      return file.gatheredFrom + lf + 1;
    }
#endif
  }
  for (std::size_t i = file.gatheredEndCount; i > 0; --i) {
    if (file.gatheredEnds[i - 1] <= at) return file.gatheredEnds[i - 1];
  }
  return file.gatheredAfterLine <= at ? file.gatheredAfterLine : 0;
}

// Moves the block in progress of an output file into room the system lends
// for the bytes to come (DosFile::BlockRoom), unless it lies there already; the
// room another file held is given back first.
void TextFiles::HoldRoom(OpenFile& file) {
  if (roomHolder_ == &file) return;
  if (roomHolder_ != nullptr) ReturnRoom(*roomHolder_);
  const std::span<char> room = file.dosFile->BlockRoom(OutputGathered + ScanWidth);
  std::memcpy(room.data(), file.buffer.get(), file.count);
  file.block = room.data();
  roomHolder_ = &file;
}

// Moves the block in progress back into the file's own buffer, as anything
// but the body copy and the header write needs it, and gives the room back.
void TextFiles::ReturnRoom(OpenFile& file) {
  if (roomHolder_ != &file) return;
  std::memcpy(file.buffer.get(), file.block, file.count);
  file.block = file.buffer.get();
  roomHolder_ = nullptr;
}

// Writes out the full blocks that the body copy or the header write
// gathered in the room the file holds and that a byte follows, as the
// blocks they are, and moves the block still in progress into room for the
// bytes after them. A block that cannot be written out is lost with
// everything behind it, as it would have been had it been written out on
// its own when the byte after it came: the file is cut back to its last
// whole line before that block.
void TextFiles::WriteOutGathered(int number, OpenFile& file) {
  if (file.count > BlockSize) {
    const std::size_t due = (file.count - 1) / BlockSize * BlockSize;
    if (file.emptyingPending) {
      if (auto cut = file.dosFile->Truncate(); !cut) {
        file.count = 0;
        file.bufferWholeLines = 0;
        RaiseDosError(DosOperation::Write, cut.error(), file.name.Canonical());
      }
      file.emptyingPending = false;
    }
    auto written = file.dosFile->WriteRoomBlocks(due, BlockSize);
    if (!written) {
      const std::size_t kept = written.error().blocksWritten * BlockSize;
      if (const std::size_t end = LastLineEndBy(file, kept); end > 0) {
        file.wholeLines = file.written + end;
      }
      file.written += kept;
      file.count = 0;
      file.bufferWholeLines = 0;
      ReturnRoom(file);
      CutToWholeLines(file);
      const std::string name = file.name.Canonical();
      if (written.error().error) RaiseDosError(DosOperation::Write, *written.error().error, name);
      (void)file.dosFile->Close();
      files_[static_cast<std::size_t>(number)].reset();  // `file` is gone with it
      Raise(Condition::DiskFull, name);
    }
    if (const std::size_t end = LastLineEndBy(file, due); end > 0) {
      file.wholeLines = file.written + end;
    }
    file.written += due;
    // The room for what comes next begins where the bytes written end, when
    // the system kept them behind in place; elsewhere, the block moves.
    const std::span<char> room = file.dosFile->BlockRoom(OutputGathered + ScanWidth);
    if (room.data() != file.block + due) {
      std::memmove(room.data(), file.block + due, file.count - due);
    }
    file.block = room.data();
    file.count -= due;
    file.bufferWholeLines = file.bufferWholeLines > due ? file.bufferWholeLines - due : 0;
  }
  file.gatheredFrom = 0;
  file.gatheredAfterLine = 0;
  file.gatheredEndCount = 0;
}

// The failure that calls this is the one to report; a cut that fails as well
// leaves the file as it is.
void TextFiles::CutToWholeLines(OpenFile& file) {
  if (!file.lengthKnown || file.replacement) return;
  file.lengthKnown =
      file.dosFile->Seek(file.wholeLines).has_value() && file.dosFile->Truncate().has_value();
  if (file.lengthKnown) file.written = file.wholeLines;
}

void TextFiles::CloseFile(int number) {
  const AtWork closing;
  OpenFile* file = Bound(number);
  if (file == nullptr) return;

  std::optional<RunError> failure;
  if (file->mode == FileMode::Output) {
    try {
      WriteOut(number, *file);
    } catch (const RunError& error) {
      failure = error;
    }
  }
  // A write-out that found the disk full has closed the file already.
  if (Bound(number) != nullptr) {
    auto closed = file->dosFile->Close();
    const std::string name = closed ? std::string() : file->name.Canonical();
    files_[static_cast<std::size_t>(number)].reset();
    if (!closed && !failure) RaiseDosError(DosOperation::Close, closed.error(), name);
  }
  if (failure) throw *failure;
}

void TextFiles::CloseAll(Replacements replacements) {
  const AtWork closing;
  for (int number = 1; number <= MaxNumber; ++number) CloseFile(number);
  // A discarded file needs no commit, and must not fail one.
  if (replacements == Replacements::Discard) dos_.DiscardReplacements();
  if (auto committed = dos_.CommitAll(); !committed) {
    // The system's buffers belong to no one file: the error names none.
    RaiseDosError(DosOperation::Commit, committed.error(), NoName);
  }
  if (replacements == Replacements::PutInPlace) {
    if (auto placed = dos_.PutReplacementsInPlace(); !placed) {
      // The file that could not take its new content is the one to name.
      RaiseDosError(DosOperation::Commit, placed.error(), replacedName_);
    }
  }
}

bool TextFiles::IsOpen(const platform::DosName& name) const {
  return std::ranges::any_of(files_, [&](const auto& file) { return file && file->name == name; });
}

std::uint64_t TextFiles::LinesRead(int number) const {
  const OpenFile* file = Bound(number);
  return file != nullptr && file->mode == FileMode::Input ? file->lines : 0;
}

bool TextFiles::AnyOpen() const {
  return std::ranges::any_of(files_, [](const auto& file) { return file != nullptr; });
}

}  // namespace talvero
