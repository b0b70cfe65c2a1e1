// Leveled log records, one line each on standard output:
//
//   2026-01-31T09:05:07.123456Z  INFO message
//
// a UTC time stamp with six fractional digits, one blank, the level
// right-aligned in five characters, one blank, the message; no module name and
// no colours. Records below the threshold (fixed at info) are never written,
// and their message is never formatted. Lines go through `support::log`, so a
// record never interleaves with the other lines of standard output.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/time.hpp"

namespace support::leveled {

enum class Level { trace, debug, info, warn, error };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level) noexcept;

// The time stamp of a record: "YYYY-MM-DDTHH:MM:SS.ffffffZ" (microseconds,
// cut toward zero).
std::string format_time_stamp(UtcTime t);

// One whole record line, without its line feed.
std::string format_record(UtcTime t, Level level, std::string_view message);

// Whether records of `level` are written.
constexpr bool enabled(Level level) noexcept { return level >= Level::info; }

// Writes one record stamped with the system clock, when its level passes.
void record(Level level, std::string_view message);

template <typename... Args>
void recordf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  record(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::error, format, std::forward<Args>(args)...);
}

}  // namespace support::leveled
