#include "kestrin/lib/startup.hpp"

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/strand.hpp>

#include "kestrin/conduro/host.hpp"
#include "kestrin/ingestion_processor/processor.hpp"
#include "kestrin/lib/desktop_integration.hpp"
#include "kestrin/runtime/log.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/identity_repo.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace log = support::log;
using time_point = StartupClock::time_point;

// ---------------------------------------------------------------------------
// The machine's clock: each alarm a timer on a strand of its own, so that its
// cancel and its completion never run at once.
// ---------------------------------------------------------------------------

class SteadyClock final : public StartupClock {
 public:
  explicit SteadyClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Alarm> at(time_point deadline, std::function<void()> fire) override {
    auto strand = asio::make_strand(executor_);
    auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
    return std::make_unique<TimerAlarm>(std::move(timer));
  }

 private:
  class TimerAlarm final : public Alarm {
   public:
    explicit TimerAlarm(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
    ~TimerAlarm() override {
      asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    }

   private:
    std::shared_ptr<asio::steady_timer> timer_;
  };

  asio::any_io_executor executor_;
};

// ---------------------------------------------------------------------------
// The sequence's wake-ups: one token slot per kind and one waiter (the
// sequence), which takes the first token of the kinds it waits for, or
// nothing once its deadline has come.
// ---------------------------------------------------------------------------

enum class Wake : std::size_t { signed_in, setup_done, queue_ready, focus, shutdown, signed_out };
constexpr std::size_t kWakeKinds = 6;

class Wakeups : public std::enable_shared_from_this<Wakeups> {
 public:
  using Completion = std::move_only_function<void(std::optional<Wake>)>;

  explicit Wakeups(std::shared_ptr<StartupClock> clock) : clock_(std::move(clock)) {}

  // From the listeners: never waits for the sequence; a token already
  // waiting, or a closed sequence, drops the new one.
  void offer(Wake kind) {
    Completion done;
    std::unique_ptr<StartupClock::Alarm> alarm;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || tokens_[index(kind)]) return;
      tokens_[index(kind)] = true;
      if (!waiter_ || !waits_for(kind)) return;
      tokens_[index(kind)] = false;
      done = take_waiter(alarm);
    }
    alarm.reset();
    done(kind);
  }

  // Forgets a waiting token of `kind` (its queue was dropped).
  void discard(Wake kind) {
    std::lock_guard lock(mutex_);
    tokens_[index(kind)] = false;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  template <class Token>
  auto async_next(std::vector<Wake> kinds, std::optional<time_point> deadline, bool random_start, Token&& token) {
    return asio::async_initiate<Token, void(std::optional<Wake>)>(
        [this, kinds = std::move(kinds), deadline, random_start](auto handler) mutable {
          initiate(std::move(kinds), deadline, random_start, std::move(handler));
        },
        token);
  }

  // The first token of `kinds` (looked at in that cyclic order, from a
  // random one when `random_start`), or none when `deadline` comes first.
  Task<std::optional<Wake>> next(std::vector<Wake> kinds, std::optional<time_point> deadline,
                                 bool random_start = false) {
    auto waiting = async_next(std::move(kinds), deadline, random_start, asio::use_awaitable);
    auto taken = co_await std::move(waiting);
    co_return taken;
  }

  Task<void> sleep(std::chrono::milliseconds d) {
    auto waiting = next(std::vector<Wake>(), clock_->now() + d);
    auto taken = co_await std::move(waiting);
    (void)taken;
  }

 private:
  static std::size_t index(Wake kind) { return static_cast<std::size_t>(kind); }

  template <class Handler>
  void initiate(std::vector<Wake> kinds, std::optional<time_point> deadline, bool random_start, Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    // The waiter is resumed on its own executor, never inside this call.
    Completion done = [h = std::move(handler), executor](std::optional<Wake> taken) mutable {
      asio::post(executor, [h = std::move(h), taken]() mutable { h(taken); });
    };
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      const std::size_t n = kinds.size();
      const std::size_t first = (random_start && n > 1) ? random_index(n) : 0;
      for (std::size_t i = 0; i < n; ++i) {
        const Wake kind = kinds[(first + i) % n];
        if (tokens_[index(kind)]) {
          tokens_[index(kind)] = false;
          lock.unlock();
          done(kind);
          return;
        }
      }
      waiting_for_ = std::move(kinds);
      waiter_ = std::move(done);
      generation = ++generation_;
    }
    if (!deadline) return;
    // Armed outside the lock: the alarm may fire at once.
    auto alarm = clock_->at(*deadline, [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->expire(generation);
    });
    std::unique_ptr<StartupClock::Alarm> stale;
    {
      std::lock_guard lock(mutex_);
      // Kept only while its wait is still the one pending.
      if (waiter_ && generation_ == generation) alarm_ = std::move(alarm);
      else stale = std::move(alarm);
    }
  }

  void expire(std::uint64_t generation) {
    Completion done;
    std::unique_ptr<StartupClock::Alarm> alarm;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_ || generation_ != generation) return;
      done = take_waiter(alarm);
    }
    alarm.reset();
    done(std::nullopt);
  }

  bool waits_for(Wake kind) const {
    for (Wake k : waiting_for_)
      if (k == kind) return true;
    return false;
  }

  Completion take_waiter(std::unique_ptr<StartupClock::Alarm>& alarm) {
    Completion done = std::move(waiter_);
    waiter_ = nullptr;
    waiting_for_.clear();
    alarm = std::move(alarm_);
    return done;
  }

  static std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
  }

  const std::shared_ptr<StartupClock> clock_;
  std::mutex mutex_;
  bool closed_ = false;
  std::array<bool, kWakeKinds> tokens_{};
  std::vector<Wake> waiting_for_;
  Completion waiter_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<StartupClock::Alarm> alarm_;
};

