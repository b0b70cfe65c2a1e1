// Start-up of the retrieval service: settings from the environment, the
// neural runtime loaded on a thread of its own within a time limit, the
// engine, the content database, the socket; then serving until a stop or a
// failure ends the process.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <tbb/task_scheduler_observer.h>

#include "platform/peer_credentials.hpp"
#include "platform/runtime_dir.hpp"
#include "sidecar/service.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "tessel/content_db.hpp"
#include "tessel/indexing.hpp"
#include "tessel/log.hpp"
#include "tessel/maintenance.hpp"
#include "tessel/neural.hpp"
#include "tessel/onnx.hpp"
#include "tessel/query.hpp"
#include "tessel/score_log.hpp"

namespace sidecar {

namespace fs = std::filesystem;
namespace log = support::log;
using Clock = std::chrono::steady_clock;

namespace {

// The models the build generates when no sentence model is installed carry
// these graph names, which ONNX stores ahead of the weights, near the start
// of the file: the default stand-in built from the WordNet lexicon, and the
// tests' model with random weights.
constexpr std::string_view kLexiconGraphName = "tessel_lexicon_stand_in";
constexpr std::string_view kRandomGraphName = "tessel_test_model";
constexpr std::size_t kModelHeadBytes = 64 * 1024;

// What the model at `path` is, in the words of the start-up log; empty for
// a model that is not a generated stand-in.
std::string_view stand_in_kind(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string head(kModelHeadBytes, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  if (head.find(kLexiconGraphName) != std::string::npos) {
    return "generated stand-in built from the WordNet lexicon: memories are ranked by their words and the words' "
           "dictionary senses, not by a trained sentence model";
  }
  if (head.find(kRandomGraphName) != std::string::npos) {
    return "generated stand-in with random weights: memories are ranked by the words they share, not by meaning";
  }
  return {};
}

constexpr std::chrono::seconds kRuntimeLoadLimit{60};
// How much lower than the serving threads the capture lane's threads and
// the shared pool's (queries) run: the serving threads first (cheap answers
// never wait for a processor behind captures), then captures, then queries,
// which still get a share while captures keep every processor busy.
constexpr int kCaptureNice = 3;
constexpr int kQueryNice = 10;
// Without ORT_DYLIB_PATH the library is looked up by this name through the
// system's search path.
constexpr const char* kRuntimeFallbackName = "libonnxruntime.so.1";
constexpr const char* kDefaultSocket = "/tmp/tessel-v13.sock";

void err(std::string_view text) {
  log::write(tessel::channel::service_err, text);
}
void out(std::string_view text) {
  log::write(tessel::channel::service_out, text);
}

// Unset or not UTF-8: none.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !support::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::string os_error_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

std::string os_error_kind(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINVAL: return "InvalidInput";
    case EADDRINUSE: return "AddrInUse";
    default: return "Uncategorized";
  }
}

// The last line of a failed run and its status.
int fail(const std::string& diagnostic) {
  log::write_line(log::Stream::err, "Error: " + diagnostic);
  return 1;
}

// ---- the fault handler -----------------------------------------------------------------

void write_raw(const char* text) {
  const std::size_t n = std::strlen(text);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(STDERR_FILENO, text + done, n - done);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

// Signals that mean a fault inside the program: their two lines, then the
// default action (the process ends by the signal).
void on_fault_signal(int signo) {
  char line[160];
  std::snprintf(line, sizeof line, "[tessel-sidecar] \xe2\x9d\x8c PANIC: fatal signal %d (%s)\n", signo,
                sigabbrev_np(signo) != nullptr ? sigabbrev_np(signo) : "?");
  write_raw(line);
  write_raw("[tessel-sidecar]   at <unknown>:0:0\n");
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void on_terminate() {
  std::string what = "unknown panic";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  }
  err(fmt::format("\xe2\x9d\x8c PANIC: uncaught exception: {}", what));
  err("  at <unknown>:0:0");
  std::abort();
}

void install_fault_handler() {
  std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_fault_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(s, &sa, nullptr);
  // A reader of our output that went away must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
}

// ---- the runtime library ------------------------------------------------------------------

struct RuntimeLoad {
  enum class Outcome { loaded, failed, exit78 } outcome = Outcome::loaded;
  std::string error;
  fs::path library;  // what the engine loads from
};

void init_onnx_runtime_thread(fs::path library, std::promise<std::optional<std::string>> done) {
  auto runtime = tessel::onnx::load_runtime(library);
  if (runtime) done.set_value(std::nullopt);
  else done.set_value(fmt::format("Failed to load ONNX Runtime: {}", runtime.error()));
}

RuntimeLoad load_runtime_library() {
  RuntimeLoad result;
  const auto raw = env("ORT_DYLIB_PATH");
  if (!raw) {
    err(fmt::format(
        "\xe2\x9a\xa0\xef\xb8\x8f  ORT_DYLIB_PATH is not set: the runtime library ({}) will be searched for "
        "in the system's library paths, which may fail or hang",
        kRuntimeFallbackName));
    result.library = kRuntimeFallbackName;
    return result;
  }
  err(fmt::format("Initializing ONNX Runtime from: {}", *raw));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) err(fmt::format("  CWD: <error: {}>", os_error_text(ec.value())));
  else err(fmt::format("  CWD: {}", cwd.string()));

  const fs::path resolved = fs::canonical(fs::path(*raw), ec);
  if (ec) {
    err("\xe2\x9d\x8c ORT dylib path resolution FAILED");
    err(fmt::format("   Raw path: {}", *raw));
    err(fmt::format("   Error: {} (kind: {})", os_error_text(ec.value()), os_error_kind(ec.value())));
    err("   Exiting cleanly (exit code 78).");
    std::fflush(stdout);
    result.outcome = RuntimeLoad::Outcome::exit78;
    return result;
  }
  err(fmt::format("  Resolved to absolute path: {}", resolved.string()));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    err(fmt::format("  ORT dylib size: {} bytes ({:.1f} MB)", size, static_cast<double>(size) / 1048576.0));
    if (size < 1'000'000) {
      err(fmt::format("\xe2\x9a\xa0\xef\xb8\x8f  WARNING: dylib is only {} bytes \xe2\x80\x94 suspiciously small",
                      size));
    }
  } else {
    err(fmt::format("\xe2\x9d\x8c ORT dylib stat FAILED: {} (kind: {})", os_error_text(errno), os_error_kind(errno)));
  }
  err("  Automatic download of the runtime library is disabled; only the given file is used");
  const auto started = Clock::now();
  err("  Loading the runtime library (dlopen) on a loader thread...");

