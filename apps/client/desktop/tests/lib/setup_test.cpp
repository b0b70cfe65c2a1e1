// The setup hook in process, on a private home: the store opened with its
// folders and file private, the stores registered, start at login brought in
// line with the preference, the fatal messages of the store's two failures,
// and the order in which the later steps' slots are called; the main
// window's handler on the loop's own windows.

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/lib/main_window.hpp"
#include "kestrin/lib/setup.hpp"
#include "kestrin/plugins/desktop_plugins.hpp"
#include "kestrin/storage/fs.hpp"
#include "kestrin/storage/preferences.hpp"
#include "platform/testing/desktop_session.hpp"
#include "store/crypto/content_key.hpp"
#include "support/log.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

unsigned mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }

  App build(bool autostart = true) {
    Builder builder;
    builder.runtime_threads(1);
    if (autostart) builder.manage(std::make_shared<Autostart>(home_.config(), "/opt/kestrin/kestrin"));
    auto app = builder.build(testing::test_context());
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }

  std::expected<void, std::string> setup(const App& app, SetupOptions options = {}) {
    return setup_app(app.handle(), client_, sidecar_, conduro_, options);
  }

  std::filesystem::path data() const { return home_.data() / "com.kestrin.desktop"; }
  std::filesystem::path autostart_entry() const { return home_.config() / "autostart" / "kestrin.desktop"; }

  platform::testing::TestHome home_;
  std::shared_ptr<TesselSidecarClient> client_ = std::make_shared<TesselSidecarClient>("/nonexistent.sock");
  std::shared_ptr<TesselSidecarState> sidecar_ = std::make_shared<TesselSidecarState>();
  std::shared_ptr<ConduroState> conduro_ = std::make_shared<ConduroState>();
};

TEST_F(SetupHook, OpensTheStorePrivatelyAndRegistersTheStores) {
  App app = build();
  auto out = std::make_shared<support::log::MemorySink>();
  {
    support::log::ScopedSink capture(support::log::Stream::out, out);
    ASSERT_TRUE(setup(app).has_value());
  }
  const AppHandle h = app.handle();
  auto pool = h.state<store::DatabasePool>();
  ASSERT_NE(pool, nullptr);
  auto conn = pool->get_connection();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(store::content_key().is_set());
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(data() / "conversations.db"), 0600u);
  for (const char* log_file : {"conversations.db-wal", "conversations.db-shm"}) {
    if (std::filesystem::exists(data() / log_file)) {
      EXPECT_EQ(mode(data() / log_file), 0600u) << log_file;
    }
  }
  ASSERT_NE(h.state<DocumentStore>(), nullptr);
  ASSERT_NE(h.state<PreferencesStore>(), nullptr);
  EXPECT_EQ(h.state<DocumentStore>()->folder(), data() / "canvas" / "documents");
  EXPECT_EQ(h.state<PreferencesStore>()->file(), data() / "preferences.json");
  // Nothing of the documents or the preferences exists before a first write.
  EXPECT_FALSE(std::filesystem::exists(data() / "canvas"));
  EXPECT_FALSE(std::filesystem::exists(data() / "preferences.json"));
  // No preference: start at login is turned on.
  EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
  EXPECT_EQ(out->lines(), std::vector<std::string>{"[startup] Autostart enabled (synced with preference)"});
}

