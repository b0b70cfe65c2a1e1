// Generated models and tokenizer files for the engine's tests: made once
// per build folder with Debian's python3-onnx, shared by every test process
// (each file appears whole through a rename).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tessel/engine.hpp"
#include "test_support.hpp"

#ifndef TESSEL_TEST_TOOLS
#error "TESSEL_TEST_TOOLS must name the folder of the test tools"
#endif
#ifndef TESSEL_TEST_CACHE
#error "TESSEL_TEST_CACHE must name a folder in the build tree"
#endif
#ifndef KESTRIN_ONNXRUNTIME_LIBRARY
#error "KESTRIN_ONNXRUNTIME_LIBRARY must name the runtime library"
#endif

namespace tessel_test {

namespace fs = std::filesystem;

inline fs::path runtime_library() {
  return KESTRIN_ONNXRUNTIME_LIBRARY;
}
inline fs::path tools() {
  return TESSEL_TEST_TOOLS;
}

inline int run_command(const std::string& command) {
  return std::system(command.c_str());
}

// Makes `target` with `command` (which writes to the path it is given in
// place of {}) unless it is there already.
inline fs::path cached(const fs::path& target, const std::string& command_with_placeholder) {
  if (fs::exists(target)) return target;
  fs::create_directories(target.parent_path());
  const fs::path temp = target.string() + ".tmp." + std::to_string(::getpid());
  std::string command = command_with_placeholder;
  command.replace(command.find("{}"), 2, "'" + temp.string() + "'");
  EXPECT_EQ(run_command(command), 0) << command;
  std::error_code ec;
  fs::rename(temp, target, ec);
  EXPECT_FALSE(ec) << ec.message();
  return target;
}

// A model honouring (or, by variant, breaking) the sentence-model contract.
inline fs::path test_model(const std::string& variant = "ok", int width = 768) {
  const fs::path target = fs::path(TESSEL_TEST_CACHE) / ("model-" + variant + "-" + std::to_string(width) + ".onnx");
  return cached(target, "/usr/bin/python3 '" + (tools() / "make_test_model.py").string() + "' {} " + variant + " " +
                            std::to_string(width));
}

// Folder holding bert.json, split.json and replace.json, made in a private
// folder and renamed into place whole (another process may be reading it).
inline fs::path test_tokenizers() {
  const fs::path folder = fs::path(TESSEL_TEST_CACHE) / "tokenizers";
  if (fs::exists(folder / "bert.json")) return folder;
  fs::create_directories(folder.parent_path());
  const fs::path temp = folder.string() + ".tmp." + std::to_string(::getpid());
  const std::string command =
      "/usr/bin/python3 '" + (tools() / "make_test_tokenizers.py").string() + "' '" + temp.string() + "'";
  EXPECT_EQ(run_command(command), 0) << command;
  std::error_code ec;
  fs::rename(temp, folder, ec);
  if (ec) fs::remove_all(temp, ec);  // another process was first
  return folder;
}

// One embedder over the generated model and the BERT tokenizer file, shared
// by the tests of a process.
inline std::shared_ptr<tessel::Embedder> shared_embedder() {
  static std::shared_ptr<tessel::Embedder> e = [] {
    auto made = tessel::load_embedder(runtime_library(), test_model(), test_tokenizers() / "bert.json");
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : nullptr;
  }();
  return e;
}

// An engine assembled over a private index root with that embedder.
class EngineTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto made = tessel::assemble_engine(dir_ / "index", shared_embedder());
    ASSERT_TRUE(made);
    engine_ = std::move(*made);
  }
  std::unique_ptr<tessel::TesselClient> engine_;
};

}  // namespace tessel_test
