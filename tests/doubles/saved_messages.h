// Saved-messages files for tests, fuzz targets and benchmarks, and what the
// program makes of them.
//
// One message is the separator, the five header lines and the body; the
// program writes it as the seven-line header and the same body. The builders
// give both forms line by line, so that a test states only what its case is
// about (the board, the conference, the body); MakeMessages joins many such
// messages into a source of a wanted size, with its conversion beside it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace doubles {

// One message as saved: the separator of 73 "=", "Saved from <board>",
// "From: ANN", "Subj: <subject>", "  Conf: <conference>", "Msg: <number>",
// then the body.
std::vector<std::string> SavedMessage(const std::string& board, const std::string& conference,
                                      const std::vector<std::string>& body,
                                      const std::string& subject = "Hi", int number = 1);

// The same message as the program writes it: `name` is the conference's
// text before its tag (with the space that ends it), `tag` the part in
// parentheses, which the program moves to the front.
std::vector<std::string> ConvertedMessage(const std::string& board, const std::string& name,
                                          const std::string& tag,
                                          const std::vector<std::string>& body,
                                          const std::string& subject = "Hi");

// A saved-messages source and its conversion, each line ended by CR LF.
struct Messages {
  std::string source;
  std::string converted;
};

// What MakeMessages makes: messages from many boards (numbered from 1), each
// with `bodyLines` body lines of many lengths, until the source holds at
// least `atLeastBytes` bytes and at least `atLeastMessages` messages.
struct MessagesShape {
  std::size_t atLeastBytes = 0;
  int atLeastMessages = 0;
  int bodyLines = 25;
};

Messages MakeMessages(const MessagesShape& shape);

// A source of at least `size` bytes, 25 body lines to a message.
Messages MakeMessages(std::size_t size);

}  // namespace doubles