  std::promise<std::optional<std::string>> promise;
  auto future = promise.get_future();
  std::thread(init_onnx_runtime_thread, resolved, std::move(promise)).detach();
  const bool ready = future.wait_for(kRuntimeLoadLimit) == std::future_status::ready;
  std::optional<std::optional<std::string>> answer;
  if (ready) {
    try {
      answer = future.get();
    } catch (const std::future_error&) {
      // The thread ended without an answer: counted as no answer.
    }
  }
  const auto elapsed = Clock::now() - started;
  if (!answer) {
    err("\xe2\x9d\x8c ONNX Runtime init TIMED OUT after 60s \xe2\x80\x94 dlopen() is hanging.");
    err("   The bundled ORT dylib may include execution providers whose");
    err("   static constructors deadlock during library load.");
    err("   The app will continue without Tessel semantic search.");
    std::fflush(stdout);
    result.outcome = RuntimeLoad::Outcome::exit78;
    return result;
  }
  if (*answer) {
    err(fmt::format("\xe2\x9d\x8c ONNX Runtime init FAILED after {}: {}", format_elapsed(elapsed), **answer));
    result.outcome = RuntimeLoad::Outcome::failed;
    result.error = **answer;
    return result;
  }
  err(fmt::format("\xe2\x9c\x85 ONNX Runtime initialized in {}", format_elapsed(elapsed)));
  result.library = resolved;
  return result;
}

// ---- priorities ---------------------------------------------------------------------------

// Lowers thread `tid`'s priority by `by` from the process's own.
void lower_thread(pid_t tid, int by) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(own + by, 19));
}

void lower_this_thread(int by) {
  lower_thread(::gettid(), by);
}

// The start-up's read-ahead: on a thread of its own, at the process's
// priority while the service starts (its processors are mostly idle then,
// and the read-ahead should be done before the first request), and from
// when the service answers only on processors nothing else wants (as low as
// the queries where that cannot be had), so a capture or a query that
// arrives meanwhile is not slowed down by it.
class BackgroundReading {
 public:
  // Runs `read` on a thread of its own.
  static std::shared_ptr<BackgroundReading> start(std::function<void()> read) {
    auto self = std::make_shared<BackgroundReading>();
    std::thread([self, read = std::move(read)] {
      {
        std::lock_guard lock(self->mutex_);
        self->tid_ = ::gettid();
        if (self->serving_) lower_to_idle(self->tid_);
      }
      read();
      std::lock_guard lock(self->mutex_);
      self->running_ = false;
    }).detach();
    return self;
  }

