#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <thread>

#include "platform/code_page_437.h"
#include "platform/posix/retry.h"
#include "platform/posix/terminal.h"
#include "platform/posix/terminal_restore.h"

namespace platform {

namespace {

// CGA colour numbers run blue, green, red in bits 0 to 2; ANSI ones red,
// green, blue.
int AnsiOrder(int cga) { return ((cga & 1) << 2) | (cga & 2) | ((cga & 4) >> 2); }

struct Rgb {
  int red, green, blue;
};

// The CGA palette, brown included.
constexpr Rgb CgaRgb[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

std::string Utf8(char16_t code) {
  std::string text;
  if (code < 0x80) {
    text.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (code >> 6)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xE0 | (code >> 12)));
    text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return text;
}

struct GlyphTable {
  GlyphTable() {
    for (int c = 0; c < 256; ++c) {
      glyphs[c] = Utf8(UnicodeOf(static_cast<std::uint8_t>(c)));
    }
  }
  std::string glyphs[256];
};

const GlyphTable& Glyphs() {
  static const GlyphTable table;
  return table;
}

// A person sees at most one frame per screen refresh (about 60 a second).
constexpr std::chrono::microseconds FrameInterval{16'667};

// The least time from one bell to the next that terminals still sound, and
// how often the picture is kept up while a bell waits for its time.
constexpr std::chrono::milliseconds BellSpacing{250};
constexpr std::chrono::milliseconds BellPoll{2};

// How long the display waits for the terminal to say where its cursor is:
// at the start, before the first frame, no longer than a person would not
// notice; after a command, whose cursor a line printed next depends on, a
// round trip over a slow link.
constexpr std::chrono::milliseconds StartCursorLimit{100};
constexpr std::chrono::milliseconds CommandCursorLimit{1000};

// The shortest runs of blanks drawn with an erase sequence instead of
// spaces: to the end of a row, and within one (erase, then move on).
constexpr int ShortestErasedTail = 4;
constexpr int ShortestErasedRun = 12;

void AppendNumber(std::string& text, int n) { text += std::to_string(n); }

// Whether a terminal descriptor's size is known, and what it is.
bool TerminalSize(int fd, int& rows, int& columns) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
  rows = size.ws_row;
  columns = size.ws_col;
  return true;
}

// Writes all bytes, retrying after EINTR and waiting when the descriptor is
// non-blocking; stops quietly when the descriptor fails.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = Retry([&] { return write(fd, bytes.data(), bytes.size()); });
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      poll(&wait, 1, 100);
    } else {
      return;
    }
  }
}

}  // namespace

std::string ColourSequence(std::uint8_t colour, ColourMode mode) {
  const int foreground = colour & 0x0F;
  const int background = (colour >> 4) & 0x07;
  const bool blink = (colour & 0x80) != 0;
  std::string text = "\x1b[0";
  // Light grey on black is what the PC shows where nothing was painted: the
  // terminal shows its own colours there, so a light theme stays light.
  const bool pcDefault = foreground == 7 && background == 0;
  switch (mode) {
    case ColourMode::Palette16:
      if (pcDefault) {
        text += ";39;49";
        break;
      }
      text += ';';
      AppendNumber(text, (foreground & 8 ? 90 : 30) + AnsiOrder(foreground & 7));
      text += ';';
      AppendNumber(text, 40 + AnsiOrder(background));
      break;
    case ColourMode::TrueColour: {
      if (pcDefault) {
        text += ";39;49";
        break;
      }
      const Rgb& f = CgaRgb[foreground];
      const Rgb& b = CgaRgb[background];
      text += ";38;2;" + std::to_string(f.red) + ';' + std::to_string(f.green) + ';' +
              std::to_string(f.blue);
      text += ";48;2;" + std::to_string(b.red) + ';' + std::to_string(b.green) + ';' +
              std::to_string(b.blue);
      break;
    }
    case ColourMode::NoColour:
      break;
  }
  if (blink) text += ";5";
  text += 'm';
  return text;
}

