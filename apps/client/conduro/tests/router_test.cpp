#include "conduro/router.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "fake_windows.hpp"
#include "support/log.hpp"

namespace conduro {
namespace {

using testing::Scene;
using testing::SceneSource;
using testing::window;

struct Captured {
  std::shared_ptr<support::log::MemorySink> err = std::make_shared<support::log::MemorySink>();
  std::shared_ptr<support::log::MemorySink> out = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink err_scope{support::log::Stream::err, err};
  support::log::ScopedSink out_scope{support::log::Stream::out, out};
};

// A router over a scripted scene, with reader programs that are missing.
struct Fixture {
  std::shared_ptr<Scene> scene = std::make_shared<Scene>();
  Conduro make(Config config = {}) {
    return Conduro(std::move(config), std::make_unique<SceneSource>(scene), Pellix("/nonexistent/pellix"),
                   Glyphon("/nonexistent/glyphon"));
  }
};

TEST(RouterState, InitClassifiesEveryWindow) {
  Fixture f;
  f.scene->displays = {{0, 0, 1920, 1080, 1}};
  f.scene->windows = {window(1, "Inbox", "thunderbird"), window(2, "Page", "google-chrome"),
                      window(3, "Shell", "org.gnome.Terminal", 1, false), window(4, "Untitled", "")};
  f.scene->frontmost = 1;
  ::unsetenv("PELLIX_PATH");
  ::setenv("GLYPHON_PATH", "/opt/glyphon", 1);
  Captured captured;
  auto router = f.make();
  router.init();
  ::unsetenv("GLYPHON_PATH");

  EXPECT_EQ(
      captured.err->lines(),
      (std::vector<std::string>{
          "[router] GLYPHON_PATH: /opt/glyphon",
          "[router] ⚠️  Pellix not found - run: cmake --build <build folder> --target pellix, or set PELLIX_PATH",
          "[router] ⚠️  Glyphon not found - run: cmake --build <build folder> --target glyphon, or set "
          "GLYPHON_PATH",
          "[router] Tracking window: Inbox | bundle_id: thunderbird | extractor: Accessibility | chrome_state: "
          "n/a | on_screen: true | blocked: false",
          "[router] Tracking window: Page | bundle_id: google-chrome | extractor: Chrome | chrome_state: "
          "OcrFallback | on_screen: true | blocked: false",
          "[router] Tracking window: Shell | bundle_id: org.gnome.Terminal | extractor: Ocr | chrome_state: "
          "n/a | on_screen: false | blocked: true",
          "[router] Tracking window: Untitled | bundle_id:  | extractor: Ocr | chrome_state: n/a | on_screen: "
          "true | blocked: false",
          "[router] Initialized with 1 displays, 4 windows"}));
  ASSERT_EQ(router.window_states.size(), 4u);
  EXPECT_EQ(router.window_states.at(2).chrome_state, ChromeState(OcrFallback{}));
  EXPECT_EQ(router.window_states.at(1).chrome_state, ChromeState(NotApplicable{}));
  EXPECT_EQ(router.window_tracker.get_active_window()->window_id, 1u);
}

TEST(RouterState, SwitchedOffExtractorsReportNothingAndNoWindowsCountZero) {
  Fixture f;
  Config config;
  config.extractors.accessibility_enabled = config.extractors.ocr_enabled = false;
  ::unsetenv("PELLIX_PATH");
  ::unsetenv("GLYPHON_PATH");
  Captured captured;
  auto router = f.make(config);
  router.init();
  EXPECT_EQ(captured.err->lines(), std::vector<std::string>{"[router] Initialized with 0 displays, 0 windows"});
}

TEST(RouterState, ReclassifyingResetsTheWindowsRecord) {
  Fixture f;
  Captured captured;
  auto router = f.make();
  router.init_window_state(window(5, "A", "org.a"));
  auto& state = router.window_states.at(5);
  state.last_content_hash = "ab";
  state.last_extraction = support::UtcTime::from_unix(10);
  state.extraction_count = 3;
  router.init_window_state(window(5, "A again", "org.a"));
  const auto& fresh = router.window_states.at(5);
  EXPECT_EQ(fresh.info.title, "A again");
  EXPECT_FALSE(fresh.last_content_hash || fresh.last_extraction);
  EXPECT_EQ(fresh.extraction_count, 0u);
}

TEST(RouterState, BlocklistCommandsAndWindowFlags) {
  Fixture f;
  Config config;
  config.privacy.blocked_apps = {};
  Captured captured;
  auto router = f.make(config);
  router.init_window_state(window(1, "a", "org.example.app"));
  router.init_window_state(window(2, "b", "org.example.other"));
  router.init_window_state(window(3, "c", "org.gnome.Terminal"));
  router.init_window_state(window(4, "d", "bad["));

  // Marks windows with exactly that id, also when the pattern is refused.
  router.block_app("bad[");
  EXPECT_TRUE(router.window_states.at(4).blocked);
  EXPECT_TRUE(router.privacy_filter.blocked_apps().empty());
  // A wildcard marks only exact ids at once; the rest wait for a sync.
  router.block_app("org.example.*");
  EXPECT_FALSE(router.window_states.at(1).blocked);
  router.sync_blocklist({});
  EXPECT_TRUE(router.window_states.at(1).blocked);
  EXPECT_TRUE(router.window_states.at(2).blocked);
  EXPECT_FALSE(router.window_states.at(4).blocked);  // recomputed from the filter

  // Unblocking follows the filter: the wildcard still blocks the window.
  router.unblock_app("org.example.app");
  EXPECT_TRUE(router.window_states.at(1).blocked);
  router.unblock_app("org.example.*");
  router.unblock_app("org.example.app");
  EXPECT_FALSE(router.window_states.at(1).blocked);

  // An always-blocked application is never cleared, nor read.
  router.unblock_app("org.gnome.Terminal");
  EXPECT_TRUE(router.window_states.at(3).blocked);
  router.window_states.at(3).blocked = false;
  EXPECT_FALSE(router.may_extract(3));
  EXPECT_TRUE(router.may_extract(1));
  // Window 2 keeps the flag the wildcard gave it until the next sync.
  EXPECT_FALSE(router.may_extract(2));
  EXPECT_FALSE(router.may_extract(99));

  // Sync adds only what is not already blocked, and never removes.
  router.sync_blocklist({"org.example.app", "org.example.app", "com.1password.1password"});
  EXPECT_EQ(router.privacy_filter.blocked_apps(), std::vector<std::string>{"org.example.app"});
  router.sync_blocklist({});
  EXPECT_TRUE(router.window_states.at(1).blocked);
  EXPECT_FALSE(router.window_states.at(2).blocked);
}

TEST(RouterState, CleanupKeepsHashesOfLiveWindowsOnly) {
  Fixture f;
  Captured captured;
  auto router = f.make();
  router.init_window_state(window(1, "a", "org.a"));
  Image white{2, 2, std::vector<std::uint8_t>(16, 255)};
  router.change_detector.has_changed(1, white);
  router.change_detector.has_changed(2, white);  // no state
  router.cleanup();
  EXPECT_FALSE(router.change_detector.has_changed(1, white));
  EXPECT_TRUE(router.change_detector.has_changed(2, white));
}

}  // namespace
}  // namespace conduro
