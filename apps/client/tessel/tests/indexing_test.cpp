// Indexing of texts with the generated model: windows, metadata, batches,
// the checks of add_to_index, the directory walk and the command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "engine_fixtures.hpp"
#include "support/json/record.hpp"
#include "tessel/indexing.hpp"
#include "tessel/maintenance.hpp"
#include "tessel/metadata.hpp"
#include "tessel/query.hpp"
#include "test_support.hpp"

#ifndef TESSEL_ENGINE_TOOL
#error "TESSEL_ENGINE_TOOL must name the tessel-engine binary"
#endif

namespace {

using namespace tessel;
namespace fs = std::filesystem;
namespace json = support::json;

std::string numbered_words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

struct Row {
  std::string text;
  json::Value meta;
};

class Indexing : public tessel_test::EngineTest {
 protected:
  DiskManager& episodic() { return ***engine_->episodic_index.read(); }
  DiskManager& directives() { return ***engine_->directives_index.read(); }

  // Every live row of an index, in vector order.
  std::vector<Row> rows(DiskManager& m) {
    auto count = index_disk_size(m);
    EXPECT_TRUE(count);
    std::vector<std::size_t> all(count->vector_count);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto fetched = fetch_metadata(m, all);
    EXPECT_TRUE(fetched);
    std::sort(fetched->begin(), fetched->end(),
              [](const MetadataRow& a, const MetadataRow& b) { return a.vector_index < b.vector_index; });
    std::vector<Row> out;
    for (const auto& r : *fetched) out.push_back({r.text, *json::parse(r.meta)});
    return out;
  }

  // Waits (two minutes at most) until `queue` is or is not storing with
  // `waiting` batches waiting.
  static bool queue_holds(CommitQueue& queue, bool storing, std::size_t waiting) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard hold(queue.mutex);
        if (queue.storing == storing && queue.waiting.size() == waiting) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
};

std::size_t ones(const std::vector<float>& v) {
  std::size_t n = 0;
  for (float f : v) n += f == 1.0f;
  return n;
}

TEST_F(Indexing, WindowsOfAText) {
  struct Case {
    std::size_t words;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // first and last word
  };
  const Case cases[] = {{300, {{0, 255}, {192, 299}}}, {256, {{0, 255}}}, {1900, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string path = "doc-" + std::to_string(c.words);
    auto n = ingest_with_metadata(*engine_, path, numbered_words(c.words));
    ASSERT_TRUE(n) << n.error().display();
    std::vector<Row> mine;
    for (auto& r : rows(episodic()))
      if (*r.meta.find("path")->if_string() == path) mine.push_back(std::move(r));
    ASSERT_EQ(mine.size(), *n);
    if (c.words == 1900) {
      // Ten windows, stored in two batches of the default size 8.
      ASSERT_EQ(*n, 10u);
    } else {
      ASSERT_EQ(*n, c.windows.size());
      for (std::size_t i = 0; i < c.windows.size(); ++i) {
        const auto [first, last] = c.windows[i];
        EXPECT_TRUE(mine[i].text.starts_with("w" + std::to_string(first) + " ")) << mine[i].text.substr(0, 20);
        EXPECT_TRUE(mine[i].text.ends_with(" w" + std::to_string(last)));
      }
    }
    std::set<std::string> ids;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const json::Value& m = mine[i].meta;
      EXPECT_EQ(*m.find("chunk_idx")->if_u64(), i);
      EXPECT_EQ(*m.find("total_chunks")->if_u64(), mine.size());
      EXPECT_EQ(*m.find("header")->if_string(), numbered_words(100));
      EXPECT_EQ(*m.find("source")->if_string(), "device");
      EXPECT_EQ(m.find("ext"), nullptr);
      EXPECT_EQ(m.find("file_size"), nullptr);
      ids.insert(*m.find("id")->if_string());
    }
    EXPECT_EQ(ids.size(), mine.size()) << "each chunk has its own id";
  }
}

TEST_F(Indexing, ShortAndBlankTexts) {
  auto blank = ingest_with_metadata(*engine_, "label", " \t\n\u3000");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, 0u);
  EXPECT_EQ(*get_chunk_count(episodic()), 0u);

