#include "glyphon/types.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace glyphon {

namespace {

// A pixel count from points times scale, the fraction dropped; 0 where the
// product has no 64-bit integer value.
std::int64_t pixels(double points, double scale) {
  const double product = points * scale;
  if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(product);
}

}  // namespace

std::string DisplayInfo::resolution() const {
  return fmt::format("{}x{}", pixels(bounds.width, scale_factor), pixels(bounds.height, scale_factor));
}

std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace glyphon
