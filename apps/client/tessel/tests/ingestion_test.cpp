// Captured content through the whole pipeline on a real content.db, index
// root and generated model: created, unchanged, updated, the conversation
// thresholds, failures undone and captures of one path racing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine_fixtures.hpp"
#include "tessel/ingestion.hpp"
#include "tessel/maintenance.hpp"
#include "tessel/metadata.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;
namespace sq = support::sqlite;
using tessel_test::sql_text;

std::string sentence_words(std::size_t n, const std::string& stem) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + stem + std::to_string(i);
  return s;
}

class Ingestion : public tessel_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    root_ = engine_->index_root;
    shared_ = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(engine_));
    auto db = ContentDb::open(root_ / "content.db");
    ASSERT_TRUE(db) << db.error().display();
    content_ = std::make_shared<ContentDb>(std::move(*db));
    ingest_ = std::make_unique<IngestionEngine>(shared_, content_, [this] { return now_; });
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    EngineTest::TearDown();
  }

  static IngestPayload doc(std::string url, std::string content, std::string source = "web") {
    IngestPayload p;
    p.source = std::move(source);
    p.url = std::move(url);
    p.content = std::move(content);
    p.title = "Title";
    p.app_name = "Browser";
    return p;
  }

  Result<IngestOutcome> ingest(const IngestPayload& p) { return ingest_captured_content(*ingest_, p); }

  fs::path episodic() const { return root_ / "episodic"; }
  std::string episodic_rows(const std::string& doc_id) const {
    return sql_text(episodic() / "metadata.db",
                    "SELECT is_deleted, COUNT(*) FROM chunks WHERE json_extract(meta, '$.tessel_doc_id') = '" + doc_id +
                        "' GROUP BY is_deleted ORDER BY is_deleted");
  }
  std::size_t vector_count() const { return fs::file_size(episodic() / "vectors.bin") / 1024; }

  // Sizes of every file the pipeline may write.
  std::string footprint() const {
    std::string out;
    for (const fs::path& p :
         {root_ / "content.db", root_ / "content.db-wal", episodic() / "metadata.db", episodic() / "metadata.db-wal",
          episodic() / "vectors.bin", episodic() / "bm25_stats.db", episodic() / "bm25_stats.db-wal"}) {
      std::error_code ec;
      out += p.filename().string() + "=" + std::to_string(fs::exists(p) ? fs::file_size(p, ec) : 0) + ";";
    }
    return out;
  }

  fs::path root_;
  SharedEngine shared_;
  std::shared_ptr<ContentDb> content_;
  std::unique_ptr<IngestionEngine> ingest_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(Ingestion, DocumentIsCreatedThenUnchangedWithoutAnyWriteThenReplaced) {
  const auto first = doc("https://site/page?utm=1#top", sentence_words(300, "alpha"));
  auto created = ingest(first);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->status, IngestStatus::Created);
  EXPECT_EQ(created->chunk_count, 2u);
  EXPECT_EQ(created->vectors_created, 2u);
  ASSERT_TRUE(created->tessel_doc_id);
  const std::string id = *created->tessel_doc_id;
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT source_path, chunk_count, title FROM content_sources"),
            "https://site/page,2,Title");
  EXPECT_EQ(episodic_rows(id), "0,2");
  const std::string meta = sql_text(episodic() / "metadata.db", "SELECT meta FROM chunks ORDER BY id LIMIT 1");
  EXPECT_EQ(meta, "{\"app_name\":\"Browser\",\"chunk_idx\":0,\"source\":\"web\",\"tessel_doc_id\":\"" + id +
                      "\",\"title\":\"Title\",\"total_chunks\":2,\"url\":\"https://site/page?utm=1#top\"}");

  // Same content under another query: answered without touching any table,
  // from the cache and, once the cache entry is gone, from content.db.
  const std::int64_t changes = content_->total_changes();
  const std::string files = footprint();
  // Every statement on the index's databases runs as a named operation.
  std::vector<std::string> index_statements;
  std::mutex noted;
  seams::set_step_hook([&](std::string_view op) -> std::optional<sq::Error> {
    std::lock_guard lock(noted);
    if (!op.empty()) index_statements.emplace_back(op);
    return std::nullopt;
  });
  for (int round = 0; round < 2; ++round) {
    auto again = ingest(doc("https://site/page?utm=2", first.content));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, IngestStatus::Skipped);
    EXPECT_EQ(again->message, "Content unchanged");
    EXPECT_EQ(again->tessel_doc_id, id);
    EXPECT_EQ(again->chunk_count, std::nullopt);
    EXPECT_GE(again->latency_ms, 0.0);
    EXPECT_EQ(content_->total_changes(), changes);
    EXPECT_EQ(footprint(), files);
    now_ += kDedupeTtl;  // the entry expires; a hit had not prolonged it
  }
  seams::reset();
  EXPECT_TRUE(index_statements.empty()) << index_statements.front();

  auto updated = ingest(doc("https://site/page", sentence_words(40, "beta")));
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->status, IngestStatus::Updated);
  EXPECT_EQ(updated->tessel_doc_id, id);
  EXPECT_EQ(updated->vectors_deleted, 2u);
  EXPECT_EQ(updated->chunk_count, 1u);
  EXPECT_EQ(updated->vectors_created, 1u);
  EXPECT_EQ(episodic_rows(id), "0,1|1,2");
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT is_deleted, COUNT(*) FROM content_chunks GROUP BY is_deleted"),
            "0,1|1,2");
  // Old texts left both databases.
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT COUNT(*) FROM content_chunks WHERE text LIKE '%alpha%'"), "0");
  EXPECT_EQ(sql_text(episodic() / "metadata.db", "SELECT COUNT(*) FROM chunks WHERE text LIKE '%alpha%'"), "0");

  // A change to nothing indexable still replaces.
  auto emptied = ingest(doc("https://site/page", "tiny"));
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->status, IngestStatus::Updated);
  EXPECT_EQ(emptied->chunk_count, 0u);
  EXPECT_EQ(emptied->vectors_created, 0u);
  EXPECT_EQ(emptied->vectors_deleted, 1u);
}