  const std::string text = "  hello   world ";
  auto n = ingest_with_metadata(*engine_, "label", text);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  const auto r = rows(episodic());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, text) << "the whole text, unchanged";
  const std::string meta = json::to_string(r[0].meta);
  EXPECT_EQ(*r[0].meta.find("chunk_idx")->if_u64(), 0u);
  EXPECT_EQ(*r[0].meta.find("total_chunks")->if_u64(), 1u);
  EXPECT_EQ(*r[0].meta.find("header")->if_string(), "hello world");
}

TEST_F(Indexing, FileFactsAndExtensions) {
  const fs::path file = dir_ / "Plan.MD";
  tessel_test::write_file(file, "x");
  ASSERT_TRUE(ingest_with_metadata(*engine_, file.string(), "the quick brown fox jumps over the lazy dog"));
  const auto r = rows(episodic());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].meta.find("ext")->if_string(), "MD");
  EXPECT_EQ(*r[0].meta.find("file_size")->if_u64(), 1u);
  EXPECT_NE(r[0].meta.find("file_modified"), nullptr);

  struct Case {
    const char* path;
    std::optional<std::string> ext;
  };
  const Case cases[] = {{"notes/Plan.MD", "MD"},   {"notes/README", std::nullopt},
                        {".bashrc", std::nullopt}, {"a.tar.gz", "gz"},
                        {"file.", std::nullopt},   {"dir/x.md/", "md"},
                        {"..", std::nullopt},      {"/", std::nullopt},
                        {"", std::nullopt},        {"x/.notes.md", "md"},
                        {"x/y.txt/.", "txt"}};
  for (const auto& c : cases) EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
}

TEST_F(Indexing, AddToIndexChecksInOrder) {
  const std::vector<std::string> none, two{"alpha text here", "beta text there"}, one_meta{"{}"}, two_metas{"{}", "{}"};
  EXPECT_TRUE(add_to_index(*engine_, none, two_metas, std::nullopt, "bogus")) << "nothing to do, whatever else";

  struct Case {
    std::span<const std::string> metas;
    std::optional<std::vector<float>> source;
    const char* index;
    const char* error;
  };
  const Case cases[] = {
      {one_meta, std::nullopt, "episodic", "Validation error: texts.len() (2) != metas.len() (1)"},
      {two_metas, std::vector<float>(100, 1.0f), "episodic",
       "Validation error: source_vec.len() (100) != hyper_dim (8192)"},
      {two_metas, std::nullopt, "Episodic",
       "Validation error: Invalid index type: Episodic. Expected 'episodic' or 'directives'"},
  };
  for (const auto& c : cases) {
    auto r = add_to_index(*engine_, two, c.metas, c.source, c.index);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(index_disk_size(episodic())->vector_count, 0u);
  EXPECT_EQ(index_disk_size(directives())->vector_count, 0u);

  // Without a source vector the sequencer's winners are stored; with one,
  // the blend keeps at least the configured share.
  ASSERT_TRUE(add_to_index(*engine_, two, two_metas, std::nullopt, "directives"));
  ASSERT_TRUE(add_to_index(*engine_, two, two_metas, std::vector<float>(8192, 0.0f), "episodic"));
  const auto plain = get_vector_locked(directives(), 0);
  ASSERT_TRUE(plain);
  EXPECT_GE(ones(*plain), 409u);
  EXPECT_LE(ones(*plain), 655u);
  const auto blended = get_vector_locked(episodic(), 1);
  ASSERT_TRUE(blended);
  EXPECT_GE(ones(*blended), 409u);

  // A failed holder of the index lock leaves it unusable.
  engine_->episodic_index.write()->poison();
  auto poisoned = add_to_index(*engine_, two, two_metas, std::nullopt, "episodic");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(),
            "Validation error: Failed to acquire disk manager write lock: poisoned lock: another task failed inside");
}

