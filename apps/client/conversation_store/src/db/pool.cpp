#include "store/db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/db/access.hpp"
#include "store/db/schema.hpp"
#include "store/log.hpp"
#include "support/log.hpp"

namespace store {

using Clock = std::chrono::steady_clock;
using support::sqlite::Database;

// --- the per-connection hook -------------------------------------------------------

support::sqlite::Result<void> SqliteConnectionCustomizer::on_acquire(Database& conn) const {
  return db::setup_schema(conn);
}

void SqliteConnectionCustomizer::on_release(Database& conn) const {
  if (db::in_transaction(conn)) {
    if (auto r = conn.exec("ROLLBACK"); !r) {
      support::log::writef(store::channel::sqlite_connection_customizer, "Failed to rollback on release: {}",
                           r.error().message);
    }
  }
  // Statements belong to their callers and are finalised by them; the
  // destructor closes the connection (sqlite3_close_v2).
  conn = Database();
}

namespace detail {

struct IdleConnection {
  std::unique_ptr<Database> db;
  Clock::time_point opened;
  Clock::time_point idle_since;
};

struct Task {
  enum class Kind { Open, Reap };
  Clock::time_point due;
  std::uint64_t seq = 0;
  Kind kind = Kind::Open;
  std::chrono::milliseconds last_delay{0};  // of an Open being retried
};

struct TaskLater {
  bool operator()(const Task& a, const Task& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
};

struct PoolCore {
  std::filesystem::path path;
  PoolSettings settings;
  SqliteConnectionCustomizer customizer;

  std::mutex mu;
  std::condition_variable connection_ready;  // callers waiting for a connection
  std::condition_variable work_ready;        // worker threads
  std::vector<IdleConnection> idle;          // most recently returned last
  std::size_t num_conns = 0;                 // open (idle and lent) plus being opened
  std::size_t pending = 0;                   // being opened
  std::size_t waiting = 0;                   // callers in get_connection without one
  std::optional<std::string> last_error;
  // An open that failed for a reason waiting cannot mend (anything but a
  // lock): its text, and a count of such failures, so a waiting caller
  // learns at once of one that came after it began to wait.
  std::optional<std::string> failure;
  std::uint64_t failures = 0;
  std::uint64_t opened_count = 0;  // connections ever opened
  bool shutdown = false;
  std::priority_queue<Task, std::vector<Task>, TaskLater> tasks;
  std::uint64_t next_seq = 0;

  static constexpr int kOpenFlags = support::sqlite::open_flags::read_write | support::sqlite::open_flags::create |
                                    support::sqlite::open_flags::uri | support::sqlite::open_flags::no_mutex;

  // --- all of these hold `mu` ---
  void schedule(Task t) {
    t.seq = next_seq++;
    tasks.push(t);
    work_ready.notify_one();
  }
  void spawn_open() {
    ++num_conns;
    ++pending;
    schedule(Task{Clock::now(), 0, Task::Kind::Open, std::chrono::milliseconds(0)});
  }
  void establish_idle() {
    while (idle.size() + pending < settings.min_idle && num_conns < settings.max_size) spawn_open();
  }
  std::string timeout_text() {
    std::string text = "timed out waiting for connection";
    if (last_error) {
      text += ": ";
      text += *last_error;
      last_error.reset();
    }
    return text;
  }

  // A lock held by another program passes; nothing else that fails an open
  // does by itself.
  static bool may_pass(const support::sqlite::Error& e) {
    constexpr int kBusy = 5;    // SQLITE_BUSY
    constexpr int kLocked = 6;  // SQLITE_LOCKED
    const int primary = e.code & 0xff;
    return primary == kBusy || primary == kLocked;
  }

  std::string describe_failure(const support::sqlite::Error& e) const {
    constexpr int kCorrupt = 11;       // SQLITE_CORRUPT
    constexpr int kNotADatabase = 26;  // SQLITE_NOTADB
    const int primary = e.code & 0xff;
    if (primary == kCorrupt || primary == kNotADatabase) {
      return fmt::format(
          "the local store at {} is damaged ({}); it was kept as it is. Move it aside (with the files beside it whose "
          "names add -wal and -shm) to start with an empty store, or put back a copy from a backup; see the README, "
          "When a store is damaged",
          path.string(), e.message);
    }
    return fmt::format("the local store at {} cannot be opened: {}", path.string(), e.message);
  }

