// The ONNX Runtime library, loaded at run time, and one inference session of
// the sentence model. Only the C interface calls the engine makes are
// declared (by their slot in the runtime's function table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessel/error.hpp"

namespace tessel::onnx {

class Runtime;

// Loads the library (once per path per process) and checks that it offers
// the interface version the engine was written against. Errors carry the
// loader's text.
std::expected<std::shared_ptr<Runtime>, std::string> load_runtime(const std::filesystem::path& library);

// "1.30.0"
std::string runtime_version(const Runtime& runtime);

struct Output {
  bool found = false;     // the model gave an output named as asked
  bool is_float = false;  // its elements are 32-bit floats
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // rows first
};

// One session over a model file; runs are not serialised here (the caller
// holds the session's lock).
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The engine's session: intra-operation threads as given, nothing else
  // set. A failure carries the runtime's message.
  static std::expected<std::unique_ptr<Session>, std::string> create(std::shared_ptr<Runtime> runtime,
                                                                     const std::filesystem::path& model,
                                                                     int intra_op_threads);

  // Feeds the two int64 (batch, positions) inputs "input_ids" and
  // "attention_mask" and reads the output named `output`. Errors carry the
  // runtime's message.
  std::expected<Output, std::string> run(std::span<const std::int64_t> input_ids,
                                         std::span<const std::int64_t> attention_mask, std::int64_t batch,
                                         std::int64_t positions, const char* output);

 private:
  Session() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::onnx
