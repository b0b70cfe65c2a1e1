#include "support/log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/time.hpp"

namespace {

namespace log = support::log;
using log::Level;

support::UtcTime parse(std::string_view text) {
  return *support::parse_rfc3339(text);
}

TEST(LeveledLog, RecordLineHasStampLevelAndMessage) {
  struct Case {
    std::string_view time;
    Level level;
    std::string_view message;
    std::string_view line;
  };
  const Case cases[] = {
      {"2026-01-31T09:05:07.123456Z", Level::info, "Loaded", "2026-01-31T09:05:07.123456Z  INFO Loaded"},
      // Sub-microsecond digits are cut, not rounded; whole seconds keep six zeros.
      {"2026-01-31T09:05:07.999999999Z", Level::warn, "w", "2026-01-31T09:05:07.999999Z  WARN w"},
      {"2026-01-31T09:05:07Z", Level::error, "e", "2026-01-31T09:05:07.000000Z ERROR e"},
      {"1999-12-31T23:59:59.000001Z", Level::debug, "", "1999-12-31T23:59:59.000001Z DEBUG "},
      {"2016-12-31T23:59:60.5Z", Level::trace, "leap", "2016-12-31T23:59:60.500000Z TRACE leap"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format_record(parse(c.time), c.level, c.message), c.line) << c.time;
}

TEST(LeveledLog, OnlyInfoAndAboveReachStandardOutput) {
  auto out = std::make_shared<support::log::MemorySink>();
  auto err = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink out_scope(support::log::Stream::out, out);
  support::log::ScopedSink err_scope(support::log::Stream::err, err);

  log::trace("t {}", 1);
  log::debug("d {}", 2);
  log::info("i {}", 3);
  log::warn("w {}", 4);
  log::error("e {}", 5);

  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(err->lines().empty());
  const std::string_view tails[] = {"  INFO i 3", "  WARN w 4", " ERROR e 5"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ" is 27 characters and reads back as a time.
    ASSERT_GT(lines[i].size(), 27u);
    EXPECT_TRUE(support::parse_rfc3339(lines[i].substr(0, 27)).has_value()) << lines[i];
    EXPECT_EQ(lines[i][19], '.');
    EXPECT_EQ(lines[i][26], 'Z');
    EXPECT_EQ(lines[i].substr(27), tails[i]);
  }
}

TEST(LeveledLog, ConfiguredStreamAndThreshold) {
  const std::vector<std::pair<std::string, std::optional<log::Level>>> names = {
      {"error", log::Level::error}, {"WARN", log::Level::warn},   {"Warning", log::Level::warn},
      {"info", log::Level::info},   {"debug", log::Level::debug}, {"trace", log::Level::trace},
      {"", std::nullopt},           {"verbose", std::nullopt},
  };
  for (const auto& [text, level] : names) EXPECT_EQ(log::parse_level(text), level) << text;

  auto out = std::make_shared<support::log::MemorySink>();
  auto err = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink out_scope(support::log::Stream::out, out);
  support::log::ScopedSink err_scope(support::log::Stream::err, err);
  log::configure(support::log::Stream::err, log::Level::warn);
  log::info("hidden");
  log::warn("shown {}", 1);
  log::configure(support::log::Stream::out, log::Level::info);
  EXPECT_TRUE(out->lines().empty());
  ASSERT_EQ(err->lines().size(), 1u);
  EXPECT_EQ(err->lines()[0].substr(27), "  WARN shown 1");
}

}  // namespace
