#include "glyphon/screen_capture.hpp"

#include <gtest/gtest.h>

namespace glyphon {
namespace {

using platform::Image;

// An image of 16 x 16 whose 8 x 8 cells (2 x 2 pixels each) have the grey
// levels of `cells`.
Image from_cells(const std::array<std::uint8_t, 64>& cells) {
  Image image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 255)};
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint8_t* p = image.rgba.data() + (y * 16 + x) * 4;
      p[0] = p[1] = p[2] = cells[(y / 2) * 8 + x / 2];
    }
  return image;
}

// Cells light where `bits` says, dark elsewhere.
Image from_bits(std::uint64_t bits) {
  std::array<std::uint8_t, 64> cells{};
  for (std::size_t i = 0; i < 64; ++i) cells[i] = (bits >> i) & 1 ? 200 : 20;
  return from_cells(cells);
}

CaptureResult result_of(Image image, std::uint32_t display = 1, std::optional<std::string> title = std::nullopt) {
  return CaptureResult{std::make_shared<const Image>(std::move(image)),
                       display,
                       Rect{},
                       std::move(title),
                       std::nullopt,
                       std::nullopt,
                       TimePoint{}};
}

TEST(PerceptualHash, BitsFollowTheCellsAgainstTheirMean) {
  struct Case {
    const char* what;
    Image image;
    std::uint64_t hash;
  };
  std::array<std::uint8_t, 64> ramp{};
  for (std::size_t i = 0; i < 64; ++i) ramp[i] = static_cast<std::uint8_t>(i * 4);
  const Case cases[] = {
      {"uniform light", Image{8, 8, std::vector<std::uint8_t>(256, 255)}, 0},
      {"uniform dark", Image{8, 8, std::vector<std::uint8_t>(256, 0)}, 0},
      {"first cell only", from_bits(1), 1},
      {"last row", from_bits(0xFF00000000000000ull), 0xFF00000000000000ull},
      {"ramp: the upper half of the cells", from_cells(ramp), 0xFFFFFFFF00000000ull},
      {"empty", Image{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScreenCaptureEngine::compute_perceptual_hash(c.image), c.hash);
  }
  // A large image reduces the same way as its small form.
  Image big{800, 800, std::vector<std::uint8_t>(800 * 800 * 4, 10)};
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 100; ++x) big.rgba[(y * 800 + x) * 4] = 250, big.rgba[(y * 800 + x) * 4 + 1] = 250;
  EXPECT_EQ(ScreenCaptureEngine::compute_perceptual_hash(big), 1u);
}

TEST(ChangeDetection, HashDistanceTitlesAndTheKeptHash) {
  ScreenCaptureEngine engine(ScreenCaptureEngine::Config{}, nullptr);
  EXPECT_TRUE(engine.has_content_changed(result_of(from_bits(0))));      // first sight
  EXPECT_FALSE(engine.has_content_changed(result_of(from_bits(0))));     // distance 0
  EXPECT_FALSE(engine.has_content_changed(result_of(from_bits(0x7F))));  // 7 bits
  EXPECT_TRUE(engine.has_content_changed(result_of(from_bits(0xFF))));   // 8 bits
  // The kept hash is the last accepted one: two steps of 5 bits each.
  EXPECT_FALSE(engine.has_content_changed(result_of(from_bits(0xFF ^ 0x1F00))));
  EXPECT_TRUE(engine.has_content_changed(result_of(from_bits(0xFF ^ 0x1F00 ^ 0x3E000))));
  // Another display has its own hash.
  EXPECT_TRUE(engine.has_content_changed(result_of(from_bits(0), 2)));

  // Titles: the first goes on to the hash test, a different one is a change.
  const Image same = from_bits(0xF0F0);
  EXPECT_TRUE(engine.has_content_changed(result_of(same, 3, "a")));
  EXPECT_FALSE(engine.has_content_changed(result_of(same, 3, "a")));
  EXPECT_TRUE(engine.has_content_changed(result_of(same, 3, "b")));
  EXPECT_FALSE(engine.has_content_changed(result_of(same, 3)));  // no title: the last stays "b"
  EXPECT_EQ(engine.last_window_title(), "b");
  engine.clear_hash_cache();
  EXPECT_TRUE(engine.last_image_hashes().empty());
  EXPECT_TRUE(engine.has_content_changed(result_of(same, 3, "b")));
  EXPECT_EQ(engine.last_window_title(), "b");

  ScreenCaptureEngine every(ScreenCaptureEngine::Config{CaptureMode::all_displays, 1.0, 0}, nullptr);
  EXPECT_TRUE(every.has_content_changed(result_of(same)));
  EXPECT_TRUE(every.has_content_changed(result_of(same)));
}

