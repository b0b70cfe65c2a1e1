// The application id of windows and processes, on fixture /proc trees and
// desktop files in temporary data folders.
#include "platform/app_identity.hpp"

#include <gtest/gtest.h>

#include "proc_fixture.hpp"

namespace {

using platform::AppId;
using platform::DesktopEntries;
using platform::IdentitySource;
using platform::ProcReader;
using platform::WindowClues;
using platform_test::TempDir;
using platform_test::write_file;

std::string desktop_entry(std::string_view wm_class, std::string_view extra = {}) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Test\nExec=test\n";
  if (!wm_class.empty()) text += "StartupWMClass=" + std::string(wm_class) + "\n";
  text += extra;
  return text;
}

class AppIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two data folders: the user's first, then the system's.
    write_file(dir_ / "home/applications/org.example.Mine.desktop", desktop_entry("Shadowed-Class"));
    write_file(dir_ / "home/applications/org.example.Editor.desktop", desktop_entry("Editor-Main"));
    write_file(dir_ / "system/applications/org.example.Editor.desktop", desktop_entry("Old-Editor-Class"));
    write_file(dir_ / "system/applications/org.example.Mine.desktop", desktop_entry("Mine-Class"));
    write_file(dir_ / "system/applications/kde4/dolphin.desktop", desktop_entry("Dolphin"));
    write_file(dir_ / "system/applications/zz-viewer.desktop", desktop_entry("viewer"));
    write_file(dir_ / "system/applications/removed.desktop", desktop_entry("Removed", "Hidden=true\n"));
    write_file(dir_ / "system/applications/no-class.desktop", desktop_entry(""));
    entries_ = DesktopEntries::from_data_dirs({dir_ / "home", dir_ / "system"});

    using platform_test::FakeProcess;
    // A flatpak sandbox, launched from its desktop file, with a WM_CLASS.
    add({.pid = 100,
         .comm = "flatpak-app",
         .argv = {"/app/bin/flatpak-app"},
         .environ = {"GIO_LAUNCHED_DESKTOP_FILE=/var/lib/flatpak/exports/share/"
                     "applications/org.flat.App.desktop",
                     "GIO_LAUNCHED_DESKTOP_FILE_PID=100"},
         .flatpak_info = "[Application]\nname=org.flat.App\nruntime=runtime/"
                         "org.gnome.Platform/x86_64/45\n"});
    // Started by the desktop from its desktop file.
    add({.pid = 200,
         .comm = "editor",
         .argv = {"/usr/bin/editor"},
         .environ = {"HOME=/home/u",
                     "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/"
                     "org.example.Editor.desktop",
                     "GIO_LAUNCHED_DESKTOP_FILE_PID=200"}});
    // A shell inside a terminal that was started from a desktop file: the
    // variables are inherited and name the terminal's pid, not this one.
    add({.pid = 300,
         .comm = "bash",
         .argv = {"bash"},
         .environ = {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/"
                     "org.gnome.Terminal.desktop",
                     "GIO_LAUNCHED_DESKTOP_FILE_PID=299"}});
    // A launcher that does not name the pid.
    add({.pid = 400,
         .comm = "viewer",
         .argv = {"viewer"},
         .environ = {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/kde4/"
                     "dolphin.desktop"}});
    // Nothing but its process.
    add({.pid = 500, .comm = "kestrin-document", .argv = {"/usr/libexec/kestrin-document-holder", "--x"}});
  }

  void add(const platform_test::FakeProcess& p) { platform_test::add_process(dir_ / "proc", p); }

  AppId id(WindowClues clues) const { return platform::application_id(clues, ProcReader(dir_ / "proc"), entries_); }

  TempDir dir_;
  DesktopEntries entries_;
};

