// Why a facility of the operating system could not answer.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace platform {

enum class PlatformError {
  // The facility does not exist on this system.
  unavailable,
  // It exists but could not be read or run.
  failed,
};

std::string_view message(PlatformError error) noexcept;

}  // namespace platform

template <>
struct fmt::formatter<platform::PlatformError> : fmt::formatter<std::string_view> {
  auto format(platform::PlatformError error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(platform::message(error), ctx);
  }
};
