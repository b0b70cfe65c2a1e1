// GNOME's custom keyboard shortcuts, through GSettings: the media-keys
// plugin keeps a list of settings paths, each with a name, a command line and
// a binding.
#include "platform/desktop_shortcuts.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cctype>
#include <vector>

namespace platform {

namespace {

constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustomSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kCustomFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

// A path element of our own: letters, digits and "-" only.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
  return true;
}

}  // namespace

std::string gnome_binding(const Accelerator& accelerator) {
  std::string out;
  if ((accelerator.modifiers & kControl) != 0) out += "<Control>";
  if ((accelerator.modifiers & kAlt) != 0) out += "<Alt>";
  if ((accelerator.modifiers & kShift) != 0) out += "<Shift>";
  if ((accelerator.modifiers & kSuper) != 0) out += "<Super>";
  return out + keysym_name(accelerator);
}

bool gnome_custom_shortcuts_available() {
  return schema_installed(kMediaKeysSchema) && schema_installed(kCustomSchema);
}

std::expected<void, std::string> set_gnome_custom_shortcut(std::string_view id, std::string_view name,
                                                           std::string_view command, const Accelerator& accelerator) {
  if (!valid_id(id)) return std::unexpected(fmt::format("'{}' cannot name a custom shortcut", id));
  if (!gnome_custom_shortcuts_available())
    return std::unexpected(std::string("GNOME's keyboard shortcut settings are not installed"));
  const std::string path = fmt::format("{}{}/", kCustomFolder, id);

  // The entry first, then the list that makes the desktop use it: a list
  // never names an entry that is not filled in.
  GSettings* entry = g_settings_new_with_path(kCustomSchema, path.c_str());
  const std::string name_text(name), command_text(command), binding = gnome_binding(accelerator);
  const bool written = g_settings_set_string(entry, "name", name_text.c_str()) &&
                       g_settings_set_string(entry, "command", command_text.c_str()) &&
                       g_settings_set_string(entry, "binding", binding.c_str());
  g_object_unref(entry);
  if (!written) return std::unexpected(std::string("GNOME's settings did not take the custom shortcut"));

  GSettings* media_keys = g_settings_new(kMediaKeysSchema);
  gchar** list = g_settings_get_strv(media_keys, "custom-keybindings");
  std::vector<const gchar*> paths;
  bool listed = false;
  for (gchar** p = list; p != nullptr && *p != nullptr; ++p) {
    if (path == *p) listed = true;
    paths.push_back(*p);
  }
  bool saved = true;
  if (!listed) {
    paths.push_back(path.c_str());
    paths.push_back(nullptr);
    saved = g_settings_set_strv(media_keys, "custom-keybindings", paths.data());
  }
  g_strfreev(list);
  g_object_unref(media_keys);
  // Written through to the settings store before the answer.
  g_settings_sync();
  if (!saved) return std::unexpected(std::string("GNOME's settings did not take the custom shortcut"));
  return {};
}

}  // namespace platform