std::string_view GlyphOf(std::uint8_t character) { return Glyphs().glyphs[character]; }

TerminalDisplay::TerminalDisplay(TerminalFd screen, LineRoute lines, int outputFd,
                                 StandardStream output, ColourMode colours,
                                 TerminalAbilities abilities)
    : fd_(screen.fd),
      ownership_(screen.ownership),
      lines_(lines),
      outputFd_(outputFd),
      output_(output),
      colours_(colours),
      // The bell sounds on the display; without one on a standard output that
      // is a terminal all the same (TERM=dumb), never into a file or a pipe.
      bellFd_(screen.fd >= 0 ? screen.fd
                              : (output == StandardStream::Terminal ? outputFd : -1)),
      abilities_(abilities) {
  // A terminal whose own line discipline makes each LF a CR LF (as a
  // terminal's does by default) gets the lines with LF alone, so that each
  // still arrives as one CR LF.
  termios modes{};
  if (lines_ == LineRoute::StandardOutput && output_ == StandardStream::Terminal &&
      tcgetattr(outputFd_, &modes) == 0) {
    outputAddsReturns_ = (modes.c_oflag & OPOST) != 0 && (modes.c_oflag & ONLCR) != 0 &&
                         (modes.c_oflag & OCRNL) == 0;
  }
  int terminalRows = 0, terminalColumns = 0;
  if (fd_ >= 0 && TerminalSize(fd_, terminalRows, terminalColumns)) {
    rows_ = DisplayRowsFor(terminalRows);
  }
}

TerminalDisplay::~TerminalDisplay() {
  Restore(parked_);
  if (ownership_ == Ownership::Owned && fd_ >= 0) close(fd_);
}

void TerminalDisplay::Write(std::string_view bytes) {
  if (fd_ < 0) return;
  WriteAll(fd_, bytes);
  undrained_ = true;
}

void TerminalDisplay::EnterUse() {
  if (state_ != State::AsFound || fd_ < 0) return;
  state_ = State::InUse;
  // The rows the terminal has in use go up into its scrollback, line by line
  // from the bottom row, instead of being drawn over or erased: the user can
  // still scroll back to them, and nothing of them stands beside or below the
  // screen. In use are the rows down to the cursor's (not the cursor's own
  // when the cursor stands at its start: a shell's fresh line is empty); when
  // the terminal does not say where its cursor is, every row.
  int terminalRows = rows_, terminalColumns = 0;
  TerminalSize(fd_, terminalRows, terminalColumns);
  int inUse = terminalRows;
  Position cursor;
  // Where the terminal cannot be asked (keys typed ahead wait, or it does
  // not answer in time), tmux can say.
  if (AskCursorPosition(StartCursorLimit, cursor) ||
      (fd_ >= 0 && CursorOfTmuxPane(tmuxPane_, fd_, cursor))) {
    inUse = std::min(cursor.column > 1 ? cursor.row : cursor.row - 1, terminalRows);
  }
  std::string out = "\x1b[0m" + MoveTo({terminalRows, 1});
  out.append(static_cast<std::size_t>(inUse), '\n');
  // What stood below the cursor, if anything, is erased, not kept; row by
  // row, since an erase of the whole screen from its top-left corner is
  // what makes GNU screen copy the screen, blank as it now is, into its
  // history.
  if (inUse < terminalRows) {
    out += MoveTo({2, 1}) + "\x1b[J" + MoveTo({1, 1}) + "\x1b[2K";
  }
  Write(out);
  // The terminal is blank in its own colours now, which is how the PC's
  // blank cells are drawn: the first frame draws only what differs from that.
  erased_ = true;
  terminal_restore::RememberDisplay(fd_);
}

std::string TerminalDisplay::MoveTo(Position where) const {
  return "\x1b[" + std::to_string(std::max(where.row, 1)) + ';' +
         std::to_string(std::max(where.column, 1)) + 'H';
}

