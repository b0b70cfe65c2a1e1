#include "conduro/program.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "conduro/log.hpp"
#include "conduro/platform_windows.hpp"
#include "conduro/router.hpp"
#include "platform/runtime_dir.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace conduro {

namespace log = support::log;

namespace {

void router_line(std::string_view message) {
  support::log::write(conduro::channel::router, message);
}

// No display server: no windows, so only browser content is captured.
class NoWindows final : public WindowSource {
 public:
  std::vector<WindowInfo> windows() override { return {}; }
  std::vector<DisplayEntry> displays() override { return {}; }
  std::optional<std::uint64_t> frontmost_window_id() override { return std::nullopt; }
};

void run_one_tick(Conduro& router, QueueReceiver<RouterCommand>& commands, QueueReceiver<ExtractedContent>& browser) {
  for (;;) {
    auto next = commands.try_receive();
    if (!next || !*next) break;
    std::visit(
        [&](auto& command) {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, BlockApp>) {
            router_line(fmt::format("Blocking app: {}", command.bundle_id));
            router.block_app(command.bundle_id);
          } else if constexpr (std::is_same_v<T, UnblockApp>) {
            router_line(fmt::format("Unblocking app: {}", command.bundle_id));
            router.unblock_app(command.bundle_id);
          } else {
            router_line(fmt::format("Syncing blocklist ({} entries)", command.blocked.size()));
            router.sync_blocklist(std::move(command.blocked));
          }
        },
        **next);
  }
  for (;;) {
    auto next = browser.try_receive();
    if (!next || !*next) break;
    router.handle_chrome_content(std::move(**next));
  }
  router.tick();
}

// The signals that ask the router to end. They are blocked in every thread
// (the mask is inherited by the threads started after this) and taken by the
// tick loop alone, between ticks.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits until `due`; a stop signal that arrives first is answered.
std::optional<int> wait_for_stop_until(const sigset_t& set, TickTimer::Clock::time_point due) {
  for (;;) {
    const auto now = TickTimer::Clock::now();
    const auto left = due > now ? due - now : TickTimer::Clock::duration::zero();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    const int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return std::nullopt;
    if (errno != EINTR) {
      // Not expected; wait the plain way rather than spin.
      std::this_thread::sleep_until(due);
      return std::nullopt;
    }
  }
}

// The browser socket's file, identified when it was bound, so that the
// router removes its own socket and never one that another router made at
// the same path since.
struct BoundSocket {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;

  void remember() {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      dev = st.st_dev;
      ino = st.st_ino;
      known = true;
    }
  }
  void remove() const {
    struct stat st {};
    if (known && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
};

// How long captures already queued may take to reach standard output at a stop.
constexpr std::chrono::seconds kStopDrain{2};

}  // namespace

std::string tessel_socket_from_environment() {
  const char* v = std::getenv("TESSEL_SOCKET");
  if (v != nullptr && support::utf8::is_valid(v)) return v;
  return std::string(kDefaultTesselSocket);
}

