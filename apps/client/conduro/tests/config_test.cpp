#include "conduro/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/log.hpp"

#include "temp_dir.hpp"

namespace conduro {
namespace {

namespace fs = std::filesystem;

Config with(auto change) {
  Config c;
  change(c);
  return c;
}

TEST(ConfigParse, EdgeTable) {
  struct Case {
    std::string name;
    std::string text;
    Config expected;
  };
  const Case cases[] = {
      {"empty", "", Config{}},
      {"only unknown keys", "[other]\nx = 1\n[timing]\nunknown = \"y\"\n", Config{}},
      {"one timing key", "[timing]\nbase_interval_seconds = 10\n",
       with([](Config& c) { c.timing.base_interval_seconds = 10; })},
      {"inline table", "timing = { min_interval_seconds = 0, focus_debounce_ms = 7 }\n",
       with([](Config& c) { c.timing.min_interval_seconds = 0, c.timing.focus_debounce_ms = 7; })},
      {"sensitivity 0", "[change_detection]\nhash_sensitivity = 0\n",
       with([](Config& c) { c.change_detection.hash_sensitivity = 0; })},
      {"sensitivity max", "[change_detection]\nhash_sensitivity = 4294967295\n",
       with([](Config& c) { c.change_detection.hash_sensitivity = 4294967295u; })},
      {"empty blocklist", "[privacy]\nblocked_apps = []\n", with([](Config& c) { c.privacy.blocked_apps = {}; })},
      {"one entry replaces the defaults", "[privacy]\nblocked_apps = [\"org.example.Only\"]\n",
       with([](Config& c) { c.privacy.blocked_apps = {"org.example.Only"}; })},
      {"disabled", "[general]\nenabled = false\n", with([](Config& c) { c.general.enabled = false; })},
      {"binary path", "[extractors]\naccessibility_binary_path = \"/opt/x\"\nocr_enabled = false\n",
       with([](Config& c) { c.extractors.accessibility_binary_path = "/opt/x", c.extractors.ocr_enabled = false; })},
      {"switches", "[privacy]\nredact_emails = true\nredact_ssn = false\n[multi_display]\nenabled = false\n",
       with([](Config& c) {
         c.privacy.redact_emails = true, c.privacy.redact_ssn = false, c.multi_display.enabled = false;
       })},
      // A timer cannot tick every 0 s: raised to 1 s.
      {"tick 0", "[timing]\nbase_interval_seconds = 0\n", with([](Config& c) { c.timing.base_interval_seconds = 1; })},
  };
  auto sink = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink scope(support::log::Stream::out, sink);
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
  // Only the raised tick period is worth a line.
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27), "  WARN timing.base_interval_seconds is 0; the router ticks every 1s instead");
}

TEST(ConfigParse, DefaultsAreThePublishedOnes) {
  const Config c;
  EXPECT_EQ(c.timing.base_interval_seconds, 5u);
  EXPECT_EQ(c.timing.min_interval_seconds, 3u);
  EXPECT_EQ(c.change_detection.hash_sensitivity, 8u);
  EXPECT_EQ(c.extractors.chrome_stale_timeout_seconds, 120u);
  EXPECT_TRUE(c.privacy.redact_credit_cards && c.privacy.redact_ssn && c.privacy.redact_api_keys);
  EXPECT_FALSE(c.privacy.redact_emails || c.privacy.redact_phone_numbers);
  const auto list = default_blocked_apps();
  ASSERT_EQ(list.size(), 45u);
  EXPECT_EQ(list.front(), "com.1password.*");
  EXPECT_EQ(list[15], "com.raggesilver.BlackBox");
  EXPECT_EQ(list[40], "*banking*");
  EXPECT_EQ(list.back(), "*kestrin*");
  EXPECT_EQ(c.privacy.blocked_apps, list);
}