int TerminalDisplay::VisibleColumns() const {
  int rows = 0, columns = 0;
  return fd_ >= 0 && TerminalSize(fd_, rows, columns) ? columns : 0;
}

void TerminalDisplay::SetMode(int) {
  // The blank screen of the new mode comes with the next Show; the shadow
  // keeps what the terminal shows, so only what differs is drawn.
}

void TerminalDisplay::Show(const ScreenView& screen) {
  const bool moved = parked_ != screen.cursor;
  parked_ = screen.cursor;
  if (fd_ < 0) return;
  EnterUse();
  // Compared as bytes: a run shows its screen once a message, and once the
  // screen is full of blank lines nothing changes any more.
  static_assert(sizeof(Cell) == 2 && std::is_trivially_copyable_v<Cell>);
  bool changed = false;
  if (pictureColumns_ != screen.columns || pictureRows_ != screen.rows ||
      picture_.size() != screen.cells.size() ||
      std::memcmp(picture_.data(), screen.cells.data(), picture_.size() * sizeof(Cell)) != 0) {
    picture_.assign(screen.cells.begin(), screen.cells.end());
    pictureColumns_ = screen.columns;
    pictureRows_ = screen.rows;
    changed = true;
  }
  if (state_ == State::Resumed) state_ = State::InUse;  // the console knows its cursor again
  // The same picture again costs nothing more: no frame, not even a look at
  // the terminal's size, which a run of many messages would pay per message;
  // only a look at the two flags that a stop or a resize sets, so that the
  // conversion repaints a lost picture at once.
  if (changed || moved || nextFrame_ != Frame::Changes || terminal_restore::RepaintNoted()) {
    pictureWaiting_ = true;
  }
  if (!pictureWaiting_) return;
  // A person sees at most one frame per screen refresh: a picture that comes
  // sooner waits for the next Show or Refresh, and the latest one is drawn.
  if (Clock::now() - lastFrame_ >= FrameInterval) Draw();
}

void TerminalDisplay::ShowAll(const ScreenView& screen) {
  // What the command interpreter printed while it had the terminal is not in
  // the shadow, and may stand beside the screen: only drawing every cell
  // again, and blanking the rest of the terminal, covers it.
  nextFrame_ = Frame::Everything;
  Show(screen);
}

bool TerminalDisplay::Drawable() const {
  return fd_ >= 0 && state_ != State::AsFound && state_ != State::Released;
}

void TerminalDisplay::Refresh() {
  if (!Drawable()) return;
  if (pictureWaiting_ || nextFrame_ != Frame::Changes || terminal_restore::RepaintNoted()) {
    Draw();
  }
}

void TerminalDisplay::KeepUp() {
  if (!Drawable()) return;
  if (terminal_restore::RepaintNoted()) pictureWaiting_ = true;
  // Resizes come in storms while a window is dragged: at most one frame per
  // refresh interval, each of the size the terminal has by then.
  if (pictureWaiting_ && Clock::now() - lastFrame_ >= FrameInterval) Draw();
}

