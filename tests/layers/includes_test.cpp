// The layers of src/ as the includes draw them. Every include between two
// folders points down:
//
//   run -> convert -> files, console -> platform -> base
//
// run may use every folder below it, base none of ours; convert uses console
// and files, which do not use each other; platform uses only base. shell, the
// bundled interpreter, stands beside the program and uses platform and base.
// A folder that is not in the table below fails the check until it is given
// its place, and so does an include that reaches out of src/.
//
// Within platform, the two hosts are siblings: a file of platform/posix/ or
// platform/windows/ is included only by the files of its own host folder.
// The hosts never include each other, and the seam (the files directly in
// platform/) and every other layer include neither.
//
// run/ also knows no host: it includes no header of the host's (only the
// standard C++ library's, named without a folder or an extension, beside our
// own) and asks no host macro in a conditional (_WIN32, __linux__, ...; only
// the build's own TALVERO_ settings).
//
// An include is read as the compiler finds it: "../x/y.h" and "./y.h" from the
// including file's folder, a quoted name from there first and then from src/
// (the include directory of every target), <x/y.h> from src/ when x is one of
// its folders. Includes of other libraries are no concern of this check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_calls.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Each folder and the folders it may include from, besides itself.
const std::map<std::string, std::set<std::string>>& Uses() {
  static const std::map<std::string, std::set<std::string>> uses = {
      {"run", {"convert", "console", "files", "platform", "base"}},
      {"convert", {"console", "files", "platform", "base"}},
      {"console", {"platform", "base"}},
      {"files", {"platform", "base"}},
      {"platform", {"base"}},
      {"base", {}},
      {"shell", {"platform", "base"}},
  };
  return uses;
}

bool Ranked(const std::string& folder) { return Uses().contains(folder); }

std::string Join(const std::set<std::string>& folders) {
  if (folders.empty()) return "nothing of ours";
  std::string text;
  for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
  return text;
}

bool IsSource(const fs::path& path) {
  static const std::set<std::string> extensions = {".h", ".hh", ".hpp", ".inc", ".ipp",
                                                   ".c", ".cc", ".cpp", ".cxx"};
  return extensions.contains(path.extension().string());
}

// The first component of a path below src/ ("platform" for platform/dos.h);
// empty for a file directly in src/, nothing for a path outside it.
std::optional<std::string> FolderOf(const fs::path& below) {
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  if (std::distance(below.begin(), below.end()) == 1) return std::string();
  return below.begin()->string();
}

// The host folder a path below src/ lies in ("posix" for
// platform/posix/host_dos.h); empty for the seam and every other folder.
std::string HostOf(const fs::path& below) {
  auto part = below.begin();
  if (part == below.end() || *part != "platform") return {};
  if (std::distance(below.begin(), below.end()) < 3) return {};
  return (++part)->string();
}

// The file an include names, relative to src/; nothing when it is not one of
// ours. `from` is the including file relative to src/.
std::optional<fs::path> Target(const fs::path& src, const fs::path& from, char opener,
                               const std::string& spelled) {
  const fs::path name(spelled);
  const fs::path here = from.parent_path();
  const bool relative = spelled.starts_with("./") || spelled.starts_with("../");
  if (opener == '"' && (relative || fs::exists(src / here / name))) {
    return (here / name).lexically_normal();
  }
  // From src/ itself: ours when it lies in one of src/'s folders or in src/.
  const fs::path normal = name.lexically_normal();
  const std::string first = normal.begin()->string();
  if (normal.has_parent_path() ? (Ranked(first) || fs::is_directory(src / first))
                               : fs::exists(src / normal)) {
    return normal;
  }
  return std::nullopt;
}

// True for the folders that know no host.
bool KnowsNoHost(const std::string& folder) { return folder == "run"; }

// A header that is none of ours and no header of the standard C++ library:
// one with an extension or a folder (<unistd.h>, <sys/stat.h>, "windows.h").
bool IsHostHeader(char opener, const std::string& spelled) {
  return opener == '"' || spelled.find_first_of("./") != std::string::npos;
}

// The first macro a conditional asks for that is not one of the build's own
// (TALVERO_...); empty when there is none ("#if 0", "#ifdef TALVERO_X").
std::string HostMacro(const std::string& condition) {
  static const std::regex identifier(R"([A-Za-z_][A-Za-z_0-9]*)");
  for (auto it = std::sregex_iterator(condition.begin(), condition.end(), identifier);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str();
    if (name != "defined" && !name.starts_with("TALVERO_")) return name;
  }
  return {};
}

