#include "support/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace support::detail {

namespace {
struct Start {
  void (*body)(void*);
  void* arg;
};

void* trampoline(void* p) {
  auto* s = static_cast<Start*>(p);
  s->body(s->arg);
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_joined_thread(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  Start start{body, arg};
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace support::detail

namespace support {

namespace {
void* run_detached(void* p) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
  (*body)();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_detached, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace support
