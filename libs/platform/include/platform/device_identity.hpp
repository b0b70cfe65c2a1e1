// The identity of the machine: a text that stays the same across restarts of
// this machine and differs from one machine to another.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace platform {

class DeviceIdentity {
 public:
  virtual ~DeviceIdentity() = default;
  // The machine's identifier, or why there is none.
  [[nodiscard]] virtual std::expected<std::string, PlatformError> device_id() const = 0;
};

// Linux: the systemd/D-Bus machine id, 32 lower-case hexadecimal digits on one
// line. A file that is missing, unreadable, or holds anything else (an image
// not yet booted writes "uninitialized") gives no identity, so that callers
// never key anything on a value shared by many machines.
class MachineIdIdentity final : public DeviceIdentity {
 public:
  explicit MachineIdIdentity(std::filesystem::path file = "/etc/machine-id") : file_(std::move(file)) {}
  [[nodiscard]] std::expected<std::string, PlatformError> device_id() const override;

 private:
  std::filesystem::path file_;
};

// Tests: answers what it was given.
class FakeDeviceIdentity final : public DeviceIdentity {
 public:
  explicit FakeDeviceIdentity(std::expected<std::string, PlatformError> answer) : answer_(std::move(answer)) {}
  [[nodiscard]] std::expected<std::string, PlatformError> device_id() const override { return answer_; }

 private:
  std::expected<std::string, PlatformError> answer_;
};

}  // namespace platform
