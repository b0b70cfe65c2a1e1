// Leveled log records, one line each:
//
//   2026-01-31T09:05:07.123456Z  INFO message
//
// a UTC time stamp with six fractional digits, one blank, the level
// right-aligned in five characters, one blank, the message; no module name and
// no colours. Records below the threshold are never written, and their
// message is never formatted. Lines go through `support::log`, so a record
// never interleaves with the other lines of its stream.
//
// By default records go to standard output with the threshold fixed at info
// (the capture router). A program whose level the user chooses reads it from
// the one variable every program uses for that, KESTRIN_LOG ("error", "warn",
// "info", "debug", "trace"; unset or not understood: error), and calls
// `configure` at start.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/log.hpp"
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

inline constexpr const char* kLevelVariable = "KESTRIN_LOG";

// A level's name in any case ("warning" too), or nothing.
std::optional<Level> parse_level(std::string_view text) noexcept;
// The level KESTRIN_LOG names, else error.
Level level_from_environment() noexcept;

// Where records go and from which level on.
void configure(log::Stream stream, Level threshold) noexcept;

// Whether records of `level` are written.
bool enabled(Level level) noexcept;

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
