#include "tessel/seams.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace tessel::seams {

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

struct Hooks {
  FileHook file;
  StepHook step;
  SleepHook sleep;
};

std::mutex g_mutex;
std::shared_ptr<const Hooks> g_hooks;  // null: nothing installed
std::atomic<bool> g_any{false};
std::atomic<int> g_busy_timeout_ms{kDefaultBusyTimeoutMs};
std::mutex g_merge_mutex;
MergeSettings g_merge;

std::shared_ptr<const Hooks> current() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

template <typename F>
void update(F&& change) {
  std::lock_guard lock(g_mutex);
  auto next = std::make_shared<Hooks>(g_hooks ? *g_hooks : Hooks{});
  change(*next);
  g_hooks = std::move(next);
  g_any.store(g_hooks->file || g_hooks->step || g_hooks->sleep, std::memory_order_release);
}

}  // namespace

void set_file_hook(FileHook hook) {
  update([&](Hooks& h) { h.file = std::move(hook); });
}
void set_step_hook(StepHook hook) {
  update([&](Hooks& h) { h.step = std::move(hook); });
}
void set_sleep_hook(SleepHook hook) {
  update([&](Hooks& h) { h.sleep = std::move(hook); });
}
void set_busy_timeout_ms(int milliseconds) {
  g_busy_timeout_ms.store(milliseconds);
}

void set_merge_settings(MergeSettings settings) {
  std::lock_guard lock(g_merge_mutex);
  g_merge = settings;
}

MergeSettings merge_settings() {
  std::lock_guard lock(g_merge_mutex);
  return g_merge;
}

void reset() {
  {
    std::lock_guard lock(g_mutex);
    g_hooks.reset();
    g_any.store(false, std::memory_order_release);
  }
  g_busy_timeout_ms.store(kDefaultBusyTimeoutMs);
}

int check_file(FileOp op, const std::filesystem::path& target) {
  auto hooks = current();
  return hooks && hooks->file ? hooks->file(op, target) : 0;
}

std::optional<support::sqlite::Error> check_step(std::string_view operation) {
  auto hooks = current();
  if (hooks && hooks->step) return hooks->step(operation);
  return std::nullopt;
}

void sleep_for(std::chrono::duration<double> delay) {
  auto hooks = current();
  if (hooks && hooks->sleep) {
    hooks->sleep(delay);
    return;
  }
  std::this_thread::sleep_for(delay);
}

int busy_timeout_ms() {
  return g_busy_timeout_ms.load();
}

}  // namespace tessel::seams
