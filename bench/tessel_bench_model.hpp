#pragma once

// The generated stand-in sentence model and tokenizer the engine benchmarks
// embed with, made once into the benchmark folder's cache.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tessel/engine.hpp"

namespace tessel_bench {

inline void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

inline std::filesystem::path generated(const std::string& name, const std::string& command) {
  const std::filesystem::path cache = TESSEL_BENCH_CACHE;
  const std::filesystem::path target = cache / name;
  if (std::filesystem::exists(target)) return target;
  std::filesystem::create_directories(cache);
  must(std::system(command.c_str()) == 0, command.c_str());
  return target;
}

inline std::shared_ptr<tessel::Embedder> embedder() {
  static std::shared_ptr<tessel::Embedder> e = [] {
    const std::filesystem::path cache = TESSEL_BENCH_CACHE;
    const std::filesystem::path tools = TESSEL_TEST_TOOLS;
    const std::filesystem::path model =
        generated("model-768.onnx", "/usr/bin/python3 '" + (tools / "make_test_model.py").string() + "' '" +
                                        (cache / "model-768.onnx").string() + "' ok 768");
    const std::filesystem::path toks =
        generated("tokenizers/bert.json", "/usr/bin/python3 '" + (tools / "make_test_tokenizers.py").string() + "' '" +
                                              (cache / "tokenizers").string() + "'");
    auto made = tessel::load_embedder(KESTRIN_ONNXRUNTIME_LIBRARY, model, toks);
    must(bool(made), "embedder");
    return *made;
  }();
  return e;
}

}  // namespace tessel_bench