// Writers at the same time share stores: every batch is stored once, whole,
// and each row keeps the vector made from its own text.
TEST_F(Indexing, ConcurrentBatchesAreEachStoredOnceWithTheirOwnVectors) {
  constexpr int kWriters = 12;
  std::vector<std::vector<std::string>> texts(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    texts[w] = {"writer " + std::to_string(w) + " first " + numbered_words(5 + w),
                "writer " + std::to_string(w) + " second " + numbered_words(3 * w + 1)};
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::vector<std::string> metas(2, R"({"writer":)" + std::to_string(w) + "}");
      if (!add_to_index(*engine_, texts[w], metas, std::nullopt, "episodic")) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);

  const auto stored = rows(episodic());
  ASSERT_EQ(stored.size(), 2u * kWriters);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::string& text = stored[i].text;
    seen.insert(text);
    const auto writer = stored[i].meta.if_object()->find("writer");
    ASSERT_NE(writer, stored[i].meta.if_object()->end());
    const auto& batch = texts[static_cast<std::size_t>(*writer->second.as_f64())];
    const auto at = std::find(batch.begin(), batch.end(), text);
    ASSERT_NE(at, batch.end()) << "the row of " << text << " names another writer";
    // Its vector is the one its text makes within its own batch.
    auto tokens = embed_texts(*engine_, batch);
    ASSERT_TRUE(tokens);
    auto expected = sequence_tokens(*engine_, *tokens, batch);
    ASSERT_TRUE(expected);
    auto vector = get_vector_locked(episodic(), i);
    ASSERT_TRUE(vector);
    EXPECT_EQ(*vector, (*expected)[static_cast<std::size_t>(at - batch.begin())]) << text;
  }
  EXPECT_EQ(seen.size(), 2u * kWriters);
}

// Batches that queue while a store waits for the index go in with that
// store, each with its own rows and vectors: here the first store waits for
// a reader with its batch still waiting, two more batches queue beside it,
// and once the reader lets go the store takes all three.
TEST_F(Indexing, BatchesQueuedWhileAStoreWaitsForTheIndexGoInWithItEachWhole) {
  CommitQueue& queue = engine_->episodic_commits;
  std::vector<std::vector<std::string>> texts;
  for (int w = 0; w < 3; ++w) {
    texts.push_back({"queued writer " + std::to_string(w) + " " + numbered_words(4 + w),
                     "queued writer " + std::to_string(w) + " again " + numbered_words(2 + 3 * w)});
  }
  auto store = [&](int w) {
    return std::async(std::launch::async, [&, w] {
      const std::vector<std::string> metas(2, R"({"writer":)" + std::to_string(w) + "}");
      return add_to_index(*engine_, texts[static_cast<std::size_t>(w)], metas, std::nullopt, "episodic");
    });
  };
  std::vector<std::future<Result<void>>> stores;
  {
    auto reading = engine_->episodic_index.read();
    ASSERT_TRUE(reading);
    stores.push_back(store(0));
    ASSERT_TRUE(queue_holds(queue, true, 1)) << "the first store never started waiting for the index";
    stores.push_back(store(1));
    stores.push_back(store(2));
    ASSERT_TRUE(queue_holds(queue, true, 3)) << "the later batches never queued";
  }
  for (auto& s : stores) {
    const auto outcome = s.get();
    ASSERT_TRUE(outcome) << outcome.error().display();
  }
  {
    std::lock_guard hold(queue.mutex);
    EXPECT_FALSE(queue.storing);
    EXPECT_TRUE(queue.waiting.empty());
  }
  const auto stored = rows(episodic());
  ASSERT_EQ(stored.size(), 6u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto writer = stored[i].meta.if_object()->find("writer");
    ASSERT_NE(writer, stored[i].meta.if_object()->end());
    const auto& batch = texts[static_cast<std::size_t>(*writer->second.as_f64())];
    const auto at = std::find(batch.begin(), batch.end(), stored[i].text);
    ASSERT_NE(at, batch.end()) << stored[i].text;
    auto tokens = embed_texts(*engine_, batch);
    ASSERT_TRUE(tokens);
    auto expected = sequence_tokens(*engine_, *tokens, batch);
    ASSERT_TRUE(expected);
    auto vector = get_vector_locked(episodic(), i);
    ASSERT_TRUE(vector);
    EXPECT_EQ(*vector, (*expected)[static_cast<std::size_t>(at - batch.begin())]) << stored[i].text;
  }
}

