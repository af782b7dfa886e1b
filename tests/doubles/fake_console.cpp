/*
 * Plays a console in memory on a virtual clock. Waits and key reads move that clock, and a
 * scheduled key counts as pressed once the clock has reached its tick, so timer and keyboard share
 * one time. The display keeps the last screen, the cursor and the output for tests to query. All
 * three append to one log, which gives the order of events across them.
 */
#include "doubles/fake_console.h"

#include <algorithm>

namespace doubles {

namespace {

std::string PositionText(platform::Position where) {
  return std::to_string(where.row) + "," + std::to_string(where.column);
}

}  // namespace

// Asks stop before each tick but not after the last. With count 36 and a stop that turns true at
// tick 3 of a clock starting at 0, three ticks pass, the fourth check ends the pause and 3 is
// returned.
std::int64_t FakeTicks::WaitTicks(std::int64_t count, const platform::StopCheck& stop) {
  if (count <= 0) return 0;
  log_.push_back("pause " + std::to_string(count) + " ticks");
  for (std::int64_t passed = 0; passed < count; ++passed) {
    if (stop()) {
      log_.push_back("pause ended by key after " + std::to_string(passed) + " ticks");
      return passed;
    }
    ++now_;
    ++waited_;
  }
  return count;
}

// Leaves the virtual clock alone, so no scheduled key falls due during a delay.
void FakeTicks::Delay(std::chrono::milliseconds duration) {
  log_.push_back("delay " + std::to_string(duration.count()) + " ms");
}

void FakeTicks::AdvanceTo(std::int64_t tick) {
  // A tick already past changes nothing, so time cannot run backwards. Ticks skipped here do not
  // count as waited.
  if (tick > now_) now_ = tick;
}

void FakeKeyboard::PressKeyAt(std::int64_t tick, char key) {
  // After every key of the same tick or earlier, so that keys stay in tick
  // order and, within a tick, in the order they were pressed.
  const auto after = std::ranges::upper_bound(keys_, tick, {}, &Key::tick);
  keys_.insert(after, {tick, key});
}

std::string FakeKeyboard::Unread() const {
  std::string keys;
  for (const Key& key : keys_) {
    if (key.tick <= ticks_.Now()) keys.push_back(key.key);
  }
  return keys;
}

std::size_t FakeKeyboard::WaitingCount() {
  if (!present_) return 0;
  return static_cast<std::size_t>(std::count_if(
      keys_.begin(), keys_.end(), [this](const Key& key) { return key.tick <= ticks_.Now(); }));
}

void FakeKeyboard::DiscardWaiting() {
  const std::size_t waiting = WaitingCount();
  // The keys are sorted by tick, so the waiting ones are the first in the vector.
  keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(waiting));
  log_.push_back("keys discarded: " + std::to_string(waiting));
}

void FakeKeyboard::ReadKey(const platform::StopCheck&) {
  if (!present_ || keys_.empty()) {
    log_.push_back("key read: none");
    return;
  }
  // Waiting for a key that is still to come moves the clock to it.
  ticks_.AdvanceTo(keys_.front().tick);
  keys_.erase(keys_.begin());
  log_.push_back("key read");
}

FakeDisplay::FakeDisplay(EventLog& log, Options options)
    : log_(log),
      options_(options),
      modeColumns_(options.startColumns),
      shownColumns_(options.startColumns),
      cells_(static_cast<std::size_t>(options.startColumns * options.rows)),
      cursor_(options.startCursor) {}

std::string FakeDisplay::RowText(int row) const {
  std::string text;
  for (int column = 1; column <= shownColumns_; ++column) {
    // Rows and columns count from 1: at 80 columns, row 2, column 1 is cell 80.
    text.push_back(static_cast<char>(
        cells_[static_cast<std::size_t>((row - 1) * shownColumns_ + column - 1)].character));
  }
  return text;
}

std::uint8_t FakeDisplay::ColourAt(int row, int column) const {
  return cells_[static_cast<std::size_t>((row - 1) * shownColumns_ + column - 1)].colour;
}

void FakeDisplay::SetMode(int columns) {
  // The cells and shownColumns_ stay as last shown, so RowText still splits them at the right
  // width until the next Show.
  modeColumns_ = columns;
  Log("mode " + std::to_string(columns) + "x" + std::to_string(options_.rows));
}

void FakeDisplay::Show(const platform::ScreenView& screen) {
  ++shows_;
  shownColumns_ = screen.columns;
  cells_.assign(screen.cells.begin(), screen.cells.end());
  cursor_ = screen.cursor;
  if (options_.record != Record::Everything) return;
  std::vector<std::string> rows;
  for (int row = 1; row <= screen.rows; ++row) {
    std::string text = RowText(row);
    // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    rows.push_back(std::move(text));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string entry = "screen: ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) entry += "|";
    entry += rows[i];
  }
  Log(std::move(entry));
}

void FakeDisplay::SetBorder(int colour) {
  border_ = colour;
  Log("border " + std::to_string(colour));
}

void FakeDisplay::Bell() {
  ++bells_;
  Log("bell");
}

void FakeDisplay::HideCursor() {
  cursorVisible_ = false;
  Log("cursor hidden");
}

void FakeDisplay::ShowCursor(platform::Position where) {
  cursorVisible_ = true;
  cursor_ = where;
  Log("cursor shown at " + PositionText(where));
}

void FakeDisplay::Release(platform::Position cursor) {
  ShowCursor(cursor);
  // The log keeps the position asked for; only the stored cursor takes the override.
  if (afterRelease_) cursor_ = *afterRelease_;
  Log("display released");
}

void FakeDisplay::Resume() { Log("display resumed"); }

void FakeDisplay::Restore(platform::Position cursor) {
  ShowCursor(cursor);
  Log("display restored");
}

void FakeDisplay::WriteOutput(std::string_view bytes) {
  outputBytes_ += bytes.size();
  if (options_.record != Record::CountOnly) {
    output_.append(bytes);
    if (options_.record == Record::Everything) {
      std::string text(bytes);
      if (text.ends_with("\r\n")) text.resize(text.size() - 2);
      Log("stdout: " + text);
    }
  }
  // Runs last, so the callback finds these bytes already counted and, where the record mode keeps
  // them, stored.
  if (onOutput_) onOutput_();
}

void FakeDisplay::Log(std::string entry) {
  if (options_.record == Record::Everything) log_.push_back(std::move(entry));
}

}  // namespace doubles
