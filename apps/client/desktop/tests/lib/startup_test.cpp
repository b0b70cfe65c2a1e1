// The start-up sequence on a hand-moved clock: the two gates in their order
// (events before a listener exists are not seen, a burst leaves one token),
// who counts as an existing user, the sign-in grace, three router attempts
// 2 s apart, and the ingestion loop's wake-ups with the 5 s focus debounce.
// The router and the queue are recorded stand-ins here; one case starts the
// program's own router host with nothing installed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/apps/app_record.hpp"
#include "kestrin/lib/startup.hpp"
#include "platform/testing/desktop_session.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/identity_repo.hpp"
#include "support/log.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using time_point = StartupClock::time_point;
constexpr auto kLimit = 30s;

// A clock that moves only when the test moves it. Alarms fire on the
// test's thread, in deadline order, outside the clock's lock.
class ManualClock final : public StartupClock, public std::enable_shared_from_this<ManualClock> {
 public:
  explicit ManualClock(time_point start) : now_(start) {}

  [[nodiscard]] time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::unique_ptr<Alarm> at(time_point deadline, std::function<void()> fire) override {
    std::unique_lock lock(mutex_);
    if (deadline <= now_) {
      lock.unlock();
      fire();
      return std::make_unique<Handle>(std::weak_ptr<ManualClock>(), 0);
    }
    const std::uint64_t id = ++next_id_;
    alarms_.emplace(id, Entry{deadline, std::move(fire)});
    changed_.notify_all();
    return std::make_unique<Handle>(weak_from_this(), id);
  }