// A store that cannot have the index fails every batch that waited for it,
// its own and those queued meanwhile: none is stored, none is left waiting,
// and the queue is free for the next writer.
TEST_F(Indexing, AStoreThatCannotHaveTheIndexFailsEveryBatchWaitingForIt) {
  CommitQueue& queue = engine_->episodic_commits;
  // Taken while the lock still hands it out.
  DiskManager& stored = episodic();
  std::vector<std::future<Result<void>>> stores;
  {
    auto holder = engine_->episodic_index.write();
    ASSERT_TRUE(holder);
    for (int w = 0; w < 3; ++w) {
      stores.push_back(std::async(std::launch::async, [&, w] {
        const std::vector<std::string> texts{"never stored " + std::to_string(w) + " " + numbered_words(5)};
        const std::vector<std::string> metas{"{}"};
        return add_to_index(*engine_, texts, metas, std::nullopt, "episodic");
      }));
      ASSERT_TRUE(queue_holds(queue, true, static_cast<std::size_t>(w) + 1)) << "writer " << w << " never queued";
    }
    // The holder fails inside: the index is no longer usable.
    holder->poison();
  }
  for (auto& s : stores) {
    const auto outcome = s.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(),
              "Validation error: Failed to acquire disk manager write lock: poisoned lock: another task failed inside");
  }
  {
    std::lock_guard hold(queue.mutex);
    EXPECT_FALSE(queue.storing);
    EXPECT_TRUE(queue.waiting.empty());
  }
  const auto size = index_disk_size(stored);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->vector_count, 0u);
}

// A store that has the index but cannot add to it (here stored chunks wait
// for their vectors) fails every batch it took: a batch queued behind it is
// reported failed, not stored, like the store's own.
TEST_F(Indexing, BatchesTakenByAFailedStoreAllFail) {
  const fs::path root = dir_ / "index";
  const std::vector<std::string> first{"stored before the cut " + numbered_words(8), "and its neighbour"};
  ASSERT_TRUE(add_to_index(*engine_, first, std::vector<std::string>(2, "{}"), std::nullopt, "episodic"));
  engine_.reset();
  const fs::path vectors = root / "episodic" / "vectors.bin";
  tessel_test::write_file(vectors, tessel_test::read_file(vectors).substr(0, 1024));
  auto engine = assemble_engine(root, tessel_test::shared_embedder());
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(load_checkpoint_for_start(**engine));
  CommitQueue& queue = (**engine).episodic_commits;

  std::vector<std::future<Result<void>>> stores;
  {
    auto reading = (**engine).episodic_index.read();
    ASSERT_TRUE(reading);
    for (std::size_t w = 0; w < 2; ++w) {
      stores.push_back(std::async(std::launch::async, [&, w] {
        const std::vector<std::string> texts{"queued behind the cut " + std::to_string(w) + " " + numbered_words(5)};
        return add_to_index(**engine, texts, std::vector<std::string>{"{}"}, std::nullopt, "episodic");
      }));
      ASSERT_TRUE(queue_holds(queue, true, w + 1)) << "writer " << w << " never queued";
    }
  }
  for (auto& s : stores) {
    const auto outcome = s.get();
    ASSERT_FALSE(outcome) << "a batch the failed store took was reported stored";
    EXPECT_NE(outcome.error().display().find("have no vector yet"), std::string::npos) << outcome.error().display();
  }
  {
    std::lock_guard hold(queue.mutex);
    EXPECT_FALSE(queue.storing);
    EXPECT_TRUE(queue.waiting.empty());
  }
  auto& manager = ***(**engine).episodic_index.read();
  const auto size = index_disk_size(manager);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->vector_count, 1u);
  EXPECT_EQ(manager.vectors_missing, 1u);
}

