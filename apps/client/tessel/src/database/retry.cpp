#include "tessel/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "support/ascii.hpp"
#include "tessel/seams.hpp"

namespace tessel {

namespace detail {

namespace {
thread_local std::string_view t_operation;
}

OperationScope::OperationScope(std::string_view name) : previous_(t_operation) {
  t_operation = name;
}
OperationScope::~OperationScope() {
  t_operation = previous_;
}

std::string_view current_operation() noexcept {
  return t_operation;
}

void retry_sleep(const RetryConfig& config, std::uint64_t attempt) {
  double delay = 1.0;
  for (std::uint64_t i = 0; i < attempt; ++i) delay *= config.backoff_base;
  seams::sleep_for(std::chrono::duration<double>(std::min(delay, config.max_delay_secs)));
}

EngineError retries_exhausted(std::string_view name, std::uint64_t attempts, const EngineError& last) {
  const int code = last.get<errors::DatabaseError>() != nullptr ? last.get<errors::DatabaseError>()->code : 0;
  return errors::DatabaseError{
      code, fmt::format("Operation '{}' failed after {} retries: {}", name, attempts, last.display())};
}

}  // namespace detail

bool is_retryable_error(const EngineError& error) {
  using support::ascii::lower;
  if (const auto* db = error.get<errors::DatabaseError>()) {
    const std::string text = lower(db->message);
    for (const char* needle : {"database is locked", "database is busy", "disk i/o error", "connection timeout",
                               "sqlite_busy", "sqlite_locked"}) {
      if (text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  if (const auto* io = error.get<errors::MemoryMappingError>()) {
    const std::string text = lower(io->message);
    return text.find("disk i/o error") != std::string::npos || text.find("connection timeout") != std::string::npos;
  }
  return false;
}

}  // namespace tessel