TEST(ScreenCapture, WindowsDisplaysAndBlockedWindowsOnTheScriptedServer) {
  auto server = std::make_shared<platform::FakeWindowServer>();
  platform::DisplayRecord main{5, "HDMI-1", {0, 0, 400, 200}, true, false, 1.0};
  platform::DisplayRecord side{6, "DP-1", {400, 0, 400, 200}, false, false, 2.0};
  server->set_displays({main, side}, {{5, Image{400, 200, std::vector<std::uint8_t>(400 * 200 * 4, 255)}},
                                      {6, Image{400, 200, std::vector<std::uint8_t>(400 * 200 * 4, 255)}}});
  platform::WindowRecord small{1,    "Small",         10, "org.example.App", "App", platform::kLayerNormal,
                               true, {0, 0, 100, 300}};
  platform::WindowRecord floating{2,    "Tool",          10, "org.example.App", "App", platform::kLayerFloating,
                                  true, {0, 0, 300, 300}};
  platform::WindowRecord secret{3, "Vault", 11, "KeePassXC", "KeePassXC", platform::kLayerNormal, true, {2, 2, 10, 10}};
  server->add_window(small, Image{100, 300, std::vector<std::uint8_t>(100 * 300 * 4, 1)});
  server->add_window(floating, Image{300, 300, std::vector<std::uint8_t>(300 * 300 * 4, 1)});
  server->add_window(secret);
  ScreenCaptureEngine engine(ScreenCaptureEngine::Config{}, server);
  EXPECT_TRUE(engine.has_screen_capture_permission());
  auto info = engine.get_display_info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1].name, "Display 6");
  EXPECT_EQ(info[1].resolution(), "800x400");

  // No focus: no window, and the main display is the active one.
  EXPECT_FALSE(engine.capture_active_window());
  EXPECT_EQ(engine.get_active_display(), 5u);
  // The focused application's windows are too small or not on layer 0.
  server->set_focus(1);
  EXPECT_FALSE(engine.capture_active_window());
  platform::WindowRecord good{
      4, "Good", 10, "org.example.App", "App", platform::kLayerNormal, true, {420, 20, 200, 150}};
  server->add_window(good, Image{200, 150, std::vector<std::uint8_t>(200 * 150 * 4, 9)});
  auto window = engine.capture_active_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->window_title, "Good");
  EXPECT_EQ(window->application_bundle_id, "org.example.App");
  EXPECT_EQ(window->width(), 200);
  EXPECT_EQ(engine.get_active_display(), 6u);  // the first window's centre lies on display 6

  // Every display; the blocked window is filled black in display 5's image.
  engine.set_blocked_windows([](const platform::WindowRecord& w) { return w.app_id == "KeePassXC"; });
  auto all = engine.capture_all_displays();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) {
    const auto& img = *r.image;
    const std::uint8_t* inside = img.rgba.data() + (5 * img.width + 5) * 4;
    const std::uint8_t* outside = img.rgba.data() + (15 * img.width + 15) * 4;
    EXPECT_EQ(inside[0], r.display_id == 5 ? 0 : 255);
    EXPECT_EQ(outside[0], 255);
  }
  server->set_capture_allowed(false);
  EXPECT_FALSE(engine.has_screen_capture_permission());
}

}  // namespace
}  // namespace glyphon
