// GNOME's custom keyboard shortcuts written through GSettings, on the
// in-memory settings backend: the entry is filled in and listed once, the
// user's other custom shortcuts stay, a second call updates the same entry.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shortcuts.hpp"

namespace platform {
namespace {

constexpr const char* kFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// Built by appending: GCC 12 takes `std::string(kFolder) + "..."` in a test
// body for a copy past the end of the string's inline buffer
// (-Warray-bounds), which it is not.
std::string keybinding_path(std::string_view name) {
  std::string path = kFolder;
  path += name;
  return path;
}

std::vector<std::string> listed() {
  GSettings* media_keys = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
  gchar** list = g_settings_get_strv(media_keys, "custom-keybindings");
  std::vector<std::string> out;
  for (gchar** p = list; *p != nullptr; ++p) out.emplace_back(*p);
  g_strfreev(list);
  g_object_unref(media_keys);
  return out;
}

std::string entry(const std::string& path, const char* key) {
  GSettings* settings = g_settings_new_with_path(kCustom, path.c_str());
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value;
  g_free(value);
  g_object_unref(settings);
  return out;
}

TEST(GnomeBinding, SpellsTheAcceleratorAsGnomeSettingsDo) {
  for (const auto& [text, binding] :
       std::vector<std::pair<std::string, std::string>>{{"CommandOrControl+D", "<Control>d"},
                                                        {"Ctrl+Alt+Shift+K", "<Control><Alt><Shift>k"},
                                                        {"Super+F5", "<Super>F5"},
                                                        {"Alt+Space", "<Alt>space"}}) {
    auto accelerator = parse_accelerator(text);
    ASSERT_TRUE(accelerator.has_value()) << text;
    EXPECT_EQ(gnome_binding(*accelerator), binding) << text;
  }
}

TEST(GnomeCustomShortcut, AddsItsEntryOnceAndKeepsTheUsersOwn) {
  if (!gnome_custom_shortcuts_available()) GTEST_SKIP() << "scripts/setup installs gnome-settings-daemon-common";
  // The user's own custom shortcut, there before.
  const std::string theirs = keybinding_path("custom0/");
  {
    GSettings* settings = g_settings_new_with_path(kCustom, theirs.c_str());
    g_settings_set_string(settings, "command", "gnome-terminal");
    g_object_unref(settings);
    GSettings* media_keys = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
    const gchar* list[] = {theirs.c_str(), nullptr};
    g_settings_set_strv(media_keys, "custom-keybindings", list);
    g_object_unref(media_keys);
  }
  const std::string ours = keybinding_path("kestrin-chat/");
  ASSERT_TRUE(set_gnome_custom_shortcut("kestrin-chat", "Open the chat", "'/opt/my apps/kestrin' --chat",
                                        *parse_accelerator("Ctrl+D"))
                  .has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{theirs, ours}));
  EXPECT_EQ(entry(ours, "name"), "Open the chat");
  EXPECT_EQ(entry(ours, "command"), "'/opt/my apps/kestrin' --chat");
  EXPECT_EQ(entry(ours, "binding"), "<Control>d");
  EXPECT_EQ(entry(theirs, "command"), "gnome-terminal");

  // Asked again with another key: the same entry changes, nothing is added.
  ASSERT_TRUE(set_gnome_custom_shortcut("kestrin-chat", "Open the chat", "/usr/bin/kestrin --chat",
                                        *parse_accelerator("Alt+Shift+K"))
                  .has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{theirs, ours}));
  EXPECT_EQ(entry(ours, "binding"), "<Alt><Shift>k");
  EXPECT_EQ(entry(ours, "command"), "/usr/bin/kestrin --chat");

  // An id that would reach outside our own entry is refused.
  for (const char* id : {"", "../custom0", "a/b", "x y"}) {
    auto refused = set_gnome_custom_shortcut(id, "n", "c", *parse_accelerator("Ctrl+D"));
    EXPECT_FALSE(refused.has_value()) << id;
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{theirs, ours}));
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  // Settings kept in memory for this process only: the machine's stay untouched.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
