// The update facility against a loopback server: archives signed with
// minisign's own program are installed by swapping the install folder; a
// tampered archive, another key, entries that leave the folder and plain
// HTTP to another host are refused and change nothing.

#include "kestrin/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <signal.h>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <thread>

#include "kestrin/conduro/host.hpp"
#include "kestrin/updater/commands.hpp"
#include "kestrin/updater/minisign.hpp"
#include "platform/child_process.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "test_support.hpp"
#include "updater/updater_fixture.hpp"

namespace kestrin {
namespace {

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace
}  // namespace kestrin

namespace kestrin::updater {
namespace {

namespace fs = std::filesystem;
using testing_fixture::read_text;
using testing_fixture::UpdateServer;

TEST_F(UpdateServer, InstallsASignedArchiveBySwappingTheInstallFolder) {
  const auto archive =
      make_archive("release.tar.gz", {"dir:bin", "file:bin/kestrin:new program:755", "symlink:current:bin/kestrin",
                                      "hardlink:bin/again:bin/kestrin", "file:README:notes"});
  publish("9.1.0", archive, sign(archive, key_), "Faster start");
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto found = updater->check();
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "9.1.0");
  EXPECT_EQ((*found)->notes, "Faster start");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  auto installed = updater->download_and_install(**found, [&](std::uint64_t chunk, std::optional<std::uint64_t> l) {
    received += chunk;
    length = l;
  });
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(received, fs::file_size(archive));
  EXPECT_EQ(length, fs::file_size(archive));
  EXPECT_EQ(read_text(install_ / "bin/kestrin"), "new program");
  EXPECT_EQ(read_text(install_ / "bin/again"), "new program");
  EXPECT_EQ(fs::read_symlink(install_ / "current"), "bin/kestrin");
  EXPECT_EQ(fs::status(install_ / "bin/kestrin").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(install_ / "kestrin"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Installed: the same version is no longer newer.
  UpdaterConfig now = config();
  now.current_version = *parse_semver("9.1.0");
  auto again = Updater::build(now)->check();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST_F(UpdateServer, RefusedArchivesLeaveTheInstalledVersionAlone) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::string refusal;
    bool tamper = false;
    bool other_key = false;
    bool legacy = false;
    std::string raw;  // the archive's bytes, when not made from `entries`
  };
  // A gzip stream cut inside its header: libarchive gives no error text for it.
  const std::string cut_gzip("\x1f\x8b\x08\x00\xff\xff\xff\xff\xd6\xfb\x0b\x00\xe0", 13);
  const std::string cut_tar = [&] {
    std::string body;
    for (std::uint64_t i = 1; body.size() < 20000; ++i) body += std::to_string(i * 2654435761u % 1000003u);
    const std::string whole = read_text(make_archive("whole.tar.gz", {"file:kestrin:" + body}));
    return whole.substr(0, whole.size() / 2);
  }();
  const std::vector<Case> cases = {
      {"tampered", {"file:kestrin:evil"}, "signature does not match", true},
      {"another key", {"file:kestrin:evil"}, "signed by another key", false, true},
      {"tampered, legacy signature", {"file:kestrin:evil"}, "signature does not match", true, false, true},
      {"absolute path", {"file:/tmp/kestrin-evil:evil"}, "lies outside the install folder"},
      {"parent folder", {"file:../kestrin-evil:evil"}, "lies outside the install folder"},
      {"inner parent folder", {"dir:bin", "file:bin/../../kestrin-evil:evil"}, "lies outside the install folder"},
      {"link out", {"symlink:lib:../../outside"}, "links outside the install folder"},
      {"absolute link", {"symlink:etc:/etc"}, "links outside the install folder"},
      {"hard link out", {"hardlink:passwd:../../etc/passwd"}, "links outside the install folder"},
      {"write through a link", {"symlink:up:.", "file:up/x:y"}, "cannot be written"},
      {"pipe", {"fifo:pipe"}, "is not a file, a folder or a link"},
      {"gzip header cut short", {}, "the archive cannot be opened: no reason given", false, false, false, cut_gzip},
      {"compressed stream cut short",
       {},
       "the archive cannot be opened: truncated gzip input",
       false,
       false,
       false,
       cut_tar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = make_archive("bad.tar", c.entries);
    if (!c.raw.empty()) std::ofstream(archive, std::ios::binary | std::ios::trunc) << c.raw;
    const std::string signature = sign(archive, c.other_key ? other_key_ : key_, c.legacy);
    if (c.tamper) {
      std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(600);
      f.put('X');
    }
    publish("9.2.0", archive, signature, std::nullopt);
    auto updater = Updater::build(config());
    ASSERT_TRUE(updater.has_value());
    auto found = updater->check();
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_FALSE((*found)->notes.has_value());
    auto installed = updater->download_and_install(**found, {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.refusal), std::string::npos) << installed.error();
    EXPECT_EQ(read_text(install_ / "kestrin"), "old program");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root_ / "kestrin-evil"));
    EXPECT_FALSE(fs::exists(fs::path("/tmp/kestrin-evil")));
  }
}

TEST_F(UpdateServer, OnlyHttpsOrLoopbackAddressesAndAKeyAreAccepted) {
  UpdaterConfig plain = config();
  plain.endpoint = "http://updates.kestrin.example/latest.json";
  auto refused = Updater::build(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("plain HTTP is allowed only to a loopback host"), std::string::npos);

  // A manifest on loopback may still not send the download elsewhere over HTTP.
  const auto archive = make_archive("release.tar", {"file:kestrin:new"});
  publish("9.3.0", archive, sign(archive, key_), std::nullopt, "http://downloads.kestrin.example/release.tar");
  auto updater = Updater::build(config());
  auto found = updater->check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  auto installed = updater->download_and_install(**found, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find("plain HTTP is allowed only to a loopback host"), std::string::npos);

  UpdaterConfig keyless = config();
  keyless.pubkey.clear();
  publish("9.3.0", archive, sign(archive, key_), std::nullopt);
  auto without_key = Updater::build(keyless);
  found = without_key->check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  installed = without_key->download_and_install(**found, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "this build carries no update key, so no update can be verified or installed");
  EXPECT_EQ(read_text(install_ / "kestrin"), "old program");
}

TEST(UpdaterVersions, NewerFollowsSemanticVersionOrder) {
  struct Case {
    std::string candidate, current;
    bool newer;
  };
  const std::vector<Case> cases = {{"1.0.1", "1.0.0", true},
                                   {"1.0.0", "1.0.0", false},
                                   {"0.9.9", "1.0.0", false},
                                   {"1.10.0", "1.9.0", true},
                                   {"1.0.0", "1.0.0-beta", true},
                                   {"1.0.0-beta", "1.0.0", false},
                                   {"1.0.0-beta.11", "1.0.0-beta.2", true},
                                   {"1.0.0-rc.1", "1.0.0-beta.9", true},
                                   {"1.0.0-alpha.1", "1.0.0-alpha", true}};
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(*parse_semver(c.candidate), *parse_semver(c.current)), c.newer)
        << c.candidate << " " << c.current;
}

}  // namespace
}  // namespace kestrin::updater

