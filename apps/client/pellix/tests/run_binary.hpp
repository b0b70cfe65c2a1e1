// Runs the real pellix binary through the platform's child runner and
// collects what it writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace pellix::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `env` replaces or adds to this process's environment.
inline Outcome run_binary(const std::string& binary, const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> env) {
  platform::ChildOptions options;
  options.program = binary;
  options.args = args;
  options.env = std::move(env);
  auto run = platform::run_child(options, platform::RunOptions{.time_limit = std::chrono::milliseconds(60000)});
  if (!run) return Outcome{-1, "", run.error().message()};
  return Outcome{run->status.code.value_or(128 + run->status.signal.value_or(0)), run->out, run->err};
}

}  // namespace pellix::testing