  // The service answers from now on.
  void serving() {
    std::lock_guard lock(mutex_);
    serving_ = true;
    // The thread id stays its own while the thread runs.
    if (running_ && tid_ != 0) lower_to_idle(tid_);
  }

 private:
  static void lower_to_idle(pid_t tid) {
    const sched_param idle{};
    if (::sched_setscheduler(tid, SCHED_IDLE, &idle) != 0) lower_thread(tid, kQueryNice);
  }

  std::mutex mutex_;
  pid_t tid_ = 0;
  bool running_ = true;
  bool serving_ = false;
};

// ---- the engine ---------------------------------------------------------------------------

// `reading` is the read-ahead started meanwhile, when the indices opened.
tessel::Result<tessel::SharedEngine> build_engine(const fs::path& runtime_library, const fs::path& index_root,
                                                  const fs::path& model, const fs::path& tokenizer,
                                                  std::shared_ptr<BackgroundReading>& reading) {
  std::error_code ec;
  if (!fs::exists(model, ec)) {
    return std::unexpected(tessel::errors::ModelError{fmt::format("ONNX model not found: {}", model.string())});
  }
  if (!fs::exists(tokenizer, ec)) {
    return std::unexpected(tessel::errors::ModelError{fmt::format("Tokenizer not found: {}", tokenizer.string())});
  }
  auto embedder = load_lowered_embedder(kQueryNice, runtime_library, model, tokenizer);
  if (!embedder) return std::unexpected(embedder.error());
  // The first inference of the sentence model is several times slower than
  // the next ones, the first query would count the live chunks of a large
  // table (kept from then on), and the postings are mapped lazily, so a
  // large index would make the first query fault them in page by page. All
  // three run beside the assembly of the engine (the projector takes
  // longest), so they are done by the time the service answers. The model's
  // run and the count are waited for before this returns, whatever its
  // outcome (a start that fails must not end the process under them); the
  // read-ahead goes on beside the requests when it takes longer.
  std::jthread warming([model = *embedder] {
    const auto started = Clock::now();
    if (auto warmed = tessel::warm_up_model(*model); warmed) {
      err(fmt::format("Sentence model warmed up in {}", format_elapsed(Clock::now() - started)));
    } else {
      err(fmt::format("Sentence model warm-up failed: {}", warmed.error().display()));
    }
  });
  std::jthread counting;
  auto opened = [&counting, &reading](const tessel::TesselClient& assembling) {
    auto indices = tessel::open_indices(assembling);
    counting = std::jthread([indices] {
      const auto started = Clock::now();
      if (auto rows = tessel::count_live_rows(indices); rows) {
        err(fmt::format("Live chunks counted ({}) in {}", *rows, format_elapsed(Clock::now() - started)));
      } else {
        err(fmt::format("Counting the live chunks failed: {}", rows.error().display()));
      }
    });
    reading = BackgroundReading::start([indices] {
      const auto started = Clock::now();
      const std::size_t bytes = tessel::read_ahead_postings(indices);
      err(fmt::format("Postings read ahead ({:.1f} MB) in {}", static_cast<double>(bytes) / 1048576.0,
                      format_elapsed(Clock::now() - started)));
    });
  };
  auto engine = tessel::assemble_engine(index_root, std::move(*embedder), opened);
  if (!engine) return std::unexpected(engine.error());
  // A checkpoint that does not load leaves the built-in values in place,
  // unless stored vectors need the projector that did not load.
  if (auto loaded = tessel::load_checkpoint_for_start(**engine); !loaded) return std::unexpected(loaded.error());
  // Stored chunks whose vectors were lost are embedded again before anything
  // else is stored; if that cannot be done the start stops, texts untouched.
  if (auto restored = tessel::restore_missing_vectors(**engine); !restored) {
    return std::unexpected(tessel::EngineError::validation(fmt::format(
        "Stored chunks have no vector and could not be embedded again: {}. Their texts are kept as they are",
        restored.error().display())));
  }
  return std::make_shared<tessel::PoisonLock<std::unique_ptr<tessel::TesselClient>>>(std::move(*engine));
}

// ---- the socket ---------------------------------------------------------------------------

// A socket file left by an earlier run goes; anything else at the path stays
// and ends the start (it is not ours to delete).
std::optional<std::string> remove_stale_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISSOCK(st.st_mode)) {
    return fmt::format("{} exists and is not a socket; it was left in place", path.string());
  }
  if (st.st_uid != ::geteuid()) {
    return fmt::format("{} is another user's socket; it was left in place", path.string());
  }
  err("Removing stale socket file...");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error_text(errno);
  return std::nullopt;
}