  // Waits for an alarm armed after alarm `after`; its id and deadline.
  std::optional<std::pair<std::uint64_t, time_point>> alarm_after(std::uint64_t after) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<std::uint64_t, time_point>> found;
    changed_.wait_for(lock, kLimit, [&] {
      for (const auto& [id, entry] : alarms_)
        if (id > after) found = std::pair{id, entry.deadline};
      return found.has_value();
    });
    return found;
  }

  [[nodiscard]] bool any_alarm() const { return earliest().has_value(); }

  [[nodiscard]] std::optional<time_point> earliest() const {
    std::lock_guard lock(mutex_);
    std::optional<time_point> first;
    for (const auto& [id, entry] : alarms_)
      if (!first || entry.deadline < *first) first = entry.deadline;
    return first;
  }

  void advance_to(time_point t) {
    std::vector<std::pair<time_point, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      now_ = t;
      for (auto it = alarms_.begin(); it != alarms_.end();) {
        if (it->second.deadline <= t) {
          due.emplace_back(it->second.deadline, std::move(it->second.fire));
          it = alarms_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [deadline, fire] : due) fire();
  }

 private:
  struct Entry {
    time_point deadline;
    std::function<void()> fire;
  };
  class Handle final : public Alarm {
   public:
    Handle(std::weak_ptr<ManualClock> clock, std::uint64_t id) : clock_(std::move(clock)), id_(id) {}
    ~Handle() override {
      if (auto clock = clock_.lock()) {
        std::lock_guard lock(clock->mutex_);
        clock->alarms_.erase(id_);
      }
    }

   private:
    std::weak_ptr<ManualClock> clock_;
    std::uint64_t id_;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> alarms_;
};

// The printed lines, with a wait for one to appear.
class Lines final : public support::log::Sink {
 public:
  void write_line(std::string_view line) override {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    const auto l = all();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

const std::string kWalkthrough =
    "[startup] Setup walkthrough not completed — waiting for setup_completed event before starting router";
const std::string kWalkthroughDone = "[startup] Setup walkthrough completed — now waiting for authentication";
const std::string kNotSignedIn = "[startup] User not yet authenticated — waiting for user_authenticated event";
const std::string kSignedIn = "[startup] User authenticated — proceeding with router start";
const std::string kStarted = "[startup] Conduro started successfully";
const std::string kFocusFlush = "[ingestion] Main window focused, flushing pending queue";
const std::string kQueueReady = "[ingestion] Sidecar ready, processing pending queue immediately";
const std::string kShutdown = "[shutdown] Shutdown signal received in ingestion loop";
const std::string kRouterStopped = "[startup] Router stopped, exiting output listener thread";
const std::string kSignedOut = "[startup] User signed out — stopping router until the next sign-in";
const std::string kSignedInAgain = "[startup] User authenticated — starting router again";

// One sequence on its own runtime, with a store in a private folder, a hand-
// moved clock and recorded stand-ins for the router and the queue's tick.
class Harness {
 public:
  struct Settings {
    bool pool = true;
    std::vector<std::pair<std::string, std::string>> settings;  // local settings stored before the start
    bool applications = false;                                  // an application stored before the start
    std::optional<bool> applications_before_launch;
    std::deque<std::expected<void, std::string>> starts;  // the router's answers; success once they run out
    bool host_steps = false;
    ConduroSettings conduro;
  };

  explicit Harness(Settings s) : settings_(std::move(s)) {
    capture_ = std::make_unique<support::log::ScopedSink>(support::log::Stream::out, lines_);
    auto built = Builder().runtime_threads(1).build(testing::test_context());
    EXPECT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
    if (settings_.pool) {
      auto pool = store::DatabasePool::build(home_.root() / "conversations.db");
      EXPECT_TRUE(pool.has_value());
      pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
      auto conn = pool_->get_connection();
      EXPECT_TRUE(conn.has_value());
      for (const auto& [key, value] : settings_.settings)
        EXPECT_TRUE(store::upsert_setting(conn->db(), key, value).has_value());
      if (settings_.applications) {
        EXPECT_TRUE(store::upsert_discovered_application(
                        conn->db(), new_app_record("org.gnome.TextEditor", "Text Editor", "/usr/bin/gnome-text-editor"))
                        .has_value());
      }
      handle().manage(pool_);
    }
    conduro_ = std::make_shared<ConduroState>(settings_.conduro);
  }

  ~Harness() {
    drive_to_end();
    runtime_.shutdown();
  }

  void start() {
    StartupOptions options;
    options.clock = clock_;
    options.applications_before_launch = settings_.applications_before_launch;
    if (!settings_.host_steps) options.steps = recorded_steps();
    runtime_.spawn_blocking([](AppHandle app, std::shared_ptr<ConduroState> c, StartupOptions o,
                               std::shared_ptr<std::promise<void>> p) -> Task<void> {
      auto sequence = run_startup_sequence(std::move(app), std::move(c), std::move(o));
      co_await std::move(sequence);
      p->set_value();
    }(handle(), conduro_, std::move(options), ended_promise_));
  }

  AppHandle handle() const { return app_->handle(); }
  void emit(const char* event) const { handle().emit(event); }

  // The next alarm's deadline in milliseconds from the start; -1 when none came.
  long next_alarm() {
    auto alarm = clock_->alarm_after(last_alarm_);
    if (!alarm) return -1;
    last_alarm_ = alarm->first;
    return ms(alarm->second);
  }
  void advance(long to_ms) { clock_->advance_to(start_ + std::chrono::milliseconds(to_ms)); }
  bool has_alarm() const { return clock_->any_alarm(); }

  bool ended() { return ended_.wait_for(kLimit) == std::future_status::ready; }

  Lines& lines() { return *lines_; }
  std::vector<std::string> lines_from(const std::string& first) const {
    auto all = lines_->all();
    auto it = std::find(all.begin(), all.end(), first);
    return std::vector<std::string>(it, all.end());
  }

  // The stand-ins' calls: "start 4000", "tick 9000", "tick focus 9000".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, kLimit, [&] { return calls_.size() >= n; });
  }

  void set_router_running(bool running) { router_running_ = running; }
  // The next tick waits until `release` is called; `entered` says it began.
  void hold_next_tick() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool tick_entered() {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, kLimit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    called_.notify_all();
  }

  std::optional<std::string> stored_setting(const std::string& key) const {
    auto conn = pool_->get_connection();
    if (!conn) return std::nullopt;
    auto value = store::get_setting(conn->db(), key);
    return value ? *value : std::nullopt;
  }

  // Opens both gates and reaches the loop at 3000 ms (setup done before the
  // start, signed in during the first wait).
  void reach_loop() {
    start();
    EXPECT_EQ(next_alarm(), 2000);
    emit("user_authenticated");
    advance(2000);
    EXPECT_EQ(next_alarm(), 3000);
    advance(3000);
    EXPECT_TRUE(lines().wait_for(kStarted));
    EXPECT_EQ(next_alarm(), 63000);
  }

 private:
  long ms(time_point t) const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count());
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    called_.notify_all();
  }

  StartupSteps recorded_steps() {
    StartupSteps steps;
    steps.start_conduro = [this](AppHandle, std::shared_ptr<ConduroState>) -> Task<std::expected<void, std::string>> {
      record(fmt::format("start {}", ms(clock_->now())));
      std::expected<void, std::string> answer;
      std::lock_guard lock(mutex_);
      if (!settings_.starts.empty()) {
        answer = settings_.starts.front();
        settings_.starts.pop_front();
      }
      co_return answer;
    };
    steps.stop_conduro = [this](std::shared_ptr<ConduroState>) -> Task<void> {
      record(fmt::format("stop {}", ms(clock_->now())));
      co_return;
    };
    steps.router_running = [this](std::shared_ptr<ConduroState>) -> Task<bool> { co_return router_running_.load(); };
    steps.process_pending_tick = [this](AppHandle, bool focus) -> Task<void> {
      record(fmt::format("tick{} {}", focus ? " focus" : "", ms(clock_->now())));
      std::unique_lock lock(mutex_);
      if (hold_) {
        held_ = true;
        called_.notify_all();
        called_.wait(lock, [&] { return !hold_; });
        held_ = false;
      }
      co_return;
    };
    return steps;
  }

  // Whatever the case left waiting: every gate and the shutdown announced,
  // and the clock moved on, until the sequence has ended.
  void drive_to_end() {
    release();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended_.wait_for(0s) == std::future_status::ready) return;
      for (const char* event : {"setup_completed", "user_authenticated", "app_shutdown_requested"}) emit(event);
      if (auto next = clock_->earliest()) clock_->advance_to(*next);
      else ended_.wait_for(10ms);
    }
    ADD_FAILURE() << "the sequence did not end";
  }

  Settings settings_;
  platform::testing::TestHome home_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<support::log::ScopedSink> capture_;
  std::optional<App> app_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::shared_ptr<ConduroState> conduro_;
  const time_point start_ = std::chrono::steady_clock::now();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(start_);
  std::uint64_t last_alarm_ = 0;
  Runtime runtime_{1, 2};
  std::shared_ptr<std::promise<void>> ended_promise_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_ = ended_promise_->get_future().share();

  mutable std::mutex mutex_;
  std::condition_variable called_;
  std::vector<std::string> calls_;
  std::atomic<bool> router_running_{true};
  bool hold_ = false;
  bool held_ = false;
};

