// Input told from readings of the session's idle time, where each reading is
// measured at a moment somewhere between its ask and its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "window_server/idle_periods.hpp"

namespace {

using namespace std::chrono_literals;
using platform::wayland::IdlePeriods;
using platform::wayland::IdleReading;
using std::chrono::milliseconds;
using time_point = std::chrono::steady_clock::time_point;

time_point at(long ms) {
  return time_point(milliseconds(ms));
}

struct Read {
  long asked, measured, answered;
  bool told;  // a new idle period that can be told apart from the one before
};

struct Case {
  std::string name;
  std::vector<long> inputs;  // the user's input, in order; the first before any read
  milliseconds step;         // what the session counts idle time in
  std::vector<Read> reads;
};

// The user's last input at `moment`.
long last_input_at(const Case& c, long moment) {
  long last = c.inputs.front();
  for (long input : c.inputs)
    if (input <= moment) last = input;
  return last;
}

// How long the user was idle at `moment`, counted down to whole steps.
milliseconds idle_at(const Case& c, long moment) {
  return milliseconds((moment - last_input_at(c, moment)) / c.step.count() * c.step.count());
}

TEST(IdlePeriods, EachNewPeriodIsToldOnceAtOrAfterItsInputAndNoOtherReading) {
  const std::vector<Case> cases{
      {"a loaded machine answers the same period late, then soon: no input",
       {1000},
       1ms,
       {{1500, 1501, 1505, false}, {1600, 1601, 1900, false}, {2000, 2001, 2002, false}, {2100, 2101, 3500, false}}},
      {"the first reading answered late, input soon after its measure is told",
       {1000, 1330},
       1ms,
       {{1100, 1101, 1400, false}, {1500, 1501, 1502, true}, {1600, 1601, 1700, false}, {1800, 1801, 1802, false}}},
      {"input while a reading waits for its answer is told from the next",
       {1000, 2150},
       1ms,
       {{1500, 1501, 1502, false}, {2000, 2100, 2400, false}, {2500, 2501, 2502, true}}},
      {"each of several inputs is told once",
       {0, 700, 1400, 2100},
       1ms,
       {{500, 501, 560, false},
        {900, 950, 1000, true},
        {1100, 1101, 1102, false},
        {1600, 1650, 1900, true},
        {2300, 2301, 2302, true},
        {2400, 2401, 2700, false}}},
      {"idle time in whole seconds: the same period read each tenth of a second is no input",
       {1000, 5050},
       1000ms,
       {{1100, 1101, 1102, false},
        {1300, 1301, 1302, false},
        {1950, 1951, 1952, false},
        {2050, 2051, 2052, false},
        {2450, 2451, 2452, false},
        {2999, 3000, 3001, false},
        {3450, 3451, 3452, false},
        {4400, 4401, 4402, false},
        {5100, 5101, 5102, true},
        {6100, 6101, 6102, false},
        {6500, 6501, 6502, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdlePeriods periods;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const auto& r = c.reads[i];
      const IdleReading reading{at(r.asked), at(r.answered), idle_at(c, r.measured), c.step};
      const auto told = periods.read(reading);
      EXPECT_EQ(told.has_value(), r.told) << "reading " << i;
      if (told) {
        // Never before the input it tells, nor after the answer that told it.
        EXPECT_GE(*told, at(last_input_at(c, r.measured))) << "reading " << i;
        EXPECT_LE(*told, at(r.answered)) << "reading " << i;
      }
    }
  }
}

// However far apart a reading's ask and answer are, the period already known
// is never told as input again.
TEST(IdlePeriods, NoWaitForAnAnswerMakesTheKnownPeriodNewInput) {
  for (long wait : {0L, 1L, 49L, 51L, 300L, 1499L, 5000L}) {
    SCOPED_TRACE(wait);
    IdlePeriods periods;
    const long input = 1000;
    int told = 0;
    for (long asked = 1200; asked < 20000; asked += 100 + wait) {
      // Measured at the ask, at the answer, or between, in turn.
      const long measured = asked + (asked / 100 % 3) * wait / 2;
      if (periods.read({at(asked), at(asked + wait), milliseconds(measured - input), 1ms})) ++told;
    }
    EXPECT_EQ(told, 0);
  }
}

}  // namespace
