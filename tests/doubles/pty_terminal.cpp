/*
 * Plays the terminal for a program under test. Pump reads what the slave side wrote, and Feed
 * records those bytes with their arrival time and hands them to libvterm, whose screen At, Text
 * and Shows read. While it takes in bytes, libvterm calls back for the cursor, the bell, lines
 * scrolled off and its answers to queries. Answers wait in due_, ordered by due time, until
 * SendDueAnswers writes them to the master side; a delayed one needs a test that goes on pumping.
 * Rows and columns count from 1 here and from 0 in libvterm.
 */
#include "doubles/pty_terminal.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace doubles {

PtyTerminal::PtyTerminal(int rows, int columns, Output output) : pty_(rows, columns) {
  if (output == Output::AsWritten) {
    // Output bytes arrive exactly as written: no LF to CR LF on the way.
    termios modes{};
    tcgetattr(pty_.slave(), &modes);
    modes.c_oflag &= static_cast<tcflag_t>(~OPOST);
    tcsetattr(pty_.slave(), TCSANOW, &modes);
  }

  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // Static because libvterm keeps the pointer, not a copy; the terminals share one table, and the
  // user pointer tells them apart.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks hooks{};
    hooks.settermprop = PtyTerminal::OnTermProp;
    hooks.bell = PtyTerminal::OnBell;
    hooks.sb_pushline = PtyTerminal::OnPushLine;
    return hooks;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_reset(screen_, 1);
  vterm_output_set_callback(vt_, OnAnswer, this);
}

// The screen belongs to vt_ and is freed with it; pty_ is destroyed afterwards and ends a child
// still running.
PtyTerminal::~PtyTerminal() { vterm_free(vt_); }

int PtyTerminal::OnTermProp(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) {
    static_cast<PtyTerminal*>(user)->cursorVisible_ = value->boolean != 0;
  }
  return 1;
}

int PtyTerminal::OnBell(void* user) {
  auto* terminal = static_cast<PtyTerminal*>(user);
  ++terminal->bells_;
  terminal->bellTimes_.push_back(MonotonicNow());
  return 1;
}

int PtyTerminal::OnPushLine(int columns, const VTermScreenCell* cells, void* user) {
  std::string line;
  for (int column = 0; column < columns; ++column) {
    const uint32_t c = cells[column].chars[0];
    // Each cell gives exactly one byte, so an index in the line is a column: an empty cell becomes
    // a space, a character beyond ASCII a question mark.
    line.push_back(c == 0 ? ' ' : (c < 128 ? static_cast<char>(c) : '?'));
  }
  static_cast<PtyTerminal*>(user)->scrollback_.push_back(std::move(line));
  return 1;
}

void PtyTerminal::OnAnswer(const char* bytes, std::size_t length, void* user) {
  // libvterm's answers are typed back as the terminal's policy says.
  auto* terminal = static_cast<PtyTerminal*>(user);
  const std::string answer(bytes, length);
  switch (terminal->answers_) {
    case Answers::Never:
      return;
    case Answers::CursorOnly:
      // A cursor report such as ESC [ 5 ; 10 R has no question mark and passes; a device
      // attributes answer, ESC [ ? 1 ; 2 c, is dropped.
      if (answer.starts_with("\x1b[?")) return;
      break;
    default:
      break;
  }
  std::int64_t due = MonotonicNow() + std::chrono::nanoseconds(terminal->answerDelay_).count();
  // Keeps due_ sorted even when the delay has been shortened meanwhile: SendDueAnswers looks only
  // at the front, and answers must not overtake each other.
  if (!terminal->due_.empty()) due = std::max(due, terminal->due_.back().first);
  // The exchange empties the keys, so they are typed around one answer only.
  if (!terminal->keysBefore_.empty()) {
    terminal->due_.emplace_back(due, std::exchange(terminal->keysBefore_, {}));
  }
  terminal->answered_ += answer;
  if (terminal->answers_ == Answers::InPieces) {
    for (const char byte : answer) {
      terminal->due_.emplace_back(due, std::string(1, byte));
      // The bytes follow 20 ms apart: six of them leave at 0, 20, 40, 60, 80 and 100 ms after the
      // first is due. Keys typed after the answer then fall due at 120 ms, in a write of their
      // own.
      due += 20'000'000;
    }
  } else {
    terminal->due_.emplace_back(due, answer);
  }
  if (!terminal->keysAfter_.empty()) {
    terminal->due_.emplace_back(due, std::exchange(terminal->keysAfter_, {}));
  }
  terminal->SendDueAnswers();
}

void PtyTerminal::SendDueAnswers() {
  // The clock is read once, so a piece that falls due during the writes waits for the next call.
  const std::int64_t now = MonotonicNow();
  while (!due_.empty() && due_.front().first <= now) {
    // What is due at the same moment (keys typed around an answer, and the
    // answer) arrives together, in one write, as a terminal sends it: were it
    // written piece by piece, a loaded machine could put the keys typed
    // before the pause behind its start.
    const std::int64_t moment = due_.front().first;
    std::string bytes;
    while (!due_.empty() && due_.front().first == moment) {
      bytes += due_.front().second;
      due_.erase(due_.begin());
    }
    pty_.Write(bytes);
  }
}

void PtyTerminal::Feed(const char* bytes, std::size_t length) {
  // Noted before the append, so the size is the offset of this chunk's first byte; ArrivalOf
  // relies on these offsets rising.
  arrivals_.emplace_back(received_.size(), MonotonicNow());
  received_.append(bytes, length);
  vterm_input_write(vt_, bytes, length);
}

