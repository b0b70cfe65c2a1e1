#include "kestrin/storage/preferences.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kestrin/storage/base.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace support::json {

namespace {
constexpr std::string_view kExpected = "struct Preferences";
}

Result<kestrin::Preferences> Codec<kestrin::Preferences>::read(Source& s) {
  // An object only: the other keys are gathered by name, which the array
  // form of a record cannot carry.
  auto kind = s.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Map) return std::unexpected(s.invalid_type(kExpected));
  if (auto form = s.begin_struct(kExpected); !form) return std::unexpected(form.error());
  kestrin::Preferences prefs;
  bool theme_seen = false;
  bool font_size_seen = false;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto begun = s.begin_member_value(); !begun) return std::unexpected(begun.error());
    if (**key == "theme") {
      if (theme_seen) return std::unexpected(s.data_error(messages::duplicate_field("theme")));
      theme_seen = true;
      auto theme = s.read_string("a string");
      if (!theme) return std::unexpected(theme.error());
      prefs.theme = std::move(*theme);
    } else if (**key == "fontSize") {
      if (font_size_seen) return std::unexpected(s.data_error(messages::duplicate_field("fontSize")));
      font_size_seen = true;
      auto size = Codec<std::optional<std::string>>::read(s);
      if (!size) return std::unexpected(size.error());
      prefs.font_size = std::move(*size);
    } else {
      auto value = s.read_value();
      if (!value) return std::unexpected(value.error());
      // A repeated key keeps its last value.
      prefs.extra.insert_or_assign(std::move(**key), std::move(*value));
    }
  }
  if (auto end = s.end_object(); !end) return std::unexpected(end.error());
  if (!theme_seen) prefs.theme = "system";
  return prefs;
}

void Codec<kestrin::Preferences>::write(Writer& w, const kestrin::Preferences& p) {
  w.begin_object();
  w.key("theme");
  w.string(p.theme);
  w.key("fontSize");
  if (p.font_size) w.string(*p.font_size);
  else w.null();
  for (const auto& [key, value] : p.extra) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
}

Value Codec<kestrin::Preferences>::to_value(const kestrin::Preferences& p) {
  Object o = p.extra;
  o.insert_or_assign("theme", Value(p.theme));
  o.insert_or_assign("fontSize", p.font_size ? Value(*p.font_size) : Value());
  return Value(std::move(o));
}

}  // namespace support::json

namespace kestrin {

namespace json = support::json;

std::expected<Preferences, AppError> PreferencesStore::load() const {
  return read_json<Preferences>(file_);
}

std::optional<json::Value> PreferencesStore::get(std::string_view key) const {
  auto loaded = load();
  const Preferences prefs = loaded ? std::move(*loaded) : Preferences{};
  if (key == "fontSize") {
    if (!prefs.font_size) return std::nullopt;
    return json::Value(*prefs.font_size);
  }
  if (key == "theme") return json::Value(prefs.theme);
  auto it = prefs.extra.find(key);
  if (it == prefs.extra.end()) return std::nullopt;
  return it->second;
}

void PreferencesStore::set_aside_unreadable() {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) return;
  if (load()) return;
  const std::string stamp = support::format_rfc3339_z(support::now_utc());
  std::filesystem::path aside = file_;
  aside += ".unreadable-" + stamp;
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    support::log::write(support::log::Stream::err, "[preferences]",
                        fmt::format("Could not set aside the unreadable {}: {}", file_.string(),
                                    io_text(std::error_code(errno, std::generic_category()))));
    return;
  }
  (void)::chmod(aside.c_str(), 0600);
  support::log::write(support::log::Stream::err, "[preferences]",
                      fmt::format("{} could not be read; kept as {} and replaced", file_.string(), aside.string()));
}

std::expected<void, AppError> PreferencesStore::save_locked(const Preferences& prefs) {
  set_aside_unreadable();
  return write_json(file_, prefs);
}

std::expected<void, AppError> PreferencesStore::save(const Preferences& prefs) {
  std::lock_guard lock(write_mutex_);
  return save_locked(prefs);
}

std::expected<void, AppError> PreferencesStore::set(const std::string& key, const json::Value& value) {
  // The read, the change and the write as one step, so no change is lost.
  std::lock_guard lock(write_mutex_);
  auto loaded = load();
  Preferences prefs = loaded ? std::move(*loaded) : Preferences{};
  if (key == "fontSize") {
    if (const std::string* text = value.if_string()) prefs.font_size = *text;
    else prefs.font_size.reset();
  } else if (key == "theme") {
    // Only a text changes the theme; anything else is dropped.
    if (const std::string* text = value.if_string()) prefs.theme = *text;
  } else {
    prefs.extra.insert_or_assign(key, value);
  }
  return save_locked(prefs);
}

}  // namespace kestrin