TEST(StartupSequence, ANewUserPassesTheWalkthroughGateThenTheSignInGateThenTheRouterStarts) {
  Harness h({});
  h.start();
  EXPECT_EQ(h.next_alarm(), 2000);
  // During the first wait: sign-in reports are kept (a burst leaves one
  // token), a walkthrough end is not, since nobody listens for it yet.
  h.emit("user_authenticated");
  h.emit("user_authenticated");
  h.emit("setup_completed");
  h.advance(2000);
  ASSERT_TRUE(h.lines().wait_for(kWalkthrough));
  EXPECT_FALSE(h.has_alarm()) << "the walkthrough gate has no time limit";

  h.emit("setup_completed");
  ASSERT_TRUE(h.lines().wait_for(kWalkthroughDone));
  EXPECT_EQ(h.next_alarm(), 3000);
  h.advance(3000);
  // The kept sign-in token passes the second gate at once.
  EXPECT_EQ(h.next_alarm(), 4000);
  h.advance(4000);
  ASSERT_TRUE(h.lines().wait_for(kStarted));
  EXPECT_EQ(h.next_alarm(), 64000);
  h.emit("app_shutdown_requested");
  ASSERT_TRUE(h.ended());

  EXPECT_EQ(h.lines_from(kWalkthrough),
            (std::vector<std::string>{kWalkthrough, kWalkthroughDone, kSignedIn, kStarted, kShutdown}));
  EXPECT_EQ(h.calls(), std::vector<std::string>{"start 4000"});
  EXPECT_EQ(h.stored_setting("setup_completed"), std::nullopt);
}