// --- the commands -----------------------------------------------------------------------

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::testing_fixture::read_text;

class UpdaterCommandsTest : public updater::testing_fixture::UpdateServer {
 protected:
  void SetUp() override {
    UpdateServer::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root_ / "router");
    fs::copy_file(KESTRIN_STAND_IN_ROUTER, root_ / "router/conduro");
    ::chmod((root_ / "router/conduro").c_str(), 0755);
    setenv("STAND_IN_ROUTER_LOG", (root_ / "router.log").c_str(), 1);
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    if (conduro_ && app_) run(stop_conduro(conduro_));
    app_.reset();
    scoped_.reset();
    unsetenv("STAND_IN_ROUTER_LOG");
    UpdateServer::TearDown();
  }

  void start_app(std::string pubkey, std::optional<std::string> endpoint = std::nullopt) {
    auto registry = std::make_shared<CommandRegistry>();
    register_updater_commands(*registry);
    ConduroSettings settings;
    settings.resource_dir = root_ / "router";
    settings.browser_socket = root_ / "chrome.sock";
    conduro_ = std::make_shared<ConduroState>(settings);
    static const AssetTable empty{};
    auto context = app_context(
        empty, BuildSettings{"https://api.kestrin.example", endpoint.value_or(base() + "/latest.json"), pubkey});
    ASSERT_TRUE(context.has_value());
    version_ = context->config.version;
    Builder builder;
    builder.manage(conduro_)
        .manage(std::make_shared<UpdaterInstall>(UpdaterInstall{install_}))
        .runtime_threads(4)
        .invoke_handler(Dispatcher(registry));
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
    for (const char* name : {"updater://progress", "updater://state"})
      app_->handle().events().listen(name, [this, name](const Event& e) {
        std::lock_guard lock(events_mutex_);
        events_.emplace_back(name, e.payload);
      });
    ASSERT_TRUE(run(start_conduro(app_->handle(), conduro_)).has_value());
  }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  InvokeResponse call(std::string_view command) {
    return testing::await(testing::call(app_->handle(), std::string(command), testing::args("{}")));
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }

  int router_starts() {
    const std::string log = read_text(root_ / "router.log");
    int n = 0;
    for (std::size_t at = log.find("start"); at != std::string::npos; at = log.find("start", at + 1)) ++n;
    return n;
  }

  std::shared_ptr<ConduroState> conduro_;
  std::optional<App> app_;
  Version version_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(UpdaterCommandsTest, InstallStopsCaptureReportsProgressAndEndsReady) {
  start_app(pubkey_setting(key_));
  ASSERT_TRUE(eventually([&] { return router_starts() == 1; }));
  const auto archive = make_archive("release.tar.gz", {"file:kestrin:new program:755"});
  publish("99.0.0", archive, sign(archive, key_), "Faster start");
  EXPECT_EQ(call("check_for_update"),
            testing::resolved(
                R"({"available":true,"version":"99.0.0","release_notes":"Faster start","download_size":null})"));
  EXPECT_EQ(call("download_and_install_update"), testing::resolved("null"));
  EXPECT_EQ(read_text(install_ / "kestrin"), "new program");
  EXPECT_FALSE(run(router_alive(conduro_)));
  const std::string log = log_text();
  const auto stopping = log.find("[updater] Stopping sidecar processes before install...\n");
  const auto router_stopped = log.find("[conduro] Stopped successfully\n");
  const auto stopped = log.find("[updater] Sidecar processes stopped, proceeding with install\n");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, router_stopped) << log;
  EXPECT_LT(router_stopped, stopped) << log;

  const auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"updater://state", "\"Ready\""}));
  auto last = support::json::parse(seen[seen.size() - 2].second);
  ASSERT_TRUE(last.has_value());
  const auto size = fs::file_size(archive);
  EXPECT_EQ(seen[seen.size() - 2].first, "updater://progress");
  EXPECT_EQ(support::json::to_text(last->if_object()->at("downloaded")), std::to_string(size));
  EXPECT_EQ(support::json::to_text(last->if_object()->at("total")), std::to_string(size));
  EXPECT_EQ(support::json::to_text(last->if_object()->at("percentage")), "100.0");
  EXPECT_EQ(call("get_update_state"), testing::resolved("\"Idle\""));
}

