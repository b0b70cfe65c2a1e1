#pragma once
// The interface's reach into the files of the storage module:
// preferences_load, preferences_save, preferences_get, preferences_set on the
// preferences file; storage_list, storage_save, storage_load, storage_delete
// on the stored canvas documents.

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
void register_storage_commands(CommandRegistry& registry);

}  // namespace kestrin