TEST(StartupSequence, ExistingUsersAreRecognisedByTheSettingEarlierApplicationsOrSeveralSettings) {
  struct Case {
    std::string name;
    Harness::Settings settings;
    bool existing;
    std::optional<std::string> line;         // the existing-user line, when one is printed
    std::optional<std::string> setup_after;  // setup_completed once the detection is done
  };
  const std::string apps_line =
      "[startup] Existing user detected (apps=true, settings=false) — auto-setting setup_completed";
  const std::string settings_line =
      "[startup] Existing user detected (apps=false, settings=true) — auto-setting setup_completed";
  const std::vector<Case> cases = {
      {"walkthrough done", {.settings = {{"setup_completed", "true"}}}, true, std::nullopt, "true"},
      {"TRUE is not true, and one row is not several",
       {.settings = {{"setup_completed", "TRUE"}}},
       false,
       std::nullopt,
       "TRUE"},
      {"'true ' counts only as a row",
       {.settings = {{"setup_completed", "true "}, {"theme", "dark"}}},
       true,
       settings_line,
       "true"},
      {"one settings row", {.settings = {{"theme", "dark"}}}, false, std::nullopt, std::nullopt},
      {"applications stored by an earlier launch", {.applications = true}, true, apps_line, "true"},
      {"applications this launch's discovery stored",
       {.applications = true, .applications_before_launch = false},
       false,
       std::nullopt,
       std::nullopt},
      {"an empty store", {}, false, std::nullopt, std::nullopt},
      {"no store at all", {.pool = false}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.settings);
    h.start();
    EXPECT_EQ(h.next_alarm(), 2000);
    h.advance(2000);
    if (c.existing) {
      // Straight on to the sign-in gate and its 3 s grace.
      EXPECT_EQ(h.next_alarm(), 5000);
      EXPECT_FALSE(h.lines().has(kWalkthrough));
    } else {
      ASSERT_TRUE(h.lines().wait_for(kWalkthrough));
      EXPECT_FALSE(h.has_alarm());
    }
    std::vector<std::string> startup_lines;
    for (const auto& l : h.lines().all())
      if (l.starts_with("[startup] Existing")) startup_lines.push_back(l);
    EXPECT_EQ(startup_lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    if (c.settings.pool) {
      EXPECT_EQ(h.stored_setting("setup_completed"), c.setup_after);
    }
  }
}

TEST(StartupSequence, TheSignInGateWaitsThreeSecondsBeforeSayingSoThenWaitsOn) {
  struct Case {
    long token_at;
    bool says_not_signed_in;
    long router_at;
  };
  for (const Case c : {Case{4900, false, 5900}, Case{5000, true, 6000}}) {
    SCOPED_TRACE(c.token_at);
    Harness h({.settings = {{"setup_completed", "true"}}});
    h.start();
    EXPECT_EQ(h.next_alarm(), 2000);
    h.advance(2000);
    EXPECT_EQ(h.next_alarm(), 5000);
    h.advance(c.token_at);
    if (c.says_not_signed_in) {
      ASSERT_TRUE(h.lines().wait_for(kNotSignedIn));
    }
    h.emit("user_authenticated");
    EXPECT_EQ(h.next_alarm(), c.router_at);
    h.advance(c.router_at);
    ASSERT_TRUE(h.lines().wait_for(kStarted));
    EXPECT_EQ(h.lines().has(kNotSignedIn), c.says_not_signed_in);
    EXPECT_EQ(h.calls(), std::vector<std::string>{fmt::format("start {}", c.router_at)});
  }
}

TEST(StartupSequence, TheRouterIsTriedThreeTimesTwoSecondsApart) {
  struct Case {
    std::string name;
    std::deque<std::expected<void, std::string>> starts;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const auto fail = [](const char* why) { return std::expected<void, std::string>(std::unexpected(why)); };
  const std::vector<Case> cases = {
      {"three failures",
       {fail("spawn failed"), fail("still failing"), fail("no luck")},
       {"start 3000", "start 5000", "start 7000"},
       {kSignedIn, "[startup] Warning: Could not start conduro (attempt 1/3): spawn failed",
        "[startup] Warning: Could not start conduro (attempt 2/3): still failing",
        "[startup] Warning: Could not start conduro (attempt 3/3): no luck",
        "[startup] Giving up on conduro after 3 attempts"}},
      {"second attempt succeeds",
       {fail("spawn failed")},
       {"start 3000", "start 5000"},
       {kSignedIn, "[startup] Warning: Could not start conduro (attempt 1/3): spawn failed", kStarted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.settings = {{"setup_completed", "true"}}, .starts = c.starts});
    h.start();
    EXPECT_EQ(h.next_alarm(), 2000);
    h.emit("user_authenticated");
    h.advance(2000);
    EXPECT_EQ(h.next_alarm(), 3000);
    h.advance(3000);
    for (std::size_t retry = 1; retry < c.calls.size(); ++retry) {
      const long at = 3000 + 2000 * static_cast<long>(retry);
      EXPECT_EQ(h.next_alarm(), at);
      h.advance(at);
    }
    ASSERT_TRUE(h.lines().wait_for(c.lines.back()));
    EXPECT_EQ(h.calls(), c.calls);
    EXPECT_EQ(h.lines_from(kSignedIn), c.lines);
    if (c.lines.back() != kStarted) {
      // Given up: the sequence ends without a loop.
      ASSERT_TRUE(h.ended());
      h.emit("main_window_focused");
      EXPECT_EQ(h.calls(), c.calls);
    }
  }
}

TEST(StartupSequence, TheProgramsRouterHostWithNothingInstalledIsTriedThreeTimes) {
  const platform::testing::TestHome empty;
  Harness h({.settings = {{"setup_completed", "true"}},
             .host_steps = true,
             .conduro = ConduroSettings{.resource_dir = empty.root()}});
  h.start();
  EXPECT_EQ(h.next_alarm(), 2000);
  h.emit("user_authenticated");
  for (long at : {2000, 3000, 5000, 7000}) {
    if (at != 2000) {
      EXPECT_EQ(h.next_alarm(), at);
    }
    h.advance(at);
  }
  ASSERT_TRUE(h.ended());
  const std::string why = "Binary not found: conduro. Run ./scripts/dev-setup to build.";
  std::vector<std::string> startup;
  for (const auto& l : h.lines().all())
    if (l.starts_with("[startup] Warning") || l.starts_with("[startup] Giving")) startup.push_back(l);
  EXPECT_EQ(startup, (std::vector<std::string>{"[startup] Warning: Could not start conduro (attempt 1/3): " + why,
                                               "[startup] Warning: Could not start conduro (attempt 2/3): " + why,
                                               "[startup] Warning: Could not start conduro (attempt 3/3): " + why,
                                               "[startup] Giving up on conduro after 3 attempts"}));
}

TEST(StartupSequence, TheLoopWakesForFocusWithADebounceForTheQueueAndForItsTimer) {
  Harness h({.settings = {{"setup_completed", "true"}}});
  h.reach_loop();
  // The first focus flushes at once.
  h.emit("main_window_focused");
  ASSERT_TRUE(h.wait_calls(2));
  EXPECT_EQ(h.next_alarm(), 63000);
  // 4.9 s later: too soon; the timer starts anew all the same.
  h.advance(7900);
  h.emit("main_window_focused");
  EXPECT_EQ(h.next_alarm(), 67900);
  // 5.0 s after the last flush: flushed again.
  h.advance(8000);
  h.emit("main_window_focused");
  ASSERT_TRUE(h.wait_calls(3));
  EXPECT_EQ(h.next_alarm(), 68000);
  // The retrieval service reports its queue ready.
  h.emit("tessel_sidecar_queue_ready");
  ASSERT_TRUE(h.wait_calls(4));
  EXPECT_EQ(h.next_alarm(), 68000);
  // A timer pass with the router running ticks; one with it stopped ends.
  h.advance(68000);
  ASSERT_TRUE(h.wait_calls(5));
  EXPECT_EQ(h.next_alarm(), 128000);
  h.set_router_running(false);
  h.advance(128000);
  ASSERT_TRUE(h.ended());

  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{"start 3000", "tick focus 3000", "tick focus 8000", "tick 8000", "tick 68000"}));
  EXPECT_EQ(h.lines_from(kStarted),
            (std::vector<std::string>{kStarted, kFocusFlush, kFocusFlush, kQueueReady, kRouterStopped}));
}