// Goes past received_ and arrivals_: the bytes shape the screen without counting as output of the
// program.
void PtyTerminal::Preload(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

void PtyTerminal::FillWithMarks() {
  int rows = 0, columns = 0;
  vterm_get_size(vt_, &rows, &columns);
  std::string fill = "\x1b[45;37m";
  for (int row = 1; row <= rows; ++row) {
    // Each row is addressed by number instead of being reached by wrapping. Filling the last
    // column of the last row does not scroll, since a terminal wraps only when another character
    // follows.
    fill += "\x1b[" + std::to_string(row) + ";1H" + std::string(static_cast<std::size_t>(columns), '#');
  }
  // The cursor stays after the last mark, as a program that wrote them
  // leaves it.
  fill += "\x1b[0m";
  Preload(fill);
}

// The time left is taken before the poll and tested at the end of the round, so even a duration of
// 0 looks once for output. A poll lasts at most 2 ms, which keeps delayed answers close to their
// time.
void PtyTerminal::Pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd wait{pty_.master(), POLLIN, 0};
    SendDueAnswers();
    const int ready =
        poll(&wait, 1, static_cast<int>(std::min<long long>(std::max<long long>(left.count(), 0), 2)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (wait.revents & POLLIN)) {
      char buffer[4096];
      std::size_t room = sizeof buffer;
      if (bytesPerSecond_ > 0) {
        // A slow line: no more bytes than the time since the first read
        // allows, a few at a time.
        const std::int64_t now = MonotonicNow();
        if (throttleStart_ == 0) throttleStart_ = now;
        // Counts whole milliseconds. At 9600 bytes a second, 5.7 ms after the start allow 5 * 9600
        // / 1000 + 1 = 49 bytes; with 40 already read, 9 may follow. The 1 lets the first read
        // through at time zero.
        const auto allowed = static_cast<std::size_t>((now - throttleStart_) / 1'000'000 *
                                                      bytesPerSecond_ / 1000) + 1;
        room = allowed > throttled_ ? std::min(room, allowed - throttled_) : 0;
      }
      const ssize_t got = room > 0 ? read(pty_.master(), buffer, room) : 0;
      if (got > 0) {
        throttled_ += static_cast<std::size_t>(got);
        Feed(buffer, static_cast<std::size_t>(got));
      }
      if (room == 0) {
        // Nothing may be read yet: wait a little instead of spinning.
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
      }
    }
    if (left.count() <= 0) return;
  }
}

void PtyTerminal::Resize(int rows, int columns) {
  // Both sizes have to change together: the program asks the kernel for the one, and libvterm lays
  // out its output by the other.
  pty_.Resize(rows, columns);
  vterm_set_size(vt_, rows, columns);
}

std::int64_t PtyTerminal::ArrivalOf(std::size_t offset) const {
  std::int64_t when = 0;
  // With chunks starting at 0, 10 and 25, offset 12 gives the time of the chunk at 10. An offset
  // past the end gives the last arrival, and 0 means that nothing has arrived.
  for (const auto& [start, time] : arrivals_) {
    if (start > offset) break;
    when = time;
  }
  return when;
}

void PtyTerminal::Type(std::string_view keys) { pty_.Write(keys); }

ShownCell PtyTerminal::At(int row, int column) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
  ShownCell shown;
  shown.character = cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]);
  shown.foreground = cell.fg;
  shown.background = cell.bg;
  shown.blink = cell.attrs.blink != 0;
  return shown;
}

std::string PtyTerminal::Text(int row, int from, int to) const {
  std::string text;
  for (int column = from; column <= to; ++column) {
    const char32_t c = At(row, column).character;
    text.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return text;
}

bool PtyTerminal::Shows(std::string_view text) const {
  int rows = 0, columns = 0;
  vterm_get_size(vt_, &rows, &columns);
  for (int row = 1; row <= rows; ++row) {
    // Rows are searched one by one, so a text that runs on into the next row is not found.
    if (Text(row, 1, columns).find(text) != std::string::npos) return true;
  }
  return false;
}

// Asks for the attributes the next character would get, which the cells already on the screen do
// not tell.
bool PtyTerminal::PenIsPlain() const {
  VTermState* state = vterm_obtain_state(vt_);
  VTermValue foreground{}, background{}, blink{};
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &foreground);
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &background);
  vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &blink);
  return VTERM_COLOR_IS_DEFAULT_FG(&foreground.color) &&
         VTERM_COLOR_IS_DEFAULT_BG(&background.color) && blink.boolean == 0;
}

termios PtyTerminal::Modes() const {
  termios modes{};
  tcgetattr(pty_.slave(), &modes);
  return modes;
}

std::string PtyTerminal::ReadWaitingKeys() {
  // The console gave the modes back canonical; a line-less key is read in
  // non-canonical mode, set without flushing.
  termios modes = Modes();
  termios raw = modes;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With VMIN and VTIME both 0, read returns at once with what is there, and 0 when there is
  // nothing, so the loop ends instead of waiting for a key.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(pty_.slave(), TCSANOW, &raw);
  std::string keys;
  char buffer[64];
  ssize_t got;
  while ((got = read(pty_.slave(), buffer, sizeof buffer)) > 0) keys.append(buffer, static_cast<std::size_t>(got));
  tcsetattr(pty_.slave(), TCSANOW, &modes);
  return keys;
}

// Compares field by field because a memcmp of the whole struct would take in padding bytes, which
// mean nothing.
bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// In nanoseconds, the scale of arrivals, bell times and due times. The clock does not jump when
// the system time is set, so differences between two values hold.
std::int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace doubles
