#include "tessel/directive.hpp"

#include <fmt/format.h>

#include "tessel/disk_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Chunk {
  std::string text;
  std::uint64_t seq = 0;
  std::uint64_t total = 1;
  std::uint64_t start = 0;
  std::uint64_t end = 1;
  std::uint64_t length = 1;
  std::int64_t last_modified = 1000;
  std::string id = kId;
  std::string title = "Rules";
};

std::string meta_of(const Chunk& c) {
  return fmt::format(
      R"({{"id":"{}","sequence_index":{},"total_chunks":{},"title":"{}","timestamp":1,"last_modified":{},)"
      R"("source_app":"app","chunk_size":8,"overlap":2,"chunk_start":{},"chunk_end":{},"document_length":{}}})",
      c.id, c.seq, c.total, c.title, c.last_modified, c.start, c.end, c.length);
}

class DirectiveTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    manager_ = open_index_dir(dir_ / "directives", 8, DirectiveCacheSettings{10, 3600}).value();
  }
  void store(const std::vector<Chunk>& chunks) {
    std::vector<std::string> texts, metas;
    for (const auto& c : chunks) {
      texts.push_back(c.text);
      metas.push_back(meta_of(c));
    }
    store_raw(texts, metas);
  }
  void store_raw(const std::vector<std::string>& texts, const std::vector<std::string>& metas) {
    std::vector<std::vector<float>> vectors(texts.size(), std::vector<float>(8, 0.0f));
    ASSERT_TRUE(add_batch(*manager_, vectors, texts, metas));
  }
  Result<std::optional<std::string>> get(const std::string& id = kId) { return get_full_document(*manager_, id); }
  DirectiveCacheCounters counters() const { return manager_->cache.value->counters(); }

  std::unique_ptr<DiskManager> manager_;
};

TEST_F(DirectiveTest, OverlappingChunksRebuildTheDocumentByteForByteAndAreCached) {
  // "hello world": chunk 0 holds bytes 0..7, chunk 1 bytes 6..10; both carry
  // "wo" at 6 and 7.
  store({{"hello wo", 0, 2, 0, 8, 11}, {"world", 1, 2, 6, 11, 11}});
  EXPECT_EQ(get().value(), "hello world");
  EXPECT_EQ(counters().misses, 1u);
  EXPECT_EQ(counters().entries, 1u);
  // Served from the cache afterwards, even with the rows gone.
  ASSERT_EQ(delete_by_metadata_field(*manager_, "id", kId).value(), 2u);
  EXPECT_EQ(get().value(), "hello world");
  EXPECT_EQ(counters().hits, 1u);
}

TEST_F(DirectiveTest, ExcessBytesAreDroppedAndGapsStayNul) {
  store({{"abcdef", 0, 2, 0, 4, 10}, {"XY", 1, 2, 8, 10, 10}});
  EXPECT_EQ(get().value(), std::string("abcdef\0\0XY", 10));
  // A chunk running past the document length loses its tail.
  store({{"0123456789", 0, 1, 0, 4, 4, 2000}});
  EXPECT_EQ(directive_cache_lookup(*manager_->cache.value, kId), std::string("abcdef\0\0XY", 10));
  directive_cache_clear(*manager_->cache.value);
  EXPECT_EQ(get().value(), "0123");
}

TEST_F(DirectiveTest, OnlyTheNewestVersionIsRead) {
  store({{"old", 0, 2, 0, 3, 3, 1000}});  // version 1000 is even incomplete
  store({{"new", 0, 1, 0, 3, 3, 2000}});
  EXPECT_EQ(get().value(), "new");
}

TEST_F(DirectiveTest, AbsentDirectiveGivesNothingAndCachesNothing) {
  EXPECT_EQ(get("11111111-2222-3333-4444-555555555555").value(), std::nullopt);
  EXPECT_EQ(counters().misses, 1u);
  EXPECT_EQ(counters().entries, 0u);
  // A directive whose only rows are unreadable is absent too.
  store_raw({"x"}, {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"T"})"});
  EXPECT_EQ(get().value(), std::nullopt);

  fs::remove_all(manager_->folder());
  EXPECT_EQ(get().value(), std::nullopt);
  EXPECT_EQ(counters().misses, 3u);
}

// A row whose meta is not JSON at all must not break the statement for every
// directive: it is skipped like any unreadable row.
TEST_F(DirectiveTest, MalformedMetaRowsAreSkipped) {
  store_raw({"junk"}, {"{not json"});
  store({{"ab", 0, 2, 0, 2, 4}, {"cd", 1, 2, 2, 4, 4}});
  EXPECT_EQ(get().value(), "abcd");

  const char* other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  std::vector<std::string> texts{"p0", "p1", "p2", "p3"};
  std::vector<std::string> metas;
  for (std::uint64_t s = 0; s < 4; ++s) metas.push_back(meta_of({"", s, 4, s * 2, s * 2 + 2, 8, 1000, other}));
  metas[2] = "{\"id\":\"" + std::string(other) + "\",\"sequence_index\":2,";  // cut short
  store_raw(texts, metas);
  EXPECT_EQ(get(other).error().display(), "Validation error: Missing chunk with sequence_index 2");
}

TEST_F(DirectiveTest, BrokenChunkSetsAreReportedInCheckOrder) {
  struct Case {
    std::vector<Chunk> chunks;
    const char* error;
  };
  const std::string bad_id = "abc";
  const Case cases[] = {
      {{{"a", 0, 1, 0, 1, 1, 1000, bad_id}}, "Invalid UUID format for id: abc"},
      {{{"a", 0, 0, 0, 1, 1}}, "total_chunks must be greater than 0"},
      {{{"a", 3, 2, 0, 1, 1}}, "sequence_index (3) must be less than total_chunks (2)"},
      {{{"a", 0, 1, 0, 1, 1, 1000, kId, ""}}, "title must be non-empty"},
      {{{"a", 0, 1, 4, 4, 9}}, "chunk_end (4) must be greater than chunk_start (4)"},
      {{{"a", 0, 1, 0, 9, 8}}, "chunk_end (9) must not exceed document_length (8)"},
      // Two versions with one last_modified: same totals give a duplicate,
      // different totals fail earlier.
      {{{"a", 0, 2, 0, 1, 2}, {"b", 1, 2, 1, 2, 2}, {"c", 0, 2, 0, 1, 2}}, "Duplicate chunk with sequence_index 0"},
      {{{"a", 0, 2, 0, 1, 2}, {"c", 1, 3, 1, 2, 2}}, "Chunk 1 has inconsistent total_chunks: expected 2, got 3"},
      {{{"a", 0, 3, 0, 1, 3}, {"c", 2, 3, 2, 3, 3}}, "Missing chunk with sequence_index 1"},
      {{{"\xc3", 0, 2, 0, 1, 2}, {"(", 1, 2, 1, 2, 2}},
       "Failed to reconstruct UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
      {{{"a", 0, 1, 0, 1, 1ull << 40}}, "document_length (1099511627776) exceeds the limit of 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(clear_all_chunks(*manager_));
    store(c.chunks);
    const std::string id = c.chunks.front().id;
    auto result = get(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), std::string("Validation error: ") + c.error);
    EXPECT_EQ(counters().entries, 0u);
  }
}

TEST_F(DirectiveTest, OtherUuidFormsPassTheCheck) {
  for (const char* id : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                         "0f8fad5bd9cb469fa16570867728950e"}) {
    store({{"ok", 0, 1, 0, 2, 2, 1000, id}});
    EXPECT_EQ(get(id).value(), "ok") << id;
  }
}

}  // namespace