TEST_F(Ingestion, TooShortFirstCapturesWriteNothing) {
  const std::string files = footprint();
  for (const char* content : {"four words right here", "a b c d efghijklmno"}) {
    auto out = ingest(doc("https://site/short", content));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, IngestStatus::Skipped);
    EXPECT_EQ(out->message, "Content too short to index");
    EXPECT_EQ(out->tessel_doc_id, std::nullopt);
  }
  EXPECT_EQ(footprint(), files);
  EXPECT_EQ(ingest_->dedupe_cache.size(), 0u);
}

TEST_F(Ingestion, ConversationAppendsOnlyNewEnoughLines) {
  const std::string base_lines = "alice: shall we meet at the harbour tomorrow\nbob: yes at nine works for me fine";
  auto created = ingest(doc("https://chat/room", base_lines, "slack"));
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_EQ(created->status, IngestStatus::Created);
  const std::string id = *created->tessel_doc_id;

  // One short new line: too little; the stored hash stays.
  auto small = ingest(doc("https://chat/room", base_lines + "\ncarol: ok!!", "slack"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, IngestStatus::Skipped);
  EXPECT_EQ(small->message, "New content too small");
  EXPECT_EQ(small->tessel_doc_id, id);

  const std::string grown = base_lines + "\ncarol: ok!!\ndave: bringing the charts and the tide tables along";
  auto appended = ingest(doc("https://chat/room", grown, "slack"));
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->status, IngestStatus::Updated);
  EXPECT_EQ(appended->chunk_count, 1u);
  EXPECT_EQ(appended->vectors_created, 1u);
  EXPECT_EQ(appended->vectors_deleted, std::nullopt);
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT chunk_index, text FROM content_chunks ORDER BY id"),
            "0,alice: shall we meet at the harbour tomorrow bob: yes at nine works for me fine|"
            "1,carol: ok!! dave: bringing the charts and the tide tables along");
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT chunk_count FROM content_sources"), "2");
  EXPECT_EQ(episodic_rows(id), "0,2");

  // New lines of 50 bytes or more but fewer than five words: updated,
  // nothing chunked, the hash stored.
  const std::string longer = grown + "\nsupercalifragilisticexpialidocious-antidisestablishment";
  auto words_few = ingest(doc("https://chat/room", longer, "slack"));
  ASSERT_TRUE(words_few);
  EXPECT_EQ(words_few->status, IngestStatus::Updated);
  EXPECT_EQ(words_few->chunk_count, 0u);
  auto same = ingest(doc("https://chat/room", longer, "slack"));
  EXPECT_EQ(same->message, "Content unchanged");
}

