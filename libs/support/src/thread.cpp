#include "support/thread.hpp"

#include <pthread.h>

#include <cstring>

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