TEST(StartupSequence, FocusEveryFourSecondsFlushesEverySecondTimeAndHoldsTheTimerOff) {
  Harness h({.settings = {{"setup_completed", "true"}}});
  h.reach_loop();
  std::size_t calls = 1;
  for (long at = 3000; at <= 19000; at += 4000) {
    h.advance(at);
    h.emit("main_window_focused");
    if ((at - 3000) % 8000 == 0) {
      ASSERT_TRUE(h.wait_calls(++calls));
    }
    EXPECT_EQ(h.next_alarm(), at + 60000) << at;
  }
  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{"start 3000", "tick focus 3000", "tick focus 11000", "tick focus 19000"}));
}

TEST(StartupSequence, QueueReadyDuringATickRunsOnceRightAfterIt) {
  Harness h({.settings = {{"setup_completed", "true"}}});
  h.reach_loop();
  h.hold_next_tick();
  h.emit("tessel_sidecar_queue_ready");
  ASSERT_TRUE(h.tick_entered());
  // Twice while the tick runs: one token waits.
  h.emit("tessel_sidecar_queue_ready");
  h.emit("tessel_sidecar_queue_ready");
  h.release();
  // The loop waits on its timer again only after the second pass.
  EXPECT_EQ(h.next_alarm(), 63000);
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"start 3000", "tick 3000", "tick 3000"}));
  EXPECT_EQ(h.lines_from(kStarted), (std::vector<std::string>{kStarted, kQueueReady, kQueueReady}));
  h.emit("app_shutdown_requested");
  ASSERT_TRUE(h.ended());
  EXPECT_EQ(h.lines().all().back(), kShutdown);
}