class LoweredWorkers : public tbb::task_scheduler_observer {
 public:
  explicit LoweredWorkers(int by) : by_(by) { observe(true); }
  ~LoweredWorkers() override { observe(false); }
  LoweredWorkers(const LoweredWorkers&) = delete;
  LoweredWorkers& operator=(const LoweredWorkers&) = delete;

  void on_scheduler_entry(bool is_worker) override {
    // A priority once lowered cannot be raised again without privilege, so
    // each worker is lowered once, to the one level every worker runs at.
    thread_local bool lowered = false;
    if (!is_worker || lowered) return;
    lowered = true;
    lower_this_thread(by_);
  }

 private:
  int by_;
};

}  // namespace

std::shared_ptr<void> lower_parallel_workers(int by) {
  return std::make_shared<LoweredWorkers>(by);
}

tessel::Result<std::shared_ptr<tessel::Embedder>> load_lowered_embedder(int by, const fs::path& runtime_library,
                                                                        const fs::path& model,
                                                                        const fs::path& tokenizer) {
  return std::async(std::launch::async,
                    [&] {
                      lower_this_thread(by);
                      return tessel::load_embedder(runtime_library, model, tokenizer);
                    })
      .get();
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  auto trim = [](double v, const char* unit) {
    std::string s = fmt::format("{:.3f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1e9) return trim(ns / 1e9, "s");
  if (ns >= 1e6) return trim(ns / 1e6, "ms");
  if (ns >= 1e3) return trim(ns / 1e3, "\xc2\xb5s");
  return trim(ns, "ns");
}

int service_main() {
  install_fault_handler();
  // The score log's last resort: the user's own 0700 runtime folder, never a
  // shared name in /tmp where another user could plant a link or read it.
  tessel::set_score_log_fallback([]() -> std::optional<std::filesystem::path> {
    auto dir = platform::private_runtime_dir("tessel");
    if (!dir) return std::nullopt;
    return *dir;
  });

  const std::string socket_path = env("TESSEL_SOCKET").value_or(kDefaultSocket);
  const std::string index_path = env("TESSEL_INDEX_PATH").value_or("./tessel_index");
  const std::string model_path = env("TESSEL_MODEL_PATH").value_or("./resources/model.onnx");
  const std::string tokenizer_path = env("TESSEL_TOKENIZER_PATH").value_or("./resources/tokenizer.json");

  err("Starting Tessel Sidecar Server...");
  err(fmt::format("Socket path: {}", socket_path));
  err(fmt::format("Index path: {}", index_path));
  err(fmt::format("Model path: {}", model_path));
  err(fmt::format("Tokenizer path: {}", tokenizer_path));
  err("--- Environment check ---");
  for (const char* name :
       {"ORT_DYLIB_PATH", "TESSEL_SOCKET", "TESSEL_MODEL_PATH", "TESSEL_TOKENIZER_PATH", "TESSEL_INDEX_PATH"}) {
    if (auto v = env(name)) err(fmt::format("  {}={}", name, *v));
    else err(fmt::format("  {} NOT SET", name));
  }
  err("--- End environment check ---");

  err("Validating resource files...");
  for (const auto& [label, path] : {std::pair<const char*, const std::string&>{"Model", model_path},
                                    std::pair<const char*, const std::string&>{"Tokenizer", tokenizer_path}}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      err(fmt::format("  {} file: {} ({} bytes)", label, path, size));
      if (std::string_view(label) == "Model" && size < 1'000'000) {
        err(
            fmt::format("\xe2\x9a\xa0\xef\xb8\x8f  WARNING: model.onnx is only {} bytes \xe2\x80\x94 likely a Git LFS "
                        "pointer, not the real model!",
                        size));
      }
    } else {
      err(fmt::format("\xe2\x9d\x8c {} file NOT FOUND: {} \xe2\x80\x94 error: {}", label, path, os_error_text(errno)));
    }
  }

  const RuntimeLoad runtime = load_runtime_library();
  if (runtime.outcome == RuntimeLoad::Outcome::exit78) return 78;
  if (runtime.outcome == RuntimeLoad::Outcome::failed) return fail(support::debug_quote(runtime.error));

  if (auto stale = remove_stale_socket(socket_path)) return fail(*stale);

  // Requests run side by side on the server's threads; each one's matrix
  // products stay on its own thread.
  tessel::matrix_products_on_calling_thread();
  tessel::keep_freed_score_lists();
  // Before the engine starts any parallel loop, so no worker escapes it.
  const std::shared_ptr<void> lowered_workers = lower_parallel_workers(kQueryNice);
  err("Initializing Tessel client (loads ONNX model \xe2\x80\x94 may take 10-40s on first run)...");
  const auto engine_started = Clock::now();
  tessel::SharedEngine engine;
  std::shared_ptr<BackgroundReading> reading;
  try {
    auto built = build_engine(runtime.library, index_path, model_path, tokenizer_path, reading);
    if (!built) {
      err(fmt::format("\xe2\x9d\x8c Tessel client initialization FAILED after {}: {}",
                      format_elapsed(Clock::now() - engine_started), built.error().display()));
      return fail(built.error().display());
    }
    engine = std::move(*built);
  } catch (const std::exception& e) {
    err(fmt::format("\xe2\x9d\x8c PANIC: {}", e.what()));
    err("  at engine construction:0:0");
    err(fmt::format("\xe2\x9d\x8c Tessel client initialization PANICKED after {}: {}",
                    format_elapsed(Clock::now() - engine_started), e.what()));
    return fail(support::debug_quote(fmt::format("Tessel client panicked: {}", e.what())));
  }
  err(fmt::format("\xe2\x9c\x85 Tessel client initialized in {}", format_elapsed(Clock::now() - engine_started)));
  const std::string_view stand_in_words = stand_in_kind(model_path);
  const bool stand_in = !stand_in_words.empty();
  err(fmt::format("Embedding model: {} \xe2\x80\x94 {}", model_path, stand_in ? stand_in_words : "sentence model"));

  if (auto stats = tessel::index_stats(engine)) {
    out(fmt::format("Initial index stats - episodic: {} chunks, directives: {} chunks", stats->episodic.chunk_count,
                    stats->directives.chunk_count));
  }

  const fs::path content_path = tessel::content_db_path(index_path);
  out(fmt::format("Content DB path: {}", content_path.string()));
  auto content_db = tessel::ContentDb::open(content_path);
  if (!content_db) {
    return fail(support::debug_quote(fmt::format("Failed to open content storage: {}", content_db.error().display())));
  }
  auto ingestion =
      std::make_shared<tessel::IngestionEngine>(engine, std::make_shared<tessel::ContentDb>(std::move(*content_db)));
  out("IngestionEngine initialized");

  auto state = std::make_shared<ServiceState>();
  state->engine = engine;
  state->ingestion = ingestion;
  state->start = Clock::now();
  state->stand_in_model = stand_in;
  // Set once the server exists; a stop before that cannot arrive.
  std::shared_ptr<support::http::UnixServer*> server_slot = std::make_shared<support::http::UnixServer*>(nullptr);
  state->exit_after = [server_slot](std::chrono::milliseconds delay) {
    (*server_slot)->run_after(delay, [] {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    });
  };

  support::http::ServerOptions options;
  // Captures (the priority lane) go first at the processors too: a query's
  // pipeline never slows a capture down, while queries still get every
  // processor that captures leave idle.
  options.work_nice = kQueryNice;
  options.priority_nice = kCaptureNice;
  // As many capture threads as processors: a capture's own work is mostly
  // computation, and they store their vectors together.
  options.priority_threads = std::max(4u, std::thread::hardware_concurrency());
  options.accept_check = [](int fd) -> std::expected<void, std::string> {
    auto peer = platform::require_same_user(fd);
    if (!peer) return std::unexpected(peer.error().message());
    return {};
  };
  options.on_refused = [](std::string_view reason) { err(fmt::format("Refused connection: {}", reason)); };
  options.on_connection_error = [](std::string_view e) { err(fmt::format("Error serving connection: {}", e)); };
  options.on_fault = [](std::string_view what) {
    err(fmt::format("\xe2\x9d\x8c PANIC: request handler failed: {}", what));
    err("  at request handler:0:0");
  };

  out("Binding to Unix Domain Socket...");
  auto server = support::http::UnixServer::bind(socket_path, make_router(state), std::move(options));
  if (!server) {
    const std::error_code& e = server.error();
    if (e == std::errc::invalid_argument) {
      return fail(fmt::format("path must be shorter than 104 bytes and hold no NUL byte: {}",
                              support::debug_quote(socket_path)));
    }
    return fail(fmt::format("{} (os error {})", e.message(), e.value()));
  }
  *server_slot = server->get();
  out(fmt::format("Listening on {}", socket_path));
  out("Ready to accept connections");
  if (reading) reading->serving();

  const std::error_code accept_error = (*server)->run();
  if (accept_error) return fail(fmt::format("{} (os error {})", accept_error.message(), accept_error.value()));
  return 0;
}

}  // namespace sidecar
