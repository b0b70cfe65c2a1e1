// The I/O registry query command (`ioreg`). The desktop's own platform
// answers it; elsewhere it does not exist and the backend says so, and callers
// take their fallback path.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform {

class IoregCommand {
 public:
  virtual ~IoregCommand() = default;
  // Runs the command with `args` and returns its standard output as raw
  // bytes, whatever its exit status; `unavailable` when it cannot be started.
  [[nodiscard]] virtual std::expected<std::string, PlatformError> run(const std::vector<std::string>& args) = 0;
};

// Linux has no I/O registry.
class LinuxIoregCommand final : public IoregCommand {
 public:
  [[nodiscard]] std::expected<std::string, PlatformError> run(const std::vector<std::string>& args) override;
};

// Tests: answers the scripted output and keeps the arguments of each call.
class FakeIoregCommand final : public IoregCommand {
 public:
  explicit FakeIoregCommand(std::expected<std::string, PlatformError> answer) : answer_(std::move(answer)) {}
  [[nodiscard]] std::expected<std::string, PlatformError> run(const std::vector<std::string>& args) override {
    calls_.push_back(args);
    return answer_;
  }
  [[nodiscard]] const std::vector<std::vector<std::string>>& calls() const { return calls_; }

 private:
  std::expected<std::string, PlatformError> answer_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace platform