// Capture needs a signed-in user: a sign-out stops the router, nothing
// ticks while signed out, and the next sign-in starts it again; a shutdown
// while signed out ends the sequence.
TEST(StartupSequence, ASignOutStopsTheRouterUntilTheNextSignIn) {
  {
    Harness h({.settings = {{"setup_completed", "true"}}});
    h.reach_loop();
    h.emit("user_signed_out");
    ASSERT_TRUE(h.wait_calls(2));
    ASSERT_TRUE(h.lines().wait_for(kSignedOut));
    h.advance(70000);  // the loop's timer would have fired by now
    h.emit("user_authenticated");
    ASSERT_TRUE(h.wait_calls(3));
    ASSERT_TRUE(h.lines().wait_for(kSignedInAgain));
    EXPECT_EQ(h.next_alarm(), 130000);
    h.advance(130000);
    ASSERT_TRUE(h.wait_calls(4));
    h.emit("app_shutdown_requested");
    ASSERT_TRUE(h.ended());
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"start 3000", "stop 3000", "start 70000", "tick 130000"}));
    EXPECT_EQ(h.lines_from(kStarted),
              (std::vector<std::string>{kStarted, kSignedOut, kSignedInAgain, kStarted, kShutdown}));
  }
  {
    Harness h({.settings = {{"setup_completed", "true"}}});
    h.reach_loop();
    h.emit("user_signed_out");
    ASSERT_TRUE(h.lines().wait_for(kSignedOut));
    h.emit("app_shutdown_requested");
    ASSERT_TRUE(h.ended());
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"start 3000", "stop 3000"}));
    EXPECT_EQ(h.lines().all().back(), kShutdown);
  }
}

}  // namespace
}  // namespace kestrin
