#include "support/time.hpp"
#include "support/ascii.hpp"

#include <array>

namespace support {
namespace {

constexpr std::int64_t seconds_per_day = 86'400;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(-1).year == 1969);

constexpr bool is_leap_year(std::int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

std::string format_with(UtcTime t, std::string_view zone) {
  const std::int64_t days = floor_div(t.unix_seconds(), seconds_per_day);
  const std::int64_t second_of_day = t.unix_seconds() - days * seconds_per_day;
  const CivilDate date = civil_from_days(days);
  const bool leap = t.is_leap_second();
  const std::int64_t hour = second_of_day / 3600;
  const std::int64_t minute = second_of_day / 60 % 60;
  const std::int64_t second = second_of_day % 60 + (leap ? 1 : 0);
  const std::uint32_t nanos = leap ? t.nanos() - UtcTime::nanos_per_second : t.nanos();

  std::string out;
  out.reserve(40);
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else if (date.year < 0) {
    // The magnitude of any representable year fits; written with at least
    // four digits after the sign.
    fmt::format_to(std::back_inserter(out), "-{:04}", -date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "+{}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, hour, minute, second);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  out.append(zone);
  return out;
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the text front to back. Every step says why it stops: the text ran
// out (premature end) or held something else (invalid characters).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  [[nodiscard]] std::string_view rest() const { return text_.substr(pos_); }
  void advance(std::size_t n) { pos_ += n; }

  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  std::expected<void, TimeParseError> literal(char c) {
    if (at_end()) return std::unexpected(TimeParseError::premature_end);
    if (peek() != c) return std::unexpected(TimeParseError::invalid_characters);
    ++pos_;
    return {};
  }

  // Exactly `count` digits.
  std::expected<std::int64_t, TimeParseError> digits(std::size_t count) {
    std::int64_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (at_end()) return std::unexpected(TimeParseError::premature_end);
      if (!is_digit(peek())) return std::unexpected(TimeParseError::invalid_characters);
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    return value;
  }

  // A field of two digits within [min, max].
  std::expected<unsigned, TimeParseError> field(unsigned min, unsigned max) {
    skip_space();
    auto value = digits(2);
    if (!value) return std::unexpected(value.error());
    if (*value < min || *value > max) return std::unexpected(TimeParseError::out_of_range);
    return static_cast<unsigned>(*value);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Four digits, or a sign and four or more (the writer's form for years
// outside 0..9999).
std::expected<std::int64_t, TimeParseError> read_year(Reader& in) {
  in.skip_space();
  if (in.at_end()) return std::unexpected(TimeParseError::premature_end);
  if (in.peek() != '+' && in.peek() != '-') return in.digits(4);
  const bool negative = in.peek() == '-';
  in.advance(1);
  auto value = in.digits(4);
  if (!value) return value;
  std::size_t count = 4;
  while (!in.at_end() && is_digit(in.peek())) {
    // Past nine digits the year is beyond any date worth keeping, and the
    // seconds would not fit.
    if (++count > 9) return std::unexpected(TimeParseError::out_of_range);
    *value = *value * 10 + (in.peek() - '0');
    in.advance(1);
  }
  return negative ? -*value : *value;
}

// Seconds east of UTC.
std::expected<std::int64_t, TimeParseError> read_offset(Reader& in) {
  if (in.at_end()) return std::unexpected(TimeParseError::premature_end);
  const std::string_view rest = in.rest();
  if (rest.size() >= 3 && ascii::lower(rest[0]) == 'u' && ascii::lower(rest[1]) == 't' &&
      ascii::lower(rest[2]) == 'c') {
    in.advance(3);
    return 0;
  }
  const char c = in.peek();
  if (c == 'Z' || c == 'z') {
    in.advance(1);
    return 0;
  }
  if (c != '+' && c != '-') return std::unexpected(TimeParseError::invalid_characters);
  in.advance(1);
  auto hours = in.digits(2);
  if (!hours) return hours;
  if (!in.at_end() && in.peek() == ':') in.advance(1);
  auto minutes = in.digits(2);
  if (!minutes) return minutes;
  if (*hours > 23 || *minutes > 59) return std::unexpected(TimeParseError::out_of_range);
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return c == '-' ? -seconds : seconds;
}

}  // namespace

std::string_view message(TimeParseError error) noexcept {
  switch (error) {
    case TimeParseError::invalid_characters: return "input contains invalid characters";
    case TimeParseError::premature_end: return "premature end of input";
    case TimeParseError::trailing_input: return "trailing input";
    case TimeParseError::out_of_range: return "input is out of range";
    case TimeParseError::impossible: return "no possible date and time matching input";
    case TimeParseError::not_enough: return "input is not enough for unique date and time";
  }
  return "input contains invalid characters";
}

UtcTime UtcTime::from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t) noexcept {
  const std::int64_t count = t.time_since_epoch().count();
  const std::int64_t seconds = floor_div(count, nanos_per_second);
  return from_unix(seconds, static_cast<std::uint32_t>(count - seconds * nanos_per_second));
}

std::string format_rfc3339(UtcTime t) {
  return format_with(t, "+00:00");
}

std::string format_rfc3339_z(UtcTime t) {
  return format_with(t, "Z");
}

std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text) {
  Reader in(text);
  const auto year = read_year(in);
  if (!year) return std::unexpected(year.error());
  in.skip_space();
  if (auto r = in.literal('-'); !r) return std::unexpected(r.error());
  const auto month = in.field(1, 12);
  if (!month) return std::unexpected(month.error());
  in.skip_space();
  if (auto r = in.literal('-'); !r) return std::unexpected(r.error());
  const auto day = in.field(1, 31);
  if (!day) return std::unexpected(day.error());

  if (in.at_end()) return std::unexpected(TimeParseError::premature_end);
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') {
    return std::unexpected(TimeParseError::invalid_characters);
  }
  in.advance(1);

  const auto hour = in.field(0, 23);
  if (!hour) return std::unexpected(hour.error());
  in.skip_space();
  if (auto r = in.literal(':'); !r) return std::unexpected(r.error());
  const auto minute = in.field(0, 59);
  if (!minute) return std::unexpected(minute.error());
  in.skip_space();
  if (auto r = in.literal(':'); !r) return std::unexpected(r.error());
  const auto second = in.field(0, 60);
  if (!second) return std::unexpected(second.error());

  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.advance(1);
    if (in.at_end()) return std::unexpected(TimeParseError::premature_end);
    if (!is_digit(in.peek())) return std::unexpected(TimeParseError::invalid_characters);
    std::uint32_t scale = UtcTime::nanos_per_second;
    while (!in.at_end() && is_digit(in.peek())) {
      // Digits past the ninth are below a nanosecond and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<std::uint32_t>(in.peek() - '0') * scale;
      }
      in.advance(1);
    }
  }

  in.skip_space();
  const auto offset = read_offset(in);
  if (!offset) return std::unexpected(offset.error());
  in.skip_space();
  if (!in.at_end()) return std::unexpected(TimeParseError::trailing_input);

  if (*day > days_in_month(*year, *month)) return std::unexpected(TimeParseError::out_of_range);

  // Second 60 is a leap second: kept as second 59 with one more second in the
  // sub-second part, so that it sorts between :59 and the next minute.
  const bool leap = *second == 60;
  const std::int64_t local = days_from_civil(*year, *month, *day) * seconds_per_day + std::int64_t{*hour} * 3600 +
                             std::int64_t{*minute} * 60 + (leap ? 59 : std::int64_t{*second});
  return UtcTime(local - *offset, leap ? nanos + UtcTime::nanos_per_second : nanos);
}

UtcTime SystemClock::now() const {
  return UtcTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

const Clock& system_clock() noexcept {
  static const SystemClock clock;
  return clock;
}

UtcTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(UtcTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  const std::int64_t by_seconds = floor_div(by.count(), UtcTime::nanos_per_second);
  const auto by_nanos = static_cast<std::uint32_t>(by.count() - by_seconds * UtcTime::nanos_per_second);
  now_ = UtcTime::from_unix(now_.unix_seconds() + by_seconds, now_.nanos() + by_nanos);
}

UtcTime now_utc(const Clock& clock) {
  return clock.now();
}

}  // namespace support
