#include "support/leveled_log.hpp"

#include <atomic>
#include <cstdlib>

#include "support/ascii.hpp"
#include "support/log.hpp"

namespace support::leveled {

namespace {
std::atomic<int> threshold{static_cast<int>(Level::info)};
std::atomic<int> stream{static_cast<int>(log::Stream::out)};
}  // namespace

std::optional<Level> parse_level(std::string_view text) noexcept {
  const std::string lower = ascii::lower(text);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  return std::nullopt;
}

Level level_from_environment() noexcept {
  const char* text = std::getenv(kLevelVariable);
  if (text == nullptr) return Level::error;
  return parse_level(text).value_or(Level::error);
}

void configure(log::Stream to, Level from) noexcept {
  stream.store(static_cast<int>(to));
  threshold.store(static_cast<int>(from));
}

bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string format_time_stamp(UtcTime t) {
  // The store's formatter gives the date and the seconds (second 60 during a
  // leap second); the fraction is always six digits here.
  std::string text = format_rfc3339_z(UtcTime::from_unix(t.unix_seconds()));
  if (t.is_leap_second()) {
    auto whole = format_rfc3339_z(t);
    text = whole.substr(0, whole.find_first_of(".Z"));
  } else {
    text.pop_back();  // the "Z"
  }
  const auto micros = (t.nanos() % UtcTime::nanos_per_second) / 1000;
  return fmt::format("{}.{:06}Z", text, micros);
}

std::string format_record(UtcTime t, Level level, std::string_view message) {
  return fmt::format("{} {} {}", format_time_stamp(t), level_text(level), message);
}

void record(Level level, std::string_view message) {
  if (!enabled(level)) return;
  log::write_line(static_cast<log::Stream>(stream.load(std::memory_order_relaxed)),
                  format_record(now_utc(), level, message));
}

}  // namespace support::leveled