std::optional<std::vector<std::string>> blocked_apps_from_environment() {
  const char* v = std::getenv("BLOCKED_APPS");
  if (v == nullptr || *v == '\0' || !support::utf8::is_valid(v)) return std::nullopt;
  std::vector<std::string> pieces;
  std::string_view rest(v);
  for (;;) {
    const auto comma = rest.find(',');
    pieces.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

int run_program(IngestPost post) {
  // Before any thread starts (the readers' starter among them), so that
  // every thread inherits the mask and a stop is only ever taken between
  // ticks.
  const sigset_t stop = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  router_line("Starting Conduro with Tessel Sidecar integration");
  Config config = Config::load();
  router_line(
      fmt::format("Configuration loaded from {}", support::debug_quote(Config::default_config_path().string())));
  if (!config.general.enabled) {
    router_line("Router is disabled in configuration, exiting");
    return 0;
  }
  const std::string socket = tessel_socket_from_environment();
  router_line(fmt::format("Tessel sidecar address: {}", socket));

  auto [capture_tx, capture_rx] = make_bounded_queue<CapturePayload>(100);
  auto [command_tx, command_rx] = make_bounded_queue<RouterCommand>(32);
  auto [browser_tx, browser_rx] = make_bounded_queue<ExtractedContent>(32);

  std::unique_ptr<WindowSource> source;
  bool pictures = true;
  if (auto server = platform::open_window_server()) {
    // Said once: on a Wayland session whose compositor offers no way to
    // take pictures, recognition has nothing to read; else the way the
    // session's pictures are taken, and why.
    if (platform::detect_session_kind() == platform::SessionKind::wayland) {
      // Through the portal the probe tells only whether the user has
      // shared the screen yet: pictures stay on, and the recognizer says
      // when they are not allowed.
      using Source = platform::WindowServer::PictureSource;
      const Source way_taken = (*server)->picture_source();
      if (way_taken == Source::none || (way_taken != Source::portal && !(*server)->capture_probe())) {
        router_line(
            "Window pictures are not available in this session; windows are read through accessibility and documents "
            "only");
        pictures = false;
      } else if (const auto way = (*server)->picture_way(); !way.empty()) {
        router_line(way);
      }
    }
    source = std::make_unique<PlatformWindowSource>(std::shared_ptr<platform::WindowServer>(std::move(*server)));
  } else {
    log::warn("No display server to read windows from ({}); only browser content is captured",
              platform::message(server.error()));
    source = std::make_unique<NoWindows>();
  }
  Conduro router(config, std::move(source));
  router.pictures_available = pictures;
  router.capture_tx = std::move(capture_tx);
  // Window pictures go to the router's own folder (0700, checked to be the
  // user's), never to a shared temporary folder under a guessable name.
  if (auto folder = platform::private_runtime_dir("conduro", {.remove_stale = true})) {
    router.capture_folder = *folder;
  } else {
    log::error("No private folder for window pictures: {}", folder.error().message());
  }
  router.init();

  if (auto blocked = blocked_apps_from_environment()) {
    router_line(fmt::format("Syncing {} blocked apps from BLOCKED_APPS env", blocked->size()));
    router.sync_blocklist(std::move(*blocked));
  }
  router.initial_extraction();

  ChromeSocketOptions chrome;
  chrome.path = chrome_socket_path_from_environment();
  chrome.expected_uid = ::geteuid();
  BoundSocket bound{chrome.path};
  if (auto listener = bind_chrome_socket(chrome.path)) {
    bound.remember();
    std::thread([fd = std::move(*listener), tx = browser_tx, chrome]() mutable {
      serve_chrome_socket(std::move(fd), std::move(tx), chrome);
    }).detach();
  } else {
    log::error("Chrome socket listener error: {}", listener.error());
  }
  std::thread([tx = std::move(command_tx)]() mutable { run_stdin_reader(STDIN_FILENO, std::move(tx)); }).detach();
  std::promise<void> drained;
  auto consumer_done = drained.get_future();
  std::thread([socket, rx = std::move(capture_rx), post = std::move(post), done = std::move(drained)]() mutable {
    run_capture_consumer(socket, std::move(rx), std::move(post));
    done.set_value();
  }).detach();

  router_line(fmt::format("Router running with {}s interval", config.timing.base_interval_seconds));
  router_line(fmt::format("Chrome socket: {}", chrome.path.string()));

  TickTimer timer(TickTimer::Clock::now(), std::chrono::seconds(config.timing.base_interval_seconds));
  for (;;) {
    if (const auto sig = wait_for_stop_until(stop, timer.next_due())) {
      const char* name = sigabbrev_np(*sig);
      router_line(fmt::format("Received {}, shutting down",
                              name != nullptr ? fmt::format("SIG{}", name) : fmt::format("signal {}", *sig)));
      break;
    }
    timer.advance();
    run_one_tick(router, command_rx, browser_rx);
  }
  // The socket goes first: a companion that connects from now on is refused
  // rather than left unread. Captures already queued still reach standard
  // output, for a bounded time.
  bound.remove();
  router.capture_tx = QueueSender<CapturePayload>();
  if (consumer_done.wait_for(kStopDrain) != std::future_status::ready)
    log::warn("Captures still being sent at the stop were dropped");
  router_line("Router stopped");
  std::fflush(nullptr);
  // The other threads still block in their reads; they end with the process.
  std::_Exit(0);
}

}  // namespace conduro
