#include "files/TEXTFILE.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "files/DOSERRORS.h"
#include "platform/interrupts.h"

namespace talvero {

namespace {

using platform::DosError;

constexpr char Cr = '\x0D';
constexpr char Lf = '\x0A';
constexpr char Nul = '\x00';
constexpr char CtrlZ = '\x1A';

// The longest line ReadLine returns: one less than the longest text.
constexpr std::size_t MaxLineLength = MaxTextLength - 1;

constexpr std::size_t BlockSize = 512;

// The bytes with a meaning of their own to the line rules. A run of any
// others is taken from the buffer in one piece, as it would be one at a time.
constexpr std::array<bool, 256> LineBytes = [] {
  std::array<bool, 256> table{};
  for (char byte : {Cr, Lf, Nul, CtrlZ}) table[static_cast<unsigned char>(byte)] = true;
  return table;
}();

// How many bytes the line scan looks at in one step. An input buffer has this
// many bytes of slack behind its block, so that a step may run past the data
// without leaving the buffer; what it sees there is never taken for data.
#if defined(__SSE2__)
constexpr std::size_t ScanWidth = 16;
#else
constexpr std::size_t ScanWidth = 8;
#endif

// Marks the bytes below 20h among the ScanWidth bytes at `at`: zero when there
// is none, else a mask whose lowest mark (FirstLow) is the first such byte.
// All four line bytes lie below 20h.
#if defined(__SSE2__)
using LowMask = unsigned;

LowMask LowBytes(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // A byte is below 20h when it is its own minimum with 1Fh.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<LowMask>(_mm_movemask_epi8(low));
}

std::size_t FirstLow(LowMask mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }
#else
using LowMask = std::uint64_t;

// The word test is non-zero just when some byte of the word is below 20h; its
// lowest flag marks the first such byte exactly (flags above a true one may
// be false, never below), which is all the scan relies on.
LowMask LowBytes(const char* at) {
  constexpr std::uint64_t Ones = 0x0101010101010101u;
  constexpr std::uint64_t Highs = 0x8080808080808080u;
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return (word - Ones * 0x20) & ~word & Highs;
}

std::size_t FirstLow(LowMask mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }
#endif

// The first line byte in [from, end), or end. The buffer that holds the bytes
// has ScanWidth bytes of slack behind end.
[[gnu::always_inline]] inline const char* FindLineByte(const char* from, const char* end) {
  while (from < end) {
    const LowMask mask = LowBytes(from);
    if (mask == 0) {
      from += ScanWidth;
      continue;
    }
    const char* low = from + FirstLow(mask);
    if (low >= end) return end;
    if (LineBytes[static_cast<unsigned char>(*low)]) return low;
    from = low + 1;  // a control byte without meaning, such as a tab
  }
  return end;
}

}  // namespace

struct TextFiles::OpenFile {
  FileMode mode = FileMode::Input;
  platform::Handle handle = 0;
  platform::DosName name;
  // One block, and for an input file the line scan's slack behind it.
  std::array<char, BlockSize + ScanWidth> buffer{};
  // Input: bytes of the buffer read from the file; output: bytes waiting.
  std::size_t count = 0;
  // Input: the next byte of the buffer to be taken.
  std::size_t position = 0;
  // Input: cleared for good once the end of the file has been met.
  bool moreData = true;
  // Output: the old content has not been discarded yet.
  bool emptyingPending = true;
  // Output: the bytes written out since the emptying, and how many of them
  // lie up to the end of the last whole line (its CR LF) among them.
  std::uint64_t written = 0;
  std::uint64_t wholeLines = 0;
  // Output: the bytes of the buffer up to the end of its last whole line.
  std::size_t bufferWholeLines = 0;
  // Output: cleared when a cut back to whole lines failed; the length of the
  // file is then unknown, and no further cut is tried.
  bool lengthKnown = true;
};

TextFiles::TextFiles(platform::Dos& dos) : dos_(dos) {}

// The run closes its files itself; this only makes sure that no handle
// outlives the module when the run could not. Failures have nowhere to go.
TextFiles::~TextFiles() {
  for (int number = 1; number <= MaxNumber; ++number) {
    try {
      CloseFile(number);
    } catch (const RunError&) {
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
  if (number < 1 || number > MaxNumber) {
    Raise(Condition::BadFileNameOrNumber, resolved->Canonical());
  }
  if (Bound(number) != nullptr) Raise(Condition::FileAlreadyOpen, resolved->Canonical());
  return *std::move(resolved);
}

void TextFiles::Bind(int number, platform::Handle handle, platform::DosName name,
                     FileMode mode) {
  std::unique_ptr<OpenFile> file;
  try {
    file = std::make_unique<OpenFile>();
    file->name = std::move(name);
  } catch (const std::bad_alloc&) {
    // A failed opening binds nothing and leaves no handle behind; with no
    // memory left, the error names no file either.
    (void)dos_.Close(handle);
    Raise(Condition::OutOfMemory, NoName);
  }
  file->mode = mode;
  file->handle = handle;
  files_[static_cast<std::size_t>(number)] = std::move(file);
}

void TextFiles::OpenInput(const Text& name, int number) {
  platform::DosName resolved = OpenChecks(name, number);
  auto handle = dos_.OpenRead(resolved);
  if (!handle) RaiseDosError(DosOperation::OpenInput, handle.error(), resolved.Canonical());
  Bind(number, *handle, std::move(resolved), FileMode::Input);
}

void TextFiles::OpenOutput(const Text& name, int number) {
  platform::DosName resolved = OpenChecks(name, number);

  // The output must never be a file that is open already, under its own name
  // or another one (a link to the source, for instance): emptying it would
  // destroy what is still to be read.
  for (const auto& other : files_) {
    if (other && (other->name == resolved || dos_.IsSameFile(resolved, other->handle))) {
      Raise(Condition::FileAlreadyOpen, resolved.Canonical());
    }
  }

  auto handle = dos_.OpenWrite(resolved);
  if (!handle && handle.error() == DosError::FileNotFound) {
    auto created = dos_.Create(resolved);
    if (!created) RaiseDosError(DosOperation::OpenOutput, created.error(), resolved.Canonical());
    if (auto closed = dos_.Close(*created); !closed) {
      RaiseDosError(DosOperation::Close, closed.error(), resolved.Canonical());
    }
    handle = dos_.OpenWrite(resolved);
  }
  if (!handle) RaiseDosError(DosOperation::OpenOutput, handle.error(), resolved.Canonical());
  Bind(number, *handle, std::move(resolved), FileMode::Output);
}

// Reads the next block of an input file into its empty buffer. A read of no
// bytes clears the more-data flag for good.
void TextFiles::Refill(OpenFile& file) {
  auto got = dos_.Read(file.handle, std::span<char>(file.buffer.data(), BlockSize));
  if (!got) RaiseDosError(DosOperation::Read, got.error(), file.name.Canonical());
  file.count = *got;
  file.position = 0;
  if (file.count == 0) file.moreData = false;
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

Text TextFiles::ReadLine(int number) {
  Text line;
  ReadLine(number, line);
  return line;
}

void TextFiles::ReadLine(int number, Text& line) {
  OpenFile& file = InputFile(number, Condition::InputPastEndOfFile);
  // An empty buffer is filled first, as taking the line's first byte would.
  if (file.moreData && file.position == file.count) Refill(file);

  // The common line: ordinary bytes, then CR and the byte after it, all in the
  // buffer. It is taken in one piece; every other line goes the long way,
  // one run of bytes after another.
  if (file.moreData) {
    const char* begin = file.buffer.data() + file.position;
    const char* end = file.buffer.data() + file.count;
    const char* stop = FindLineByte(begin, end);
    if (end - stop >= 2 && *stop == Cr) {
      const auto size = static_cast<std::size_t>(stop - begin);
      try {
        // The size handed to the copy is not looked at: the library of g++ 12
        // hands a grown one when it had to allocate.
        line.resize_and_overwrite(size, [begin, size](char* into, std::size_t) {
          std::memcpy(into, begin, size);
          return size;
        });
      } catch (const std::bad_alloc&) {
        Raise(Condition::OutOfStringSpace, file.name.Canonical());
      }
      file.position += size + 1;
      // An LF belongs to the line end; a Ctrl-Z ends the file where it is;
      // any other byte starts the next line.
      if (stop[1] == Lf) {
        ++file.position;
      } else if (stop[1] == CtrlZ) {
        file.moreData = false;
      }
      return;
    }
  }
  ReadLongWay(file, line);
}

// ReadLine for any line: the bytes are taken as the line rules say, a run of
// ordinary bytes at a time, with new blocks read as they are needed.
void TextFiles::ReadLongWay(OpenFile& file, Text& line) {
  char byte = 0;
  if (!TakeByte(file, byte)) Raise(Condition::InputPastEndOfFile, file.name.Canonical());

  line.clear();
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
      if (line.size() == MaxLineLength) {
        Raise(Condition::IllegalFunctionCall, file.name.Canonical());
      }
      append(&byte, 1);
    } else {
      // The byte just taken and the ordinary ones behind it in the buffer.
      // When they would pass the longest line, the first byte too many is
      // taken and the read fails.
      const char* from = file.buffer.data() + file.position - 1;
      const char* stop = FindLineByte(from + 1, file.buffer.data() + file.count);
      const auto run = static_cast<std::size_t>(stop - from);
      if (line.size() + run > MaxLineLength) {
        file.position += MaxLineLength - line.size();
        Raise(Condition::IllegalFunctionCall, file.name.Canonical());
      }
      append(from, run);
      file.position += run - 1;
      afterLf = false;
    }
  } while (TakeByte(file, byte));
}

std::int16_t TextFiles::AtEnd(int number) {
  OpenFile& file = InputFile(number, Condition::BadFileMode);
  // The commonest case first: an ordinary byte waiting in the buffer.
  if (file.moreData && file.position < file.count && file.buffer[file.position] != CtrlZ) {
    return 0;
  }
  char byte = 0;
  if (!TakeByte(file, byte)) return -1;
  --file.position;  // the next ReadLine begins with it
  return 0;
}

void TextFiles::WriteLine(int number, const Text& text) {
  // Between two lines is where a run that must end can end with its output
  // whole.
  platform::ReachSafePoint();
  OpenFile& file = OutputFile(number);
  // The commonest case first: the line and its end fit into the buffer. It
  // may fill the buffer; a full buffer is written out only when another byte
  // comes. The line end is put behind the place of the text before the text
  // itself, so that the copy of the text is the last thing done.
  const std::size_t size = text.size();
  if (size + 2 > BlockSize - file.count) return WriteLongWay(number, file, text);
  char* at = file.buffer.data() + file.count;
  at[size] = Cr;
  at[size + 1] = Lf;
  file.count += size + 2;
  file.bufferWholeLines = file.count;
  std::memcpy(at, text.data(), size);
}

// WriteLine for a line that does not fit into the buffer: its bytes go in as
// there is room, and each full buffer is written out when another byte comes.
void TextFiles::WriteLongWay(int number, OpenFile& file, const Text& text) {
  auto put = [&](const char* bytes, std::size_t left) {
    while (left > 0) {
      if (file.count == BlockSize) WriteOut(number, file);
      const std::size_t room = std::min(left, BlockSize - file.count);
      std::copy_n(bytes, room, file.buffer.data() + file.count);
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
  const std::size_t count = std::exchange(file.count, 0);
  const std::size_t whole = std::exchange(file.bufferWholeLines, 0);
  if (file.emptyingPending) {
    // The file is still at its start: cutting it there discards the old
    // content. The flag stays set until that has really happened, so that a
    // failed cut is never followed by new bytes over old ones.
    if (auto cut = dos_.Truncate(file.handle); !cut) {
      RaiseDosError(DosOperation::Write, cut.error(), file.name.Canonical());
    }
    file.emptyingPending = false;
  }
  if (count == 0) return;
  auto written = dos_.Write(file.handle, std::span<const char>(file.buffer.data(), count));
  if (!written || *written < count) {
    // The block is lost. What part of it reached the file, and the start of
    // a line that the blocks before it left open, would end the file in a
    // broken line: it is cut back to the end of its last whole line.
    CutToWholeLines(file);
    const std::string name = file.name.Canonical();
    if (!written) RaiseDosError(DosOperation::Write, written.error(), name);
    (void)dos_.Close(file.handle);
    files_[static_cast<std::size_t>(number)].reset();  // `file` is gone with it
    Raise(Condition::DiskFull, name);
  }
  file.written += count;
  if (whole > 0) file.wholeLines = file.written - count + whole;
}

// The failure that calls this is the one to report; a cut that fails as well
// leaves the file as it is.
void TextFiles::CutToWholeLines(OpenFile& file) {
  if (!file.lengthKnown) return;
  file.lengthKnown =
      dos_.Seek(file.handle, file.wholeLines).has_value() && dos_.Truncate(file.handle).has_value();
  if (file.lengthKnown) file.written = file.wholeLines;
}

void TextFiles::CloseFile(int number) {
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
    auto closed = dos_.Close(file->handle);
    const std::string name = closed ? std::string() : file->name.Canonical();
    files_[static_cast<std::size_t>(number)].reset();
    if (!closed && !failure) RaiseDosError(DosOperation::Close, closed.error(), name);
  }
  if (failure) throw *failure;
}

void TextFiles::CloseAll() {
  for (int number = 1; number <= MaxNumber; ++number) CloseFile(number);
  if (auto committed = dos_.CommitAll(); !committed) {
    // The system's buffers belong to no one file: the error names none.
    RaiseDosError(DosOperation::Commit, committed.error(), NoName);
  }
}

bool TextFiles::IsOpen(const platform::DosName& name) const {
  return std::ranges::any_of(files_, [&](const auto& file) { return file && file->name == name; });
}

bool TextFiles::AnyOpen() const {
  return std::ranges::any_of(files_, [](const auto& file) { return file != nullptr; });
}

}  // namespace talvero