TEST(ConversationLines, KnownLinesAndWordsAreDropped) {
  const std::string existing = "the quick brown fox jumps\n\nover the lazy dog today";
  struct Case {
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"the quick brown fox jumps", false},  // a stored line
      {"the quick brown fox zebra", false},  // 4 of 5 words known: 0.8
      {"the quick brown zebra", true},       // 3 of 4: 0.75
      {"  zebra1234 \r", false},             // 9 bytes once trimmed
      {"zebra12345", true},                  // 10 bytes, unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(new_conversation_text(existing, c.line).empty(), !c.kept) << c.line;
  }
  EXPECT_EQ(new_conversation_text(existing, "new line one here\r\nthe quick brown fox jumps\n  second new line  "),
            "new line one here\nsecond new line");
}

TEST_F(Ingestion, FailuresAreUndoneSoTheNextCaptureStoresAgain) {
  auto fail_rows = [] {
    seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
      if (op == "save_batch_metadata") return sq::Error{13, "database or disk is full"};
      return std::nullopt;
    });
  };
  const auto page = doc("https://site/a", sentence_words(30, "gamma"));
  fail_rows();
  EXPECT_FALSE(ingest(page));
  seams::reset();
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT COUNT(*) FROM content_sources"), "0");
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT COUNT(*) FROM content_chunks"), "0");
  auto created = ingest(page);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, IngestStatus::Created);
  const std::string id = *created->tessel_doc_id;

  // A replace whose storing fails: the same changed content is stored by
  // the next capture instead of being taken for unchanged.
  const auto changed = doc("https://site/a", sentence_words(30, "delta"));
  fail_rows();
  EXPECT_FALSE(ingest(changed));
  seams::reset();
  auto retried = ingest(changed);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, IngestStatus::Updated);
  EXPECT_EQ(episodic_rows(id), "0,1|1,1");

  // A removal of the old vectors that fails is reported, not "updated".
  seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
    if (op == "delete_by_metadata_field") return sq::Error{13, "database or disk is full"};
    return std::nullopt;
  });
  auto refused = ingest(doc("https://site/a", sentence_words(30, "epsilon")));
  seams::reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(episodic_rows(id), "0,1|1,1");

  // A conversation append whose storing fails: rows and hash as before.
  const std::string lines = "first speaker says something rather long here\nsecond speaker answers at length too";
  auto chat = ingest(doc("https://x/chat/1", lines, "teams"));
  ASSERT_TRUE(chat);
  const std::string before =
      sql_text(root_ / "content.db", "SELECT content_hash FROM content_sources WHERE source_path = 'https://x/chat/1'");
  const std::string more = lines + "\nthird speaker brings an entirely different topic along now";
  fail_rows();
  EXPECT_FALSE(ingest(doc("https://x/chat/1", more, "teams")));
  seams::reset();
  EXPECT_EQ(
      sql_text(root_ / "content.db", "SELECT content_hash FROM content_sources WHERE source_path = 'https://x/chat/1'"),
      before);
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT COUNT(*) FROM content_chunks WHERE text LIKE '%third%'"), "0");
  auto appended = ingest(doc("https://x/chat/1", more, "teams"));
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->status, IngestStatus::Updated);
}

