// Power source and thermal state from sysfs: on battery when the first
// battery (by name) is discharging; hot when a thermal zone has reached one
// of its "hot" or "critical" trip points (the counterparts of a serious or
// critical thermal state). The root folder ("/sys/class") may be another for
// tests, or through GLYPHON_SYSFS_CLASS.
#pragma once

#include <filesystem>

namespace glyphon {

class PowerState {
 public:
  PowerState();
  explicit PowerState(std::filesystem::path root) : root_(std::move(root)) {}

  [[nodiscard]] bool on_battery() const;
  [[nodiscard]] bool thermal_throttled() const;

 private:
  std::filesystem::path root_;
};

}  // namespace glyphon
