#include "kestrin/tessel_sidecar/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "kestrin/runtime/log.hpp"
#include "kestrin/tessel_sidecar/resources.hpp"
#include "platform/child_process.hpp"
#include "platform/companion_record.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace fs = std::filesystem;
namespace log = support::log;

namespace {

constexpr const auto& kLog = kestrin::channel::tessel_sidecar;

using Clock = std::chrono::steady_clock;

std::string seconds_text(Clock::time_point since) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(Clock::now() - since).count());
}

SidecarFolders folders_of(const AppHandle& app, const TesselSidecarState& state) {
  SidecarFolders folders;
  folders.resource_dir = state.settings.resource_dir ? state.settings.resource_dir : executable_dir();
  if (state.settings.app_data_dir) {
    folders.app_data_dir = state.settings.app_data_dir;
  } else if (auto dir = app.app_data_dir(); dir) {
    folders.app_data_dir = *dir;
  }
  return folders;
}

// A socket file is removed only when it is a socket of this user; anything
// else at the path stays (the service then refuses to start over it).
void remove_own_socket(const std::string& path, bool log_failure, std::string_view warning) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    if (log_failure) log::writef(kLog, "{}{}", warning, "not a socket of this user, left in place");
    return;
  }
  if (::unlink(path.c_str()) != 0 && log_failure) log::writef(kLog, "{}{}", warning, std::strerror(errno));
}