TEST_F(Ingestion, CapturesOfOnePathRunOneAtATime) {
  const auto page = doc("https://site/twice", sentence_words(60, "zeta"));
  std::vector<Result<IngestOutcome>> results(2);
  std::thread a([&] { results[0] = ingest(page); });
  std::thread b([&] { results[1] = ingest(page); });
  a.join();
  b.join();
  ASSERT_TRUE(results[0]) << results[0].error().display();
  ASSERT_TRUE(results[1]) << results[1].error().display();
  std::multiset<IngestStatus> statuses{results[0]->status, results[1]->status};
  EXPECT_EQ(statuses, (std::multiset<IngestStatus>{IngestStatus::Created, IngestStatus::Skipped}));
  EXPECT_EQ(results[0]->tessel_doc_id, results[1]->tessel_doc_id);
  EXPECT_EQ(vector_count(), 1u);
}

TEST_F(Ingestion, ClearingAndDeletionOfContent) {
  const auto page = doc("https://site/c", sentence_words(30, "eta"));
  auto created = ingest(page);
  ASSERT_TRUE(created);
  const std::string id = *created->tessel_doc_id;
  // The service's content deletion: vectors and chunk rows, the source kept.
  {
    auto guard = shared_->read();
    ASSERT_TRUE(guard);
    EXPECT_EQ(remove_document_vectors(***guard, id).value(), 1u);
    EXPECT_EQ(remove_document_vectors(***guard, id).value(), 0u);
  }
  EXPECT_EQ(content_->soft_delete_content_chunks(id).value(), 1);
  EXPECT_EQ(ingest(page)->message, "Content unchanged");

  ASSERT_TRUE(clear_content_db(*ingest_));
  EXPECT_EQ(ingest_->dedupe_cache.size(), 0u);
  auto again = ingest(page);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, IngestStatus::Created);
  EXPECT_NE(again->tessel_doc_id, id);

  // A stop between the clearing of the index and that of content.db: the
  // next start clears content.db too, so the page is stored again.
  {
    auto guard = shared_->read();
    ASSERT_TRUE(clear_episodic(***guard));
  }
  ingest_ = std::make_unique<IngestionEngine>(shared_, content_, [this] { return now_; });
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT COUNT(*) FROM content_sources"), "0");
  EXPECT_EQ(ingest(page)->status, IngestStatus::Created);
}

TEST_F(Ingestion, WorkInterruptedHalfWayIsRedoneByTheNextCapture) {
  // The state a stop between the rows and the vectors leaves: rows stored,
  // no vectors, the hash still pending.
  const std::string doc_id = "3f0b6c1e-8d1a-4c55-9a77-0d5c2e1f4b21";
  const auto page = doc("https://site/interrupted", sentence_words(40, "iota"));
  const auto chat_id = "8c2d4e6f-1a3b-4c5d-8e7f-9a0b1c2d3e4f";
  const std::string lines = "erin: the survey boat leaves the harbour at dawn\nfrank: then we load the sonar tonight";
  {
    auto db = sq::Database::open(root_ / "content.db", sq::open_flags::read_write).value();
    ASSERT_TRUE(
        db.exec("INSERT INTO content_sources (source_type, source_path, content_hash, tessel_doc_id, chunk_count) "
                "VALUES ('web', 'https://site/interrupted', '', '" +
                doc_id +
                "', 1),"
                " ('teams', 'https://x/chat/9', '', '" +
                std::string(chat_id) +
                "', 1);"
                "INSERT INTO content_chunks (tessel_doc_id, chunk_index, text) VALUES ('" +
                doc_id + "', 0, '" + page.content + "'), ('" + chat_id + "', 0, '" +
                "erin: the survey boat leaves the harbour at dawn frank: then we load the sonar tonight');"));
  }
  // The document is stored again although its content is what the rows hold.
  auto redone = ingest(page);
  ASSERT_TRUE(redone) << redone.error().display();
  EXPECT_EQ(redone->status, IngestStatus::Updated);
  EXPECT_EQ(redone->tessel_doc_id, doc_id);
  EXPECT_EQ(episodic_rows(doc_id), "0,1");
  EXPECT_EQ(ingest(page)->message, "Content unchanged");

  // The conversation's vectors are made again from its rows, then its new
  // lines appended.
  auto chat =
      ingest(doc("https://x/chat/9", lines + "\ngrace: and the spare batteries for the long survey run", "teams"));
  ASSERT_TRUE(chat) << chat.error().display();
  EXPECT_EQ(chat->status, IngestStatus::Updated);
  EXPECT_EQ(chat->chunk_count, 1u);
  EXPECT_EQ(episodic_rows(chat_id), "0,2");
  EXPECT_NE(sql_text(root_ / "content.db",
                     "SELECT content_hash FROM content_sources WHERE tessel_doc_id = '" + std::string(chat_id) + "'"),
            "");
}