// Every include in the tree below src that breaks the layers, every file in a
// folder without a place in them, and every host header or host macro in a
// folder that knows no host, as "src/files/X.h:14: ...".
std::vector<std::string> LayerViolations(const fs::path& src) {
  static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  static const std::regex conditional(R"(^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*))");
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file() && IsSource(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string> violations;
  for (const fs::path& file : files) {
    const fs::path from = file.lexically_relative(src);
    const std::string shown = "src/" + from.generic_string();
    const std::string folder = *FolderOf(from);
    if (!Ranked(folder)) {
      violations.push_back(shown + ": " +
                           (folder.empty() ? std::string("lies in no folder of the layers")
                                           : "the folder " + folder + " has no place in the layers"));
      continue;
    }
    std::ifstream in(file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      std::smatch match;
      if (KnowsNoHost(folder) && std::regex_search(text, match, conditional)) {
        if (const std::string macro = HostMacro(match[2]); !macro.empty()) {
          violations.push_back(shown + ":" + std::to_string(line) + ": #" + match[1].str() +
                               " asks for " + macro + ": " + folder + " knows no host");
        }
        continue;
      }
      if (!std::regex_search(text, match, include)) continue;
      const std::string spelled = match[2];
      const auto target = Target(src, from, match[1].str()[0], spelled);
      const std::string where = shown + ":" + std::to_string(line) + ": " + match[1].str() +
                                spelled + (match[1] == "<" ? ">" : "\"") + " ";
      if (!target) {
        if (KnowsNoHost(folder) && IsHostHeader(match[1].str()[0], spelled)) {
          violations.push_back(where + "is a header of the host or of another library: " +
                               folder + " knows no host and reaches it only through platform");
        }
        continue;
      }
      const auto to = FolderOf(*target);
      if (!to) {
        violations.push_back(where + "reaches out of src/");
      } else if (to->empty()) {
        violations.push_back(where + "names a file in no folder of the layers");
      } else if (!Ranked(*to)) {
        violations.push_back(where + "names the folder " + *to +
                             ", which has no place in the layers");
      } else if (*to != folder && !Uses().at(folder).contains(*to)) {
        const bool up = Uses().at(*to).contains(folder);
        violations.push_back(where + "points " + (up ? "up" : "sideways") + ": " + folder +
                             " may use " + Join(Uses().at(folder)));
      } else if (const std::string host = HostOf(*target); !host.empty() && HostOf(from) != host) {
        const std::string rule = !HostOf(from).empty() ? "the hosts never include each other"
                                 : folder == "platform" ? "the seam includes neither host"
                                                        : "only the host's own files include them";
        violations.push_back(where + "reaches into the host " + host + ": " + rule);
      }
    }
  }
  return violations;
}

TEST(Layers, EveryIncludeBetweenTheFoldersOfSrcPointsDown) {
  const fs::path src = fs::path(TALVERO_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "platform")) << src;
  for (const std::string& violation : LayerViolations(src)) ADD_FAILURE() << violation;
}

// The check itself, on a small tree: one file with one include per row.
struct Row {
  const char* what;
  const char* file;     // below src/
  const char* include;  // the line as written
  const char* verdict;  // the violation after "src/<file>:1: ", or "" for none
};

