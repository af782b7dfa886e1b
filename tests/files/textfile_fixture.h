// A machine for the text line file tests: drives C: and D: rooted in a fresh
// temporary directory, the real DOS layer under a FaultyDos, and TextFiles on
// top. C: is the current drive, its current directory C:\MAIL. Host files are
// named by their path below the temporary directory ("c/MAIL/a.txt").
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/TEXTFILE.h"
#include "support/host_dos.h"
#include "base/RUNERROR.h"
#include "doubles/faulty_dos.h"
#include "doubles/one_write_per_block.h"
#include "doubles/injected.h"
#include "support/files.h"

namespace talvero {

namespace fs = std::filesystem;

using doubles::DiskFullAtWrite;
using doubles::FaultName;
using doubles::Injected;
using doubles::NoFault;
using doubles::NoMemoryAt;
using doubles::Refuse;

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("talvero-textfile");
    base_ = scratch_->path();
    FreshMachine();
  }

  // How TextFiles's writes of several blocks reach the FaultyDos: as the
  // calls they are, or as one Write of each block.
  enum class Blocks { Together, OneWriteEach };

  // Empty drives and a new machine: no file open, no call counted, no fault.
  void FreshMachine(Blocks blocks = Blocks::Together) {
    files_.reset();
    perBlock_.reset();
    dos_.reset();
    real_.reset();
    fs::remove_all(base_ / "c");
    fs::remove_all(base_ / "d");
    fs::create_directories(base_ / "c" / "MAIL");
    fs::create_directories(base_ / "d");
    real_ = std::make_unique<support::HostDos>(
        std::vector<platform::DriveRoot>{{'C', Host("c"), {"MAIL"}}, {'D', Host("d"), {}}}, 'C');
    dos_ = std::make_unique<doubles::FaultyDos>(*real_);
    if (blocks == Blocks::OneWriteEach) perBlock_ = std::make_unique<doubles::OneWritePerBlock>(*dos_);
    files_ = std::make_unique<TextFiles>(perBlock_ ? static_cast<platform::Dos&>(*perBlock_) : *dos_);
  }

  void TearDown() override {
    files_.reset();
    perBlock_.reset();
    dos_.reset();
    real_.reset();

    scratch_.reset();  // back in the starting directory, the files gone
  }

  std::string Host(const std::string& relative) const { return (base_ / relative).string(); }

  void PutFile(const std::string& relative, const std::string& content) {
    support::WriteAll(Host(relative), content);
  }

  std::string Contents(const std::string& relative) const { return support::ReadAll(Host(relative)); }

  bool Exists(const std::string& relative) const { return fs::exists(Host(relative)); }

  // Puts the bytes into C:\MAIL\IN.TXT and opens it as file 1.
  void OpenSource(const std::string& bytes) {
    PutFile("c/MAIL/in.txt", bytes);
    files_->OpenInput("IN.TXT", 1);
  }

  // Every line of file 1, read as the conversion reads: AtEnd before each.
  std::vector<Text> ReadAllLines() {
    std::vector<Text> lines;
    while (files_->AtEnd(1) == 0) lines.push_back(files_->ReadLine(1));
    return lines;
  }

  // The condition the action raises, or nothing when it raises none.
  static std::optional<Condition> ConditionOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const RunError& error) {
      return error.condition();
    }
    return std::nullopt;
  }

  static std::string ConditionName(std::optional<Condition> condition) {
    return condition ? std::string(ConditionText(*condition)) : "no failure";
  }

  // Opens C:\MAIL\OUT.TXT as the output file under the number and fills its
  // buffer, so that the next byte written makes it write a block out.
  void OpenFullOutput(int number) {
    files_->OpenOutput("OUT.TXT", number);
    files_->WriteLine(number, std::string(510, 'a'));
  }

  // Arms the fault on the machine; it fires once.
  void Inject(const Injected& fault) { doubles::Inject(*dos_, fault); }

  // True when the number is bound: a second opening under it is refused.
  bool Bound(int number) {
    PutFile("c/MAIL/probe.txt", "");
    try {
      files_->OpenInput("PROBE.TXT", number);
    } catch (const RunError& error) {
      return error.condition() == Condition::FileAlreadyOpen;
    }
    files_->CloseFile(number);
    return false;
  }

  std::optional<support::TempDirectory> scratch_;
  fs::path base_;
  std::unique_ptr<support::HostDos> real_;
  std::unique_ptr<doubles::FaultyDos> dos_;
  std::unique_ptr<doubles::OneWritePerBlock> perBlock_;
  std::unique_ptr<TextFiles> files_;
};

}  // namespace talvero
