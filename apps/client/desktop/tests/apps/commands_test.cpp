// apps_discover and apps_update_status through the command entry, on a real
// store, generated XDG folders, and a stand-in router started by the host.

#include "kestrin/apps/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kestrin/apps/discovery.hpp"
#include "kestrin/conduro/host.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class AppsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = fs::path(::testing::TempDir()) / ("apps-commands-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "usr/share").c_str(), 1);
    setenv("STAND_IN_ROUTER_LOG", (root_ / "router.log").c_str(), 1);
    setenv("STAND_IN_ROUTER_DEAF", (root_ / "deaf").c_str(), 1);
    setenv("TESSEL_SOCKET", (root_ / "tessel.sock").c_str(), 1);
    fs::create_directories(root_ / "install");
    fs::copy_file(KESTRIN_STAND_IN_ROUTER, root_ / "install/conduro");
    ::chmod((root_ / "install/conduro").c_str(), 0755);
    write(root_ / "usr/share/applications/org.example.Editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor\n");
    write(root_ / "usr/share/applications/say\"what.desktop", "[Desktop Entry]\nType=Application\nName=Quote\n");
    write(root_ / "usr/share/applications/broken.desktop", "[Desktop Entry]\nName=Broken\n");

    auto pool = store::DatabasePool::build(root_ / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    if (conduro_ && app_) run(stop_conduro(conduro_));
    app_.reset();
    scoped_.reset();
    for (const char* v :
         {"STAND_IN_ROUTER_LOG", "STAND_IN_ROUTER_DEAF", "TESSEL_SOCKET", "XDG_DATA_HOME", "XDG_DATA_DIRS"})
      unsetenv(v);
    fs::remove_all(root_);
  }

  void start_app(bool with_router_state = true) {
    auto registry = std::make_shared<CommandRegistry>();
    register_apps_commands(*registry);
    Builder builder;
    builder.manage(pool_).runtime_threads(4).invoke_handler(Dispatcher(registry));
    if (with_router_state) {
      ConduroSettings settings;
      settings.resource_dir = root_ / "install";
      settings.browser_socket = root_ / "chrome.sock";
      settings.blocklist_delay = 24h;  // only the commands' own lines reach the router
      conduro_ = std::make_shared<ConduroState>(settings);
      builder.manage(conduro_);
    }
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
  }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  InvokeResponse call(std::string_view command, std::string_view args = "{}") {
    return testing::await(testing::call(app_->handle(), std::string(command), testing::args(args)));
  }

  std::string status_call(std::string_view bundle_id, std::string_view status) {
    const std::string args = support::json::to_text(
        support::json::Value(support::json::Object{{"bundleId", support::json::Value(std::string(bundle_id))},
                                                   {"status", support::json::Value(std::string(status))}}));
    auto r = call("apps_update_status", args);
    return (r.ok ? "ok " : "error ") + r.json;
  }

  std::string stored_status(std::string_view bundle_id) {
    auto conn = pool_->get_connection();
    auto app = store::get_application_by_bundle_id(conn->db(), bundle_id);
    if (!app || !*app) return "none";
    return std::string(store::app_status_text((*app)->status));
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }

  fs::path root_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::shared_ptr<ConduroState> conduro_;
  std::optional<App> app_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
};

TEST_F(AppsCommandsTest, DiscoverReportsNewThenUpdatedApplications) {
  start_app();
  const std::string paths = support::json::to_text(
      support::json::Value(support::json::Array{support::json::Value((root_ / "usr/share/applications").string())}));
  auto first = call("apps_discover");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json,
            R"({"totalDiscovered":2,"newApps":2,"updatedApps":0,"failedToParse":1,"scannedPaths":)" + paths + "}");
  auto second = call("apps_discover");
  EXPECT_EQ(second.json,
            R"({"totalDiscovered":2,"newApps":0,"updatedApps":2,"failedToParse":1,"scannedPaths":)" + paths + "}");
}

// Scans that overlap (the start-up run, the settings page's rescan) never
// write one application twice.
TEST_F(AppsCommandsTest, OverlappingScansWriteEachApplicationOnce) {
  for (int i = 0; i < 30; ++i)
    write(root_ / "usr/share/applications" / ("app" + std::to_string(i) + ".desktop"),
          "[Desktop Entry]\nType=Application\nName=App\n");
  start_app();
  std::vector<std::future<InvokeResponse>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(testing::call(app_->handle(), "apps_discover", testing::args("{}")));
  std::thread startup([&] { run_apps_discovery(app_->handle(), pool_); });
  for (auto& c : calls) EXPECT_TRUE(testing::await(std::move(c)).ok);
  startup.join();
  auto conn = pool_->get_connection();
  auto stmt = store::db::prepare(conn->db(), "SELECT COUNT(*), COUNT(DISTINCT bundle_id) FROM discovered_applications");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0).value_or(-1), 32);
  EXPECT_EQ(stmt->column_int64(1).value_or(-1), 32);
  EXPECT_NE(log_text().find("[apps-discovery] Discovered 32 apps ("), std::string::npos) << log_text();
}

