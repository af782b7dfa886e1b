// The build names its sources one by one, with no globbing: a source file
// that no list names would be left out of every program and test without a
// word. This check finds every C++ source of the tree that none of the CMake
// files next to it or above it names.
//
// A file counts as named when a CMake file in one of the folders above it
// holds the file's path from that folder as a word of its own
// ("src/run/TALVERO.cpp" in the top CMakeLists.txt, "base/TEXTOPS_test.cpp"
// in tests/CMakeLists.txt, "${CMAKE_CURRENT_SOURCE_DIR}/pty_terminal.cpp"),
// whatever host the list is for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// True when `text` holds `word` with no part of a longer path on either side.
bool HoldsAsWord(const std::string& text, const std::string& word) {
  const auto inPath = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || (!inPath(text[at - 1]) && text[at - 1] != '/') ||
                        (text[at - 1] == '/' && at >= 2 && text[at - 2] == '}');
    const std::size_t end = at + word.size();
    const bool after = end == text.size() || !inPath(text[end]);
    if (before && after) return true;
  }
  return false;
}

// Every .cpp below `top` (but for the build trees and hidden folders) that no
// CMake file names, as paths from `top`.
std::vector<std::string> Unlisted(const fs::path& top) {
  std::map<fs::path, std::string> lists;  // folder -> the text of its CMake files
  std::vector<fs::path> sources;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (it->is_directory() && (name == "build" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    if (name == "CMakeLists.txt" || path.extension() == ".cmake") {
      lists[path.parent_path()] += support::ReadAll(path) + "\n";
    } else if (path.extension() == ".cpp") {
      sources.push_back(path);
    }
  }
  std::vector<std::string> unlisted;
  for (const fs::path& source : sources) {
    bool named = false;
    for (fs::path folder = source.parent_path();; folder = folder.parent_path()) {
      if (const auto list = lists.find(folder); list != lists.end()) {
        named = HoldsAsWord(list->second, source.lexically_relative(folder).generic_string());
      }
      if (named || folder == top || !folder.has_parent_path()) break;
    }
    if (!named) unlisted.push_back(source.lexically_relative(top).generic_string());
  }
  std::sort(unlisted.begin(), unlisted.end());
  return unlisted;
}

TEST(BuildLists, NameEverySourceOfTheTree) {
  const fs::path top(TALVERO_SOURCE_DIR);
  ASSERT_TRUE(fs::exists(top / "CMakeLists.txt")) << top;
  for (const std::string& source : Unlisted(top)) {
    ADD_FAILURE() << source << " is named in no CMake list: no program or test builds it";
  }
}

TEST(BuildLists, TheCheckFindsASourceNoListNames) {
  const support::TempDirectory scratch("talvero-lists");
  const fs::path top = scratch.path();
  support::WriteAll(top / "CMakeLists.txt", "set(sources src/run/A.cpp src/run/Ab.cpp)\n");
  support::WriteAll(top / "tests/CMakeLists.txt",
                    "add_executable(t ${CMAKE_CURRENT_SOURCE_DIR}/e2e/T.cpp x/Y_test.cpp)\n");
  support::WriteAll(top / "tests/win/win.cmake", "add_executable(w ${CMAKE_CURRENT_LIST_DIR}/w.cpp)\n");
  for (const char* file : {"src/run/A.cpp", "src/run/Ab.cpp", "src/run/B.cpp", "tests/e2e/T.cpp",
                           "tests/x/Y_test.cpp", "tests/x/Y.cpp", "tests/win/w.cpp",
                           "tests/run/A.cpp", "build/default/CMakeFiles/x.cpp"}) {
    support::WriteAll(top / file, "int x;\n");
  }
  EXPECT_EQ(Unlisted(top),
            (std::vector<std::string>{"src/run/B.cpp", "tests/run/A.cpp", "tests/x/Y.cpp"}));
}

}  // namespace
