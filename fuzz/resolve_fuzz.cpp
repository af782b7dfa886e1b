// Name resolution and host lookup on arbitrary names.
//
// Every input is a DOS name. It is resolved by PosixDos on a machine of two
// drives rooted in a small host tree whose entries differ only in letter case,
// and the result is held against a plain model of the naming rules: the
// resolved components or the error, the canonical form, and the host path that
// the case-insensitive lookup finds. Resolution must also be insensitive to the
// letter case of the name and give the same name again when it is handed its
// own canonical form.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ASCII.h"
#include "platform/posix/host_dos.h"

namespace {

namespace fs = std::filesystem;
using platform::DosError;
using platform::DosName;

[[noreturn]] void Fault(const char* what, std::string_view name) {
  std::fprintf(stderr, "resolve_fuzz: %s for the name \"", what);
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

// The host tree, as a table of directories and their entries, so that the
// model's lookup never asks the host.
struct Entry {
  std::string name;
  bool directory;
};

struct Tree {
  std::string base;
  std::map<std::string, std::vector<Entry>> directories;  // keyed by host path

  Tree() = default;
  Tree(Tree&& other) noexcept
      : base(std::exchange(other.base, {})), directories(std::move(other.directories)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }
};

const Tree& TheTree() {
  static const Tree tree = [] {
    Tree t;
    std::string pattern = (fs::temp_directory_path() / "talvero-resolve-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    t.base = pattern;
    const std::vector<std::pair<std::string, std::vector<Entry>>> layout = {
        {"c",
         {{"Mail", true}, {"MAIL", false}, {"mail.txt", false}, {"MAIL.TXT", false},
          {"b", true}, {"B", true}, {"x", false}}},
        {"c/Mail", {{"Inbox.txt", false}, {"sub", true}, {"SUB.", false}}},
        {"c/Mail/sub", {{"deep", false}}},
        {"c/b", {{"one", false}}},
        {"c/B", {{"Two", false}}},
        {"d", {{"Dir", true}}},
        {"d/Dir", {}},
    };
    for (const auto& [directory, entries] : layout) {
      const std::string host = t.base + "/" + directory;
      fs::create_directories(host);
      for (const auto& entry : entries) {
        if (entry.directory) {
          fs::create_directories(host + "/" + entry.name);
        } else {
          std::ofstream(host + "/" + entry.name) << "x";
        }
      }
      t.directories[host] = entries;
    }
    return t;
  }();
  return tree;
}

const std::vector<std::string> CurrentOfC = {"Mail"};

using talvero::UpperAscii;
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string UpperAll(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

// The rules of a resolved name, written out plainly.
struct ModelResult {
  std::set<DosError> errors;  // any of these is right; empty when it resolves
  DosName name;
};

bool ModelForbidden(unsigned char c) {
  return c < 0x20 || std::string_view("*?\"+,:;<=>[]|").find(static_cast<char>(c)) !=
                         std::string_view::npos;
}

ModelResult ModelResolve(std::string_view text, const Tree& tree) {
  ModelResult result;
  if (text.empty()) {
    result.errors.insert(DosError::InvalidName);
    return result;
  }
  char drive = 'C';
  std::string_view rest = text;
  const bool letter = (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
  if (text.size() >= 2 && text[1] == ':' && letter) {
    drive = UpperAscii(text[0]);
    rest = text.substr(2);
  }
  if (std::ranges::any_of(rest, [](char c) { return ModelForbidden(static_cast<unsigned char>(c)); })) {
    result.errors.insert(DosError::InvalidName);
  }
  if (drive != 'C' && drive != 'D') result.errors.insert(DosError::InvalidDrive);
  if (!result.errors.empty()) return result;

  std::vector<std::string> components;
  // The current directory's components, as the host spells them, are
  // matched exactly; a ".." takes them away one by one.
  std::size_t spelt = 0;
  const bool absolute = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
  if (!absolute && drive == 'C') {
    components = CurrentOfC;
    spelt = components.size();
  }
  std::string part;
  auto take = [&]() -> bool {
    if (part == "..") {
      if (components.empty()) return false;
      components.pop_back();
      spelt = std::min(spelt, components.size());
    } else if (!part.empty() && part != ".") {
      if (part.size() > NAME_MAX) return false;
      components.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!take()) {
        result.errors.insert(DosError::InvalidName);
        return result;
      }
    } else {
      part += c;
    }
  }
  if (!take()) {
    result.errors.insert(DosError::InvalidName);
    return result;
  }
  std::size_t hostLength = (tree.base + (drive == 'C' ? "/c" : "/d")).size();
  for (const auto& component : components) hostLength += 1 + component.size();
  if (hostLength >= PATH_MAX) {
    result.errors.insert(DosError::InvalidName);
    return result;
  }
  result.name = DosName{drive, components};
  result.name.hostSpelt = spelt;
  return result;
}

// The host path of a resolved name, or the error of its lookup: a component
// the host spelt names the entry of exactly that spelling; any other the one
// entry equal to it ignoring case, and none when two or more are (Path not
// found on the way, File not found for the last component); a missing last
// component as written, a missing one on the way Path not found.
std::expected<std::string, DosError> ModelHostPath(const DosName& name, const Tree& tree) {
  std::string path = tree.base + (name.drive == 'C' ? "/c" : "/d");
  for (std::size_t i = 0; i < name.components.size(); ++i) {
    const std::string& component = name.components[i];
    const bool last = i + 1 == name.components.size();
    const auto directory = tree.directories.find(path);
    // A file on the way.
    if (directory == tree.directories.end()) return std::unexpected(DosError::PathNotFound);
    std::vector<std::string> matches;
    for (const auto& entry : directory->second) {
      const bool match = i < name.hostSpelt ? entry.name == component
                                            : UpperAll(entry.name) == UpperAll(component);
      if (match) matches.push_back(entry.name);
    }
    if (matches.size() > 1) {
      return std::unexpected(last ? DosError::FileNotFound : DosError::PathNotFound);
    }
    if (matches.empty()) {
      if (!last) return std::unexpected(DosError::PathNotFound);
      return path + "/" + component;
    }
    path += "/" + matches.front();
  }
  return path;
}

platform::PosixDos& Machine() {
  static platform::PosixDos dos(
      {{'C', TheTree().base + "/c", CurrentOfC}, {'D', TheTree().base + "/d", {}}}, 'C');
  return dos;
}

std::string CaseChanged(std::string_view s, char (*change)(char)) {
  std::string out(s);
  for (char& c : out) c = change(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Tree& tree = TheTree();
  platform::PosixDos& dos = Machine();

  const auto resolved = dos.Resolve(text);
  const ModelResult model = ModelResolve(text, tree);
  if (!resolved) {
    if (!model.errors.contains(resolved.error())) Fault("unexpected error", text);
  } else {
    if (!model.errors.empty()) Fault("resolved a name the rules refuse", text);
    if (resolved->drive != model.name.drive || resolved->components != model.name.components ||
        resolved->hostSpelt != model.name.hostSpelt) {
      Fault("components differ from the model", text);
    }
    std::string canonical = std::string(1, model.name.drive) + ":\\";
    for (std::size_t i = 0; i < model.name.components.size(); ++i) {
      if (i > 0) canonical += '\\';
      canonical += UpperAll(model.name.components[i]);
    }
    if (resolved->Canonical() != canonical) Fault("canonical form differs", text);

    const auto again = dos.Resolve(canonical);
    if (!again || again->Canonical() != canonical) Fault("canonical form does not resolve to itself", text);

    const auto host = dos.HostPath(*resolved);
    const auto modelHost = ModelHostPath(*resolved, tree);
    if (host.has_value() != modelHost.has_value()) Fault("host lookup found/missed unlike the model", text);
    if (host && *host != *modelHost) Fault("host path differs from the model", text);
    if (!host && !modelHost && host.error() != modelHost.error()) {
      Fault("the lookup fails unlike the model", text);
    }
  }

  // Letter case never matters to resolution.
  for (auto change : {UpperAscii, Lower}) {
    const auto other = dos.Resolve(CaseChanged(text, change));
    if (other.has_value() != resolved.has_value()) Fault("letter case changes the outcome", text);
    if (other && other->Canonical() != resolved->Canonical()) Fault("letter case changes the name", text);
    if (!other && other.error() != resolved.error()) Fault("letter case changes the error", text);
  }
  return 0;
}