TEST_F(AppsCommandsTest, StatusNamesMapToTheStoredStatusAndTheRouterCommand) {
  start_app();
  ASSERT_TRUE(call("apps_discover").ok);
  ASSERT_TRUE(run(start_conduro(app_->handle(), conduro_)).has_value());
  struct Case {
    std::string status, stored, cmd;
  };
  const std::vector<Case> cases = {{"Hidden", "blacklisted", "block_app"},
                                   {"ACTIVE", "whitelisted", "unblock_app"},
                                   {"deleted", "blacklisted", "block_app"},
                                   {"whitelisted", "whitelisted", "unblock_app"},
                                   {"blacklisted", "blacklisted", "block_app"}};
  std::string expected_lines;
  for (const auto& c : cases) {
    const std::string answer = status_call("say\"what", c.status);
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    EXPECT_NE(answer.find(R"("bundleId":"say\"what")"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"status\":\"" + c.stored + "\""), std::string::npos) << answer;
    EXPECT_EQ(stored_status("say\"what"), c.stored) << c.status;
    expected_lines += R"({"bundle_id":"say\"what","cmd":")" + c.cmd + "\"}\n";
  }
  EXPECT_TRUE(eventually([&] { return read_text(root_ / "router.log") == "start \n" + expected_lines; }))
      << read_text(root_ / "router.log");
  EXPECT_EQ(stored_status("org.example.Editor"), "whitelisted");
}

TEST_F(AppsCommandsTest, RefusedStatusesAndUnknownApplicationsChangeNothing) {
  start_app();
  ASSERT_TRUE(call("apps_discover").ok);
  EXPECT_EQ(status_call("org.example.Editor", "Blocked"),
            "error " + json_string(R"({"code":"INVALID_STATUS","message":"Invalid status 'Blocked'. Valid values are: )"
                                   R"(active, hidden, deleted, whitelisted, blacklisted"})"));
  EXPECT_EQ(stored_status("org.example.Editor"), "whitelisted");
  EXPECT_EQ(status_call("org.example.Nothing", "hidden"),
            "error " + json_string(R"({"code":"DATABASE_ERROR","message":"Failed to update application status: )"
                                   R"(Not found: Application with bundle_id 'org.example.Nothing'"})"));
}

TEST_F(AppsCommandsTest, WithTheRouterStoppedOnlyTheStoreChanges) {
  start_app();
  ASSERT_TRUE(call("apps_discover").ok);
  EXPECT_TRUE(status_call("org.example.Editor", "hidden").starts_with("ok "));
  EXPECT_EQ(stored_status("org.example.Editor"), "blacklisted");
  EXPECT_NE(log_text().find("[apps_update_status] Could not send command to router: Router process not running"),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(fs::exists(root_ / "router.log"));
}

// A running router that cannot take the line would keep capturing the
// application the user just blocked: it is started again and reads the
// block list at its start.
TEST_F(AppsCommandsTest, ARunningRouterThatCannotTakeTheLineIsRestartedWithTheNewBlockList) {
  start_app();
  ASSERT_TRUE(call("apps_discover").ok);
  write(root_ / "deaf", "");
  ASSERT_TRUE(run(start_conduro(app_->handle(), conduro_)).has_value());
  ASSERT_TRUE(eventually([&] { return read_text(root_ / "router.log") == "start \n"; }));
  // Its standard input is closed once it has logged its start.
  fs::remove(root_ / "deaf");
  EXPECT_TRUE(status_call("org.example.Editor", "blacklisted").starts_with("ok "));
  EXPECT_TRUE(eventually([&] { return read_text(root_ / "router.log") == "start \nstart org.example.Editor\n"; }))
      << read_text(root_ / "router.log") << log_text();
  EXPECT_NE(log_text().find("[apps_update_status] Could not send command to router: Failed to write to router stdin"),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(run(router_alive(conduro_)));
}

TEST_F(AppsCommandsTest, WithoutTheRouterStateTheChangeIsStoredAndWarned) {
  start_app(false);
  ASSERT_TRUE(call("apps_discover").ok);
  EXPECT_TRUE(status_call("org.example.Editor", "hidden").starts_with("ok "));
  EXPECT_NE(log_text().find("[apps_update_status] WARNING: ConduroState not found in app state!"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
