#include "glyphon/power_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace glyphon {

namespace {

namespace fs = std::filesystem;

// A small sysfs attribute, its trailing line feed removed.
std::optional<std::string> attribute(const fs::path& path) {
  auto bytes = support::read_regular_file(path.string(), 4096);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<long long> number(const fs::path& path) {
  auto text = attribute(path);
  if (!text) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

PowerState::PowerState() {
  const char* configured = std::getenv("GLYPHON_SYSFS_CLASS");
  root_ = configured != nullptr && *configured != '\0' ? fs::path(configured) : fs::path("/sys/class");
}

bool PowerState::on_battery() const {
  for (const auto& supply : entries(root_ / "power_supply")) {
    if (attribute(supply / "type") != "Battery") continue;
    // Only the first battery counts.
    return attribute(supply / "status") == "Discharging";
  }
  return false;
}

bool PowerState::thermal_throttled() const {
  for (const auto& zone : entries(root_ / "thermal")) {
    if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
    const auto temperature = number(zone / "temp");
    if (!temperature) continue;
    for (int trip = 0; trip < 32; ++trip) {
      const auto type = attribute(zone / ("trip_point_" + std::to_string(trip) + "_type"));
      if (!type) break;
      if (*type != "hot" && *type != "critical") continue;
      const auto limit = number(zone / ("trip_point_" + std::to_string(trip) + "_temp"));
      if (limit && *limit > 0 && *temperature >= *limit) return true;
    }
  }
  return false;
}

}  // namespace glyphon