// The sequence's event listeners, removed when it ends (their tokens would
// only be dropped from then on).
class Listeners {
 public:
  Listeners(AppHandle app, std::shared_ptr<Wakeups> wake) : app_(std::move(app)), wake_(std::move(wake)) {}
  ~Listeners() {
    wake_->close();
    for (EventId id : ids_) app_.events().unlisten(id);
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // `first`, when given, runs before the token is offered, so the sequence
  // woken by the token already sees what it did.
  EventId add(std::string event, Wake kind, std::function<void()> first = {}) {
    const EventId id = app_.events().listen(
        std::move(event), [weak = std::weak_ptr<Wakeups>(wake_), kind, first = std::move(first)](const Event&) {
          if (first) first();
          if (auto wake = weak.lock()) wake->offer(kind);
        });
    ids_.push_back(id);
    return id;
  }

  // Drops one queue: its listener goes, and a token it left is forgotten.
  void drop(EventId id, Wake kind) {
    app_.events().unlisten(id);
    std::erase(ids_, id);
    wake_->discard(kind);
  }

 private:
  AppHandle app_;
  std::shared_ptr<Wakeups> wake_;
  std::vector<EventId> ids_;
};

// ---------------------------------------------------------------------------
// Existing users
// ---------------------------------------------------------------------------

// Every failure counts as a negative answer for its step; nothing about it
// is printed.
bool existing_user(const AppHandle& app, std::optional<bool> applications_before_launch) {
  auto pool = app.state<store::DatabasePool>();
  if (!pool) return false;
  auto conn = pool->get_connection();
  if (!conn) return false;
  if (auto done = store::read_setup_completed(conn->db()); done && *done) return true;

  bool apps = false;
  if (applications_before_launch) {
    apps = *applications_before_launch;
  } else if (auto listed = store::list_applications(conn->db()); listed) {
    apps = !listed->empty();
  }

  bool settings = false;
  if (auto count = store::count_settings(conn->db()); count) settings = *count >= 2;

  if (!apps && !settings) return false;
  log::writef(kestrin::channel::startup, "Existing user detected (apps={}, settings={}) — auto-setting setup_completed",
              apps, settings);
  (void)store::upsert_setting(conn->db(), store::kSetupCompletedKey, "true");
  return true;
}

constexpr std::uint32_t kMaxAttempts = 3;

// A task is made first and awaited after: temporaries in an awaited
// full-expression are not safe with this compiler's coroutines.
Task<std::optional<Wake>> wait(Wakeups& wake, const std::vector<Wake>& kinds, std::optional<time_point> deadline,
                               bool random_start = false) {
  auto waiting = wake.next(kinds, deadline, random_start);
  auto taken = co_await std::move(waiting);
  co_return taken;
}

Task<void> sleep(Wakeups& wake, std::chrono::milliseconds d) {
  auto sleeping = wake.sleep(d);
  co_await std::move(sleeping);
}

Task<void> tick(const StartupSteps& steps, const AppHandle& app, bool focus_flush) {
  auto ticking = steps.process_pending_tick(app, focus_flush);
  co_await std::move(ticking);
}

// Up to three starts of the router, 2 s apart; false when all failed.
Task<bool> start_router(const StartupSteps& steps, const AppHandle& app, const std::shared_ptr<ConduroState>& conduro,
                        Wakeups& wake, std::chrono::milliseconds retry_wait) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto starting = steps.start_conduro(app, conduro);
    auto started = co_await std::move(starting);
    if (started) break;
    log::writef(kestrin::channel::startup, "Warning: Could not start conduro (attempt {}/{}): {}", attempt,
                kMaxAttempts, started.error());
    if (attempt >= kMaxAttempts) {
      log::writef(kestrin::channel::startup, "Giving up on conduro after {} attempts", kMaxAttempts);
      co_return false;
    }
    co_await sleep(wake, retry_wait);
  }
  log::write(kestrin::channel::startup, "Conduro started successfully");
  co_return true;
}

}  // namespace

