#include "platform/windows/host_console.h"

#include <timeapi.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "platform/interrupts.h"
#include "platform/monotonic_ticks.h"

namespace platform {

namespace {

// A person sees at most one frame per screen refresh.
constexpr std::chrono::microseconds FrameInterval{16'667};

// The least time from one bell to the next that still sounds as two.
constexpr std::chrono::milliseconds BellSpacing{250};

// The POSIX signals the control events stand for.
constexpr int HangupSignal = 1;
constexpr int InterruptSignal = 2;
constexpr int QuitSignal = 3;
constexpr int TerminateSignal = 15;

// The display rows for a console window of this height: 50 or 43 when it
// has at least that many, else 25.
int RowsFor(int windowRows) {
  if (windowRows >= 50) return 50;
  if (windowRows >= 43) return 43;
  return 25;
}

SHORT Short(int value) { return static_cast<SHORT>(value); }

int Width(const SMALL_RECT& r) { return r.Right - r.Left + 1; }
int Height(const SMALL_RECT& r) { return r.Bottom - r.Top + 1; }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// The display and keyboard that the control handler gives back.
std::atomic<ConsoleDisplay*> handlerDisplay{nullptr};
std::atomic<ConsoleKeyboard*> handlerKeyboard{nullptr};

// Runs on a thread of its own, which the host starts for each event.
BOOL WINAPI GiveBackAndEnd(DWORD event) {
  const int signal = ControlEventSignal(event);
  if (HoldBack(signal)) {
    // The run ends by it at its next safe point. A key's event is over once
    // this returns; after any other the host would end the process at once,
    // so this thread waits for the run to end it.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    ::Sleep(INFINITE);
  }
  GiveBackConsoleAndExit(128 + signal);
}

HANDLE OpenConsoleDevice(const wchar_t* name) {
  const HANDLE handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  if (!IsConsole(handle)) {
    ::CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

WORD AttributeOf(std::uint8_t colour) { return static_cast<WORD>(colour & 0x7F); }

int ControlEventSignal(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return InterruptSignal;
    case CTRL_BREAK_EVENT: return QuitSignal;    // as Ctrl-\ on a terminal
    case CTRL_CLOSE_EVENT: return HangupSignal;  // the terminal went away
    default: return TerminateSignal;             // logoff, shutdown
  }
}

int ControlEventStatus(DWORD event) { return 128 + ControlEventSignal(event); }

void GiveBackConsoleAndExit(int status) {
  if (ConsoleDisplay* display = handlerDisplay.load()) display->RestoreFromHandler();
  if (ConsoleKeyboard* keyboard = handlerKeyboard.load()) keyboard->Restore();
  ::ExitProcess(static_cast<UINT>(status));
}

ConsoleDisplay::ConsoleDisplay(HANDLE output, bool owns, LineRoute lines, HANDLE standardOutput,
                               bool outputIsConsole)
    : output_(output),
      owns_(owns),
      lines_(lines),
      standardOutput_(standardOutput),
      outputIsConsole_(outputIsConsole) {
  if (output_ == INVALID_HANDLE_VALUE) return;
  known_ = ::GetConsoleScreenBufferInfo(output_, &start_) != 0;
  if (!known_) return;
  ::GetConsoleCursorInfo(output_, &startCursor_);
  ::GetConsoleMode(output_, &startMode_);
  rows_ = RowsFor(Height(start_.srWindow));
}

// The columns of the console's window as it is now, which is what a line
// shows before it is cut or wrapped (the buffer behind it may be wider).
int ConsoleDisplay::VisibleColumns() const {
  if (output_ == INVALID_HANDLE_VALUE) return 0;
  CONSOLE_SCREEN_BUFFER_INFO now{};
  if (!::GetConsoleScreenBufferInfo(output_, &now)) return 0;
  return std::max(Width(now.srWindow), 0);
}

ConsoleDisplay::~ConsoleDisplay() {
  Restore(parked_);
  ConsoleDisplay* self = this;
  handlerDisplay.compare_exchange_strong(self, nullptr);
  if (owns_) ::CloseHandle(output_);
}

void ConsoleDisplay::EnterUse() {
  if (state_ != State::AsFound || !known_) return;
  state_ = State::InUse;
  // What the console showed, from its top down to the cursor's row, comes
  // back when the run ends, with the run's last screen below it.
  const int width = start_.dwSize.X;
  const int rows = std::min<int>(start_.dwCursorPosition.Y + 1, start_.dwSize.Y);
  startCells_.assign(static_cast<std::size_t>(width * rows), CHAR_INFO{});
  const int chunk = std::max(1, 8000 / std::max(width, 1));
  for (int top = 0; top < rows; top += chunk) {
    const int count = std::min(chunk, rows - top);
    SMALL_RECT region{0, Short(top), Short(width - 1), Short(top + count - 1)};
    ::ReadConsoleOutputW(output_, startCells_.data() + static_cast<std::ptrdiff_t>(top) * width,
                         COORD{Short(width), Short(count)}, COORD{0, 0}, &region);
  }
}

void ConsoleDisplay::Fit(int columns, int rows) {
  // A size is asked for once: a console that refused it is not asked again
  // at every drawing. One whose window cannot be that large (yet: a window
  // that is still coming up) is only looked at again.
  if (fittedFor_.X == columns && fittedFor_.Y == rows) return;
  CONSOLE_SCREEN_BUFFER_INFO now{};
  if (!::GetConsoleScreenBufferInfo(output_, &now)) return;
  const COORD largest = ::GetLargestConsoleWindowSize(output_);
  fitted_ = false;
  if (largest.X >= columns && largest.Y >= rows) {
    fittedFor_ = COORD{Short(columns), Short(rows)};
    // The window must lie within the buffer at every step: first a window
    // that fits both sizes, then the buffer, then the whole buffer as window.
    const SMALL_RECT small{0, 0, Short(std::min(Width(now.srWindow), columns) - 1),
                           Short(std::min(Height(now.srWindow), rows) - 1)};
    ::SetConsoleWindowInfo(output_, TRUE, &small);
    ::SetConsoleScreenBufferSize(output_, COORD{Short(columns), Short(rows)});
    const SMALL_RECT whole{0, 0, Short(columns - 1), Short(rows - 1)};
    ::SetConsoleWindowInfo(output_, TRUE, &whole);
    CONSOLE_SCREEN_BUFFER_INFO after{};
    fitted_ = ::GetConsoleScreenBufferInfo(output_, &after) && after.dwSize.X == columns &&
              after.dwSize.Y == rows && Width(after.srWindow) == columns &&
              Height(after.srWindow) == rows;
    if (!fitted_) ::GetConsoleScreenBufferInfo(output_, &now);
  }
  // A console that keeps its size shows the screen at its window's top-left.
  origin_ = fitted_ ? COORD{0, 0} : COORD{now.srWindow.Left, now.srWindow.Top};
}

void ConsoleDisplay::SetMode(int columns) {
  const std::lock_guard lock(mutex_);
  EnterUse();
  if (!InUse()) return;
  Fit(columns, rows_);
  shadow_.clear();
}

void ConsoleDisplay::Take(const ScreenView& screen, bool all) {
  parked_ = screen.cursor;
  if (state_ == State::Restored || output_ == INVALID_HANDLE_VALUE) return;
  const bool changed = pictureColumns_ != screen.columns || pictureRows_ != screen.rows ||
                       !std::equal(picture_.begin(), picture_.end(), screen.cells.begin(),
                                   screen.cells.end());
  if (changed) {
    picture_.assign(screen.cells.begin(), screen.cells.end());
    pictureColumns_ = screen.columns;
    pictureRows_ = screen.rows;
  }
  drawAll_ = drawAll_ || all;
  // The same picture again costs nothing more.
  if (changed || all || parked_ != drawnCursor_) pictureWaiting_ = true;
  if (!pictureWaiting_) return;
  // A picture that comes sooner than the next frame waits for the next Show
  // or Refresh, and the latest one is drawn.
  if (Clock::now() - lastFrame_ >= FrameInterval) Draw();
}

void ConsoleDisplay::Draw() {
  pictureWaiting_ = false;
  EnterUse();
  if (!InUse() || picture_.empty()) return;
  Fit(pictureColumns_, pictureRows_);
  const bool all = drawAll_ || shadowColumns_ != pictureColumns_ || shadowRows_ != pictureRows_ ||
                   shadow_.size() != picture_.size();
  drawAll_ = false;
  CONSOLE_SCREEN_BUFFER_INFO now{};
  if (!::GetConsoleScreenBufferInfo(output_, &now)) return;
  // The part of the screen that the console has room for.
  const int columns = std::min(pictureColumns_, fitted_ ? pictureColumns_
                                                        : now.srWindow.Right - origin_.X + 1);
  const int rows = std::min(pictureRows_, fitted_ ? pictureRows_
                                                  : now.srWindow.Bottom - origin_.Y + 1);
  const auto width = static_cast<std::size_t>(pictureColumns_);
  int first = rows;
  int last = -1;
  for (int row = 0; row < rows; ++row) {
    const auto begin = picture_.begin() + static_cast<std::ptrdiff_t>(row * pictureColumns_);
    if (all || !std::equal(begin, begin + columns,
                           shadow_.begin() + static_cast<std::ptrdiff_t>(row * pictureColumns_))) {
      first = std::min(first, row);
      last = row;
    }
  }
  if (last >= first && columns > 0) {
    std::vector<CHAR_INFO> cells(static_cast<std::size_t>(columns * (last - first + 1)));
    for (int row = first; row <= last; ++row) {
      for (int column = 0; column < columns; ++column) {
        const Cell& cell = picture_[static_cast<std::size_t>(row) * width +
                                    static_cast<std::size_t>(column)];
        CHAR_INFO& out = cells[static_cast<std::size_t>((row - first) * columns + column)];
        out.Char.UnicodeChar = UnicodeOf(cell.character);
        out.Attributes = AttributeOf(cell.colour);
      }
    }
    SMALL_RECT region{origin_.X, Short(origin_.Y + first), Short(origin_.X + columns - 1),
                      Short(origin_.Y + last)};
    ::WriteConsoleOutputW(output_, cells.data(), COORD{Short(columns), Short(last - first + 1)},
                          COORD{0, 0}, &region);
  }
  shadow_ = picture_;
  shadowColumns_ = pictureColumns_;
  shadowRows_ = pictureRows_;
  // The console's cursor waits, hidden, where the screen's stands, so that an
  // ending by Ctrl-C leaves it there.
  const int row = std::clamp(parked_.row, 1, std::max(rows, 1));
  const int column = std::clamp(parked_.column, 1, std::max(columns, 1));
  ::SetConsoleCursorPosition(output_,
                             COORD{Short(origin_.X + column - 1), Short(origin_.Y + row - 1)});
  drawnCursor_ = parked_;
  lastFrame_ = Clock::now();
}

void ConsoleDisplay::Show(const ScreenView& screen) {
  const std::lock_guard lock(mutex_);
  Take(screen, false);
}

void ConsoleDisplay::ShowAll(const ScreenView& screen) {
  const std::lock_guard lock(mutex_);
  // What the command interpreter wrote while it had the console is not in
  // the shadow: only drawing every cell covers it.
  Take(screen, true);
}

void ConsoleDisplay::Refresh() {
  const std::lock_guard lock(mutex_);
  if (pictureWaiting_ && state_ != State::Restored) Draw();
}

void ConsoleDisplay::Bell() {
  std::unique_lock lock(mutex_);
  if (output_ == INVALID_HANDLE_VALUE) return;
  // Bells that follow each other too closely are heard as one: a bell that
  // comes too soon waits for its time, without holding the console, which
  // the control handler may need meanwhile. The pause after the bells counts
  // from the last, so that a key typed while they ring does not end it.
  if (lastBell_ != Clock::time_point{}) {
    const auto due = lastBell_ + BellSpacing;
    lock.unlock();
    std::this_thread::sleep_until(due);
    lock.lock();
  }
  if (state_ == State::Restored) return;
  if (pictureWaiting_) Draw();
  // The console sounds BEL in its processed output mode and prints nothing.
  DWORD written = 0;
  ::WriteConsoleW(output_, L"\a", 1, &written, nullptr);
  lastBell_ = Clock::now();
}

void ConsoleDisplay::HideCursor() {
  const std::lock_guard lock(mutex_);
  EnterUse();
  if (!InUse()) return;
  CONSOLE_CURSOR_INFO hidden = startCursor_;
  if (hidden.dwSize == 0) hidden.dwSize = 25;
  hidden.bVisible = FALSE;
  ::SetConsoleCursorInfo(output_, &hidden);
}

void ConsoleDisplay::PutCursor(Position where) {
  ::SetConsoleCursorPosition(
      output_, COORD{Short(origin_.X + std::max(where.column, 1) - 1),
                     Short(origin_.Y + std::max(where.row, 1) - 1)});
  CONSOLE_CURSOR_INFO shown = startCursor_;
  if (shown.dwSize == 0) shown.dwSize = 25;
  shown.bVisible = TRUE;
  ::SetConsoleCursorInfo(output_, &shown);
}

void ConsoleDisplay::ShowCursor(Position where) {
  const std::lock_guard lock(mutex_);
  parked_ = where;
  EnterUse();
  if (!InUse()) return;
  PutCursor(where);
}

Position ConsoleDisplay::CursorPosition() {
  const std::lock_guard lock(mutex_);
  if (state_ == State::Released) {
    state_ = State::InUse;
    CONSOLE_SCREEN_BUFFER_INFO now{};
    if (::GetConsoleScreenBufferInfo(output_, &now)) {
      parked_ = {std::max(now.dwCursorPosition.Y - origin_.Y + 1, 1),
                 std::max(now.dwCursorPosition.X - origin_.X + 1, 1)};
    }
  }
  return parked_;
}

void ConsoleDisplay::Release(Position cursor) {
  const std::lock_guard lock(mutex_);
  if (pictureWaiting_ && state_ != State::Restored) Draw();
  parked_ = cursor;
  EnterUse();
  if (!InUse()) return;
  if (state_ != State::Restored) state_ = State::Released;
  // The command interpreter writes in the console's own attributes and
  // modes, from the console's cursor.
  ::SetConsoleTextAttribute(output_, start_.wAttributes);
  ::SetConsoleMode(output_, startMode_);
  PutCursor(cursor);
}

void ConsoleDisplay::Resume() {}

void ConsoleDisplay::RestoreLocked(Position cursor) {
  if (state_ == State::AsFound || state_ == State::Restored) return;
  state_ = State::Restored;
  // The rows of the run's last screen above its cursor stay to be seen (a
  // failure's message), below what the console showed before the run: those
  // of a screen of the start's width, which the run's own end leaves as they
  // are. A 40-column screen goes, as the 80 columns of the run's own end set
  // again would blank it, so that Ctrl-C in the banner's pause, in the
  // conversion or in the farewell's pause leaves the console as a
  // successful end does, and in the failure's pause as the failure's end.
  const bool startWidth = shadowColumns_ == StartColumns();
  const int pictureRows =
      std::min(shadow_.empty() || !startWidth ? 0 : cursor.row - 1 + (cursor.column > 1),
               shadowRows_);
  RestoreSize();
  const int oldRows = start_.dwCursorPosition.X > 0 ? start_.dwCursorPosition.Y + 1
                                                    : start_.dwCursorPosition.Y;
  const int kept = RestoreCells(oldRows, pictureRows);
  PlaceCursor(cursor, kept, pictureRows == 0 ? std::optional<int>(oldRows) : std::nullopt);
  ::SetConsoleTextAttribute(output_, start_.wAttributes);
  ::SetConsoleMode(output_, startMode_);
  ::SetConsoleCursorInfo(output_, &startCursor_);
}

void ConsoleDisplay::RestoreSize() {
  if (!fitted_) return;
  // The buffer and window sizes of the start. The window must lie within the
  // buffer at every step.
  CONSOLE_SCREEN_BUFFER_INFO now{};
  ::GetConsoleScreenBufferInfo(output_, &now);
  const SMALL_RECT small{0, 0, Short(std::min(Width(now.srWindow), int{start_.dwSize.X}) - 1),
                         Short(std::min(Height(now.srWindow), int{start_.dwSize.Y}) - 1)};
  ::SetConsoleWindowInfo(output_, TRUE, &small);
  ::SetConsoleScreenBufferSize(output_, start_.dwSize);
}

int ConsoleDisplay::RestoreCells(int oldRows, int pictureRows) {
  const int width = start_.dwSize.X;
  const int height = start_.dwSize.Y;
  // The rows to show from the top of the buffer: the old ones, then the
  // picture; the oldest go when there are more than the buffer holds.
  std::vector<CHAR_INFO> cells(startCells_.begin(),
                               startCells_.begin() + static_cast<std::ptrdiff_t>(oldRows) * width);
  CHAR_INFO blank{};
  blank.Char.UnicodeChar = L' ';
  blank.Attributes = start_.wAttributes;
  for (int row = 0; row < pictureRows; ++row) {
    for (int column = 0; column < width; ++column) {
      if (column < shadowColumns_) {
        const Cell& cell = shadow_[static_cast<std::size_t>(row * shadowColumns_ + column)];
        CHAR_INFO out{};
        out.Char.UnicodeChar = UnicodeOf(cell.character);
        out.Attributes = AttributeOf(cell.colour);
        cells.push_back(out);
      } else {
        cells.push_back(blank);
      }
    }
  }
  const int total = oldRows + pictureRows;
  const int dropped = std::max(0, total - height);
  const int kept = total - dropped;
  const CHAR_INFO* from = cells.data() + static_cast<std::ptrdiff_t>(dropped) * width;
  const int chunk = std::max(1, 8000 / std::max(width, 1));
  for (int top = 0; top < kept; top += chunk) {
    const int count = std::min(chunk, kept - top);
    SMALL_RECT region{0, Short(top), Short(width - 1), Short(top + count - 1)};
    ::WriteConsoleOutputW(output_, from + static_cast<std::ptrdiff_t>(top) * width,
                          COORD{Short(width), Short(count)}, COORD{0, 0}, &region);
  }
  // Below them the buffer is blank again, as it was.
  DWORD written = 0;
  const DWORD rest = static_cast<DWORD>(std::max(0, height - kept)) * static_cast<DWORD>(width);
  ::FillConsoleOutputCharacterW(output_, L' ', rest, COORD{0, Short(kept)}, &written);
  ::FillConsoleOutputAttribute(output_, start_.wAttributes, rest, COORD{0, Short(kept)}, &written);
  return kept;
}

void ConsoleDisplay::PlaceCursor(Position cursor, int keptRows, std::optional<int> belowOldRows) {
  const int width = start_.dwSize.X;
  const int height = start_.dwSize.Y;
  // The cursor where the screen's stood (below the old rows when no picture
  // stays), the window of the start's size moved only as far as the cursor
  // needs to be seen.
  COORD at{Short(std::clamp(cursor.column - 1, 0, width - 1)),
           Short(std::clamp(keptRows - (cursor.column > 1 ? 1 : 0), 0, height - 1))};
  if (belowOldRows) at = COORD{0, Short(std::min(*belowOldRows, height - 1))};
  const int windowRows = Height(start_.srWindow);
  int top = start_.srWindow.Top;
  if (at.Y > top + windowRows - 1) top = at.Y - windowRows + 1;
  if (at.Y < top) top = at.Y;
  top = std::clamp(top, 0, std::max(0, height - windowRows));
  const SMALL_RECT window{start_.srWindow.Left, Short(top), start_.srWindow.Right,
                          Short(top + windowRows - 1)};
  ::SetConsoleWindowInfo(output_, TRUE, &window);
  ::SetConsoleCursorPosition(output_, at);
}

void ConsoleDisplay::Restore(Position cursor) {
  const std::lock_guard lock(mutex_);
  if (pictureWaiting_ && state_ != State::Restored) Draw();
  parked_ = cursor;
  RestoreLocked(cursor);
}

void ConsoleDisplay::RestoreFromHandler() {
  // Taken for good: the run's thread draws nothing more before the process
  // ends.
  mutex_.lock();
  RestoreLocked(parked_);
}

void ConsoleDisplay::WriteOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(standardOutput_, bytes.data(), ask, &written, nullptr) || written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

ConsoleKeyboard::ConsoleKeyboard(HANDLE input, bool owns, bool inputIsConsole)
    : input_(input), owns_(owns), inputIsConsole_(inputIsConsole) {
  if (input_ == INVALID_HANDLE_VALUE) return;
  if (!::GetConsoleMode(input_, &saved_)) {
    if (owns_) ::CloseHandle(input_);
    input_ = INVALID_HANDLE_VALUE;
    return;
  }
  // Keys are counted as they are typed, not at the end of a line, and do not
  // write over the screen. Ctrl-C stays a control event, so that it still
  // ends the run.
  run_ = saved_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  run_ |= ENABLE_PROCESSED_INPUT;
  Resume();
}

ConsoleKeyboard::~ConsoleKeyboard() {
  ConsoleKeyboard* self = this;
  handlerKeyboard.compare_exchange_strong(self, nullptr);
  Restore();
  if (owns_ && input_ != INVALID_HANDLE_VALUE) ::CloseHandle(input_);
}

std::size_t ConsoleKeyboard::WaitingCount() {
  if (input_ == INVALID_HANDLE_VALUE) return 0;
  DWORD waiting = 0;
  if (!::GetNumberOfConsoleInputEvents(input_, &waiting) || waiting == 0) return 0;
  std::vector<INPUT_RECORD> records(waiting);
  DWORD got = 0;
  if (!::PeekConsoleInputW(input_, records.data(), waiting, &got)) return 0;
  // Key presses only: a release, the mouse or a change of the window's size
  // is no key.
  return static_cast<std::size_t>(std::count_if(
      records.begin(), records.begin() + got, [](const INPUT_RECORD& record) {
        return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown;
      }));
}

void ConsoleKeyboard::DiscardWaiting() {
  if (input_ != INVALID_HANDLE_VALUE) ::FlushConsoleInputBuffer(input_);
}

void ConsoleKeyboard::ReadKey(const StopCheck& meanwhile) {
  if (input_ == INVALID_HANDLE_VALUE) return;
  while (true) {
    // The wait looks up from the keyboard as often as the screen refreshes.
    if (meanwhile()) return;
    const DWORD ready = ::WaitForSingleObject(input_, 16);
    if (ready == WAIT_TIMEOUT) continue;
    if (ready != WAIT_OBJECT_0) return;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!::ReadConsoleInputW(input_, &record, 1, &got)) return;
    if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

void ConsoleKeyboard::Release() {
  if (!modesSet_) return;
  ::SetConsoleMode(input_, saved_);
  modesSet_ = false;
}

void ConsoleKeyboard::Resume() {
  if (input_ == INVALID_HANDLE_VALUE || modesSet_) return;
  ::SetConsoleMode(input_, run_);
  modesSet_ = true;
}

void ConsoleKeyboard::Restore() { Release(); }

HostConsole OpenHostConsole() {
  // Pauses sleep a few milliseconds at a time; the host's default timer
  // granularity (15.6 ms) would make each sleep much longer.
  ::timeBeginPeriod(1);

  const HANDLE standardOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const bool outputIsConsole = IsConsole(standardOutput);
  HANDLE display = INVALID_HANDLE_VALUE;
  bool ownsDisplay = false;
  if (outputIsConsole) {
    display = standardOutput;
  } else {
    display = OpenConsoleDevice(L"CONOUT$");
    ownsDisplay = display != INVALID_HANDLE_VALUE;
  }
  const LineRoute lines = outputIsConsole ? LineRoute::Screen : LineRoute::StandardOutput;

  const HANDLE standardInput = ::GetStdHandle(STD_INPUT_HANDLE);
  const bool inputIsConsole = IsConsole(standardInput);
  HANDLE keyboard = inputIsConsole ? standardInput : OpenConsoleDevice(L"CONIN$");
  const bool ownsKeyboard = !inputIsConsole && keyboard != INVALID_HANDLE_VALUE;

  auto consoleDisplay = std::make_unique<ConsoleDisplay>(display, ownsDisplay, lines,
                                                         standardOutput, outputIsConsole);
  handlerDisplay.store(consoleDisplay.get());
  // The handler is there before the keyboard changes any mode.
  ::SetConsoleCtrlHandler(GiveBackAndEnd, TRUE);
  auto consoleKeyboard = std::make_unique<ConsoleKeyboard>(keyboard, ownsKeyboard, inputIsConsole);
  handlerKeyboard.store(consoleKeyboard.get());
  HostConsole console{std::move(consoleDisplay), std::move(consoleKeyboard),
                      std::make_unique<MonotonicTicks>()};
  return console;
}

}  // namespace platform
