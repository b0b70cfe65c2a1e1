#include "support/leveled_log.hpp"

#include "support/log.hpp"

namespace support::leveled {

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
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
  log::write_line(log::Stream::out, format_record(now_utc(), level, message));
}

}  // namespace support::leveled