const Row rows[] = {
    {"down one layer", "files/A.cpp", "#include \"platform/dos.h\"", ""},
    {"run down to base", "run/A.cpp", "#include \"base/TEXTOPS.h\"", ""},
    {"convert to console", "convert/A.h", "#include \"console/CONSOLE.h\"", ""},
    {"within the folder, bare", "console/A.cpp", "#include \"SCREEN.h\"", ""},
    {"shell to platform", "shell/A.cpp", "#include \"platform/dos.h\"", ""},
    {"a library header", "base/A.cpp", "#include <string>", ""},
    {"another library's folder", "base/A.cpp", "#include \"gtest/gtest.h\"", ""},
    {"indented, spaced", "platform/A.cpp", "  #  include \"run/TALVERO.h\"",
     "\"run/TALVERO.h\" points up: platform may use base"},
    {"files up to run", "files/A.h", "#include \"run/TALVERO.h\"",
     "\"run/TALVERO.h\" points up: files may use base, platform"},
    {"base to anything", "base/A.h", "#include \"platform/dos.h\"",
     "\"platform/dos.h\" points up: base may use nothing of ours"},
    {"files sideways to console", "files/A.cpp", "#include \"console/CONSOLE.h\"",
     "\"console/CONSOLE.h\" points sideways: files may use base, platform"},
    {"console sideways to files", "console/A.cpp", "#include \"files/TEXTFILE.h\"",
     "\"files/TEXTFILE.h\" points sideways: console may use base, platform"},
    {"run to the interpreter", "run/A.cpp", "#include \"shell/command.h\"",
     "\"shell/command.h\" points sideways: run may use base, console, convert, files, platform"},
    {"shell to files", "shell/A.cpp", "#include \"files/TEXTFILE.h\"",
     "\"files/TEXTFILE.h\" points sideways: shell may use base, platform"},
    {"up through ..", "files/A.cpp", "#include \"../run/TALVERO.h\"",
     "\"../run/TALVERO.h\" points up: files may use base, platform"},
    {"down through ..", "files/A.cpp", "#include \"../platform/dos.h\"", ""},
    {"up through ./..", "platform/A.cpp", "#include \"./../console/CONSOLE.h\"",
     "\"./../console/CONSOLE.h\" points up: platform may use base"},
    {"up in angle brackets", "platform/A.cpp", "#include <run/TALVERO.h>",
     "<run/TALVERO.h> points up: platform may use base"},
    {"up by a detour", "files/A.cpp", "#include \"platform/../run/TALVERO.h\"",
     "\"platform/../run/TALVERO.h\" points up: files may use base, platform"},
    {"an unknown folder", "files/A.cpp", "#include \"util/strings.h\"",
     "\"util/strings.h\" names the folder util, which has no place in the layers"},
    {"an unknown folder through ..", "files/A.cpp", "#include \"../util/strings.h\"",
     "\"../util/strings.h\" names the folder util, which has no place in the layers"},
    {"a file in src/ itself", "files/A.cpp", "#include \"../config.h\"",
     "\"../config.h\" names a file in no folder of the layers"},
    {"out of src/", "files/A.cpp", "#include \"../../tests/support/files.h\"",
     "\"../../tests/support/files.h\" reaches out of src/"},
    {"a host within its folder", "platform/posix/A.cpp", "#include \"platform/posix/host_dos.h\"",
     ""},
    {"a host within its folder, bare", "platform/windows/A.cpp", "#include \"host_dos.h\"", ""},
    {"a host to the seam", "platform/windows/A.cpp", "#include \"platform/dos.h\"", ""},
    {"a host to base", "platform/posix/A.cpp", "#include \"base/TEXTOPS.h\"", ""},
    {"posix to windows", "platform/posix/A.cpp", "#include \"platform/windows/host_dos.h\"",
     "\"platform/windows/host_dos.h\" reaches into the host windows: the hosts never include "
     "each other"},
    {"windows to posix through ..", "platform/windows/A.h", "#include \"../posix/host_dos.h\"",
     "\"../posix/host_dos.h\" reaches into the host posix: the hosts never include each other"},
    {"the seam to a host", "platform/A.h", "#include \"platform/posix/host_dos.h\"",
     "\"platform/posix/host_dos.h\" reaches into the host posix: the seam includes neither host"},
    {"the seam to a host, bare", "platform/A.cpp", "#include \"windows/host_dos.h\"",
     "\"windows/host_dos.h\" reaches into the host windows: the seam includes neither host"},
    {"a layer to a host", "run/A.cpp", "#include \"platform/windows/host_dos.h\"",
     "\"platform/windows/host_dos.h\" reaches into the host windows: only the host's own "
     "files include them"},
    {"a host up to run", "platform/posix/A.cpp", "#include \"run/TALVERO.h\"",
     "\"run/TALVERO.h\" points up: platform may use base"},
    {"run to the C++ library", "run/A.cpp", "#include <string_view>", ""},
    {"run to a host header", "run/A.cpp", "#include <unistd.h>",
     "<unistd.h> is a header of the host or of another library: run knows no host and reaches "
     "it only through platform"},
    {"run to a host header in a folder", "run/A.h", "#include <sys/stat.h>",
     "<sys/stat.h> is a header of the host or of another library: run knows no host and "
     "reaches it only through platform"},
    {"run to a host header, quoted", "run/A.cpp", "#include \"windows.h\"",
     "\"windows.h\" is a header of the host or of another library: run knows no host and "
     "reaches it only through platform"},
    {"a host to its own headers", "platform/posix/A.cpp", "#include <sys/stat.h>", ""},
    {"run asks which host", "run/A.cpp", "#ifdef _WIN32", "#ifdef asks for _WIN32: run knows no host"},
    {"run asks which host, spelt out", "run/A.h", "  # if defined(TALVERO_X) && defined(__linux__)",
     "#if asks for __linux__: run knows no host"},
    {"run asks which host, else", "run/A.cpp", "#elif !defined(_MSC_VER)",
     "#elif asks for _MSC_VER: run knows no host"},
    {"run asks for a setting of the build", "run/A.cpp", "#ifndef TALVERO_VERSION", ""},
    {"run leaves code out", "run/A.cpp", "#if 0", ""},
    {"files asks for the C library", "files/A.cpp", "#ifdef __GLIBC__", ""},
};

