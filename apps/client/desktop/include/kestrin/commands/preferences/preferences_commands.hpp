#pragma once
// preferences_load, preferences_save, preferences_get, preferences_set: the
// interface's reach into the preferences file.

#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/storage/preferences.hpp"

namespace kestrin {

// The "prefs" argument of preferences_save: an object read by the
// preferences' own rules.
template <>
struct ArgType<Preferences> {
  static std::string name() { return "object"; }
  static support::json::Result<Preferences> read(const support::json::Value& v) {
    return support::json::read_from_value<Preferences>(v);
  }
};

void register_preferences_commands(CommandRegistry& registry);

}  // namespace kestrin
