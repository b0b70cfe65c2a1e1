// Points in UTC time with nanosecond precision, their RFC 3339 text in both
// directions, Unix seconds, and a clock that tests can replace.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace support {

// Why a text is not an RFC 3339 date-time; the display texts are fixed.
enum class TimeParseError {
  invalid_characters,  // "input contains invalid characters"
  premature_end,       // "premature end of input"
  trailing_input,      // "trailing input"
  out_of_range,        // "input is out of range"
  impossible,          // "no possible date and time matching input"
  not_enough,          // "input is not enough for unique date and time"
};

std::string_view message(TimeParseError error) noexcept;

// A point in UTC time: whole seconds since 1970-01-01T00:00:00 plus a
// sub-second part. The sub-second part is below one second except during a
// leap second, which is held as the second before it with one second added
// to `nanos` (so 23:59:60.5 is 23:59:59 with 1.5e9 ns) and is written back
// as second 60. Years far outside 0..9999 are representable.
class UtcTime {
 public:
  static constexpr std::uint32_t nanos_per_second = 1'000'000'000;

  // 1970-01-01T00:00:00Z.
  constexpr UtcTime() noexcept = default;

  // `nanos` beyond a second carry into the seconds.
  static constexpr UtcTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) noexcept {
    return UtcTime(seconds + nanos / nanos_per_second, nanos % nanos_per_second);
  }
  static UtcTime from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t) noexcept;

  // Whole seconds since the Unix epoch, rounded down (a leap second counts
  // as the second before it).
  [[nodiscard]] constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
  // The sub-second part; 1e9 or more only during a leap second.
  [[nodiscard]] constexpr std::uint32_t nanos() const noexcept { return nanos_; }
  [[nodiscard]] constexpr bool is_leap_second() const noexcept { return nanos_ >= nanos_per_second; }

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) noexcept = default;
  friend constexpr bool operator==(const UtcTime&, const UtcTime&) noexcept = default;

 private:
  // The reader is the one place that makes a leap second.
  friend std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text);
  constexpr UtcTime(std::int64_t seconds, std::uint32_t nanos) noexcept : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// The store's time text: "YYYY-MM-DDTHH:MM:SS", then ".fff", ".ffffff" or
// ".fffffffff" (the fewest that hold the sub-second part exactly, nothing
// when it is zero), then "+00:00". Texts of one form compare like their
// times for years 0..9999.
std::string format_rfc3339(UtcTime t);
// The same with "Z" in place of "+00:00".
std::string format_rfc3339_z(UtcTime t);

// Reads an RFC 3339 date-time and converts it to UTC. Relaxed as follows:
// "T", "t" or a space between date and time; white space before each field
// and separator and at the end; any number of fraction digits (beyond nine
// they are dropped); "Z", "z", "UTC" (any case) or a numeric offset with or
// without its colon; a year with a sign and four or more digits; second 60
// (a leap second). A day past the end of its month is out of range.
std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text);

// Where "now" comes from; tests hand in a clock they control.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual UtcTime now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] UtcTime now() const override;
};

const Clock& system_clock() noexcept;

// A clock that shows what it was last set to; safe to read and set from
// several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start = {}) : now_(start) {}
  [[nodiscard]] UtcTime now() const override;
  void set(UtcTime t);
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  UtcTime now_;
};

UtcTime now_utc(const Clock& clock = system_clock());

}  // namespace support

template <>
struct fmt::formatter<support::TimeParseError> : fmt::formatter<std::string_view> {
  auto format(support::TimeParseError error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(support::message(error), ctx);
  }
};
