#include "support/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using support::format_rfc3339;
using support::format_rfc3339_z;
using support::parse_rfc3339;
using support::TimeParseError;
using support::UtcTime;

constexpr std::int64_t may_first_2024_10h = 1'714'557'600;  // 2024-05-01T10:00:00Z

TEST(Rfc3339Format, WritesTheFewestFractionDigitsThatHoldTheValue) {
  struct Case {
    std::uint32_t nanos;
    std::string fraction;
  };
  const Case cases[] = {
      {0, ""},
      {500'000'000, ".500"},
      {120'000'000, ".120"},
      {1'000'000, ".001"},
      {100'000, ".000100"},
      {123'456'000, ".123456"},
      {1'000, ".000001"},
      {1, ".000000001"},
      {123'456'789, ".123456789"},
      {999'999'999, ".999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    const UtcTime t = UtcTime::from_unix(may_first_2024_10h, c.nanos);
    EXPECT_EQ(format_rfc3339(t), "2024-05-01T10:00:00" + c.fraction + "+00:00");
    EXPECT_EQ(format_rfc3339_z(t), "2024-05-01T10:00:00" + c.fraction + "Z");
  }
}

TEST(Rfc3339Format, WritesDatesAcrossTheCalendar) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.500Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {-62'135'596'800, 0, "0001-01-01T00:00:00Z"},
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      // Outside 0..9999 the year carries a sign and at least four digits.
      {-62'167'219'201, 0, "-0001-12-31T23:59:59Z"},
      {-62'198'755'200, 0, "-0001-01-01T00:00:00Z"},
      {253'402'300'800, 0, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339_z(UtcTime::from_unix(c.seconds, c.nanos)), c.text);
  }
}

TEST(Rfc3339Format, NanosecondsBeyondASecondCarry) {
  EXPECT_EQ(UtcTime::from_unix(10, 2'500'000'000u), UtcTime::from_unix(12, 500'000'000));
}

TEST(Rfc3339Parse, AcceptsRelaxedFormsAndConvertsToUtc) {
  struct Case {
    std::string input;
    std::string utc;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+0200", "2024-05-01T10:00:00Z"},
      {"2024-05-01T04:30:00-05:30", "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"2024-12-31T23:00:00-02:00", "2025-01-01T01:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 12:00:00.5 UTC", "2024-05-01T12:00:00.500Z"},
      {"2024-05-01T10:00:00utc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00 +02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01  10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024 -05- 01T10 : 00 :00 Z", "2024-05-01T10:00:00Z"},
      {" 2024-05-01T10:00:00Z ", "2024-05-01T10:00:00Z"},
      // The column default form of the store.
      {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123Z"},
      {"2024-05-01T10:00:00.120000Z", "2024-05-01T10:00:00.120Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
      // Digits below a nanosecond are dropped, not rounded.
      {"2024-05-01T10:00:00.1234567899999Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T23:59:59+23:59", "2000-02-29T00:00:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-06-15T12:00:00Z", "-0001-06-15T12:00:00Z"},
      // A leap second stays second 60.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T01:59:60.25+02:00", "2016-12-31T23:59:60.250Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = parse_rfc3339(c.input);
    ASSERT_TRUE(t.has_value()) << support::message(t.error());
    EXPECT_EQ(format_rfc3339_z(*t), c.utc);
  }
}

TEST(Rfc3339Parse, ReportsEachKindOfFault) {
  struct Case {
    std::string input;
    TimeParseError error;
  };
  const Case cases[] = {
      {"yesterday", TimeParseError::invalid_characters},
      {"2024/05/01T10:00:00Z", TimeParseError::invalid_characters},
      {"2024-5-01T10:00:00Z", TimeParseError::invalid_characters},
      {"24-05-01T10:00:00Z", TimeParseError::invalid_characters},
      {"2024-05-01X10:00:00Z", TimeParseError::invalid_characters},
      {"2024-05-01 T10:00:00Z", TimeParseError::invalid_characters},
      {"2024-05-01T10:00:00.Z", TimeParseError::invalid_characters},
      {"2024-05-01T10:00:00 .5Z", TimeParseError::invalid_characters},
      {"2024-05-01T10:00:00GMT", TimeParseError::invalid_characters},
      {"2024-05-01T10:00:00+2:00", TimeParseError::invalid_characters},
      {"+123-01-01T00:00:00Z", TimeParseError::invalid_characters},
      {"2024-05-01T10:00:00\xC2\xA0Z", TimeParseError::invalid_characters},
      {"", TimeParseError::premature_end},
      {"   ", TimeParseError::premature_end},
      {"2024", TimeParseError::premature_end},
      {"2024-05-01", TimeParseError::premature_end},
      {"2024-05-01T10:00", TimeParseError::premature_end},
      {"2024-05-01T10:00:00", TimeParseError::premature_end},
      {"2024-05-01T10:00:00.", TimeParseError::premature_end},
      {"2024-05-01T10:00:00+02", TimeParseError::premature_end},
      {"2024-05-01T10:00:00+02:", TimeParseError::premature_end},
      {"2024-05-01T10:00:00Zjunk", TimeParseError::trailing_input},
      {"2024-05-01T10:00:00Z 1", TimeParseError::trailing_input},
      {"2024-05-01T10:00:00+02:00:00", TimeParseError::trailing_input},
      {"2024-13-01T10:00:00Z", TimeParseError::out_of_range},
      {"2024-00-01T10:00:00Z", TimeParseError::out_of_range},
      {"2024-05-32T10:00:00Z", TimeParseError::out_of_range},
      {"2024-05-00T10:00:00Z", TimeParseError::out_of_range},
      {"2024-05-01T24:00:00Z", TimeParseError::out_of_range},
      {"2024-05-01T25:00:00Z", TimeParseError::out_of_range},
      {"2024-05-01T10:60:00Z", TimeParseError::out_of_range},
      {"2024-05-01T10:00:61Z", TimeParseError::out_of_range},
      {"2024-05-01T10:00:00+24:00", TimeParseError::out_of_range},
      {"2024-05-01T10:00:00+02:60", TimeParseError::out_of_range},
      {"+1234567890-01-01T00:00:00Z", TimeParseError::out_of_range},
      // A day past the end of its month is out of range, like day 32.
      {"2024-02-30T00:00:00Z", TimeParseError::out_of_range},
      {"2023-02-29T00:00:00Z", TimeParseError::out_of_range},
      {"2024-04-31T00:00:00Z", TimeParseError::out_of_range},
      {"1900-02-29T00:00:00Z", TimeParseError::out_of_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = parse_rfc3339(c.input);
    ASSERT_FALSE(t.has_value()) << format_rfc3339(*t);
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST(Rfc3339Parse, ErrorTextsAreFixed) {
  const std::pair<TimeParseError, std::string> texts[] = {
      {TimeParseError::invalid_characters, "input contains invalid characters"},
      {TimeParseError::premature_end, "premature end of input"},
      {TimeParseError::trailing_input, "trailing input"},
      {TimeParseError::out_of_range, "input is out of range"},
      {TimeParseError::impossible, "no possible date and time matching input"},
      {TimeParseError::not_enough, "input is not enough for unique date and time"},
  };
  for (const auto& [error, text] : texts) {
    EXPECT_EQ(support::message(error), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(Rfc3339Parse, ReadsBackBothWrittenFormsExactly) {
  std::mt19937_64 rng(20240501);
  // Years -9999 to 99999; the sub-second part at every precision the writer
  // distinguishes.
  std::uniform_int_distribution<std::int64_t> seconds(-377'705'116'800, 3'093'527'980'799);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 5000; ++i) {
    std::uint32_t ns = nanos(rng);
    switch (i % 4) {
      case 0: ns = 0; break;
      case 1: ns -= ns % 1'000'000; break;
      case 2: ns -= ns % 1'000; break;
      default: break;
    }
    const UtcTime t = UtcTime::from_unix(seconds(rng), ns);
    for (const std::string& text : {format_rfc3339(t), format_rfc3339_z(t)}) {
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

TEST(Rfc3339Parse, LeapSecondSortsBetweenItsNeighbours) {
  auto before = parse_rfc3339("2016-12-31T23:59:59.999Z");
  auto leap = parse_rfc3339("2016-12-31T23:59:60.5Z");
  auto after = parse_rfc3339("2017-01-01T00:00:00Z");
  ASSERT_TRUE(before && leap && after);
  EXPECT_LT(*before, *leap);
  EXPECT_LT(*leap, *after);
  EXPECT_TRUE(leap->is_leap_second());
  EXPECT_EQ(leap->unix_seconds(), 1'483'228'799);
  EXPECT_EQ(format_rfc3339(*leap), "2016-12-31T23:59:60.500+00:00");
}

TEST(Rfc3339Format, StoreTextsSortLikeTheirTimes) {
  std::mt19937_64 rng(7);
  // Years 0..9999, clustered so that many share a second.
  std::uniform_int_distribution<std::int64_t> base(-62'167'219'200, 253'402'300'700);
  std::uniform_int_distribution<std::int64_t> near(0, 3);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  std::vector<UtcTime> times;
  for (int cluster = 0; cluster < 300; ++cluster) {
    const std::int64_t s = base(rng);
    times.push_back(UtcTime::from_unix(s));
    for (int k = 0; k < 10; ++k) {
      std::uint32_t ns = nanos(rng);
      if (k % 3 == 0) ns -= ns % 1'000'000;
      if (k % 3 == 1) ns -= ns % 1'000;
      times.push_back(UtcTime::from_unix(s + near(rng), ns));
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  for (std::size_t i = 1; i < times.size(); ++i) {
    const std::string a = format_rfc3339(times[i - 1]);
    const std::string b = format_rfc3339(times[i]);
    EXPECT_LT(a, b);
  }
}

TEST(Rfc3339Clock, UnixSecondsAndSystemTime) {
  const UtcTime t = UtcTime::from_unix(may_first_2024_10h, 250'000'000);
  EXPECT_EQ(t.unix_seconds(), may_first_2024_10h);
  EXPECT_EQ(t.nanos(), 250'000'000u);

  using std::chrono::nanoseconds;
  using std::chrono::sys_time;
  const UtcTime just_before_epoch = UtcTime::from_sys_time(sys_time<nanoseconds>(nanoseconds(-1)));
  EXPECT_EQ(just_before_epoch.unix_seconds(), -1);
  EXPECT_EQ(format_rfc3339_z(just_before_epoch), "1969-12-31T23:59:59.999999999Z");
}

TEST(Rfc3339Clock, ManualClockIsWhatNowReads) {
  support::ManualClock clock(UtcTime::from_unix(may_first_2024_10h));
  EXPECT_EQ(format_rfc3339(support::now_utc(clock)), "2024-05-01T10:00:00+00:00");
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(format_rfc3339(support::now_utc(clock)), "2024-05-01T10:00:01.500+00:00");
  clock.advance(std::chrono::milliseconds(-2000));
  EXPECT_EQ(format_rfc3339(support::now_utc(clock)), "2024-05-01T09:59:59.500+00:00");
  clock.set(UtcTime::from_unix(0));
  EXPECT_EQ(support::now_utc(clock), UtcTime{});
}

TEST(Rfc3339Clock, SystemClockReadsTheRealTime) {
  using namespace std::chrono;
  const auto before = UtcTime::from_sys_time(time_point_cast<nanoseconds>(system_clock::now()));
  const UtcTime now = support::now_utc();
  const auto after = UtcTime::from_sys_time(time_point_cast<nanoseconds>(system_clock::now()));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