std::shared_ptr<StartupClock> steady_startup_clock(asio::any_io_executor executor) {
  return std::make_shared<SteadyClock>(std::move(executor));
}

StartupSteps host_startup_steps() {
  StartupSteps steps;
  steps.start_conduro = [](AppHandle app,
                           std::shared_ptr<ConduroState> state) -> Task<std::expected<void, std::string>> {
    auto starting = start_conduro(std::move(app), std::move(state));
    auto started = co_await std::move(starting);
    co_return started;
  };
  steps.stop_conduro = [](std::shared_ptr<ConduroState> state) -> Task<void> {
    auto stopping = stop_conduro(std::move(state));
    co_await std::move(stopping);
  };
  steps.router_running = [](std::shared_ptr<ConduroState> state) -> Task<bool> {
    auto running = co_await state->running->lock();
    co_return *running;
  };
  steps.process_pending_tick = [](AppHandle app, bool focus_flush) -> Task<void> {
    auto tick = process_pending_tick(std::move(app), focus_flush);
    co_await std::move(tick);
  };
  return steps;
}

bool applications_stored(const store::DatabasePool& pool) {
  auto conn = pool.get_connection();
  if (!conn) return false;
  return store::any_application_stored(conn->db()).value_or(false);
}

Task<void> run_startup_sequence(AppHandle app, std::shared_ptr<ConduroState> conduro, StartupOptions options) {
  const StartupTimings& t = options.timings;
  const StartupSteps& steps = options.steps;
  std::shared_ptr<StartupClock> clock = options.clock;
  if (!clock) {
    auto executor = co_await asio::this_coro::executor;
    clock = steady_startup_clock(executor);
  }
  auto wake = std::make_shared<Wakeups>(clock);
  Listeners listeners(app, wake);

  // The sign-in gate listens from the very start, so a session the
  // interface reports during the first wait is kept. Whether the user is
  // signed in now is followed from the start as well.
  auto signed_in = std::make_shared<std::atomic<bool>>(false);
  listeners.add("user_authenticated", Wake::signed_in, [signed_in] { signed_in->store(true); });
  listeners.add("user_signed_out", Wake::signed_out, [signed_in] { signed_in->store(false); });
  co_await sleep(*wake, t.initial_wait);

  // The walkthrough's end is listened for before the store is read: an end
  // stored after the read is then announced to the listener, never lost
  // between the two.
  const EventId setup = listeners.add("setup_completed", Wake::setup_done);
  if (existing_user(app, options.applications_before_launch)) {
    listeners.drop(setup, Wake::setup_done);
  } else {
    log::write(kestrin::channel::startup,
               "Setup walkthrough not completed — waiting for setup_completed event before starting router");
    const std::vector<Wake> setup_gate{Wake::setup_done};
    (void)co_await wait(*wake, setup_gate, std::nullopt);
    log::write(kestrin::channel::startup, "Setup walkthrough completed — now waiting for authentication");
    co_await sleep(*wake, t.after_gate);
    listeners.drop(setup, Wake::setup_done);
  }

  const std::vector<Wake> sign_in_gate{Wake::signed_in};
  if (!co_await wait(*wake, sign_in_gate, clock->now() + t.sign_in_grace)) {
    log::write(kestrin::channel::startup, "User not yet authenticated — waiting for user_authenticated event");
    (void)co_await wait(*wake, sign_in_gate, std::nullopt);
  }
  log::write(kestrin::channel::startup, "User authenticated — proceeding with router start");
  co_await sleep(*wake, t.after_gate);

  {
    auto starting = start_router(steps, app, conduro, *wake, t.retry_wait);
    if (!co_await std::move(starting)) co_return;
  }

  listeners.add("tessel_sidecar_queue_ready", Wake::queue_ready);
  listeners.add("app_shutdown_requested", Wake::shutdown);
  listeners.add("main_window_focused", Wake::focus);
  time_point last_focus_flush = clock->now() - t.first_focus_offset;

  // With the timer first, the cyclic order the loop picks from when several
  // are ready at once.
  const std::vector<Wake> loop_wakeups{Wake::queue_ready, Wake::focus, Wake::shutdown, Wake::signed_out};
  for (;;) {
    // A fresh timer on every pass: any wake-up restarts the count.
    auto taken = co_await wait(*wake, loop_wakeups, clock->now() + t.tick_interval, true);
    if (!taken) {
      auto reading = steps.router_running(conduro);
      const bool running = co_await std::move(reading);
      if (!running) {
        log::write(kestrin::channel::startup, "Router stopped, exiting output listener thread");
        co_return;
      }
      co_await tick(steps, app, false);
      continue;
    }
    switch (*taken) {
      case Wake::queue_ready:
        log::write(kestrin::channel::ingestion, "Sidecar ready, processing pending queue immediately");
        co_await tick(steps, app, false);
        break;
      case Wake::focus: {
        const time_point now = clock->now();
        // A reading before the last flush counts as too soon as well.
        if (now < last_focus_flush || now - last_focus_flush < t.focus_debounce) break;
        last_focus_flush = now;
        log::write(kestrin::channel::ingestion, "Main window focused, flushing pending queue");
        co_await tick(steps, app, true);
        break;
      }
      case Wake::shutdown:
        log::write(kestrin::channel::shutdown, "Shutdown signal received in ingestion loop");
        co_return;
      case Wake::signed_out: {
        // Capture needs a signed-in user: the router stops until the next
        // sign-in (a sign-in since the sign-out changes nothing).
        if (signed_in->load()) break;
        log::write(kestrin::channel::startup, "User signed out — stopping router until the next sign-in");
        if (steps.stop_conduro) {
          auto stopping = steps.stop_conduro(conduro);
          co_await std::move(stopping);
        }
        const std::vector<Wake> back{Wake::signed_in, Wake::shutdown};
        while (!signed_in->load()) {
          if (co_await wait(*wake, back, std::nullopt) == Wake::shutdown) {
            log::write(kestrin::channel::shutdown, "Shutdown signal received in ingestion loop");
            co_return;
          }
        }
        log::write(kestrin::channel::startup, "User authenticated — starting router again");
        auto starting = start_router(steps, app, conduro, *wake, t.retry_wait);
        if (!co_await std::move(starting)) co_return;
        break;
      }
      default: break;
    }
  }
}

