// Discovery of the installed applications over generated XDG folders: what
// counts as an application, its id (the same one the window identity gives
// the program), its name, its icon as a whole bounded PNG, and the writes
// into a real store.

#include "kestrin/apps/discovery.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/app_identity.hpp"
#include "platform/proc.hpp"
#include "platform/testing/desktop_session.hpp"
#include "platform/window_server.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 0x7f);
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  write(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string entry(std::string_view body) {
  return "[Desktop Entry]\n" + std::string(body);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("discovery-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_data_ = root_ / "home-data";
    system_ = root_ / "usr-share";
    local_ = root_ / "usr-local-share";
    folders_.icon_data_dirs = {home_data_, local_, system_};
    folders_.application_dirs = {system_ / "applications", local_ / "applications", home_data_ / "applications"};
  }
  void TearDown() override { fs::remove_all(root_); }

  const ScannedApp* find(const AppScanResult& r, std::string_view id, std::size_t nth = 0) {
    for (const auto& a : r.apps)
      if (a.bundle_id == id && nth-- == 0) return &a;
    return nullptr;
  }

  fs::path root_, home_data_, system_, local_;
  ScanFolders folders_;
};

TEST_F(DiscoveryTest, ScansDesktopEntriesIntoApplicationsWithTheirIdsNamesAndIcons) {
  const auto small = make_png(48, 48);
  const auto large = make_png(256, 256);
  write(system_ / "applications/org.example.Editor.desktop",
        entry("Type=Application\nName=Editor\nName[de]=Bearbeiter\nIcon=org.example.Editor\nExec=editor\n"));
  write(system_ / "icons/hicolor/48x48/apps/org.example.Editor.png", small);
  write(local_ / "icons/hicolor/256x256/apps/org.example.Editor.png", large);
  // No name: the file's own name; an absolute icon path.
  write(system_ / "applications/nameless.desktop",
        entry("Type=Application\nIcon=" + (root_ / "abs.png").string() + "\n"));
  write(root_ / "abs.png", small);
  // Nested folders give prefixed ids, as the desktop names them.
  write(system_ / "applications/kde4/dolphin.desktop", entry("Type=Application\nName=Dolphin\n"));
  // Not applications: a link, entries the menus hide, another extension.
  write(system_ / "applications/site.desktop", entry("Type=Link\nName=Site\nURL=https://example.com\n"));
  write(system_ / "applications/handler.desktop", entry("Type=Application\nName=Handler\nNoDisplay=true\n"));
  write(system_ / "applications/gone.desktop", entry("Type=Application\nName=Gone\nHidden=true\n"));
  write(system_ / "applications/notes.DESKTOP", entry("Type=Application\nName=Notes\n"));
  // Unusable: no entry group type, no entry group at all.
  write(system_ / "applications/broken.desktop", "[Desktop Entry]\nName=Broken\n");
  write(system_ / "applications/other.desktop", "[Other Group]\nType=Application\n");
  // A pipe named like an entry neither blocks the scan nor counts as one.
  ASSERT_EQ(::mkfifo((system_ / "applications/pipe.desktop").c_str(), 0600), 0);
  // The user's own copy of an installed entry comes last.
  write(home_data_ / "applications/org.example.Editor.desktop", entry("Type=Application\nName=My Editor\n"));

  const AppScanResult r = scan_applications(folders_);
  // The local folder has no "applications" folder: not scanned.
  EXPECT_EQ(r.scanned_paths,
            (std::vector<std::string>{(system_ / "applications").string(), (home_data_ / "applications").string()}));
  EXPECT_EQ(r.failed, 3u);
  std::vector<std::string> ids;
  for (const auto& a : r.apps) ids.push_back(a.bundle_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kde4-dolphin", "nameless", "org.example.Editor", "org.example.Editor"}));

  const ScannedApp* editor = find(r, "org.example.Editor");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->name, "Editor");
  EXPECT_EQ(editor->path, (system_ / "applications/org.example.Editor.desktop").string());
  // The largest theme size wins, whichever data folder holds it.
  EXPECT_EQ(editor->icon_png, large);
  const ScannedApp* mine = find(r, "org.example.Editor", 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->name, "My Editor");
  EXPECT_FALSE(mine->icon_png.has_value());
  EXPECT_EQ(find(r, "nameless")->name, "nameless");
  EXPECT_EQ(find(r, "nameless")->icon_png, small);
  EXPECT_EQ(find(r, "kde4-dolphin")->name, "Dolphin");
}

TEST_F(DiscoveryTest, IconsAreWholePngFilesWithinTheBound) {
  const auto good = make_png(32, 32);
  auto cut = good;
  cut.resize(cut.size() - 20);
  auto corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0xff;
  struct Case {
    std::string name;
    std::string icon_value;
    std::vector<std::uint8_t> bytes;
    std::string file;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"good", "good", good, "icons/hicolor/32x32/apps/good.png", true},
      {"named with its extension", "ext.png", good, "icons/hicolor/32x32/apps/ext.png", true},
      {"pixmaps", "pix", good, "pixmaps/pix.png", true},
      {"cut", "cut", cut, "icons/hicolor/32x32/apps/cut.png", false},
      {"corrupt", "corrupt", corrupt, "icons/hicolor/32x32/apps/corrupt.png", false},
      {"too wide", "wide", make_png(kMaxIconSide + 1, 1), "icons/hicolor/1024x1024/apps/wide.png", false},
      {"largest allowed", "big", make_png(kMaxIconSide, 2), "icons/hicolor/1024x1024/apps/big.png", true},
      {"a scalable icon that does not draw", "svg", std::vector<std::uint8_t>{'<', 's', 'v', 'g'},
       "icons/hicolor/scalable/apps/svg.svg", false},
      {"not a png", "fake", std::vector<std::uint8_t>{'<', 's', 'v', 'g', '/', '>'},
       "icons/hicolor/32x32/apps/fake.png", false},
      {"outside the theme", "../../../escape", good, "escape.png", false},
  };
  for (const auto& c : cases) write(system_ / c.file, c.bytes);
  for (const auto& c : cases) {
    const auto icon = find_icon(c.icon_value, folders_.icon_data_dirs);
    EXPECT_EQ(icon.has_value(), c.kept) << c.name;
    if (c.kept && icon) {
      EXPECT_EQ(*icon, c.bytes) << c.name;
    }
  }
  // A file above the read limit is not read at all.
  std::vector<std::uint8_t> huge = good;
  huge.resize(kMaxScannedIconBytes + 1, 0);
  write(system_ / "icons/hicolor/16x16/apps/huge.png", huge);
  EXPECT_FALSE(find_icon("huge", folders_.icon_data_dirs).has_value());
}