TEST_F(Ingestion, ClearingWaitsForCapturesUnderWay) {
  auto paused = ingest_->pause();
  std::atomic<bool> done{false};
  Result<IngestOutcome> out;
  std::thread capture([&] {
    out = ingest(doc("https://site/during", sentence_words(30, "kappa")));
    done = true;
  });
  // Not a synchronisation: the capture has had time to run, and must not have.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(clear_content_db(*ingest_, paused));
  paused.unlock();
  capture.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, IngestStatus::Created);
  EXPECT_EQ(sql_text(root_ / "content.db", "SELECT COUNT(*) FROM content_sources"), "1");
}

TEST_F(Ingestion, DeletedMemoryLeavesEveryFile) {
  const std::string secret = "the vault combination is quokka seven nine two one zero";
  auto created = ingest(doc("https://site/secret", secret + " " + sentence_words(20, "lambda")));
  ASSERT_TRUE(created);
  const std::string id = *created->tessel_doc_id;
  const auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  };
  bool seen = false;
  for (const auto& f : files()) seen = seen || tessel_test::read_file(f).find(secret) != std::string::npos;
  ASSERT_TRUE(seen);
  // The service's content deletion.
  {
    auto guard = shared_->read();
    ASSERT_TRUE(guard);
    ASSERT_EQ(remove_document_vectors(***guard, id).value(), 1u);
  }
  ASSERT_EQ(content_->soft_delete_content_chunks(id).value(), 1);
  for (const auto& f : files()) {
    EXPECT_EQ(tessel_test::read_file(f).find(secret), std::string::npos) << f;
  }
}

TEST(DedupeCacheTest, CapacityAndLifetime) {
  auto now = std::chrono::steady_clock::time_point{};
  DedupeCache cache(2, std::chrono::seconds(10), [&] { return now; });
  cache.put("a", {"h1", "d1"});
  now += std::chrono::seconds(5);
  cache.put("b", {"h2", "d2"});
  EXPECT_EQ(cache.get("a")->hash, "h1");  // a hit does not prolong it
  cache.put("c", {"h3", "d3"});           // over capacity: the oldest write goes
  EXPECT_EQ(cache.get("a"), std::nullopt);
  now += std::chrono::seconds(5);
  EXPECT_EQ(cache.get("b")->tessel_doc_id, "d2");
  cache.put("b", {"h4", "d2"});  // a write restarts its lifetime
  now += std::chrono::seconds(9);
  EXPECT_EQ(cache.get("b")->hash, "h4");
  EXPECT_EQ(cache.get("c"), std::nullopt);
  cache.invalidate_all();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SourceClass, ConversationOrDocument) {
  struct Case {
    const char* source;
    const char* url;
    bool append;
    bool conversation;
  };
  const Case cases[] = {{"OCR", "https://a/b", false, false},
                        {"ocr", "https://a/b", false, true},
                        {"web", "https://a/messages/1", false, true},
                        {"web", "https://a/b", true, true},
                        {"discord", "", false, true},
                        {"web", "https://a/archive/", false, false}};
  for (const auto& c : cases) {
    IngestPayload p;
    p.source = c.source;
    p.url = c.url;
    p.append_mode = c.append;
    EXPECT_EQ(is_conversation_source(p), c.conversation) << c.source << " " << c.url;
  }
}

}  // namespace