// A failed install must not leave capture off: the router runs again.
TEST_F(UpdaterCommandsTest, AFailedInstallStartsTheRouterAgain) {
  start_app(pubkey_setting(key_));
  const auto archive = make_archive("release.tar", {"file:kestrin:new program"});
  publish("99.0.0", archive, sign(archive, other_key_), std::nullopt);
  const auto answer = call("download_and_install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, json_string("Installation failed: the archive was signed by another key"));
  EXPECT_EQ(read_text(install_ / "kestrin"), "old program");
  EXPECT_TRUE(run(router_alive(conduro_)));
  EXPECT_TRUE(eventually([&] { return router_starts() == 2; })) << read_text(root_ / "router.log");
}

TEST_F(UpdaterCommandsTest, NothingNewerOrNoKeyStopsNothing) {
  start_app(pubkey_setting(key_));
  const auto archive = make_archive("release.tar", {"file:kestrin:new program"});
  publish(fmt::format("{}.{}.{}", version_.major, version_.minor, version_.patch), archive, sign(archive, key_),
          "Same");
  EXPECT_EQ(call("check_for_update"),
            testing::resolved(R"({"available":false,"version":null,"release_notes":null,"download_size":null})"));
  EXPECT_EQ(call("download_and_install_update"), testing::rejected("Update server error: No update available"));
  EXPECT_TRUE(run(router_alive(conduro_)));
  EXPECT_EQ(log_text().find("[updater]"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdaterCommandsTest, TheBuildsEmptyKeyRefusesToInstall) {
  start_app("");
  const auto archive = make_archive("release.tar", {"file:kestrin:new program"});
  publish("99.0.0", archive, sign(archive, key_), std::nullopt);
  EXPECT_EQ(call("download_and_install_update"),
            testing::rejected("Installation failed: this build carries no update key, so no update can be verified or "
                              "installed"));
  EXPECT_TRUE(run(router_alive(conduro_)));
  EXPECT_EQ(read_text(install_ / "kestrin"), "old program");
  EXPECT_EQ(call("get_platform_info"),
            testing::resolved(R"({"platform":"Linux","supports_auto_update":true,"updater_target":"linux-x86_64"})"));
}

// A build without an update address (none given, or the default under the
// reserved name "example") never checks: no update, nothing asked or
// stopped, and the interface is told it cannot update itself.
TEST_F(UpdaterCommandsTest, ABuildWithoutAnUpdateAddressNeverChecks) {
  for (const std::string endpoint :
       {"", "https://updates.kestrin.example/latest.json", "https://EXAMPLE./latest.json"}) {
    SCOPED_TRACE(endpoint);
    if (app_) {
      run(stop_conduro(conduro_));
      app_.reset();
    }
    start_app(pubkey_setting(key_), endpoint);
    EXPECT_EQ(call("check_for_update"),
              testing::resolved(R"({"available":false,"version":null,"release_notes":null,"download_size":null})"));
    EXPECT_EQ(call("download_and_install_update"),
              testing::rejected("Update server error: this build has no update address"));
    EXPECT_EQ(
        call("get_platform_info"),
        testing::resolved(R"({"platform":"Linux","supports_auto_update":false,"updater_target":"linux-x86_64"})"));
    EXPECT_TRUE(run(router_alive(conduro_)));
  }
  EXPECT_EQ(log_text().find("[updater]"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