// The id a window of the program gets from the identity function is the id
// discovery stores: through StartupWMClass, a GTK application id, and a
// process started from the entry by the desktop.
TEST_F(DiscoveryTest, IdsAreTheOnesTheWindowIdentityGives) {
  write(system_ / "applications/org.example.Viewer.desktop",
        entry("Type=Application\nName=Viewer\nStartupWMClass=ViewerMain\n"));
  write(home_data_ / "applications/vendor/tool.desktop", entry("Type=Application\nName=Tool\nStartupWMClass=tool-x\n"));
  write(system_ / "applications/org.gnome.Example.desktop", entry("Type=Application\nName=Example\n"));
  const AppScanResult r = scan_applications(folders_);
  ASSERT_EQ(r.apps.size(), 3u);

  const auto entries = platform::DesktopEntries::from_data_dirs(folders_.icon_data_dirs);
  const platform::ProcReader proc;
  platform::WindowClues viewer;
  viewer.wm_class = "ViewerMain";
  viewer.wm_class_instance = "viewer";
  EXPECT_EQ(platform::application_id(viewer, proc, entries).id, find(r, "org.example.Viewer")->bundle_id);
  platform::WindowClues tool;
  tool.wm_class = "tool-x";
  EXPECT_EQ(platform::application_id(tool, proc, entries).id, "vendor-tool");
  ASSERT_NE(find(r, "vendor-tool"), nullptr);
  platform::WindowClues gtk;
  gtk.gtk_application_id = "org.gnome.Example";
  EXPECT_EQ(platform::application_id(gtk, proc, entries).id, find(r, "org.gnome.Example")->bundle_id);

  // A real process launched from the entry, as a desktop's launcher does.
  const fs::path launched = home_data_ / "applications/vendor/tool.desktop";
  const std::string command =
      "GIO_LAUNCHED_DESKTOP_FILE='" + launched.string() + "' GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec sleep 30";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The shell replaces itself with sleep; its environment is read from /proc.
  std::string id;
  for (int i = 0; i < 500 && id != "vendor-tool"; ++i) {
    id = platform::application_id_of_process(pid, proc, platform::DesktopEntries{}).id;
    if (id != "vendor-tool") std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(id, "vendor-tool");
}

// What a desktop installs beside its programs: a program's settings dialog
// with an entry of its own is no application, and a program that ships only
// a scalable icon gets that icon drawn as a PNG.
TEST_F(DiscoveryTest, SettingsDialogsAreLeftOutAndScalableIconsAreDrawn) {
  write(system_ / "applications/org.example.pad.desktop",
        entry("Type=Application\nName=Pad\nIcon=org.example.pad\nCategories=Utility;TextEditor;GTK;\n"));
  write(system_ / "applications/org.example.pad-settings.desktop",
        entry("Type=Application\nName=Text Editor Settings\nIcon=org.example.pad\nExec=pad --preferences\n"
              "Categories=XFCE;GTK;Settings;DesktopSettings;X-XFCE-SettingsDialog;X-XFCE-PersonalSettings;\n"));
  write(system_ / "applications/org.example.settings.desktop",
        entry("Type=Application\nName=Settings\nCategories=GTK;Settings;\n"));
  write(system_ / "icons/hicolor/scalable/apps/org.example.pad.svg",
        std::string_view(R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">)"
                         R"(<rect width="48" height="48" rx="8" fill="#2a7"/></svg>)"));
  write(system_ / "icons/hicolor/scalable/apps/broken.svg", std::string_view("<svg"));
  write(system_ / "applications/broken-icon.desktop", entry("Type=Application\nName=Broken icon\nIcon=broken\n"));

  const AppScanResult r = scan_applications(folders_);
  std::vector<std::string> names;
  for (const auto& a : r.apps) names.push_back(a.name);
  // A settings manager of its own is still an application.
  EXPECT_EQ(names, (std::vector<std::string>{"Broken icon", "Pad", "Settings"}));
  const ScannedApp* pad = find(r, "org.example.pad");
  ASSERT_NE(pad, nullptr);
  ASSERT_TRUE(pad->icon_png.has_value());
  EXPECT_EQ(checked_png(*pad->icon_png), pad->icon_png);
  EXPECT_FALSE(find(r, "broken-icon")->icon_png.has_value());
}

class DiscoveryStoreTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    fs::create_directories(root_);
    store::PoolSettings settings;
    settings.max_size = 2;
    settings.connection_timeout = 300ms;
    auto pool = store::DatabasePool::build(root_ / "conversations.db", settings);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    write(system_ / "applications/a.desktop", entry("Type=Application\nName=A\nIcon=a\n"));
    write(system_ / "icons/hicolor/16x16/apps/a.png", make_png(16, 16));
    write(system_ / "applications/b.desktop", entry("Type=Application\nName=B\n"));
    write(home_data_ / "applications/b.desktop", entry("Type=Application\nName=B mine\nIcon=a\n"));
  }

  // The pool goes first: its threads may still open connections (and with
  // them the journal files) inside the folder that is then removed.
  void TearDown() override {
    pool_.reset();
    DiscoveryTest::TearDown();
  }

  std::vector<DiscoveredApplication> rows() {
    auto conn = pool_->get_connection();
    auto all = store::list_applications(conn->db());
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<DiscoveredApplication>{};
  }

  std::shared_ptr<store::DatabasePool> pool_;
};

TEST_F(DiscoveryStoreTest, KnownApplicationsKeepTheirRowAndStatusAndTakeTheNewScan) {
  auto first = write_scan(pool_.get(), scan_applications(folders_), OnStoreFailure::stop);
  ASSERT_TRUE(first.has_value());
  // The id installed twice: one new, then the user's copy updates it.
  EXPECT_EQ(first->total, 3u);
  EXPECT_EQ(first->created, 2u);
  EXPECT_EQ(first->updated, 1u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].bundle_id, "b");
  EXPECT_EQ(stored[1].display_name, "B mine");
  EXPECT_EQ(stored[1].app_path, (home_data_ / "applications/b.desktop").string());
  EXPECT_TRUE(stored[1].icon_data.has_value());

  {
    auto conn = pool_->get_connection();
    stored[0].status = store::AppStatus::Blacklisted;
    ASSERT_TRUE(store::upsert_discovered_application(conn->db(), stored[0]).has_value());
  }
  fs::remove(home_data_ / "applications/b.desktop");
  auto second = write_scan(pool_.get(), scan_applications(folders_), OnStoreFailure::keep_going);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created, 0u);
  EXPECT_EQ(second->updated, 2u);
  const auto again = rows();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].id, stored[0].id);
  EXPECT_EQ(again[0].status, store::AppStatus::Blacklisted);
  EXPECT_EQ(again[1].id, stored[1].id);
  EXPECT_EQ(again[1].display_name, "B");
  // This scan found no icon for it: the stored one goes.
  EXPECT_FALSE(again[1].icon_data.has_value());
}