  // --- worker side (called without `mu`) ---
  void run_open(const Task& task) {
    auto opened = Database::open(path, kOpenFlags);
    support::sqlite::Result<void> ready =
        opened ? customizer.on_acquire(*opened) : support::sqlite::Result<void>(std::unexpected(opened.error()));
    std::unique_lock lk(mu);
    if (ready) {
      --pending;
      if (shutdown) {
        --num_conns;
        lk.unlock();
        customizer.on_release(*opened);
        return;
      }
      const auto now = Clock::now();
      idle.push_back(IdleConnection{std::make_unique<Database>(std::move(*opened)), now, now});
      ++opened_count;
      last_error.reset();
      failure.reset();
      connection_ready.notify_all();
      return;
    }
    // Nothing is printed: the text waits for a caller whose check-out times out.
    last_error = ready.error().message;
    if (shutdown) {
      --pending;
      --num_conns;
      return;
    }
    if (!may_pass(ready.error())) {
      // A damaged file, a folder where the file belongs, no permission:
      // waiting mends none of them. The callers waiting now are told at
      // once; the next check-out tries again.
      --pending;
      --num_conns;
      failure = describe_failure(ready.error());
      ++failures;
      connection_ready.notify_all();
      lk.unlock();
      return;
    }
    const auto cap = std::max(std::chrono::milliseconds(1), settings.connection_timeout / 2);
    const auto delay =
        task.last_delay.count() == 0 ? std::min(settings.first_retry_delay, cap) : std::min(task.last_delay * 2, cap);
    schedule(Task{Clock::now() + delay, 0, Task::Kind::Open, delay});
    lk.unlock();
    // `opened` (when open) is closed here, outside the lock; it never joined the pool.
  }

  void run_reap() {
    std::vector<std::unique_ptr<Database>> doomed;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      const auto now = Clock::now();
      auto keep = std::partition(idle.begin(), idle.end(), [&](const IdleConnection& c) {
        return now - c.idle_since < settings.idle_timeout && now - c.opened < settings.max_lifetime;
      });
      for (auto it = keep; it != idle.end(); ++it) doomed.push_back(std::move(it->db));
      idle.erase(keep, idle.end());
      num_conns -= doomed.size();
      establish_idle();
      schedule(Task{now + settings.reaping_interval, 0, Task::Kind::Reap, std::chrono::milliseconds(0)});
    }
    for (auto& db : doomed) customizer.on_release(*db);
  }

  void worker() {
    std::unique_lock lk(mu);
    while (!shutdown) {
      if (tasks.empty()) {
        work_ready.wait(lk);
        continue;
      }
      const Task next = tasks.top();
      if (next.due > Clock::now()) {
        work_ready.wait_until(lk, next.due);
        continue;
      }
      tasks.pop();
      lk.unlock();
      if (next.kind == Task::Kind::Open) run_open(next);
      else run_reap();
      lk.lock();
    }
  }

  void give_back(std::unique_ptr<Database> db, Clock::time_point opened) {
    // A transaction left open would keep its locks while the connection
    // sits idle, blocking every other writer: end it now.
    if (db::in_transaction(*db)) {
      if (auto r = db->exec("ROLLBACK"); !r) {
        support::log::writef(store::channel::database_pool, "Warning: Failed to rollback stale transaction: {}",
                             r.error().message);
        customizer.on_release(*db);
        std::lock_guard lk(mu);
        --num_conns;
        establish_idle();
        connection_ready.notify_all();
        return;
      }
    }
    std::unique_lock lk(mu);
    if (shutdown) {
      --num_conns;
      lk.unlock();
      customizer.on_release(*db);
      return;
    }
    idle.push_back(IdleConnection{std::move(db), opened, Clock::now()});
    connection_ready.notify_all();
  }
};

struct PoolOwner {
  std::shared_ptr<PoolCore> core;
  std::vector<std::thread> workers;

  explicit PoolOwner(std::shared_ptr<PoolCore> c) : core(std::move(c)) {
    const std::size_t n = std::max<std::size_t>(core->settings.worker_threads, 1);
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back([core = core.get()] { core->worker(); });
  }

