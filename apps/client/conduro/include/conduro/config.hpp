// The router's configuration: `config.toml` in the folder "conduro" under the
// user's configuration folder, every key with a built-in default. Read once
// at start-up; a missing, unreadable or invalid file leaves the router on its
// defaults, except that the blocklist never shrinks because of a bad file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conduro {

// The default user blocklist: 45 patterns, a fresh list on every call.
std::vector<std::string> default_blocked_apps();

struct GeneralConfig {
  bool enabled = true;
  std::string log_level = "info";  // accepted, not read: the log level is fixed
  friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct TimingConfig {
  std::uint64_t base_interval_seconds = 5;
  std::uint64_t battery_interval_seconds = 15;
  std::uint64_t idle_interval_seconds = 60;
  std::uint64_t min_interval_seconds = 3;
  std::uint64_t max_interval_seconds = 60;
  std::uint64_t idle_threshold_seconds = 30;
  std::uint64_t scroll_debounce_ms = 1000;
  std::uint64_t focus_debounce_ms = 500;
  friend bool operator==(const TimingConfig&, const TimingConfig&) = default;
};

struct ChangeDetectionConfig {
  std::uint32_t hash_sensitivity = 8;
  bool title_change_triggers_extract = true;
  std::string hash_algorithm = "mean";  // accepted, not read: always the average hash
  friend bool operator==(const ChangeDetectionConfig&, const ChangeDetectionConfig&) = default;
};

struct ExtractorsConfig {
  bool accessibility_enabled = true;
  bool chrome_extension_enabled = true;
  bool ocr_enabled = true;
  bool ocr_fallback_only = true;
  std::uint64_t chrome_fallback_timeout_seconds = 3;
  std::uint64_t chrome_stale_timeout_seconds = 120;
  std::optional<std::string> accessibility_binary_path;
  std::optional<std::string> ocr_binary_path;
  friend bool operator==(const ExtractorsConfig&, const ExtractorsConfig&) = default;
};

struct PrivacyConfig {
  std::vector<std::string> blocked_apps = default_blocked_apps();
  bool redact_credit_cards = true;
  bool redact_ssn = true;
  bool redact_api_keys = true;
  bool redact_emails = false;
  bool redact_phone_numbers = false;
  friend bool operator==(const PrivacyConfig&, const PrivacyConfig&) = default;
};

struct MultiDisplayConfig {
  bool enabled = true;
  bool capture_all_displays = true;
  friend bool operator==(const MultiDisplayConfig&, const MultiDisplayConfig&) = default;
};

// Why a configuration text was refused, and the blocklist entries that could
// still be read from it (the string entries of `privacy.blocked_apps`).
struct ConfigError {
  std::string message;
  std::vector<std::string> readable_blocked_apps;
};

struct Config {
  GeneralConfig general;
  TimingConfig timing;
  ChangeDetectionConfig change_detection;
  ExtractorsConfig extractors;
  PrivacyConfig privacy;
  MultiDisplayConfig multi_display;
  friend bool operator==(const Config&, const Config&) = default;

  // `$XDG_CONFIG_HOME/conduro/config.toml` (an absolute XDG_CONFIG_HOME),
  // else `<home>/.config/conduro/config.toml` with the home folder from HOME
  // (set and not empty) or the user database, else `./conduro/config.toml`.
  static std::filesystem::path default_config_path();

  // The configuration at the default path; never fails.
  static Config load();

  // Reads and parses the file at `path`, logging one line: what it holds, or
  // the defaults when it is missing, unreadable or invalid. An invalid file
  // still keeps its readable blocklist entries on top of the defaults.
  static Config load_from_path(const std::filesystem::path& path);
};

// Parses configuration text. Absent sections and keys take their defaults;
// unknown ones are ignored; types are strict. A tick period of 0 is raised to
// 1 second (a timer cannot run with a period of 0), with a warning.
std::expected<Config, ConfigError> parse_config(std::string_view text);

// The blocklist to run with when the file was refused: the defaults, then
// every readable entry of the file that the defaults do not already hold.
std::vector<std::string> fallback_blocked_apps(const std::vector<std::string>& readable);

}  // namespace conduro