// A look-up that fails must not write the application under a new id: it may
// already have a row, with the user's decision on it.
TEST_F(DiscoveryStoreTest, AFailedLookUpLeavesTheApplicationUnwritten) {
  ASSERT_TRUE(write_scan(pool_.get(), scan_applications(folders_), OnStoreFailure::stop).has_value());
  {
    // Both connections taken: every look-up of the run fails.
    auto held1 = pool_->get_connection();
    auto held2 = pool_->get_connection();
    ASSERT_TRUE(held1.has_value());
    ASSERT_TRUE(held2.has_value());
    auto kept = write_scan(pool_.get(), scan_applications(folders_), OnStoreFailure::keep_going);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->skipped, 3u);
    EXPECT_EQ(kept->created, 0u);
    auto stopped = write_scan(pool_.get(), scan_applications(folders_), OnStoreFailure::stop);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().lead, "Failed to check existing app");
  }
  EXPECT_EQ(rows().size(), 2u);
}

// The list is in name order whatever the case a program writes its name in.
TEST_F(DiscoveryStoreTest, TheListIsInNameOrderWhateverTheCase) {
  write(system_ / "applications/org.gnome.gedit.desktop", entry("Type=Application\nName=gedit\n"));
  write(system_ / "applications/zed.desktop", entry("Type=Application\nName=Zed\n"));
  ASSERT_TRUE(write_scan(pool_.get(), scan_applications(folders_), OnStoreFailure::stop).has_value());
  std::vector<std::string> names;
  for (const auto& app : rows()) names.push_back(app.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B mine", "gedit", "Zed"}));
}

TEST_F(DiscoveryStoreTest, WithoutAStoreEveryApplicationIsNewAndNothingIsWritten) {
  auto counts = write_scan(nullptr, scan_applications(folders_), OnStoreFailure::keep_going);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->created, 3u);
  EXPECT_TRUE(rows().empty());
}