// A store takes the index for writing: it waits while a query holds the
// index for reading (which meanwhile sees only what was there) and finishes
// once the reader lets go. Queries that run beside a stream of stores all
// succeed, and every batch is there afterwards.
TEST_F(Indexing, AStoreWaitsForTheQueriesReadingTheIndexAndQueriesBesideStoresSucceed) {
  const std::vector<std::string> before{"stored before anyone reads " + numbered_words(6)};
  const std::vector<std::string> one_meta{"{}"};
  ASSERT_TRUE(add_to_index(*engine_, before, one_meta, std::nullopt, "episodic"));
  {
    std::optional<IndexLock::ReadGuard> reading;
    auto guard = engine_->episodic_index.read();
    ASSERT_TRUE(guard);
    reading.emplace(std::move(*guard));
    auto stored = std::async(std::launch::async, [&] {
      const std::vector<std::string> texts{"stored while a query reads " + numbered_words(9)};
      return add_to_index(*engine_, texts, one_meta, std::nullopt, "episodic");
    });
    // A store that did not wait would be done well within this.
    const bool finished_while_read = stored.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    const std::size_t seen = (**reading)->store.load()->count();
    reading.reset();  // the store may now go on
    const auto outcome = stored.get();
    EXPECT_FALSE(finished_while_read) << "the store ran beside a reader of the index";
    EXPECT_EQ(seen, 1u);
    ASSERT_TRUE(outcome) << outcome.error().display();
  }

  constexpr int kWriters = 3;
  constexpr int kBatches = 8;
  std::atomic<int> writing{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        const std::vector<std::string> texts{"writer " + std::to_string(w) + " batch " + std::to_string(b),
                                             "more of writer " + std::to_string(w) + " " + numbered_words(4 + b)};
        const std::vector<std::string> metas(2, "{}");
        if (!add_to_index(*engine_, texts, metas, std::nullopt, "episodic")) ++failures;
      }
      --writing;
    });
  }
  std::atomic<int> queries{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // At least a few queries, and on until every writer is done.
      for (int q = 0; q < 3 || writing.load() > 0; ++q) {
        auto hits = dispatch_query(*engine_, "writer batch more " + std::to_string(q % kWriters), 5);
        ++queries;
        if (!hits) {
          ++failures;
          errors[static_cast<std::size_t>(r)] = hits.error().display();
        } else if (hits->empty()) {
          ++failures;
          errors[static_cast<std::size_t>(r)] = "a query found nothing";
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << errors[0] << " " << errors[1];
  EXPECT_GE(queries.load(), 6);
  EXPECT_EQ(rows(episodic()).size(), 2u + 2u * kWriters * kBatches);
}

TEST_F(Indexing, SourceVectors) {
  auto zero = encode_source_vector(*engine_, "  \n ");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, std::vector<float>(8192, 0.0f));
  auto v = encode_source_vector(*engine_, "notes/plan.md hello world");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 8192u);
  EXPECT_GE(ones(*v), 163u);
  EXPECT_LT(ones(*v), 200u);
}