TEST_F(SetupHook, StartAtLoginFollowsABooleanPreferenceOnly) {
  struct Case {
    std::string_view preferences;  // file text; empty: no file
    bool enabled_before;
    bool enabled_after;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", false, true, {"[startup] Autostart enabled (synced with preference)"}},
      {"", true, true, {}},
      {R"({"autoStart":"false"})", false, true, {"[startup] Autostart enabled (synced with preference)"}},
      {R"({"autoStart":false})", true, false, {"[startup] Autostart disabled (synced with preference)"}},
      {R"({"autoStart":false})", false, false, {}},
      {R"({"autoStart":true})", false, true, {"[startup] Autostart enabled (synced with preference)"}},
      {R"({"autoStart":false,"fontSize":3})", true, true, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data());
    std::filesystem::remove_all(home_.config());
    if (!c.preferences.empty()) {
      std::filesystem::create_directories(data());
      std::ofstream(data() / "preferences.json") << c.preferences;
    }
    Autostart autostart(home_.config(), "/opt/kestrin/kestrin");
    if (c.enabled_before) {
      ASSERT_TRUE(autostart.enable().has_value());
    }
    App app = build();
    auto out = std::make_shared<support::log::MemorySink>();
    {
      support::log::ScopedSink capture(support::log::Stream::out, out);
      ASSERT_TRUE(setup(app).has_value());
    }
    EXPECT_EQ(std::filesystem::exists(autostart_entry()), c.enabled_after) << c.preferences;
    EXPECT_EQ(out->lines(), c.lines) << c.preferences << " " << c.enabled_before;
  }
}

TEST_F(SetupHook, StartAtLoginThatCannotBeCheckedOrChangedIsLoggedAndStartGoesOn) {
  {
    App app = build(/*autostart=*/false);
    auto out = std::make_shared<support::log::MemorySink>();
    support::log::ScopedSink capture(support::log::Stream::out, out);
    ASSERT_TRUE(setup(app).has_value());
    EXPECT_EQ(out->lines(),
              std::vector<std::string>{"[startup] Failed to check autostart state: start at login is not available"});
    EXPECT_NE(app.handle().state<PreferencesStore>(), nullptr);
  }
  {
    // The configuration folder is a file: the entry cannot be written.
    std::filesystem::remove_all(home_.config());
    std::ofstream(home_.config()) << "not a folder";
    App app = build();
    auto out = std::make_shared<support::log::MemorySink>();
    support::log::ScopedSink capture(support::log::Stream::out, out);
    ASSERT_TRUE(setup(app).has_value());
    ASSERT_EQ(out->lines().size(), 1u);
    EXPECT_TRUE(out->lines()[0].starts_with("[startup] Failed to ")) << out->lines()[0];
    std::filesystem::remove(home_.config());
  }
}

TEST_F(SetupHook, AnApplicationDataFolderThatCannotBeCreatedEndsTheStart) {
  std::filesystem::remove_all(home_.data());
  std::ofstream(home_.data()) << "a file where the data folder belongs";
  App app = build();
  auto r = setup(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), R"x(conversation database initialization: AppDataDir("Not a directory (os error 20)"))x");
  EXPECT_EQ(app.handle().state<store::DatabasePool>(), nullptr);
  EXPECT_EQ(app.handle().state<PreferencesStore>(), nullptr);
}

TEST_F(SetupHook, AStoreThatCannotBeOpenedEndsTheStartAtOnceNamingIt) {
  // A folder where the database file belongs: SQLite cannot open it, and
  // waiting would not change that.
  std::filesystem::create_directories(data() / "conversations.db");
  App app = build();
  auto err = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink capture(support::log::Stream::err, err);
  auto r = setup(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "conversation database initialization: Store(Pool(\"the local store at " +
                           (data() / "conversations.db").string() +
                           " cannot be opened: unable to open database file\"))");
  EXPECT_EQ(app.handle().state<store::DatabasePool>(), nullptr);
  EXPECT_EQ(app.handle().state<DocumentStore>(), nullptr);
}

