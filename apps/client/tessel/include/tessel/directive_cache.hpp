// In-memory cache of reassembled directives: least recently used eviction and
// a time to live, with hit, miss, eviction and expiration counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessel/error.hpp"

namespace tessel {

struct CachedDirective {
  std::string content;
  std::string directive_id;
  std::string title;
  double cached_at = 0.0;  // seconds since the Unix epoch, with fraction
  std::uint64_t access_count = 0;
  std::size_t chunk_count = 0;
};

struct DirectiveCacheSettings {
  std::size_t max_size = 100;
  std::uint64_t ttl_seconds = 3600;
};

struct DirectiveCacheCounters {
  std::size_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t expirations = 0;
};

// Seconds since the Unix epoch (0.0 when the clock reads earlier).
using CacheClock = std::function<double()>;
double system_seconds_since_epoch();

class DirectiveCache {
 public:
  DirectiveCache(std::size_t max_size, std::uint64_t ttl_seconds, CacheClock clock);
  DirectiveCache(const DirectiveCache&) = delete;
  DirectiveCache& operator=(const DirectiveCache&) = delete;

  std::size_t max_size() const;
  std::uint64_t ttl_seconds() const;
  // Entries and counters, read together under the entries lock.
  DirectiveCacheCounters counters() const;

 private:
  friend std::optional<std::string> directive_cache_lookup(DirectiveCache&, std::string_view);
  friend void directive_cache_put(DirectiveCache&, std::string_view, std::string, std::string, std::size_t);
  friend void directive_cache_remove(DirectiveCache&, std::string_view);
  friend void directive_cache_clear(DirectiveCache&);

  using Order = std::list<CachedDirective>;  // front: most recently used

  CacheClock clock_;
  mutable std::shared_mutex entries_mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> by_id_;
  DirectiveCacheCounters counters_;
  mutable std::shared_mutex max_size_mutex_;
  std::size_t max_size_;
  mutable std::shared_mutex ttl_mutex_;
  std::uint64_t ttl_seconds_;
};

// max_size must lie in 10..=1000 and ttl_seconds in 1..=86400, else
// InvalidCacheConfig (max_size checked first).
Result<std::shared_ptr<DirectiveCache>> directive_cache_new(std::size_t max_size, std::uint64_t ttl_seconds,
                                                            CacheClock clock = system_seconds_since_epoch);

std::optional<std::string> directive_cache_lookup(DirectiveCache& cache, std::string_view id);
void directive_cache_put(DirectiveCache& cache, std::string_view id, std::string content, std::string title,
                         std::size_t chunk_count);
void directive_cache_remove(DirectiveCache& cache, std::string_view id);
void directive_cache_clear(DirectiveCache& cache);

}  // namespace tessel