std::string optional_number(const std::optional<int>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Copies the child's lines into this program's log.
struct OutputPump {
  std::mutex mutex;
  std::size_t suppressed = 0;

  void flush_suppressed_locked() {
    if (suppressed > 0) {
      log::writef(kestrin::channel::tessel_sidecar_err, "(suppressed {} dyld 'move loaded to delayed' messages)",
                  suppressed);
      suppressed = 0;
    }
  }
  static std::string clean(std::string_view line) {
    const std::string text = support::utf8::is_valid(line) ? std::string(line) : support::utf8::lossy(line);
    return std::string(support::ascii::trim(text));
  }
  void out(std::string_view line) { log::write(kestrin::channel::tessel_sidecar_out, clean(line)); }
  void err(std::string_view line) {
    std::lock_guard lock(mutex);
    const std::string text = clean(line);
    if (text.find("dyld[") != std::string::npos) {
      ++suppressed;
      return;
    }
    flush_suppressed_locked();
    log::write(kestrin::channel::tessel_sidecar_err, text);
  }
  void terminated(const platform::ExitStatus& status) {
    std::lock_guard lock(mutex);
    flush_suppressed_locked();
    log::writef(kLog, "Process terminated: code={}, signal={}", optional_number(status.code),
                optional_number(status.signal));
  }
};

// Marks the service stopped when its process ends while it is still the
// one in the slot (an end of its own, not one of our stops).
Task<void> on_child_exited(std::shared_ptr<TesselSidecarState> state, std::shared_ptr<SidecarChild> child) {
  bool ours = false;
  {
    auto slot = co_await state->child->lock();
    if (*slot == child) {
      slot->reset();
      ours = true;
    }
  }
  if (!ours) co_return;
  {
    auto running = co_await state->is_running->lock();
    *running = false;
  }
  log::write(kLog, "Sidecar exited on its own; marked stopped (the next request starts it again)");
}

// Waits for the child on a thread of its own (the wait blocks until it
// ends), then logs its end and hands the news to the runtime.
void watch_child(const AppHandle& app, std::shared_ptr<TesselSidecarState> state, std::shared_ptr<SidecarChild> child,
                 std::shared_ptr<OutputPump> pump) {
  // Recorded while it runs, so that a later start can end it if this
  // program ends without stopping it.
  auto record = app.state<platform::CompanionRecord>();
  const pid_t pid = child->process->pid();
  if (record) record->add(pid);
  std::thread([app, state = std::move(state), child = std::move(child), pump = std::move(pump), record, pid]() mutable {
    const platform::ExitStatus status = child->process->wait();
    if (record) record->remove(pid);
    child->process->wait_for_output();
    child->exited = true;
    pump->terminated(status);
    if (Runtime* rt = app.runtime(); rt != nullptr) rt->spawn_blocking(on_child_exited(state, child));
  }).detach();
}

// Finds the program and its pieces and starts it; the error is the text the
// start fails with.
std::expected<std::pair<std::shared_ptr<SidecarChild>, std::shared_ptr<OutputPump>>, std::string> spawn_service(
    const SidecarFolders& folders, const std::string& socket) {
  auto binary = find_sidecar_binary(folders);
  if (!binary) return std::unexpected(binary.error());
  log::writef(kLog, "Using binary: {}", binary->string());
  auto paths = resolve_sidecar_resources(folders);
  if (!paths) return std::unexpected(paths.error());
  log::writef(kLog, "Model path: {}", paths->model.string());
  log::writef(kLog, "Tokenizer path: {}", paths->tokenizer.string());
  log::writef(kLog, "Index path: {}", paths->index.string());
  auto runtime_lib = find_onnx_runtime(folders);
  if (!runtime_lib) return std::unexpected(runtime_lib.error());
  log::writef(kLog, "ONNX Runtime path: {}", runtime_lib->string());

  platform::ChildOptions options;
  options.program = *binary;
  options.env = {{"TESSEL_SOCKET", socket},
                 {"TESSEL_MODEL_PATH", paths->model.string()},
                 {"TESSEL_TOKENIZER_PATH", paths->tokenizer.string()},
                 {"TESSEL_INDEX_PATH", paths->index.string()},
                 {"ORT_DYLIB_PATH", runtime_lib->string()}};
  options.stdin_mode = platform::StreamMode::pipe;
  options.die_with_parent = true;
  auto pump = std::make_shared<OutputPump>();
  auto child = std::make_shared<SidecarChild>();
  platform::LineHandlers handlers;
  handlers.out = [pump](std::string_view line) { pump->out(line); };
  handlers.err = [pump, noted = std::weak_ptr<SidecarChild>(child)](std::string_view line) {
    pump->err(line);
    // The service's last line when it gives up: "Error: <reason>".
    if (line.starts_with("Error: "))
      if (auto c = noted.lock()) c->note_error_line(OutputPump::clean(line));
  };
  auto process = platform::Child::start(options, std::move(handlers));
  if (!process) return std::unexpected("Failed to spawn Tessel sidecar: " + process.error().message());
  child->process = std::shared_ptr<platform::Child>(std::move(*process));
  return std::pair{child, pump};
}

Task<std::expected<void, std::string>> wait_for_ready(const TesselSidecarState& state, const std::string& socket,
                                                      const SidecarChild& child) {
  const auto& s = state.settings;
  const TesselSidecarClient client(socket, s.request_timeout);
  const auto started = Clock::now();
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(s.ready_interval * s.ready_attempts).count();
  log::writef(kLog, "Waiting for sidecar socket: {} (max {} retries, {}ms interval = {}s timeout)", socket,
              s.ready_attempts, s.ready_interval.count(), total);
  bool seen = false;
  for (int i = 0; i < s.ready_attempts; ++i) {
    if (child.exited) {
      // Every line has been read once the end is seen.
      const std::string reason = child.last_error();
      if (!reason.empty()) {
        co_return std::unexpected(
            fmt::format("Sidecar process exited during startup after {}s: {}", seconds_text(started), reason));
      }
      co_return std::unexpected(fmt::format(
          "Sidecar process exited during startup after {}s — check [tessel-sidecar-out] and [tessel-sidecar-err] "
          "logs above for the cause",
          seconds_text(started)));
    }
    std::error_code ec;
    if (!fs::exists(socket, ec)) {
      if (i != 0 && i % 20 == 0)
        log::writef(kLog, "Socket file still missing after {}s (attempt {}/{}) — sidecar process may have crashed",
                    seconds_text(started), i + 1, s.ready_attempts);
      co_await sleep_for(s.ready_interval);
      continue;
    }
    if (!seen) {
      log::writef(kLog, "Socket file appeared after {}s (attempt {})", seconds_text(started), i + 1);
      seen = true;
    }
    auto health = client.check_health();
    if (health && health->status == "ok") {
      log::writef(kLog, "✅ Sidecar ready after {} attempts ({}s)", i + 1, seconds_text(started));
      co_return std::expected<void, std::string>{};
    }
    if (health) {
      log::write(kLog, "Health check returned false, retrying...");
    } else if (i % 10 == 0) {
      log::writef(kLog, "Waiting for sidecar (attempt {}/{}, {}s elapsed): {}", i + 1, s.ready_attempts,
                  seconds_text(started), health.error().display());
    }
    co_await sleep_for(s.ready_interval);
  }
  if (seen)
    co_return std::unexpected(fmt::format(
        "Timeout after {}s: socket exists but health check never passed — sidecar may be stuck during model loading",
        seconds_text(started)));
  co_return std::unexpected(
      fmt::format("Timeout after {}s: socket file never appeared at {} — sidecar likely crashed during startup (check "
                  "[tessel-sidecar-out] and [tessel-sidecar-err] logs above for the cause)",
                  seconds_text(started), socket));
}

// Clears `is_starting` and gives the signal however the attempt ends, also
// when its task is dropped midway.
Task<void> finish_start(std::shared_ptr<TesselSidecarState> state) {
  {
    auto starting = co_await state->is_starting->lock();
    *starting = false;
  }
  state->start_finished->give();
}

struct StartingGuard {
  std::shared_ptr<TesselSidecarState> state;
  bool done = false;
  Task<void> finish() {
    done = true;
    return finish_start(state);
  }
  ~StartingGuard() {
    if (done) return;
    if (auto starting = state->is_starting->try_lock()) **starting = false;
    state->start_finished->give();
  }
};

Task<void> idle_monitor(AppHandle app, std::shared_ptr<TesselSidecarState> state, std::shared_ptr<IdleCancel> cancel) {
  {
    auto timer = cancel->timer;
    boost::system::error_code ec;
    if (!cancel->cancelled) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (cancel->cancelled) co_return;
  // A stop or a start in progress finishes first; a reset meanwhile ends
  // this monitor.
  auto lifecycle = co_await state->lifecycle->lock();
  if (cancel->cancelled) co_return;
  {
    auto running = co_await state->is_running->lock();
    if (!*running) {
      log::write(kLog, "Idle timer: sidecar already stopped");
      co_return;
    }
    log::writef(kLog, "Idle timeout reached ({} seconds), stopping sidecar",
                std::chrono::duration_cast<std::chrono::seconds>(state->settings.idle_timeout).count());
    *running = false;
  }
  std::shared_ptr<SidecarChild> child;
  {
    auto slot = co_await state->child->lock();
    child = std::move(*slot);
    slot->reset();
  }
  const TesselSidecarClient client = make_sidecar_client(*state);
  if (auto stopped = send_stop_request(client); !stopped)
    log::writef(kLog, "Warning: Could not send stop signal on idle: {}", stopped.error().display());
  co_await sleep_for(state->settings.stop_grace);
  if (child) child->process->kill_group();
  {
    struct stat st {};
    if (::lstat(client.socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(client.socket_path().c_str());
  }
  app.emit("tessel_sidecar_stopped", R"({"reason":"idle_timeout"})");
  log::write(kLog, "Stopped due to idle timeout");
}

}  // namespace

TesselSidecarClient make_sidecar_client(const TesselSidecarState& state) {
  return TesselSidecarClient(sidecar_socket_path(), state.settings.request_timeout);
}

TesselResult<void> send_stop_request(const TesselSidecarClient& client) {
  auto reply = client.send_stop_request();
  if (reply) return {};
  const auto& e = reply.error();
  // Already gone, or gone while answering.
  if (e.kind == TesselClientError::Kind::Unavailable || e.kind == TesselClientError::Kind::ReadFailed) return {};
  return std::unexpected(e);
}

Task<ManagerResult> ensure_running(AppHandle app, std::shared_ptr<TesselSidecarState> state) {
  const bool up = co_await state->running();
  if (up) {
    co_await reset_idle_timer(app, state);
    co_return ManagerResult{};
  }
  auto started = co_await start_sidecar(app, state);
  co_return started;
}

Task<ManagerResult> start_sidecar(AppHandle app, std::shared_ptr<TesselSidecarState> state) {
  const bool already = co_await state->running();
  if (already) {
    log::write(kLog, "Already running, skipping start");
    co_return ManagerResult{};
  }
  bool wait_for_other = false;
  std::uint64_t seen = 0;
  {
    auto starting = co_await state->is_starting->lock();
    if (*starting) {
      // Noted while the other attempt is known to run, so its end is not missed.
      wait_for_other = true;
      seen = state->start_finished->generation();
    } else {
      *starting = true;
    }
  }
  if (wait_for_other) {
    log::write(kLog, "Start already in progress, waiting...");
    auto signal = state->start_finished;
    co_await signal->wait_after(seen);
    const bool up = co_await state->running();
    if (up) co_return ManagerResult{};
    co_return std::unexpected(std::string("Sidecar failed to start (concurrent attempt)"));
  }
  StartingGuard guard{state};
  // A stop still in progress ends before anything of the new service exists.
  std::optional<AsyncMutex<int>::Guard> lifecycle;
  {
    auto held = co_await state->lifecycle->lock();
    lifecycle.emplace(std::move(held));
  }

  log::write(kLog, "Starting Tessel sidecar...");
  const std::string socket = sidecar_socket_path();
  {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(socket, ec))) {
      log::writef(kLog, "Cleaning up stale socket: {}", socket);
      remove_own_socket(socket, true, "Warning: Could not remove stale socket: ");
    }
  }
  auto spawned = spawn_service(folders_of(app, *state), socket);
  if (!spawned) {
    log::writef(kLog, "Startup failed: {}", spawned.error());
    {
      auto finishing = guard.finish();
      co_await std::move(finishing);
    }
    co_return std::unexpected(spawned.error());
  }
  std::shared_ptr<SidecarChild> child = spawned->first;
  std::shared_ptr<OutputPump> pump = spawned->second;

  {
    auto slot = co_await state->child->lock();
    *slot = child;
  }
  {
    auto last = co_await state->last_activity->lock();
    *last = Clock::now();
  }
  watch_child(app, state, child, pump);

  auto ready = co_await wait_for_ready(*state, socket, *child);
  if (!ready) {
    log::writef(kLog, "❌ Sidecar startup failed: {}", ready.error());
    log::write(kLog, "Cleaning up child process...");
    std::shared_ptr<SidecarChild> taken;
    {
      auto slot = co_await state->child->lock();
      if (*slot == child) taken = std::move(*slot);
      slot->reset();
    }
    if (taken) {
      taken->process->kill_group();
      log::write(kLog, "Child process killed");
    } else {
      log::write(kLog, "No child process to kill (already exited?)");
    }
    {
      auto running = co_await state->is_running->lock();
      *running = false;
    }
    {
      auto finishing = guard.finish();
      co_await std::move(finishing);
    }
    co_return std::unexpected(ready.error());
  }

  // The child may have ended between its health answer and here; it is then
  // not marked running.
  {
    auto running = co_await state->is_running->lock();
    *running = !child->exited;
  }
  state->start_finished->give();
  lifecycle.reset();
  {
    auto finishing = guard.finish();
    co_await std::move(finishing);
  }
  if (child->exited) co_return std::unexpected(std::string("Sidecar exited right after it became ready"));
  co_await reset_idle_timer(app, state);
  app.emit("tessel_sidecar_started", "{}");
  app.emit("tessel_sidecar_queue_ready", "{}");
  log::write(kLog, "Started successfully");
  co_return ManagerResult{};
}

Task<void> reset_idle_timer(AppHandle app, std::shared_ptr<TesselSidecarState> state) {
  std::shared_ptr<IdleCancel> old;
  {
    auto slot = co_await state->idle_cancel->lock();
    old = std::move(*slot);
  }
  if (old) {
    old->cancelled = true;
    asio::post(old->timer->get_executor(), [timer = old->timer] { timer->cancel(); });
  }
  Runtime* rt = app.runtime();
  if (rt == nullptr || !rt->running()) co_return;
  auto strand = asio::make_strand(rt->blocking_executor());
  auto cancel = std::make_shared<IdleCancel>();
  cancel->timer = std::make_shared<asio::steady_timer>(strand, state->settings.idle_timeout);
  {
    auto slot = co_await state->idle_cancel->lock();
    *slot = cancel;
  }
  // On the timer's strand, so a cancel posted there cannot pass the wait's start.
  asio::co_spawn(strand, idle_monitor(app, state, cancel), asio::detached);
  {
    auto last = co_await state->last_activity->lock();
    *last = Clock::now();
  }
}

Task<ManagerResult> stop_sidecar_process(std::shared_ptr<TesselSidecarState> state) {
  auto lifecycle = co_await state->lifecycle->lock();
  {
    auto running = co_await state->is_running->lock();
    if (!*running) {
      log::write(kLog, "Not running, skipping stop");
      co_return ManagerResult{};
    }
    log::write(kLog, "Stopping Tessel sidecar...");
    *running = false;
  }
  std::shared_ptr<SidecarChild> child;
  {
    auto slot = co_await state->child->lock();
    child = std::move(*slot);
    slot->reset();
  }
  const TesselSidecarClient client = make_sidecar_client(*state);
  if (auto stopped = send_stop_request(client); !stopped)
    log::writef(kLog, "Warning: Could not send stop signal: {}", stopped.error().display());
  // The service ends by itself once it has answered the stop request; it
  // is given the grace time for that, and only one still running then is
  // killed. Its end is the normal outcome, no failure.
  if (child) {
    const auto until = Clock::now() + state->settings.stop_grace;
    while (!child->exited && Clock::now() < until) co_await sleep_for(std::chrono::milliseconds(20));
    if (child->exited) {
      log::write(kLog, "Child process ended after the stop request");
    } else {
      child->process->kill_group();
      log::write(kLog, "Child process killed");
    }
  } else {
    co_await sleep_for(state->settings.stop_grace);
  }
  remove_own_socket(client.socket_path(), true, "Warning: Could not remove socket file: ");
  log::write(kLog, "Stopped successfully");
  co_return ManagerResult{};
}

void warm_start_sidecar(const AppHandle& app, const std::shared_ptr<TesselSidecarState>& state) {
  Runtime* rt = app.runtime();
  if (rt == nullptr) return;
  rt->spawn_blocking([](AppHandle owner, std::shared_ptr<TesselSidecarState> sidecar) -> Task<void> {
    auto started = co_await ensure_running(owner, sidecar);
    if (!started) log::writef(kestrin::channel::focus, "Tessel sidecar warm-start failed: {}", started.error());
  }(app, state));
}

}  // namespace kestrin