TEST_F(SetupHook, LaterStepsRunInTheirPlaces) {
  App app = build();
  std::vector<std::string> calls;
  SetupOptions options;
  auto& s = options.slots;
  s.end_leftover_companions = [&] { calls.push_back("1"); };
  s.register_context_manager = [&](const AppHandle& a, const std::shared_ptr<store::DatabasePool>& pool, const auto&,
                                   const auto&) {
    calls.push_back(pool && !a.state<store::DatabasePool>() ? "4 before pool" : "4");
  };
  s.place_widget = [&](const AppHandle& a, const std::filesystem::path& prefs) {
    calls.push_back(
        a.state<store::DatabasePool>() && !a.state<PreferencesStore>() && prefs == data() / "preferences.json" ? "7"
                                                                                                               : "7 ?");
  };
  s.register_chat_hotkey = [&](const AppHandle& a, const std::filesystem::path&) {
    calls.push_back(a.state<PreferencesStore>() ? "8 ?" : "8");
  };
  s.start_startup_thread = [&](const AppHandle& a, const std::shared_ptr<ConduroState>& c) {
    calls.push_back(a.state<PreferencesStore>() && a.state<DocumentStore>() && c == conduro_ ? "11" : "11 ?");
  };
  s.start_apps_discovery = [&](const AppHandle& a, const std::shared_ptr<store::DatabasePool>& pool) {
    calls.push_back(pool == a.state<store::DatabasePool>() ? "12" : "12 ?");
  };
  s.install_main_window_handler = [&](const AppHandle&, const std::shared_ptr<TesselSidecarState>& st) {
    calls.push_back(st == sidecar_ ? "13" : "13 ?");
  };
  s.start_activation_watcher = [&](const AppHandle&) { calls.push_back("14"); };
  ASSERT_TRUE(setup(app, options).has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "4 before pool", "7", "8", "11", "12", "13", "14"}));
}

// The handler on the loop's own windows: only a gained focus acts, and then
// it announces itself, collapses the widget and warms up the retrieval
// service, here one that is not installed, whose failure is logged.
TEST_F(SetupHook, TheMainWindowsFocusAnnouncesItselfCollapsesTheWidgetAndWarmsTheService) {
  SidecarSettings settings;
  settings.resource_dir = home_.root() / "nothing-installed";
  settings.app_data_dir = data();
  auto sidecar = std::make_shared<TesselSidecarState>(settings);
  Builder builder;
  builder.runtime_threads(1).manage(sidecar).setup([sidecar](const AppHandle& a) -> std::expected<void, std::string> {
    install_main_window_handler(a, sidecar);
    return {};
  });
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  const AppHandle h = app->handle();
  std::mutex heard_mutex;
  std::vector<std::string> heard;
  for (const char* name : {"main_window_focused", "widget-collapse", "widget-hover"})
    h.events().listen(name, [&, name](const Event& e) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(std::string(name) + " " + e.payload);
    });
  auto out = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink capture(support::log::Stream::out, out);
  std::promise<void> ready;
  std::thread loop([&] {
    (void)app->run([&](const AppHandle&, const RunEvent& e) {
      if (e.kind == RunEvent::Kind::Ready) ready.set_value();
    });
  });
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  auto main = h.get_window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(h.get_window("widget"), nullptr);

  // Losing the focus does nothing.
  ASSERT_TRUE(main->hide().has_value());
  {
    std::lock_guard lock(heard_mutex);
    EXPECT_TRUE(heard.empty());
  }
  EXPECT_TRUE(out->lines().empty());

  ASSERT_TRUE(main->show().has_value());
  ASSERT_TRUE(main->set_focus().has_value());
  const std::string failed =
      "[focus] Tessel sidecar warm-start failed: Tessel sidecar binary not found. Expected: "
      "tessel-sidecar in binaries directory";
  auto logged = [&] {
    for (const auto& l : out->lines())
      if (l == failed) return true;
    return false;
  };
  for (auto waited = 0ms; waited < 30s && !logged(); waited += 20ms) std::this_thread::sleep_for(20ms);
  const auto lines = out->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{"[widget-collapse] Main window Focused(true) fired",
                                      "[widget-collapse] Emitted widget-hover:false directly to widget window"}));
  EXPECT_TRUE(logged()) << fmt::format("{}", fmt::join(lines, "\n"));
  {
    std::lock_guard lock(heard_mutex);
    EXPECT_EQ(heard,
              (std::vector<std::string>{"main_window_focused null", "widget-collapse null", "widget-hover false"}));
  }
  auto running = asio::co_spawn(h.runtime()->blocking_executor(), sidecar->running(), asio::use_future);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(running.get());

  // The handler holds the application: let it go before the loop ends.
  main->on_window_event(nullptr);
  h.request_exit(0);
  loop.join();
}

}  // namespace
}  // namespace kestrin
