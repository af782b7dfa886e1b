// The line rules of an input text file, written out plainly over the whole
// content at once, as the model that the fuzz targets hold the reader to.
//
// The data ends at the first Ctrl-Z. A line ends at a CR, which is dropped
// together with one LF right behind it. An LF is part of the line, and so is a
// CR directly behind such an LF. NUL bytes are dropped (and a CR behind a NUL
// follows no LF). A line of more than 32,766 bytes cannot be read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzzing {

constexpr std::size_t LongestLine = 32766;

class LineModel {
 public:
  enum class Outcome { Line, PastEnd, TooLong };

  explicit LineModel(std::string_view content)
      : data_(content.substr(0, content.find('\x1a'))) {}

  bool AtEnd() const { return next_ == data_.size(); }

  // The next line, or why there is none. After TooLong the model knows no
  // more: the reader's position behind such a line is not defined.
  Outcome ReadLine(std::string& line) {
    line.clear();
    if (AtEnd()) return Outcome::PastEnd;
    bool afterLf = false;
    while (next_ < data_.size()) {
      const char byte = data_[next_++];
      if (byte == '\r' && !afterLf) {
        if (next_ < data_.size() && data_[next_] == '\n') ++next_;
        return Outcome::Line;
      }
      afterLf = byte == '\n';
      if (byte == '\0') continue;
      if (line.size() == LongestLine) return Outcome::TooLong;
      line += byte;
    }
    return Outcome::Line;
  }

 private:
  std::string_view data_;
  std::size_t next_ = 0;
};

}  // namespace fuzzing
