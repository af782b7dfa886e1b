/*
 * Builds the same made-up messages in two forms, as saved and as converted, so that one can be
 * checked against the other. The two line builders return lines without ends; MakeMessages feeds
 * both the same board, subject and body, and AppendLines adds CR LF as it joins them. Nothing is
 * random, so equal shapes give equal bytes.
 */
#include "doubles/saved_messages.h"

namespace doubles {

namespace {

void AppendLines(std::string& bytes, const std::vector<std::string>& lines) {
  for (const auto& line : lines) bytes += line + "\r\n";
}

}  // namespace

std::vector<std::string> SavedMessage(const std::string& board, const std::string& conference,
                                      const std::vector<std::string>& body,
                                      const std::string& subject, int number) {
  // The separator must be exactly 73 "=": with 72 or 74 the program takes it for a body line.
  std::vector<std::string> lines = {std::string(73, '='), "Saved from " + board, "From: ANN",
                                    "Subj: " + subject,   "  Conf: " + conference,
                                    "Msg: " + std::to_string(number)};
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

std::vector<std::string> ConvertedMessage(const std::string& board, const std::string& name,
                                          const std::string& tag,
                                          const std::vector<std::string>& body,
                                          const std::string& subject) {
  std::vector<std::string> lines = {std::string(75, '='), " BBS: " + board, "Saved from ",
                                    "From: ANN", "Subj: " + subject, "Conf: " + tag + " " + name,
                                    std::string(75, '-')};
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

Messages MakeMessages(const MessagesShape& shape) {
  Messages m;
  // Both minimums must be met, and size is tested only between messages, so the source ends on a
  // whole message and may exceed atLeastBytes.
  for (int n = 1; m.source.size() < shape.atLeastBytes || n <= shape.atLeastMessages; ++n) {
    const std::string board = "BOARD" + std::to_string(n % 97);
    const std::string subject = "Note " + std::to_string(n);
    std::vector<std::string> body;
    for (int b = 0; b < shape.bodyLines; ++b) {
      // The filler runs from 10 to 69 characters: message 1 starts with 17, message 9 with 13 (63
      // % 60 = 3).
      body.push_back("line " + std::to_string(b) + " of " + std::to_string(n) + " " +
                     std::string(static_cast<std::size_t>(10 + (n * 7 + b) % 60), 'x'));
    }
    AppendLines(m.source, SavedMessage(board, "Radio (HAM)", body, subject, n));
    AppendLines(m.converted, ConvertedMessage(board, "Radio ", "(HAM)", body, subject));
  }
  return m;
}

Messages MakeMessages(std::size_t size) { return MakeMessages(MessagesShape{.atLeastBytes = size}); }

}  // namespace doubles