void TerminalDisplay::Draw() {
  pictureWaiting_ = false;
  if (picture_.empty()) return;
  // After Ctrl-Z and fg the shell's lines stand on the terminal; after a
  // resize the terminal may have moved anything anywhere.
  const bool continued = terminal_restore::TakeContinued();
  const bool resized = terminal_restore::TakeResized();
  if (continued || resized) nextFrame_ = Frame::Everything;
  int terminalRows = pictureRows_, terminalColumns = pictureColumns_;
  TerminalSize(fd_, terminalRows, terminalColumns);
  if (drawnTerminalRows_ != 0 && (terminalRows != drawnTerminalRows_ ||
                                    terminalColumns != drawnTerminalColumns_)) {
    nextFrame_ = Frame::Everything;
  }
  if (erased_) {
    erased_ = false;
    shadow_.assign(picture_.size(), Cell{});
    shadowColumns_ = pictureColumns_;
  }
  std::string out;
  const bool all = nextFrame_ != Frame::Changes || shadowColumns_ != pictureColumns_ ||
                   shadow_.size() != picture_.size();
  // A whole frame blanks the terminal beside and below the screen too, in the
  // terminal's own colours, so that nothing stands there: the width changed,
  // or the shell or a command wrote there, or a resize moved lines there.
  const bool blankOutside = nextFrame_ != Frame::Changes || shadowColumns_ != pictureColumns_;
  nextFrame_ = Frame::Changes;
  const int rows = std::min(pictureRows_, terminalRows);
  const int columns = std::min(pictureColumns_, terminalColumns);
  for (int row = 1; row <= rows; ++row) {
    const auto first = static_cast<std::ptrdiff_t>((row - 1) * pictureColumns_);
    const auto cells = picture_.begin() + first;
    if (!all && std::equal(cells, cells + columns, shadow_.begin() + first)) continue;
    out += MoveTo({row, 1});
    int pen = -1;
    bool outsideBlank = false;
    for (int column = 0; column < columns;) {
      const Cell& cell = cells[column];
      if (cell.colour != pen) {
        out += ColourSequence(cell.colour, colours_);
        pen = cell.colour;
      }
      if (cell.character == ' ') {
        int run = 1;
        while (column + run < columns && cells[column + run] == cell) ++run;
        const std::size_t before = out.size();
        AppendBlanks(out, cell.colour, column, run, columns, terminalColumns);
        // Erased to the terminal's last column: beside the screen too.
        if (column + run == columns && out.size() != before && out.ends_with("\x1b[K")) {
          outsideBlank = cell.colour == 0x07 || colours_ == ColourMode::NoColour;
        }
        column += run;
        continue;
      }
      out += GlyphOf(cell.character);
      ++column;
    }
    if (blankOutside && columns < terminalColumns && !outsideBlank) out += "\x1b[0m\x1b[K";
  }
  if (blankOutside && rows < terminalRows) out += "\x1b[0m" + MoveTo({rows + 1, 1}) + "\x1b[J";
  shadow_ = picture_;
  shadowColumns_ = pictureColumns_;
  drawnTerminalRows_ = terminalRows;
  drawnTerminalColumns_ = terminalColumns;
  // The terminal's cursor waits, hidden, where the console's stands, so that
  // an ending by a signal leaves it there.
  const Position cursor{std::min(parked_.row, terminalRows),
                        std::min(parked_.column, terminalColumns)};
  if (out.empty() && cursor == drawnCursor_) return;  // nothing a person could see
  out += "\x1b[0m";
  out += MoveTo(cursor);
  drawnCursor_ = cursor;
  Write(out);
  lastFrame_ = Clock::now();
}

void TerminalDisplay::AppendBlanks(std::string& out, std::uint8_t colour, int column, int count,
                                   int columns, int terminalColumns) const {
  // An erase leaves blanks in the terminal's own colours, and in the current
  // ones only where the terminal erases in its background colour: the PC's
  // default colours are the terminal's own, and so is every cell without
  // colour.
  const bool plain = colour == 0x07 || colours_ == ColourMode::NoColour;
  const bool erasable = plain || abilities_.backColourErase;
  const bool toRowEnd = column + count == columns;
  // To the end of the row: the rest of the terminal's row, when the blanks
  // are the terminal's own (beside the screen the terminal shows its own
  // blanks) or the screen ends where the terminal does.
  if (erasable && toRowEnd && count >= ShortestErasedTail &&
      (plain || columns == terminalColumns)) {
    out += "\x1b[K";
    return;
  }
  if (erasable && abilities_.eraseCharacters && count >= ShortestErasedRun) {
    out += "\x1b[" + std::to_string(count) + 'X';
    // The erase leaves the cursor where it was: it goes on after the blanks
    // (to the terminal's last column it need not).
    if (!toRowEnd || columns < terminalColumns) out += "\x1b[" + std::to_string(count) + 'C';
    return;
  }
  out.append(static_cast<std::size_t>(count), ' ');
}