TEST_F(AppIdentityTest, EachSourceInItsOrder) {
  struct Case {
    const char* name;
    WindowClues clues;
    AppId expected;
  };
  const Case cases[] = {
      {"the GTK application id comes first",
       {.gtk_application_id = "org.gtk.Id", .wm_class_instance = "editor", .wm_class = "Editor", .pid = 100},
       {"org.gtk.Id", IdentitySource::gtk_application_id}},
      {"an installed GTK application id comes first also when an entry claims the class",
       {.gtk_application_id = "org.example.Mine", .wm_class = "Editor-Main", .pid = 100},
       {"org.example.Mine", IdentitySource::gtk_application_id}},
      {"a GTK id no entry has gives way to the entry that claims the window's class (one office process's programs)",
       {.gtk_application_id = "org.office", .wm_class_instance = "office", .wm_class = "Dolphin", .pid = 100},
       {"kde4-dolphin", IdentitySource::startup_wm_class}},
      {"a GTK id of a hidden entry is not installed",
       {.gtk_application_id = "removed", .wm_class = "viewer"},
       {"zz-viewer", IdentitySource::startup_wm_class}},
      {"the flatpak id before the launching desktop file and WM_CLASS",
       {.wm_class_instance = "x", .wm_class = "Editor-Main", .pid = 100},
       {"org.flat.App", IdentitySource::flatpak}},
      {"the launching desktop file of this very process",
       {.wm_class = "Mine-Class", .pid = 200},
       {"org.example.Editor", IdentitySource::launched_desktop_file}},
      {"inherited launch variables naming another pid are passed over",
       {.wm_class = "Editor-Main", .pid = 300},
       {"org.example.Editor", IdentitySource::startup_wm_class}},
      {"a launch without a pid variable still counts, with a nested folder's "
       "id",
       {.pid = 400},
       {"kde4-dolphin", IdentitySource::launched_desktop_file}},
      {"StartupWMClass of the first data folder hides the later folder's entry",
       {.wm_class = "Old-Editor-Class"},
       {"Old-Editor-Class", IdentitySource::wm_class}},
      {"the later folder's entry of another id is found",
       {.wm_class = "Dolphin"},
       {"kde4-dolphin", IdentitySource::startup_wm_class}},
      {"the instance part matches when the class part does not",
       {.wm_class_instance = "viewer", .wm_class = "Viewer"},
       {"zz-viewer", IdentitySource::startup_wm_class}},
      {"a hidden entry maps nothing", {.wm_class = "Removed"}, {"Removed", IdentitySource::wm_class}},
      {"an unknown WM_CLASS stands for itself, class before instance",
       {.wm_class_instance = "navigator", .wm_class = "Firefox-esr"},
       {"Firefox-esr", IdentitySource::wm_class}},
      {"only an instance part", {.wm_class_instance = "navigator"}, {"navigator", IdentitySource::wm_class}},
      {"a process named only by itself: its full name, not comm",
       {.pid = 500},
       {"kestrin-document-holder", IdentitySource::process_name}},
      {"a vanished process and no clues name nothing", {.pid = 999}, {}},
      {"no clues at all", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(id(c.clues), c.expected) << c.name;
  EXPECT_EQ(platform::application_id_of_process(200, ProcReader(dir_ / "proc"), entries_),
            (AppId{"org.example.Editor", IdentitySource::launched_desktop_file}));
}

TEST(DesktopFileIdTest, PathsBelowApplicationsFolders) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/share/applications/org.gnome.Nautilus.desktop", "org.gnome.Nautilus"},
      {"/usr/share/applications/kde4/dolphin.desktop", "kde4-dolphin"},
      {"/home/u/.local/share/applications/wine/Programs/x.desktop", "wine-Programs-x"},
      {"/opt/app/launcher.desktop", "launcher"},
      {"plain.desktop", "plain"},
      {"/usr/share/applications/no-suffix", "no-suffix"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(platform::desktop_file_id(path), id) << path;
}

TEST(DesktopEntriesTest, DataFoldersComeFromTheEnvironment) {
  TempDir dir;
  write_file(dir / "data-home/applications/a.desktop", desktop_entry("A-Class"));
  write_file(dir / "share/applications/b.desktop", desktop_entry("B-Class"));
  platform_test::ScopedEnv home("HOME", (dir / "home").c_str());
  {
    platform_test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data-home").c_str());
    platform_test::ScopedEnv data_dirs("XDG_DATA_DIRS", ("relative:" + (dir / "share").string()).c_str());
    EXPECT_EQ(platform::xdg_data_dirs(), (std::vector<std::filesystem::path>{dir / "data-home", dir / "share"}));
    auto entries = DesktopEntries::from_environment();
    EXPECT_EQ(entries.id_for_wm_class("A-Class"), "a");
    EXPECT_EQ(entries.id_for_wm_class("B-Class"), "b");
    EXPECT_EQ(entries.id_for_wm_class(""), std::nullopt);
  }
  platform_test::ScopedEnv data_home("XDG_DATA_HOME", nullptr);
  platform_test::ScopedEnv data_dirs("XDG_DATA_DIRS", nullptr);
  EXPECT_EQ(platform::xdg_data_dirs(),
            (std::vector<std::filesystem::path>{dir / "home/.local/share", "/usr/local/share", "/usr/share"}));
}

}  // namespace
