#include "conduro/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/debug_quote.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace conduro {

namespace log = support::log;

std::vector<std::string> default_blocked_apps() {
  return {// Password managers, system settings and security dialogs.
          "com.1password.*", "com.agilebits.onepassword*", "com.lastpass.LastPass", "com.bitwarden.desktop",
          "com.dashlane.Dashlane", "com.apple.systempreferences", "com.apple.SecurityAgent", "com.apple.keychainaccess",
          // File managers and terminals.
          "com.apple.finder", "explorer.exe", "com.apple.Terminal", "com.googlecode.iterm2", "co.zeit.hyper",
          "com.github.wez.wezterm", "net.kovidgoyal.kitty", "com.raggesilver.BlackBox", "io.alacritty",
          "WindowsTerminal.exe", "cmd.exe", "powershell.exe",
          // Development tools and code editors.
          "com.apple.dt.Xcode", "com.microsoft.VSCode", "com.jetbrains.*", "com.sublimetext.*", "org.vim.*",
          "com.neovide.*",
          // System utilities.
          "com.apple.ActivityMonitor", "com.apple.Console", "com.apple.DiskUtility", "com.apple.installer",
          "com.apple.calculator", "taskmgr.exe", "mmc.exe", "regedit.exe",
          // Media players.
          "com.apple.Music", "com.apple.TV", "com.apple.Podcasts", "com.spotify.client", "com.apple.QuickTimePlayerX",
          "org.videolan.vlc",
          // Banking and the assistant itself.
          "*banking*", "*bank*", "com.kestrin.app", "kestrin", "*kestrin*"};
}

std::vector<std::string> fallback_blocked_apps(const std::vector<std::string>& readable) {
  auto out = default_blocked_apps();
  for (const auto& entry : readable)
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  return out;
}

namespace {

// How a value is named in a message.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + support::debug_quote(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string where(const toml::node& node, std::string_view key) {
  const auto& begin = node.source().begin;
  return fmt::format("for key `{}` at line {} column {}", key, begin.line, begin.column);
}

std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} {}", describe(node), expected, where(node, key));
}

// Reads the keys of one section; the first error wins and stops the rest.
class SectionReader {
 public:
  SectionReader(const toml::table& table, std::string_view section, std::optional<std::string>& error)
      : table_(table), section_(section), error_(error) {}

  void boolean(std::string_view key, bool& out) {
    const auto* node = lookup(key);
    if (node == nullptr) return;
    if (const auto* v = node->as_boolean()) out = v->get();
    else fail(invalid_type(*node, "a boolean", path(key)));
  }

  void string(std::string_view key, std::string& out) {
    const auto* node = lookup(key);
    if (node == nullptr) return;
    if (const auto* v = node->as_string()) out = v->get();
    else fail(invalid_type(*node, "a string", path(key)));
  }

  void optional_string(std::string_view key, std::optional<std::string>& out) {
    std::string value;
    const auto* node = lookup(key);
    if (node == nullptr) return;
    string(key, value);
    if (!error_) out = std::move(value);
  }

  template <class Unsigned>
  void integer(std::string_view key, Unsigned& out) {
    constexpr std::string_view name = sizeof(Unsigned) == 8 ? "u64" : "u32";
    const auto* node = lookup(key);
    if (node == nullptr) return;
    const auto* v = node->as_integer();
    if (v == nullptr) return fail(invalid_type(*node, name, path(key)));
    const std::int64_t n = v->get();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<Unsigned>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected {} {}", n, name, where(*node, path(key))));
    out = static_cast<Unsigned>(n);
  }

  void string_list(std::string_view key, std::vector<std::string>& out) {
    const auto* node = lookup(key);
    if (node == nullptr) return;
    const auto* array = node->as_array();
    if (array == nullptr) return fail(invalid_type(*node, "a sequence", path(key)));
    std::vector<std::string> values;
    for (const auto& element : *array) {
      const auto* s = element.as_string();
      if (s == nullptr) return fail(invalid_type(element, "a string", path(key)));
      values.push_back(s->get());
    }
    out = std::move(values);
  }

 private:
  const toml::node* lookup(std::string_view key) const {
    if (error_) return nullptr;
    return table_.get(key);
  }
  std::string path(std::string_view key) const { return fmt::format("{}.{}", section_, key); }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  const toml::table& table_;
  std::string_view section_;
  std::optional<std::string>& error_;
};

// The section's table, nothing when it is absent; an error when something
// other than a table stands in its place.
const toml::table* section(const toml::table& root, std::string_view name, std::string_view record,
                           std::optional<std::string>& error) {
  if (error) return nullptr;
  const auto* node = root.get(name);
  if (node == nullptr) return nullptr;
  if (const auto* t = node->as_table()) return t;
  error = invalid_type(*node, fmt::format("struct {}", record), name);
  return nullptr;
}