TEST(Layers, TheCheckFindsEveryIncludeThatPointsUpOrSideways) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const support::TempDirectory scratch("talvero-layers");
    const fs::path src = scratch.path() / "src";
    // The headers the rows name, so that each include finds its file.
    for (const char* header : {"platform/dos.h", "base/TEXTOPS.h", "console/CONSOLE.h",
                               "console/SCREEN.h", "files/TEXTFILE.h", "run/TALVERO.h",
                               "shell/command.h", "util/strings.h", "config.h",
                               "platform/posix/host_dos.h", "platform/windows/host_dos.h"}) {
      support::WriteAll(src / header, "#pragma once\n");
    }
    support::WriteAll(src / row.file, std::string(row.include) + "\n");
    const std::vector<std::string> found = LayerViolations(src);
    std::vector<std::string> expected = {"src/util/strings.h: the folder util has no place in the layers",
                                         "src/config.h: lies in no folder of the layers"};
    if (*row.verdict) expected.push_back("src/" + std::string(row.file) + ":1: " + row.verdict);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
  }
}

TEST(Layers, AFileInAFolderWithoutAPlaceFailsEvenWithoutIncludes) {
  const support::TempDirectory scratch("talvero-layers");
  const fs::path src = scratch.path() / "src";
  support::WriteAll(src / "base/A.h", "#pragma once\n");
  support::WriteAll(src / "extra/B.cpp", "int b;\n");
  support::WriteAll(src / "extra/notes.txt", "#include \"run/TALVERO.h\"\n");
  EXPECT_EQ(LayerViolations(src),
            std::vector<std::string>{"src/extra/B.cpp: the folder extra has no place in the layers"});
}

TEST(Layers, ACommentedIncludeCountsNot) {
  const support::TempDirectory scratch("talvero-layers");
  const fs::path src = scratch.path() / "src";
  support::WriteAll(src / "run/TALVERO.h", "#pragma once\n");
  support::WriteAll(src / "base/A.h", "// #include \"run/TALVERO.h\"\n");
  EXPECT_TRUE(LayerViolations(src).empty());
}

}  // namespace

// The seam's two interfaces state every call pure, and the lists of calls
// name exactly those: a call with a body of its own would be taken silently
// by a machine that forgets it, and one missing from the lists would be
// forwarded, counted and failed by nothing (the forwarding machine and file
// stay abstract then too, and the build stops).
TEST(Seam, EveryCallOfDosAndDosFileIsPureAndListed) {
  struct Interface {
    const char* header;
    std::set<std::string> listed;
  };
#define TALVERO_CALL_NAME(Name, ...) #Name,
  const Interface interfaces[] = {
      {"dos.h", {TALVERO_DOS_CALLS(TALVERO_CALL_NAME)}},
      {"dos_file.h", {TALVERO_DOS_FILE_CALLS(TALVERO_CALL_NAME)}},
  };
#undef TALVERO_CALL_NAME
  const std::regex call(R"(virtual\s+([^;{]*?)\b(~?\w+)\s*\(([^;{]*)([;{]))");
  for (const Interface& interface : interfaces) {
    SCOPED_TRACE(interface.header);
    std::ifstream in(fs::path(TALVERO_SOURCE_DIR) / "src" / "platform" / interface.header);
    ASSERT_TRUE(in) << "cannot read the header";
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (const auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
      text += line + "\n";
    }
    std::set<std::string> declared;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator();
         ++it) {
      const std::string name = (*it)[2];
      if ((*it)[1].str().ends_with("~")) continue;  // the destructor
      declared.insert(name);
      EXPECT_EQ((*it)[4], ";") << name << " has a body";
      EXPECT_TRUE(std::regex_search((*it)[3].str(), std::regex(R"(=\s*0\s*$)"))) << name << " is not pure";
    }
    EXPECT_EQ(declared, interface.listed);
  }
}
