#include "kestrin/conduro/host.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrin/conduro/output_listener.hpp"
#include "kestrin/runtime/log.hpp"
#include "kestrin/tessel_sidecar/client.hpp"
#include "kestrin/tessel_sidecar/resources.hpp"
#include "platform/child_process.hpp"
#include "platform/companion_record.hpp"
#include "store/db/apps_repo.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace fs = std::filesystem;
namespace log = support::log;

namespace {

constexpr const auto& kLog = kestrin::channel::conduro;

using State = std::shared_ptr<ConduroState>;

std::string optional_number(const std::optional<int>& v) {
  return v ? std::to_string(*v) : std::string("none");
}

// The bundle ids of the blacklisted applications, in display-name order.
std::expected<std::vector<std::string>, std::string> blocked_apps(const store::DatabasePool& pool) {
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(conn.error().display());
  auto apps = store::list_applications(conn->db());
  if (!apps) return std::unexpected(apps.error().display());
  std::vector<std::string> out;
  for (const auto& app : *apps)
    if (app.status == store::AppStatus::Blacklisted) out.push_back(app.bundle_id);
  return out;
}

struct BlocklistLine {
  std::vector<std::string> blocked;
  std::string cmd = "sync_blocklist";
  static constexpr std::string_view json_name = "RouterCommand";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("blocked", &BlocklistLine::blocked, flags::required), field("cmd", &BlocklistLine::cmd)};
  }
};

Task<void> send_startup_blocklist(std::string line, State state, std::shared_ptr<RouterProcess> started,
                                  std::size_t count) {
  co_await sleep_for(state->settings.blocklist_delay);
  auto slot = co_await state->process->lock();
  // Only to the router this start began; a stop or a newer start meanwhile drops the line.
  if (!*slot || *slot != started) co_return;
  if (auto written = (*slot)->child->write_stdin(line + "\n"); written)
    log::writef(kLog, "Sent startup blocklist sync ({} apps)", count);
  else log::writef(kLog, "Failed to send startup sync: {}", written.error().message());
}

// Marks the router ended when its process ends while it is still the one in the slot.
Task<void> on_router_exited(State state, std::shared_ptr<RouterProcess> process) {
  {
    auto slot = co_await state->process->lock();
    if (*slot != process) co_return;
  }
  auto exited = co_await state->exited->lock();
  *exited = true;
}

void watch_router(const AppHandle& app, State state, std::shared_ptr<RouterProcess> process) {
  // Recorded while it runs, so that a later start can end it if this
  // program ends without stopping it.
  auto record = app.state<platform::CompanionRecord>();
  const pid_t pid = process->child->pid();
  if (record) record->add(pid);
  std::thread([app, state = std::move(state), process = std::move(process), record, pid]() mutable {
    const platform::ExitStatus status = process->child->wait();
    if (record) record->remove(pid);
    process->child->wait_for_output();
    log::writef(kLog, "Process terminated: code={}, signal={}", optional_number(status.code),
                optional_number(status.signal));
    emit_ingestion_status(app, *state->status_generation, "idle", std::nullopt, std::nullopt);
    if (Runtime* rt = app.runtime(); rt != nullptr) rt->spawn_blocking(on_router_exited(state, process));
  }).detach();
}

// Removes the browser socket at `path` when it is a socket of this user (a
// socket of another user, or another kind of file, stays).
void remove_own_browser_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  log::writef(kLog, "Removing stale socket: {}", path.string());
  if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

Task<bool> is_paused(State state) {
  auto paused = co_await state->paused->lock();
  co_return *paused;
}