void run_startup_thread(AppHandle app, std::shared_ptr<ConduroState> conduro, StartupOptions options) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(1, 2);
  } catch (const std::exception& e) {
    log::writef(kestrin::channel::startup, "Failed to create runtime for the router: {}", e.what());
    return;
  }
  if (!options.clock) options.clock = steady_startup_clock(runtime->blocking_executor());
  std::promise<void> ended;
  auto done = ended.get_future();
  // The sequence reads the store and starts processes: the blocking pool.
  const bool spawned = runtime->spawn_blocking(
      [](AppHandle a, std::shared_ptr<ConduroState> c, StartupOptions o, std::promise<void> p) -> Task<void> {
        try {
          auto sequence = run_startup_sequence(std::move(a), std::move(c), std::move(o));
          co_await std::move(sequence);
        } catch (const std::exception& e) {
          log::writef(kestrin::channel::startup, "Start-up sequence failed: {}", e.what());
        }
        p.set_value();
      }(std::move(app), std::move(conduro), std::move(options), std::move(ended)));
  if (spawned) done.wait();
  // Ends whatever still runs on it.
  runtime->shutdown();
}

void start_startup_thread(const AppHandle& app, const std::shared_ptr<ConduroState>& conduro, StartupOptions options) {
  // Taken here, on the hook's thread, before the discovery thread exists.
  if (!options.applications_before_launch) {
    auto pool = app.state<store::DatabasePool>();
    options.applications_before_launch = pool && applications_stored(*pool);
  }
  // Copies of the parameters made here (not captured as the const they are
  // referred to by), so the thread can move them on.
  start_setup_thread("startup", [app = app, conduro = conduro, options = std::move(options)]() mutable {
    run_startup_thread(std::move(app), std::move(conduro), std::move(options));
  });
}

}  // namespace kestrin