// Vectors lost behind the engine's back are made again from the stored
// texts exactly as they were first made: same batches (texts of one call are
// padded together), same source vectors, same projector.
TEST_F(Indexing, LostVectorsAreMadeAgainAsTheyWereFirstMade) {
  const fs::path root = dir_ / "index";
  auto captured = [](const std::string& doc, std::size_t i, std::size_t total) {
    return R"({"app_name":null,"chunk_idx":)" + std::to_string(i) + R"(,"source":"browser","tessel_doc_id":")" + doc +
           R"(","title":null,"total_chunks":)" + std::to_string(total) + R"(,"url":"https://x.example/"})";
  };
  const std::vector<std::string> doc_a{"short one", "a longer second chunk of the first document " + numbered_words(30),
                                       "third"};
  const std::vector<std::string> metas_a{captured("a", 0, 3), captured("a", 1, 3), captured("a", 2, 3)};
  const std::vector<std::string> doc_b{"single chunk of another document " + numbered_words(12)};
  const std::vector<std::string> metas_b{captured("b", 0, 1)};
  ASSERT_TRUE(add_to_index(*engine_, doc_a, metas_a, std::nullopt, "episodic"));
  ASSERT_TRUE(add_to_index(*engine_, doc_b, metas_b, std::nullopt, "episodic"));
  // A captured document of more chunks than a file's batch holds (eight),
  // stored in one call: its chunks are made again together, the ninth (far
  // shorter than the others) among them.
  std::vector<std::string> doc_c;
  std::vector<std::string> metas_c;
  for (std::size_t i = 0; i < 10; ++i) {
    doc_c.push_back(i == 8 ? "brief" : "chunk " + std::to_string(i) + " of a long capture " + numbered_words(20 + i));
    metas_c.push_back(captured("c", i, 10));
  }
  ASSERT_TRUE(add_to_index(*engine_, doc_c, metas_c, std::nullopt, "episodic"));
  // Ten windows in two batches of eight and two.
  ASSERT_EQ(ingest_with_metadata(*engine_, "notes/long.txt", numbered_words(1900)).value(), 10u);
  // Two windows of one batch, the second far shorter (padded to the first).
  std::string short_words;
  for (int i = 0; i < 300; ++i) short_words += i % 7 == 0 ? "b " : "a ";
  ASSERT_EQ(ingest_with_metadata(*engine_, "notes/short.txt", short_words).value(), 2u);
  // A second version of doc a (chunk places start at 0 again).
  const std::vector<std::string> doc_a2{"replaced text " + numbered_words(40), "tail"};
  const std::vector<std::string> metas_a2{captured("a", 0, 2), captured("a", 1, 2)};
  ASSERT_TRUE(add_to_index(*engine_, doc_a2, metas_a2, std::nullopt, "episodic"));
  SharedEngine shared = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(engine_));
  ASSERT_TRUE(ingest_directive(shared, "", "Rules", std::string(1400, 'r') + " always answer briefly"));
  shared.reset();

  for (const char* index : {"episodic", "directives"}) {
    SCOPED_TRACE(index);
    const fs::path vectors = root / index / "vectors.bin";
    const std::string whole = tessel_test::read_file(vectors);
    ASSERT_GT(whole.size(), 1024u);
    for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, whole.size() / 1024 - 1}) {
      SCOPED_TRACE(kept);
      tessel_test::write_file(vectors, whole.substr(0, kept * 1024 + (kept == 0 ? 100 : 0)));
      auto engine = assemble_engine(root, tessel_test::shared_embedder());
      ASSERT_TRUE(engine) << engine.error().display();
      ASSERT_TRUE(load_checkpoint_for_start(**engine));
      auto restored = restore_missing_vectors(**engine);
      ASSERT_TRUE(restored) << restored.error().display();
      EXPECT_EQ(*restored, whole.size() / 1024 - kept);
      EXPECT_EQ(tessel_test::read_file(vectors), whole);
      // Nothing left to do the next time.
      EXPECT_EQ(restore_missing_vectors(**engine).value(), 0u);
    }
  }
}

// More vectors lost than one pass makes again: a document of one call that
// runs past a pass, or fills a pass alone, is still made again as one batch,
// and a cut inside the very first document takes its earlier chunks (the
// longest of them, which sets the padding, among them) back into the batch.
TEST_F(Indexing, LostVectorsOfDocumentsLongerThanAPassAreMadeAgainWhole) {
  const fs::path root = dir_ / "index";
  auto captured = [](const std::string& doc, std::size_t i, std::size_t total) {
    return R"({"chunk_idx":)" + std::to_string(i) + R"(,"source":"browser","tessel_doc_id":")" + doc +
           R"(","total_chunks":)" + std::to_string(total) + "}";
  };
  auto add_document = [&](const std::string& doc, const std::vector<std::string>& texts) {
    std::vector<std::string> metas;
    for (std::size_t i = 0; i < texts.size(); ++i) metas.push_back(captured(doc, i, texts.size()));
    const auto added = add_to_index(*engine_, texts, metas, std::nullopt, "episodic");
    ASSERT_TRUE(added) << added.error().display();
  };
  add_document("head", {"the opening chunk " + numbered_words(40), "tiny", "small closing words"});
  std::vector<std::string> long_doc;
  for (std::size_t i = 0; i < 70; ++i) {
    long_doc.push_back(i == 0 ? "first part " + numbered_words(30) : "part " + std::to_string(i) + " " +
                                                                         numbered_words(1 + i % 4));
  }
  add_document("long", long_doc);
  add_document("after", {"after the long one " + numbered_words(6), "last"});
  engine_.reset();

  const fs::path vectors = root / "episodic" / "vectors.bin";
  const std::string whole = tessel_test::read_file(vectors);
  ASSERT_EQ(whole.size(), 75u * 1024u);
  // From nothing; after the first chunk; at the long document's start; in
  // its middle; before the very last vector.
  for (const std::size_t kept : {0u, 1u, 3u, 40u, 74u}) {
    SCOPED_TRACE(kept);
    tessel_test::write_file(vectors, whole.substr(0, kept * 1024));
    auto engine = assemble_engine(root, tessel_test::shared_embedder());
    ASSERT_TRUE(engine) << engine.error().display();
    ASSERT_TRUE(load_checkpoint_for_start(**engine));
    auto restored = restore_missing_vectors(**engine);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, 75u - kept);
    EXPECT_EQ(tessel_test::read_file(vectors), whole);
  }
}

