#pragma once
// The user's interface preferences: preferences.json in the application data
// folder. Two keys are known by name, "theme" and "fontSize"; every other key
// (chatHotkey, autoStart, widgetPosition, widgetCustomPosition, whatever the
// interface adds) is kept unchanged as a JSON value.
//
// Nothing is cached: every operation reads the file, every change writes it
// whole. Changes of one store are serialised, so two writers in flight never
// lose each other's keys, and each write is a temporary file renamed into
// place (0600). A file that exists but cannot be read or parsed is renamed
// aside (preferences.json.unreadable-<UTC time>) before a write replaces it,
// so its keys can still be recovered by hand.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/runtime/app_error.hpp"
#include "support/json.hpp"

namespace kestrin {

struct Preferences {
  // A file or argument without "theme" reads as "system"; the empty default
  // record (what a missing file reads as) has the empty text.
  std::string theme;
  std::optional<std::string> font_size;
  support::json::Object extra;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

class PreferencesStore {
 public:
  static constexpr std::string_view state_name = "PreferencesStore";

  explicit PreferencesStore(std::filesystem::path file) : file_(std::move(file)) {}
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  // Each call does its file work on the calling thread: command bodies run
  // on the runtime's blocking pool.
  [[nodiscard]] std::expected<Preferences, AppError> load() const;
  std::expected<void, AppError> save(const Preferences& prefs);
  [[nodiscard]] std::optional<support::json::Value> get(std::string_view key) const;
  std::expected<void, AppError> set(const std::string& key, const support::json::Value& value);

 private:
  // Before a write: a file that exists but does not read is moved aside.
  void set_aside_unreadable();
  std::expected<void, AppError> save_locked(const Preferences& prefs);

  std::filesystem::path file_;
  std::mutex write_mutex_;
};

}  // namespace kestrin

template <>
struct support::json::Codec<kestrin::Preferences> {
  static Result<kestrin::Preferences> read(Source& s);
  static void write(Writer& w, const kestrin::Preferences& p);
  static Value to_value(const kestrin::Preferences& p);
};
