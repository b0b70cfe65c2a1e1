#pragma once
// The start-up sequence: when capture may begin, and the ingestion loop that
// drains the queue of captured content while the capture router runs.
//
// It runs on a thread of its own with a private asynchronous runtime, and
// passes two gates before it starts the router: the first-run walkthrough is
// done ("setup_completed", or an existing user recognised), and the
// interface has reported a signed-in session ("user_authenticated"). The
// router is tried three times, 2 s apart. The loop then wakes every 60 s (or
// sooner), when the retrieval service reports its queue ready, and when the
// main window gains the focus (at most once per 5 s), and ends on
// "app_shutdown_requested" or on a timer pass that finds the router stopped.
// A sign-out ("user_signed_out") stops the router; the next
// "user_authenticated" starts it again (three tries, as at start) and the
// loop goes on.
//
// Every gate and wake-up is an event with a one-slot queue: a burst of one
// kind leaves one token, and an event emitted before its listener exists is
// not seen. All waits go through a `StartupClock`, so tests can drive them.
//
// Existing users. A user counts as existing when setup_completed holds
// "true", when applications had been stored before this launch began its
// own discovery, or when more than one local setting is stored. This
// launch's discovery finishes well within the first 2 s, so the rows it
// writes never count: only a snapshot taken before it starts does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

// A monotonic clock with alarms.
class StartupClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Cancels its alarm when dropped; an alarm that already fired is unaffected.
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };

  virtual ~StartupClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Calls `fire` once, on any thread and never inside this call's caller's
  // locks, when `deadline` has come (at once when it already has).
  virtual std::unique_ptr<Alarm> at(time_point deadline, std::function<void()> fire) = 0;
};

// The machine's monotonic clock; alarms are timers on `executor`.
std::shared_ptr<StartupClock> steady_startup_clock(asio::any_io_executor executor);

// The sequence's waits; the defaults are the program's.
struct StartupTimings {
  std::chrono::milliseconds initial_wait{2000};
  std::chrono::milliseconds after_gate{1000};
  std::chrono::milliseconds sign_in_grace{3000};
  std::chrono::milliseconds retry_wait{2000};
  std::chrono::milliseconds tick_interval{60000};
  std::chrono::milliseconds focus_debounce{5000};
  // Where the last focus flush is placed before the loop's first pass.
  std::chrono::milliseconds first_focus_offset{10000};
};

// What the sequence does to the router and the queue; `host_startup_steps`
// gives the program's own.
struct StartupSteps {
  std::function<Task<std::expected<void, std::string>>(AppHandle, std::shared_ptr<ConduroState>)> start_conduro;
  // Stops the router (at a sign-out).
  std::function<Task<void>(std::shared_ptr<ConduroState>)> stop_conduro;
  // The router state's running flag, read under its lock.
  std::function<Task<bool>(std::shared_ptr<ConduroState>)> router_running;
  // One tick of the queue (`focus_flush` for a focus wake-up); never fails.
  std::function<Task<void>(AppHandle, bool focus_flush)> process_pending_tick;
};

StartupSteps host_startup_steps();

struct StartupOptions {
  StartupTimings timings;
  StartupSteps steps = host_startup_steps();
  // None: the machine's clock on the sequence's runtime.
  std::shared_ptr<StartupClock> clock;
  // Whether applications were stored before this launch's discovery began;
  // none: read at the detection (so every stored one counts).
  std::optional<bool> applications_before_launch;
};

// Whether any discovered application is stored; false when the store cannot
// be read.
bool applications_stored(const store::DatabasePool& pool);

// The sequence as one task: gates, router start, loop. It ends after the
// router failed three times, on a shutdown token, or on a timer pass that
// finds the router stopped.
Task<void> run_startup_sequence(AppHandle app, std::shared_ptr<ConduroState> conduro, StartupOptions options);

// The start-up thread's body: builds the private runtime, runs the sequence
// on it to its end, and shuts the runtime down.
void run_startup_thread(AppHandle app, std::shared_ptr<ConduroState> conduro, StartupOptions options);

// The setup hook's step: takes the snapshot of stored applications (before
// the discovery thread exists) and starts the start-up thread.
void start_startup_thread(const AppHandle& app, const std::shared_ptr<ConduroState>& conduro,
                          StartupOptions options = {});

}  // namespace kestrin