TEST_F(Indexing, DirectoryWalk) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "sub" / "deeper");
  for (const char* f :
       {"a.MD", "b.txt", "c", ".notes.md", ".bashrc", ".hidden/d.md", "sub/e.md", "sub/deeper/f.TXT", "sub/g.rs"}) {
    tessel_test::write_file(root / f, "x");
  }
  // A link back to the root and a second way into sub: each folder once.
  fs::create_directory_symlink("..", root / "sub" / "deeper" / "up");
  fs::create_directory_symlink(root / "sub", root / "alias");
  fs::create_symlink(root / "b.txt", root / "link.txt");
  ::mkfifo((root / "pipe.md").c_str(), 0600);

  const std::vector<std::string> exts{"md", "txt"};
  std::vector<std::string> found;
  ASSERT_TRUE(walk_directory(root, exts, found));
  std::multiset<std::string> rel;
  for (const auto& f : found) rel.insert(fs::path(f).lexically_relative(root).string());
  // "sub" is reached either directly or through "alias", whichever the
  // listing gives first, never both.
  std::multiset<std::string> normal;
  for (auto r : rel) {
    if (r.starts_with("alias/")) r = "sub/" + r.substr(6);
    normal.insert(r);
  }
  EXPECT_EQ(normal,
            (std::multiset<std::string>{"a.MD", "b.txt", ".notes.md", "link.txt", "sub/e.md", "sub/deeper/f.TXT"}));

  std::vector<std::string> nothing;
  ASSERT_TRUE(walk_directory(root, std::vector<std::string>{}, nothing));
  EXPECT_TRUE(nothing.empty());

  auto missing = walk_directory(dir_ / "nope", exts, nothing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Validation error: Failed to read directory " + (dir_ / "nope").string() +
                                           ": No such file or directory (os error 2)");
}

TEST_F(Indexing, TheCommandLineToolIngestsKeepsItsProjectorAndReports) {
  const fs::path index = dir_ / "tool-index";
  const std::string env = "TESSEL_INDEX_PATH='" + index.string() + "' TESSEL_MODEL_PATH='" +
                          tessel_test::test_model().string() + "' TESSEL_TOKENIZER_PATH='" +
                          (tessel_test::test_tokenizers() / "bert.json").string() + "' ORT_DYLIB_PATH='" +
                          tessel_test::runtime_library().string() + "' ";
  const std::string tool = std::string("'") + TESSEL_ENGINE_TOOL + "'";
  EXPECT_EQ(
      tessel_test::run_output("echo 'hello world, the quick brown fox' | " + env + tool + " ingest-text note 2>&1"),
      "{\"chunks\":1}\n");
  const std::string projector = tessel_test::read_file(index / "projector.safetensors");
  ASSERT_GT(projector.size(), 25'000'000u);

  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "more");
  tessel_test::write_file(docs / "one.md", numbered_words(300));
  tessel_test::write_file(docs / "more" / "two.TXT", "walking and talking in the city");
  tessel_test::write_file(docs / "skip.rs", "fn main() {}");
  EXPECT_EQ(tessel_test::run_output(env + tool + " ingest-dir '" + docs.string() + "' MD txt 2>&1"),
            "{\"files\":2,\"chunks\":3}\n");
  EXPECT_EQ(tessel_test::read_file(index / "projector.safetensors"), projector) << "loaded, not drawn anew";

  const std::string stats = tessel_test::run_output(env + tool + " stats 2>/dev/null");
  auto parsed = json::parse(stats);
  ASSERT_TRUE(parsed) << stats;
  EXPECT_EQ(*parsed->find("episodic")->find("vectors")->if_u64(), 4u);
  EXPECT_EQ(*parsed->find("episodic")->find("chunks")->if_u64(), 4u);
  EXPECT_EQ(*parsed->find("directives")->find("vectors")->if_u64(), 0u);

  EXPECT_NE(tessel_test::run_output(tool + " frobnicate 2>&1").find("<exit 512>"), std::string::npos)
      << "usage errors exit with 2";
}

}  // namespace
