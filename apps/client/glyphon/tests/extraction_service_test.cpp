#include "glyphon/extraction_service.hpp"
#include "support/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace glyphon {
namespace {

namespace fs = std::filesystem;
using platform::Image;

class SysRoot {
 public:
  SysRoot() {
    fs::create_directories(root_ / "power_supply");
    fs::create_directories(root_ / "thermal");
  }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text << "\n";
  }
  void battery(const std::string& status) {
    write("power_supply/AC/type", "Mains");
    write("power_supply/BAT0/type", "Battery");
    write("power_supply/BAT0/status", status);
  }
  void hot(bool on) {
    write("thermal/thermal_zone0/temp", on ? "99000" : "40000");
    write("thermal/thermal_zone0/trip_point_0_type", "passive");
    write("thermal/thermal_zone0/trip_point_0_temp", "50000");
    write("thermal/thermal_zone0/trip_point_1_type", "hot");
    write("thermal/thermal_zone0/trip_point_1_temp", "90000");
  }
  [[nodiscard]] const fs::path& path() const { return root_; }

 private:
  support::testing::TempDir temp_{"glyphon-sys"};
  fs::path root_ = temp_.path();
};

const std::string kText = "Quarterly planning notes for the platform team and its next steps";

struct Rig {
  SysRoot sys;
  std::shared_ptr<platform::FakeWindowServer> server = std::make_shared<platform::FakeWindowServer>();
  std::shared_ptr<std::atomic<int>> recognitions = std::make_shared<std::atomic<int>>(0);
  std::vector<CapturePayload> payloads;
  std::vector<ServiceStatus> statuses;
  std::uint8_t shade = 255;

  Rig() { set_screen(0); }
  // The display shows `variant`: a pattern whose hash differs per variant.
  void set_screen(int variant) {
    Image image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 64; ++x)
        if (((x / 8 + y / 8 + static_cast<std::uint32_t>(variant)) % 2) == 0)
          for (int k = 0; k < 3; ++k) image.rgba[(y * 64 + x) * 4 + static_cast<std::uint32_t>(k)] = 0;
    server->set_displays({platform::DisplayRecord{1, "screen", {0, 0, 64, 64}, true, false, 1.0}}, {{1, image}});
  }
  std::unique_ptr<OCRExtractionService> make(OCRExtractionService::Config config = {}) {
    OCRExtractionService::Components c;
    c.server = server;
    c.input = std::make_shared<platform::FakeInputActivity>();
    c.recognizer = [counter = recognitions] {
      return std::make_unique<platform::FakeTextRecognizer>(
          [counter](const Image&, const platform::TextRecognitionOptions&)
              -> std::expected<std::vector<platform::RecognizedLine>, platform::TextRecognitionError> {
            const int n = ++*counter;
            return std::vector<platform::RecognizedLine>{{kText + " " + std::to_string(n * 1000), 0.9f, {}}};
          });
    };
    c.ingestion.socket_path = (sys.path() / "no-listener.sock").string();
    c.power = PowerState(sys.path());
    auto service = std::make_unique<OCRExtractionService>(config, std::move(c));
    service->on_payload_ready = [this](const CapturePayload& p) { payloads.push_back(p); };
    service->on_status_update = [this](const ServiceStatus& s) { statuses.push_back(s); };
    return service;
  }
};

OCRExtractionService::Config slow() {
  OCRExtractionService::Config config;
  config.base_capture_interval = 3600;  // the loop never captures during a test
  return config;
}

TEST(ExtractionService, CountersFollowEachOutcomeOfThePipeline) {
  Rig s;
  auto service = s.make(slow());
  service->start();
  ASSERT_EQ(s.statuses, (std::vector<ServiceStatus>{{ServiceStatus::Kind::running, {}}}));

  CaptureContext plain;
  plain.application_name = "Notes";
  service->perform_capture(plain);  // first sight: recognised, payload made (no listener: not sent)
  EXPECT_EQ(s.payloads.size(), 1u);
  EXPECT_EQ(s.payloads[0].content.rfind(kText, 0), 0u);
  EXPECT_EQ(s.payloads[0].channel, "Notes");
  service->perform_capture(plain);  // the same screen
  CaptureContext secret = plain;
  secret.window_title = "Bank of Example - Sign in";
  service->perform_capture(secret);  // blocked: nothing captured
  auto stats = service->get_statistics();
  EXPECT_EQ(stats.capture_count, 3);
  EXPECT_EQ(stats.success_count, 1);
  EXPECT_EQ(stats.skip_count, 2);
  EXPECT_EQ(s.recognitions->load(), 1);

  service->pause();
  s.set_screen(1);
  service->perform_capture(plain);  // paused: not even counted
  EXPECT_EQ(service->get_statistics().capture_count, 3);
  service->resume();
  service->perform_capture(plain);
  stats = service->get_statistics();
  EXPECT_EQ(stats.success_count, 2);
  EXPECT_DOUBLE_EQ(stats.success_rate(), 0.5);

  service->start();  // already running: nothing reported
  service->stop();
  service->stop();
  EXPECT_EQ(s.statuses, (std::vector<ServiceStatus>{{ServiceStatus::Kind::running, {}},
                                                    {ServiceStatus::Kind::paused, {}},
                                                    {ServiceStatus::Kind::running, {}},
                                                    {ServiceStatus::Kind::stopped, {}}}));
}

TEST(ExtractionService, WithoutPermissionNothingRuns) {
  Rig s;
  s.server->set_capture_allowed(false);
  auto service = s.make(slow());
  service->start();
  EXPECT_FALSE(service->is_running());
  service->stop();
  EXPECT_EQ(s.statuses, (std::vector<ServiceStatus>{{ServiceStatus::Kind::permission_required, {}}}));
  EXPECT_DOUBLE_EQ(service->get_statistics().success_rate(), 0.0);
}

TEST(ExtractionService, TheIntervalFollowsBatteryAndHeat) {
  struct Case {
    bool battery;
    bool hot;
    bool throttle;
    double base;
    double interval;
  };
  const Case cases[] = {
      {false, false, true, 10, 10}, {true, false, true, 10, 30}, {false, true, true, 10, 20},
      {true, true, true, 10, 60},   {true, true, false, 10, 20}, {true, false, true, 2.5, 7.5},
  };
  for (const auto& c : cases) {
    Rig s;
    s.sys.battery(c.battery ? "Discharging" : "Charging");
    s.sys.hot(c.hot);
    OCRExtractionService::Config config;
    config.throttle_on_battery = c.throttle;
    config.base_capture_interval = c.base;
    auto service = s.make(config);
    EXPECT_DOUBLE_EQ(service->calculate_capture_interval(), c.interval);
    auto stats = service->get_statistics();
    EXPECT_EQ(stats.is_on_battery, c.battery);
    EXPECT_EQ(stats.is_thermal_throttled, c.hot);
  }
}

TEST(ExtractionService, OverlappingCapturesAreSerialised) {
  Rig s;
  auto service = s.make(slow());
  service->start();
  std::vector<std::thread> callers;
  std::atomic<int> variant{0};
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        s.set_screen(variant++ % 2);
        CaptureContext context;
        context.application_name = "Notes";
        service->perform_capture(context);
      }
    });
  for (auto& t : callers) t.join();
  const auto stats = service->get_statistics();
  EXPECT_EQ(stats.capture_count, 60);
  EXPECT_EQ(stats.success_count + stats.skip_count, 60);
  EXPECT_EQ(static_cast<std::int64_t>(s.payloads.size()), stats.success_count);
  service->stop();
}

}  // namespace
}  // namespace glyphon