std::vector<std::string> readable_blocked_apps(const toml::table& root) {
  std::vector<std::string> out;
  const auto* privacy = root.get_as<toml::table>("privacy");
  if (privacy == nullptr) return out;
  const auto* list = privacy->get_as<toml::array>("blocked_apps");
  if (list == nullptr) return out;
  for (const auto& element : *list)
    if (const auto* s = element.as_string()) out.push_back(s->get());
  return out;
}

}  // namespace

std::expected<Config, ConfigError> parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(
        ConfigError{fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column), {}});
  }

  Config config;
  std::optional<std::string> error;
  if (const auto* t = section(root, "general", "GeneralConfig", error)) {
    SectionReader r(*t, "general", error);
    r.boolean("enabled", config.general.enabled);
    r.string("log_level", config.general.log_level);
  }
  if (const auto* t = section(root, "timing", "TimingConfig", error)) {
    SectionReader r(*t, "timing", error);
    auto& c = config.timing;
    r.integer("base_interval_seconds", c.base_interval_seconds);
    r.integer("battery_interval_seconds", c.battery_interval_seconds);
    r.integer("idle_interval_seconds", c.idle_interval_seconds);
    r.integer("min_interval_seconds", c.min_interval_seconds);
    r.integer("max_interval_seconds", c.max_interval_seconds);
    r.integer("idle_threshold_seconds", c.idle_threshold_seconds);
    r.integer("scroll_debounce_ms", c.scroll_debounce_ms);
    r.integer("focus_debounce_ms", c.focus_debounce_ms);
  }
  if (const auto* t = section(root, "change_detection", "ChangeDetectionConfig", error)) {
    SectionReader r(*t, "change_detection", error);
    auto& c = config.change_detection;
    r.integer("hash_sensitivity", c.hash_sensitivity);
    r.boolean("title_change_triggers_extract", c.title_change_triggers_extract);
    r.string("hash_algorithm", c.hash_algorithm);
  }
  if (const auto* t = section(root, "extractors", "ExtractorsConfig", error)) {
    SectionReader r(*t, "extractors", error);
    auto& c = config.extractors;
    r.boolean("accessibility_enabled", c.accessibility_enabled);
    r.boolean("chrome_extension_enabled", c.chrome_extension_enabled);
    r.boolean("ocr_enabled", c.ocr_enabled);
    r.boolean("ocr_fallback_only", c.ocr_fallback_only);
    r.integer("chrome_fallback_timeout_seconds", c.chrome_fallback_timeout_seconds);
    r.integer("chrome_stale_timeout_seconds", c.chrome_stale_timeout_seconds);
    r.optional_string("accessibility_binary_path", c.accessibility_binary_path);
    r.optional_string("ocr_binary_path", c.ocr_binary_path);
  }
  if (const auto* t = section(root, "privacy", "PrivacyConfig", error)) {
    SectionReader r(*t, "privacy", error);
    auto& c = config.privacy;
    r.string_list("blocked_apps", c.blocked_apps);
    r.boolean("redact_credit_cards", c.redact_credit_cards);
    r.boolean("redact_ssn", c.redact_ssn);
    r.boolean("redact_api_keys", c.redact_api_keys);
    r.boolean("redact_emails", c.redact_emails);
    r.boolean("redact_phone_numbers", c.redact_phone_numbers);
  }
  if (const auto* t = section(root, "multi_display", "MultiDisplayConfig", error)) {
    SectionReader r(*t, "multi_display", error);
    r.boolean("enabled", config.multi_display.enabled);
    r.boolean("capture_all_displays", config.multi_display.capture_all_displays);
  }
  if (error) return std::unexpected(ConfigError{std::move(*error), readable_blocked_apps(root)});

  if (config.timing.base_interval_seconds == 0) {
    log::warn("timing.base_interval_seconds is 0; the router ticks every 1s instead");
    config.timing.base_interval_seconds = 1;
  }
  return config;
}

std::filesystem::path Config::default_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / "conduro" / "config.toml";

  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
      home = found->pw_dir;
  }
  const std::filesystem::path config_dir = home ? *home / ".config" : std::filesystem::path(".");
  return config_dir / "conduro" / "config.toml";
}

Config Config::load() {
  return load_from_path(default_config_path());
}

Config Config::load_from_path(const std::filesystem::path& path) {
  // The user's own file, but still bounded: a pipe or a huge file in its place
  // must not hold up or flood the router's start.
  constexpr std::uint64_t kLimit = 1 << 20;
  const auto quoted = support::debug_quote(path.string());
  auto bytes = support::read_regular_file(path.string(), kLimit);
  const std::string_view text =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
  if (!bytes || !support::utf8::is_valid(text)) {
    log::info("No config file found at {}, using defaults", quoted);
    return Config{};
  }
  auto parsed = parse_config(text);
  if (!parsed) {
    log::warn("Failed to parse config file: {}, using defaults", parsed.error().message);
    Config config;
    config.privacy.blocked_apps = fallback_blocked_apps(parsed.error().readable_blocked_apps);
    return config;
  }
  log::info("Loaded configuration from {}", quoted);
  return std::move(*parsed);
}

}  // namespace conduro