  ~PoolOwner() {
    std::vector<IdleConnection> closing;
    {
      std::lock_guard lk(core->mu);
      core->shutdown = true;
      closing.swap(core->idle);
      core->num_conns -= closing.size();
    }
    core->work_ready.notify_all();
    core->connection_ready.notify_all();
    for (auto& t : workers) t.join();
    for (auto& c : closing) core->customizer.on_release(*c.db);
  }
  PoolOwner(const PoolOwner&) = delete;
  PoolOwner& operator=(const PoolOwner&) = delete;
};

}  // namespace detail

// --- PooledConnection ----------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Database> db,
                                   Clock::time_point opened)
    : core_(std::move(core)), db_(std::move(db)), opened_(opened) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    core_ = std::move(other.core_);
    db_ = std::move(other.db_);
    opened_ = other.opened_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() noexcept {
  if (core_ && db_) core_->give_back(std::move(db_), opened_);
  core_.reset();
  db_.reset();
}

// --- DatabasePool ----------------------------------------------------------------------

StoreResult<DatabasePool> DatabasePool::build(const std::filesystem::path& file, PoolSettings settings) {
  auto core = std::make_shared<detail::PoolCore>();
  core->path = file;
  core->settings = settings;
  if (core->settings.max_size == 0) core->settings.max_size = 1;
  auto owner = std::make_shared<detail::PoolOwner>(core);

  std::unique_lock lk(core->mu);
  core->establish_idle();
  if (core->idle.size() + core->pending == 0) core->spawn_open();
  core->schedule(detail::Task{Clock::now() + core->settings.reaping_interval, 0, detail::Task::Kind::Reap,
                              std::chrono::milliseconds(0)});
  const auto deadline = Clock::now() + core->settings.connection_timeout;
  // Built once a first connection came up, even when the reaper has closed
  // it again before this thread woke (a very short idle time on a busy
  // machine); failed at once when the file cannot be opened for a reason
  // other than a lock.
  if (!core->connection_ready.wait_until(
          lk, deadline, [&] { return !core->idle.empty() || core->opened_count > 0 || core->failures > 0; })) {
    std::string text = core->timeout_text();
    lk.unlock();
    return std::unexpected(StoreError::pool(std::move(text)));
  }
  if (core->idle.empty() && core->opened_count == 0) {
    std::string text = *core->failure;
    lk.unlock();
    return std::unexpected(StoreError::pool(std::move(text)));
  }
  lk.unlock();
  DatabasePool pool(std::move(owner));
  // Once per opening of the file, not on every connection the pool opens.
  if (auto conn = pool.get_connection()) db::remove_leftover_turn_text(conn->db());
  return pool;
}

StoreResult<PooledConnection> DatabasePool::get_connection() const {
  detail::PoolCore& core = *owner_->core;
  const auto deadline = Clock::now() + core.settings.connection_timeout;
  std::unique_lock lk(core.mu);
  for (;;) {
    if (!core.idle.empty()) {
      detail::IdleConnection item = std::move(core.idle.back());
      core.idle.pop_back();
      core.establish_idle();
      lk.unlock();

      // Validity test: an empty batch, which every open connection passes.
      bool usable = static_cast<bool>(item.db->exec(""));
      if (usable && db::in_transaction(*item.db)) {
        // A caller gave the connection back inside a transaction.
        if (auto r = item.db->exec("ROLLBACK"); !r) {
          support::log::writef(store::channel::database_pool, "Warning: Failed to rollback stale transaction: {}",
                               r.error().message);
          // Handing it out would run the next caller's statements inside
          // someone else's transaction: close it and open another instead.
          usable = false;
        }
      }
      if (usable) return PooledConnection(owner_->core, std::move(item.db), item.opened);

      core.customizer.on_release(*item.db);
      lk.lock();
      --core.num_conns;
      core.establish_idle();
      continue;
    }

    ++core.waiting;
    if (core.pending < core.waiting && core.num_conns < core.settings.max_size) core.spawn_open();
    const std::uint64_t failures_before = core.failures;
    const auto status = core.connection_ready.wait_until(lk, deadline);
    --core.waiting;
    if (core.idle.empty() && core.failures != failures_before && core.failure) {
      return std::unexpected(StoreError::pool(*core.failure));
    }
    if (status == std::cv_status::timeout && core.idle.empty()) {
      return std::unexpected(StoreError::pool(core.timeout_text()));
    }
  }
}

DatabasePool::State DatabasePool::state() const {
  detail::PoolCore& core = *owner_->core;
  std::lock_guard lk(core.mu);
  return State{core.num_conns - core.pending, core.idle.size()};
}

const PoolSettings& DatabasePool::settings() const {
  return owner_->core->settings;
}

}  // namespace store