Task<std::expected<void, std::string>> start_locked(AppHandle app, State state) {
  log::write(kLog, "Starting conduro...");
  // Only a socket of this user is cleared; the router makes it anew.
  remove_own_browser_socket(state->settings.browser_socket);
  auto binary = resolve_companion_binary(state->settings, kConduroBinary);
  if (!binary) co_return std::unexpected(binary.error());
  log::writef(kLog, "Using binary: {}", binary->string());
  const std::string socket = sidecar_socket_path();
  auto pellix = resolve_companion_binary(state->settings, kPellixBinary);
  auto glyphon = resolve_companion_binary(state->settings, kGlyphonBinary);
  if (pellix) log::writef(kLog, "Pellix: {}", pellix->string());
  else log::write(kLog, "Warning: Pellix not found");
  if (glyphon) log::writef(kLog, "Glyphon: {}", glyphon->string());
  else log::write(kLog, "Warning: Glyphon not found");

  auto pool = app.state<store::DatabasePool>();
  std::string blocked_env;
  if (pool) {
    if (auto blocked = blocked_apps(*pool); blocked) {
      if (!blocked->empty()) {
        log::writef(kLog, "Passing {} blocked apps via env var", blocked->size());
        blocked_env = fmt::format("{}", fmt::join(*blocked, ","));
      }
    } else {
      log::writef(kLog, "Could not read apps for env blocklist: {}", blocked.error());
    }
  }

  platform::ChildOptions options;
  options.program = *binary;
  options.env = {{"TESSEL_SOCKET", socket}, {std::string(kRouterLogVariable), "info"}, {"BLOCKED_APPS", blocked_env}};
  auto canonical = [](const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  if (pellix) options.env.emplace_back("PELLIX_PATH", canonical(*pellix).string());
  if (glyphon) options.env.emplace_back("GLYPHON_PATH", canonical(*glyphon).string());
  options.stdin_mode = platform::StreamMode::pipe;
  options.die_with_parent = true;

  ListenerContext context{app, pool, state->status_generation, state->settings.idle_after_extracted};
  // Lines are handled one at a time, in order, on the child's reader thread.
  platform::LineHandlers handlers;
  handlers.out = [context](std::string_view line) { handle_conduro_line(context, line); };
  handlers.err = [context](std::string_view line) { handle_conduro_line(context, line); };
  log::writef(kLog, "Output listener task started (content queueing: {})", pool ? "true" : "false");
  auto child = platform::Child::start(options, std::move(handlers));
  if (!child) co_return std::unexpected("Failed to spawn conduro: " + child.error().message());

  auto process = std::make_shared<RouterProcess>();
  process->child = std::shared_ptr<platform::Child>(std::move(*child));
  {
    auto slot = co_await state->process->lock();
    // A router still held (one that ended by itself) goes now.
    if (*slot) (*slot)->child->kill_group();
    *slot = process;
  }
  {
    auto exited = co_await state->exited->lock();
    *exited = false;
  }
  {
    auto running = co_await state->running->lock();
    *running = true;
  }
  watch_router(app, state, process);
  // A pause holds across starts: a router started while paused starts stopped.
  const bool paused = co_await is_paused(state);
  if (paused) process->child->signal_group(SIGSTOP);
  log::write(kLog, "Started successfully");

  if (pool) {
    if (auto blocked = blocked_apps(*pool); !blocked) {
      log::writef(kLog, "Could not read apps for startup sync: {}", blocked.error());
    } else if (!blocked->empty()) {
      const std::string line = support::json::to_text(BlocklistLine{*blocked});
      if (Runtime* rt = app.runtime(); rt != nullptr)
        rt->spawn(send_startup_blocklist(line, state, process, blocked->size()));
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<fs::path, std::string> resolve_companion_binary(const ConduroSettings& settings, std::string_view name) {
  const auto dir = settings.resource_dir ? settings.resource_dir : executable_dir();
  if (dir) {
    for (const fs::path& candidate : {*dir / name, *dir / "binaries" / name}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return std::unexpected(fmt::format("Binary not found: {}. Run ./scripts/dev-setup to build.", name));
}

Task<bool> router_alive(State state) {
  bool running = false;
  {
    auto r = co_await state->running->lock();
    running = *r;
  }
  auto exited = co_await state->exited->lock();
  co_return running && !*exited;
}

Task<std::expected<void, std::string>> start_conduro(AppHandle app, State state) {
  auto lifecycle = co_await state->lifecycle->lock();
  const bool alive = co_await router_alive(state);
  if (alive) {
    log::write(kLog, "Already running, skipping start");
    co_return std::expected<void, std::string>{};
  }
  auto started = co_await start_locked(app, state);
  co_return started;
}

Task<void> stop_conduro(State state) {
  auto lifecycle = co_await state->lifecycle->lock();
  {
    auto running = co_await state->running->lock();
    if (!*running) {
      log::write(kLog, "Not running, skipping stop");
      co_return;
    }
    log::write(kLog, "Stopping conduro...");
    *running = false;
  }
  std::shared_ptr<RouterProcess> process;
  {
    auto slot = co_await state->process->lock();
    process = std::move(*slot);
    slot->reset();
  }
  if (process) {
    // In order: its input closed, then SIGTERM (a paused router resumed so
    // that it can take it), so that it removes its browser socket and writes
    // out what it captured; killed only when it has not ended after the grace.
    auto& child = *process->child;
    child.close_stdin();
    child.signal_group(SIGTERM);
    child.signal_group(SIGCONT);
    const auto until = std::chrono::steady_clock::now() + state->settings.stop_grace;
    while (!child.try_wait() && std::chrono::steady_clock::now() < until)
      co_await sleep_for(std::chrono::milliseconds(50));
    if (!child.try_wait()) {
      log::writef(kLog, "Did not end within {} ms of SIGTERM, killing it", state->settings.stop_grace.count());
      child.kill_group();
      remove_own_browser_socket(state->settings.browser_socket);
    }
  }
  log::write(kLog, "Stopped successfully");
}

Task<std::expected<void, std::string>> send_router_command(State state, std::string json) {
  auto slot = co_await state->process->lock();
  if (!*slot) co_return std::unexpected(std::string("Router process not running"));
  if (auto written = (*slot)->child->write_stdin(json + "\n"); !written)
    co_return std::unexpected("Failed to write to router stdin: " + written.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace kestrin