TEST(ConfigParse, RefusedFilesNameTheProblem) {
  struct Case {
    std::string text;
    std::string message;
    std::vector<std::string> readable;
  };
  const Case cases[] = {
      {"[timing]\nbase_interval_seconds = -1\n",
       "invalid value: integer `-1`, expected u64 for key `timing.base_interval_seconds` at line 2 column 25"},
      {"[timing]\nbase_interval_seconds = \"10\"\n",
       "invalid type: string \"10\", expected u64 for key `timing.base_interval_seconds` at line 2 column 25"},
      {"[timing]\nmin_interval_seconds = 2.5\n",
       "invalid type: floating point `2.5`, expected u64 for key `timing.min_interval_seconds` at line 2 column 24"},
      {"[change_detection]\nhash_sensitivity = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `change_detection.hash_sensitivity` at line 2 "
       "column 20"},
      {"extractors = 5\n",
       "invalid type: integer `5`, expected struct ExtractorsConfig for key `extractors` at line 1 "
       "column 14"},
      {"general = \"on\"\n",
       "invalid type: string \"on\", expected struct GeneralConfig for key `general` at line 1 column 11"},
      {"[general]\nenabled = 1\n",
       "invalid type: integer `1`, expected a boolean for key `general.enabled` at line 2 column 11"},
      {"[extractors]\nocr_binary_path = false\n",
       "invalid type: boolean `false`, expected a string for key `extractors.ocr_binary_path` at line 2 column 19"},
      // A bad entry keeps the readable ones for the blocklist that survives.
      {"[privacy]\nblocked_apps = [\"org.a\", 3, \"org.b\"]\nredact_ssn = true\n",
       "invalid type: integer `3`, expected a string for key `privacy.blocked_apps` at line 2 column 26",
       {"org.a", "org.b"}},
      {"[privacy]\nblocked_apps = [\"org.a\"]\n[timing]\nidle_interval_seconds = -3\n",
       "invalid value: integer `-3`, expected u64 for key `timing.idle_interval_seconds` at line 4 column 25",
       {"org.a"}},
      {"[privacy]\nblocked_apps = \"org.a\"\n",
       "invalid type: string \"org.a\", expected a sequence for key `privacy.blocked_apps` at line 2 column 16"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(parsed.error().readable_blocked_apps, c.readable) << c.text;
  }
  // What TOML itself forbids: the reader's own message with its position.
  for (std::string text : {"[timing]\nmin_interval_seconds = 1\nmin_interval_seconds = 2\n", "[timing\n", "a = \n"}) {
    auto parsed = parse_config(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().message.find(" at line "), std::string::npos) << parsed.error().message;
  }
}

class ConfigFile : public testing::TempDirTest {
 protected:
  fs::path write(const std::string& text) {
    auto path = dir_ / "config.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The messages of the records written while loading.
  std::vector<std::string> load_messages(const fs::path& path, Config& out) {
    auto sink = std::make_shared<support::log::MemorySink>();
    support::log::ScopedSink scope(support::log::Stream::out, sink);
    out = Config::load_from_path(path);
    std::vector<std::string> messages;
    for (const auto& line : sink->lines()) messages.push_back(line.size() > 34 ? line.substr(34) : line);
    return messages;
  }
};

TEST_F(ConfigFile, LoadOutcomesAndTheirLines) {
  Config config;
  const auto missing = dir_ / "absent.toml";
  EXPECT_EQ(load_messages(missing, config),
            std::vector<std::string>{"No config file found at \"" + missing.string() + "\", using defaults"});
  EXPECT_EQ(config, Config{});

  EXPECT_EQ(load_messages(dir_, config),
            std::vector<std::string>{"No config file found at \"" + dir_.string() + "\", using defaults"});

  auto path = write("\xff\xfe[timing]\n");
  EXPECT_EQ(load_messages(path, config),
            std::vector<std::string>{"No config file found at \"" + path.string() + "\", using defaults"});

  path = write("");
  EXPECT_EQ(load_messages(path, config),
            std::vector<std::string>{"Loaded configuration from \"" + path.string() + "\""});
  EXPECT_EQ(config, Config{});

  path = write("[timing]\nbase_interval_seconds = 10\n");
  load_messages(path, config);
  EXPECT_EQ(config.timing.base_interval_seconds, 10u);
}

TEST_F(ConfigFile, InvalidFileFallsBackButKeepsTheUsersBlocklist) {
  Config config;
  const auto path = write(
      "[privacy]\nblocked_apps = [\"org.example.Mine\", \"com.apple.finder\"]\nredact_emails = true\n"
      "[timing]\nbase_interval_seconds = -1\n");
  const auto messages = load_messages(path, config);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "Failed to parse config file: invalid value: integer `-1`, expected u64 for key "
            "`timing.base_interval_seconds` at line 5 column 25, using defaults");
  // Everything else falls back, the user's own entry stays blocked.
  auto expected_list = default_blocked_apps();
  expected_list.push_back("org.example.Mine");
  EXPECT_EQ(config.privacy.blocked_apps, expected_list);
  EXPECT_FALSE(config.privacy.redact_emails);
  EXPECT_EQ(config.timing, TimingConfig{});
}

TEST_F(ConfigFile, DefaultPathFollowsTheUsersFolders) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(Config::default_config_path(), dir_ / "xdg" / "conduro" / "config.toml");
  // A relative XDG_CONFIG_HOME is not a valid setting: the home folder's.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(Config::default_config_path(), dir_ / ".config" / "conduro" / "config.toml");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(dir_ / ".config" / "conduro");
  std::ofstream(dir_ / ".config" / "conduro" / "config.toml") << "[timing]\nmin_interval_seconds = 9\n";
  EXPECT_EQ(Config::load().timing.min_interval_seconds, 9u);

  old_xdg ? ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace conduro