void TerminalDisplay::Drain() {
  // What the terminal was seen to show stays shown: only what was written
  // since needs waiting for. The kernel says when the last byte has gone out
  // (on a pseudo-terminal: when its reader could take it). The terminal is
  // not asked when it has shown it: an answer that comes late ends the pause
  // it lands in, or reaches the shell; over a slow link the picture may come
  // a little after the pause began, which costs less.
  if (!Drawable() || !undrained_) return;
  (void)Retry([&] { return tcdrain(fd_); });
  undrained_ = false;
}

bool TerminalDisplay::ReachesTerminal() const { return bellFd_ >= 0; }

void TerminalDisplay::Bell() {
  // A terminal drops a bell that follows another too closely (xterm within
  // 200 ms, tmux within one turn of its event loop): three in a row must be
  // heard as three. A bell that comes too soon waits, and the picture is
  // kept up meanwhile; each goes out after the picture before it, and the
  // spacing counts from when it went out. Without a terminal to ring there is nothing to space.
  if (bellFd_ < 0) return;
  if (lastBell_ != Clock::time_point{}) {
    const auto due = lastBell_ + BellSpacing;
    while (Clock::now() < due) {
      KeepUp();
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), BellPoll));
    }
  }
  Refresh();
  if (Drawable()) (void)Retry([&] { return tcdrain(fd_); });
  WriteAll(bellFd_, "\a");
  (void)Retry([&] { return tcdrain(bellFd_); });
  lastBell_ = Clock::now();
}

void TerminalDisplay::HideCursor() {
  EnterUse();
  Write("\x1b[?25l");
}

void TerminalDisplay::ShowCursor(Position where) {
  EnterUse();
  parked_ = where;
  drawnCursor_ = where;
  Write(MoveTo(where) + "\x1b[?25h");
}

bool TerminalDisplay::AskCursorPosition(std::chrono::milliseconds limit, Position& where) {
  // Only a terminal that can answer is asked, and only on its own keyboard,
  // which reads the answer.
  return reply_ != nullptr && fd_ >= 0 && reply_->AskCursor(fd_, limit, where);
}

Position TerminalDisplay::CursorPosition() {
  if (state_ == State::Resumed) {
    state_ = State::InUse;
    Position where;
    if (AskCursorPosition(CommandCursorLimit, where)) {
      parked_ = where;
      drawnCursor_ = where;
    }
  }
  return parked_;
}

void TerminalDisplay::Release(Position cursor) {
  EnterUse();
  Refresh();
  parked_ = cursor;
  state_ = State::Released;
  Write("\x1b[0m" + MoveTo(cursor) + "\x1b[?25h");
}

void TerminalDisplay::Resume() {
  if (state_ != State::Released) return;
  state_ = State::Resumed;
  // A stop while the other program ran leaves the screen as that program
  // left it; the console draws what comes next.
  terminal_restore::TakeContinued();
  drawnCursor_ = {0, 0};
}

void TerminalDisplay::Restore(Position cursor) {
  if (state_ == State::AsFound || state_ == State::Restored) return;
  Refresh();
  state_ = State::Restored;
  terminal_restore::ForgetDisplay();
  parked_ = cursor;
  Write("\x1b[0m" + MoveTo(cursor) + "\x1b[?25h");
}

void TerminalDisplay::WriteOutput(std::string_view bytes) {
  if (!outputAddsReturns_) {
    WriteAll(outputFd_, bytes);
    return;
  }
  std::string lines;
  lines.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    lines.push_back(bytes[i]);
  }
  WriteAll(outputFd_, lines);
}

}  // namespace platform
