// Helpers shared by the catalogue's tests: a scratch copy of the generated catalogue folder
// that a test may damage, and the debug output of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/Sha256.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace catalogue_testing {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A private copy of the generated catalogue folder, removed afterwards.
class ScratchCatalogue {
 public:
  explicit ScratchCatalogue(const std::string& name)
      : path_(fs::temp_directory_path() /
              ("fc-catalogue-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::copy(CATALOGUE_FOLDER, path_, fs::copy_options::recursive);
  }
  ~ScratchCatalogue() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string folder() const { return path_.string(); }
  fs::path manifest() const { return path_ / "manifest.txt"; }

  // Replaces text in the manifest (the first occurrence).
  void EditManifest(const std::string& from, const std::string& to) {
    std::string text = ReadText(manifest());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteText(manifest(), text);
  }
  // Puts the file's new SHA-256 into the manifest, so that the checks behind the hash run.
  void Rehash(const std::string& file) {
    std::string text = ReadText(manifest());
    const size_t at = text.find("| " + file + " | ");
    ASSERT_NE(at, std::string::npos) << file;
    const size_t sha = at + file.size() + 5;
    const std::string bytes = ReadText(path_ / file);
    text.replace(sha, 64, Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    WriteText(manifest(), text);
  }

 private:
  fs::path path_;
};

// Output fixture: the debug output reaches the scripted console; the run's catalogue is
// loaded afresh from the linked data for every test.
class CatalogueTest : public quillsub_testing::OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    RunSettings = RunSettingsRecord{};
    OutputGates.debug_on = &debug_on_;
    unsetenv("TOLVENORCATALOGUE");
    unsetenv("TOLVENORSAMPLEDATA");
    ForgetRunCatalogue();
  }
  void TearDown() override {
    unsetenv("TOLVENORCATALOGUE");
    unsetenv("TOLVENORSAMPLEDATA");
    ForgetRunCatalogue();
    OutputTest::TearDown();
  }
  // What reached the console, with the deferred line end of the last line.
  std::string Output() const {
    std::string out = console.out;
    if (ConsoleLine.PendingCR || ConsoleLine.PendingLF) out += "\r\n";
    return out;
  }
  void ClearOutput() {
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
  }

 private:
  bool debug_on_ = true;
};

}  // namespace catalogue_testing

}  // namespace firmcaster