// Real windows on a desktop of their own: the window server names each by the
// id discovery stored for its program.
TEST(DiscoveryOnADesktop, WindowsOfDiscoveredProgramsCarryTheirIds) {
  auto desktop = platform::testing::DesktopSession::start({.accessibility = false});
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  (*desktop)->home().apply();
  const fs::path data = (*desktop)->home().data();
  ::setenv("XDG_DATA_DIRS", ((*desktop)->home().root() / "no-system-data").c_str(), 1);
  write(data / "applications/org.example.Viewer.desktop",
        entry("Type=Application\nName=Viewer\nStartupWMClass=ViewerMain\n"));
  write(data / "applications/org.example.Gtk.desktop", entry("Type=Application\nName=Gtk\n"));
  const AppScanResult scan = scan_applications();
  ASSERT_EQ(scan.apps.size(), 2u);

  auto viewer = platform::testing::GtkTestWindow::open(**desktop, {.title = "Viewer", .wm_class = "ViewerMain"});
  ASSERT_TRUE(viewer.has_value()) << viewer.error();
  auto gtk = platform::testing::GtkTestWindow::open(**desktop, {.title = "Gtk", .application_id = "org.example.Gtk"});
  ASSERT_TRUE(gtk.has_value()) << gtk.error();
  auto server = platform::open_x11_window_server((*desktop)->display());
  ASSERT_TRUE(server.has_value());
  auto windows = (*server)->windows();
  ASSERT_TRUE(windows.has_value());
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& w : *windows)
    if (w.title == "Gtk" || w.title == "Viewer") seen.emplace_back(w.title, w.app_id);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Gtk", scan.apps[0].bundle_id},
                                                                    {"Viewer", scan.apps[1].bundle_id}}));
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace kestrin
