// The permission probe on a desktop of its own, and without one.

#include "kestrin/commands/permissions/permissions_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/accessibility.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/json.hpp"

namespace kestrin {
namespace {

// Sets variables for one test and restores them after it.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Permissions, GrantedOnADesktopWithItsAccessibilityBus) {
  auto desktop = platform::testing::DesktopSession::start();
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  ScopedEnv env;
  for (const auto& [name, value] : (*desktop)->env()) env.set(name.c_str(), value);
  env.set(platform::ax::kDesktopFixtureVariable, std::nullopt);
  const PermissionReport report = check_os_permissions();
  EXPECT_TRUE(report.accessibility);
  EXPECT_TRUE(report.screen_recording);
  EXPECT_EQ(support::json::to_text(report), R"({"accessibility":true,"screenRecording":true})");
}

TEST(Permissions, EachIsRefusedOnItsOwn) {
  const std::string fixture = ::testing::TempDir() + "/permissions-untrusted-" + std::to_string(::getpid()) + ".json";
  std::ofstream(fixture) << R"({"trusted": false, "applications": []})";
  {
    // No display, and a desktop that does not trust this process.
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set(platform::ax::kDesktopFixtureVariable, fixture);
    EXPECT_EQ(support::json::to_text(check_os_permissions()), R"({"accessibility":false,"screenRecording":false})");
  }
  std::ofstream(fixture) << R"({"trusted": true, "applications": []})";
  {
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set(platform::ax::kDesktopFixtureVariable, fixture);
    EXPECT_EQ(support::json::to_text(check_os_permissions()), R"({"accessibility":true,"screenRecording":false})");
  }
  std::remove(fixture.c_str());
}

}  // namespace
}  // namespace kestrin
