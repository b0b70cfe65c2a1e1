#include "tessel/directive_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tessel;

TEST(DirectiveCache, SettingsOutOfRangeAreRefusedMaxSizeFirst) {
  struct Case {
    std::size_t max_size;
    std::uint64_t ttl;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {9, 3600, "Invalid cache config: max_size value 9 must be between 10 and 1000"},
      {10, 0, "Invalid cache config: ttl_seconds value 0 must be between 1 and 86400"},
      {5000, 0, "Invalid cache config: max_size value 5000 must be between 10 and 1000"},
      {1001, 1, "Invalid cache config: max_size value 1001 must be between 10 and 1000"},
      {10, 86401, "Invalid cache config: ttl_seconds value 86401 must be between 1 and 86400"},
      {10, 1, nullptr},
      {1000, 86400, nullptr},
  };
  for (const auto& c : cases) {
    auto cache = directive_cache_new(c.max_size, c.ttl);
    if (c.error == nullptr) {
      ASSERT_TRUE(cache) << c.max_size << "/" << c.ttl;
      EXPECT_EQ((*cache)->max_size(), c.max_size);
      EXPECT_EQ((*cache)->ttl_seconds(), c.ttl);
    } else {
      ASSERT_FALSE(cache);
      EXPECT_EQ(cache.error().display(), c.error);
    }
  }
}

class CacheWithClock : public ::testing::Test {
 protected:
  double now_ = 1000.0;
  std::shared_ptr<DirectiveCache> make(std::size_t max_size, std::uint64_t ttl) {
    return directive_cache_new(max_size, ttl, [this] { return now_; }).value();
  }
};

TEST_F(CacheWithClock, EntryExpiresOnlyWhenOlderThanTheTimeToLive) {
  auto cache = make(10, 60);
  directive_cache_put(*cache, "d", "body", "Title", 3);
  now_ += 60.0;  // exactly the time to live: still fresh
  EXPECT_EQ(directive_cache_lookup(*cache, "d"), "body");
  now_ += 1.0;
  EXPECT_EQ(directive_cache_lookup(*cache, "d"), std::nullopt);
  auto c = cache->counters();
  EXPECT_EQ(c.hits, 1u);
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.expirations, 1u);
  EXPECT_EQ(c.entries, 0u);
  // Gone now: a plain miss, no second expiration.
  EXPECT_EQ(directive_cache_lookup(*cache, "d"), std::nullopt);
  EXPECT_EQ(cache->counters().expirations, 1u);
  EXPECT_EQ(cache->counters().misses, 2u);
}

TEST_F(CacheWithClock, FullCacheEvictsTheLeastRecentlyUsed) {
  auto cache = make(100, 3600);
  for (int i = 0; i < 100; ++i) directive_cache_put(*cache, "id" + std::to_string(i), "c", "t", 1);
  // id0 becomes the most recent; id1 is now the oldest.
  ASSERT_TRUE(directive_cache_lookup(*cache, "id0"));
  directive_cache_put(*cache, "id100", "c", "t", 1);
  EXPECT_EQ(cache->counters().evictions, 1u);
  EXPECT_EQ(cache->counters().entries, 100u);
  EXPECT_EQ(directive_cache_lookup(*cache, "id1"), std::nullopt);
  EXPECT_TRUE(directive_cache_lookup(*cache, "id0"));
  // Replacing a present id evicts nothing and takes the new content.
  directive_cache_put(*cache, "id50", "new", "t", 2);
  EXPECT_EQ(cache->counters().evictions, 1u);
  EXPECT_EQ(directive_cache_lookup(*cache, "id50"), "new");
}

TEST_F(CacheWithClock, ClearDropsEntriesAndCountersRemoveOnlyTheEntry) {
  auto cache = make(10, 3600);
  directive_cache_put(*cache, "a", "A", "t", 1);
  directive_cache_put(*cache, "b", "B", "t", 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(directive_cache_lookup(*cache, "a"));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(directive_cache_lookup(*cache, "zz"));
  directive_cache_remove(*cache, "a");
  auto before = cache->counters();
  EXPECT_EQ(before.entries, 1u);
  EXPECT_EQ(before.hits, 5u);
  EXPECT_EQ(before.misses, 3u);
  directive_cache_clear(*cache);
  auto after = cache->counters();
  EXPECT_EQ(after.entries, 0u);
  EXPECT_EQ(after.hits + after.misses + after.evictions + after.expirations, 0u);
  EXPECT_FALSE(directive_cache_lookup(*cache, "b"));
  EXPECT_EQ(cache->max_size(), 10u);
  EXPECT_EQ(cache->ttl_seconds(), 3600u);
}

}  // namespace
