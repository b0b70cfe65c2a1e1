#include "tessel/directive_cache.hpp"

#include <chrono>
#include <mutex>

namespace tessel {

double system_seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return seconds < 0.0 ? 0.0 : seconds;
}

DirectiveCache::DirectiveCache(std::size_t max_size, std::uint64_t ttl_seconds, CacheClock clock)
    : clock_(std::move(clock)), max_size_(max_size), ttl_seconds_(ttl_seconds) {}

std::size_t DirectiveCache::max_size() const {
  std::shared_lock lock(max_size_mutex_);
  return max_size_;
}

std::uint64_t DirectiveCache::ttl_seconds() const {
  std::shared_lock lock(ttl_mutex_);
  return ttl_seconds_;
}

DirectiveCacheCounters DirectiveCache::counters() const {
  std::shared_lock lock(entries_mutex_);
  DirectiveCacheCounters out = counters_;
  out.entries = by_id_.size();
  return out;
}

Result<std::shared_ptr<DirectiveCache>> directive_cache_new(std::size_t max_size, std::uint64_t ttl_seconds,
                                                            CacheClock clock) {
  if (max_size < 10 || max_size > 1000) {
    return std::unexpected(errors::InvalidCacheConfig{"max_size", std::to_string(max_size), "10", "1000"});
  }
  if (ttl_seconds < 1 || ttl_seconds > 86400) {
    return std::unexpected(errors::InvalidCacheConfig{"ttl_seconds", std::to_string(ttl_seconds), "1", "86400"});
  }
  return std::make_shared<DirectiveCache>(max_size, ttl_seconds, std::move(clock));
}

std::optional<std::string> directive_cache_lookup(DirectiveCache& cache, std::string_view id) {
  const std::uint64_t ttl = cache.ttl_seconds();
  std::unique_lock lock(cache.entries_mutex_);
  const auto found = cache.by_id_.find(std::string(id));
  if (found == cache.by_id_.end()) {
    ++cache.counters_.misses;
    return std::nullopt;
  }
  const double now = cache.clock_();
  if (now - found->second->cached_at > static_cast<double>(ttl)) {
    cache.order_.erase(found->second);
    cache.by_id_.erase(found);
    ++cache.counters_.expirations;
    ++cache.counters_.misses;
    return std::nullopt;
  }
  cache.order_.splice(cache.order_.begin(), cache.order_, found->second);
  ++found->second->access_count;
  ++cache.counters_.hits;
  return found->second->content;
}

void directive_cache_put(DirectiveCache& cache, std::string_view id, std::string content, std::string title,
                         std::size_t chunk_count) {
  const std::size_t capacity = cache.max_size();
  std::unique_lock lock(cache.entries_mutex_);
  CachedDirective value{std::move(content), std::string(id), std::move(title), cache.clock_(), 0, chunk_count};
  if (const auto found = cache.by_id_.find(value.directive_id); found != cache.by_id_.end()) {
    *found->second = std::move(value);
    cache.order_.splice(cache.order_.begin(), cache.order_, found->second);
    return;
  }
  if (cache.by_id_.size() >= capacity && !cache.order_.empty()) {
    cache.by_id_.erase(cache.order_.back().directive_id);
    cache.order_.pop_back();
    ++cache.counters_.evictions;
  }
  cache.order_.push_front(std::move(value));
  cache.by_id_.emplace(cache.order_.front().directive_id, cache.order_.begin());
}

void directive_cache_remove(DirectiveCache& cache, std::string_view id) {
  std::unique_lock lock(cache.entries_mutex_);
  if (const auto found = cache.by_id_.find(std::string(id)); found != cache.by_id_.end()) {
    cache.order_.erase(found->second);
    cache.by_id_.erase(found);
  }
}

void directive_cache_clear(DirectiveCache& cache) {
  std::unique_lock lock(cache.entries_mutex_);
  cache.by_id_.clear();
  cache.order_.clear();
  cache.counters_ = DirectiveCacheCounters{};
}

}  // namespace tessel
