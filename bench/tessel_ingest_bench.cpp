// Captured content through the whole ingestion pipeline onto indices of
// growing size, and query latency while ingestion runs. The generated
// 768-wide sentence model stands in for the shipped one (made once with
// python3-onnx and cached in the build folder).
//
//   BM_IngestCapture/N        ingest_captured_content of one new 4 KB
//                             document capture (4 word windows) onto an
//                             engine whose episodic index and content.db
//                             already hold N chunks (items = captures)
//   BM_ReplaceCapture/N       a changed capture of a stored path: the old
//                             vectors withdrawn, the new ones stored
//   BM_StoreCaptureVectors/N  the storage part alone: add_batch of one
//                             capture's 4 vectors with their rows and BM25
//                             statistics, no model run
//   BM_QueryWhileIngesting/N/I  one episodic query (embedding, postings,
//                             best 40 rows, BM25 blend) with I threads
//                             ingesting captures meanwhile (0 or 1)
//
// The reference is N = 10,000: the goal is a per-capture cost at 1,000,000
// stored chunks within twice that at 10,000.
//
// Fixtures of N stored chunks (random 409-of-8192-bit vectors with their
// inverted index, a chunk row of about 200 words each, BM25 statistics over
// a fixed vocabulary, one content.db source per 4 chunks) are written once
// under <build>/bench/tessel-ingest-fixtures and copied into a private
// folder for each benchmark. The 1,000,000 fixture takes about 6 GB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "support/sqlite.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/indexing.hpp"
#include "tessel/ingestion.hpp"
#include "tessel/inverted_index.hpp"
#include "tessel/metadata.hpp"
#include "tessel/neural.hpp"
#include "tessel_bench_model.hpp"
#include "tessel_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = support::sqlite;
using namespace tessel;

const fs::path kCache = TESSEL_BENCH_CACHE;
const fs::path kTools = TESSEL_TEST_TOOLS;

using tessel_bench::embedder;
using tessel_bench::generated;
using tessel_bench::must;

// A fixed vocabulary of 20,000 word-like terms.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* syllables[] = {"ka", "ro", "mi",  "te",  "lun", "sa", "vor", "en", "di", "pa",
                                      "qu", "ix", "bel", "tor", "na",  "ul", "ge",  "fi", "mo", "ra"};
    std::vector<std::string> out;
    std::mt19937 rng(11);
    while (out.size() < 20000) {
      std::string w;
      const int n = 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) w += syllables[rng() % 20];
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

std::string random_words(std::mt19937_64& rng, std::size_t n) {
  const auto& vocab = vocabulary();
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    // Zipf-like: low ranks far more often.
    const double u = std::generate_canonical<double, 32>(rng);
    s += vocab[static_cast<std::size_t>(std::pow(static_cast<double>(vocab.size()), u)) - 1];
  }
  return s;
}

// About 4 KB of text: 700 words, cut into 4 windows of 256 words.
std::string capture_text(std::mt19937_64& rng) {
  return random_words(rng, 700);
}

std::string doc_id(std::size_t k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zx", k);
  return buf;
}

void build_fixture(const fs::path& root, std::size_t stored) {
  const fs::path episodic = root / "episodic";
  tessel_bench::prepare_index_folder(episodic);
  tessel_bench::write_random_vectors(episodic / "vectors.bin", stored, stored + 1);
  std::mt19937_64 rng(stored + 3);
  auto meta_db = sq::Database::open(episodic / "metadata.db", sq::open_flags::read_write);
  must(bool(meta_db), "metadata.db");
  {
    // The schema; the rows below go through a plain connection.
    auto content = ContentDb::open(root / "content.db");
    must(bool(content), "content.db");
  }
  auto content_db = sq::Database::open(root / "content.db", sq::open_flags::read_write);
  must(bool(content_db), "content.db rows");
  must(bool(meta_db->exec("PRAGMA journal_mode=WAL; BEGIN")), "begin");
  must(bool(content_db->exec("PRAGMA journal_mode=WAL; BEGIN")), "begin");
  auto row = meta_db->prepare("INSERT INTO chunks (vector_index, text, meta, is_deleted) VALUES (?1, ?2, ?3, 0)");
  auto source = content_db->prepare(
      "INSERT INTO content_sources (source_type, source_path, content_hash, tessel_doc_id, chunk_count, title) "
      "VALUES ('web', ?1, ?2, ?3, 4, 'Fixture')");
  auto chunk = content_db->prepare("INSERT INTO content_chunks (tessel_doc_id, chunk_index, text) VALUES (?1, ?2, ?3)");
  must(row && source && chunk, "prepare");
  for (std::size_t i = 0; i < stored; ++i) {
    const std::size_t doc = i / 4;
    const std::string id = doc_id(doc);
    const std::string text = random_words(rng, 200);
    const std::string meta =
        R"({"app_name":"Browser","chunk_idx":)" + std::to_string(i % 4) + R"(,"source":"web","tessel_doc_id":")" + id +
        R"(","title":"Fixture","total_chunks":4,"url":"https://fixture/doc/)" + std::to_string(doc) + "\"}";
    must(row->reset() && row->bind_int64(1, static_cast<std::int64_t>(i)) && row->bind_text(2, text) &&
             row->bind_text(3, meta) && row->step(),
         "row");
    if (i % 4 == 0) {
      must(source->reset() && source->bind_text(1, "https://fixture/doc/" + std::to_string(doc)) &&
               source->bind_text(2, std::string(64, 'a')) && source->bind_text(3, id) && source->step(),
           "source");
    }
    must(chunk->reset() && chunk->bind_text(1, id) && chunk->bind_int64(2, static_cast<std::int64_t>(i % 4)) &&
             chunk->bind_text(3, text) && chunk->step(),
         "chunk");
  }
  row = {};
  source = {};
  chunk = {};
  must(bool(meta_db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)")), "commit");
  must(bool(content_db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)")), "commit");
  // Opened once the rows are there (vectors without rows would be cut).
  {
    auto m = open_index_dir(episodic, tessel_bench::kDim);
    must(bool(m), "fixture index");
    if (stored > 0) {
      auto built = (*m)->store.value->with_vectors(
          [&](std::span<const std::byte> all, std::size_t n) {
            must(bool(rebuild_index(*(*m)->inverted.value, all, n)), "postings");
          },
          true);
      must(bool(built), "postings");
    }
  }

  // Statistics as the writer would have left them: every vocabulary term
  // with a document frequency falling with its rank.
  auto stats = bm25_ensure_schema(episodic, 1.2f, 0.75f);
  must(bool(stats), "bm25");
  auto bm25 = sq::Database::open(stats->db_path, sq::open_flags::read_write);
  must(bool(bm25) && bm25->exec("BEGIN"), "bm25 begin");
  auto term = bm25->prepare("INSERT OR REPLACE INTO bm25_terms (term, doc_freq) VALUES (?1, ?2)");
  must(bool(term), "bm25 prepare");
  const auto& vocab = vocabulary();
  for (std::size_t r = 0; r < vocab.size() && stored > 0; ++r) {
    const auto df = static_cast<std::int64_t>(std::max<double>(1.0, static_cast<double>(stored) / (1.0 + r)));
    must(term->reset() && term->bind_text(1, vocab[r]) && term->bind_int64(2, df) && term->step(), "term");
  }
  term = {};
  must(bool(bm25->exec("UPDATE bm25_meta SET value = " + std::to_string(stored) +
                       " WHERE key = 'total_docs'; UPDATE bm25_meta SET value = " + (stored > 0 ? "200" : "0") +
                       " WHERE key = 'avg_doc_len'; COMMIT")),
       "bm25 commit");
}

tessel_bench::TempRoot& temp() {
  static tessel_bench::TempRoot t("tessel_ingest_bench");
  return t;
}

// A private copy of the fixture of `stored` chunks.
fs::path root_with(std::size_t stored) {
  const fs::path fixture = kCache / "tessel-ingest-fixtures" / std::to_string(stored);
  if (!fs::exists(fixture / ".complete")) {
    fs::remove_all(fixture);
    build_fixture(fixture, stored);
    std::ofstream(fixture / ".complete") << "ok";
  }
  if (!fs::exists(fixture / ".migrated")) {
    // Fixtures written before the index on document ids get it once here,
    // not in every copy.
    must(bool(open_index_dir(fixture / "episodic", tessel_bench::kDim)), "fixture migration");
    std::ofstream(fixture / ".migrated") << "ok";
  }
  const fs::path root = temp().path / "root";
  fs::remove_all(root);
  const std::string copy = "cp -r --reflink=auto '" + fixture.string() + "' '" + root.string() + "'";
  must(std::system(copy.c_str()) == 0, "copy fixture");
  fs::remove(root / ".complete");
  fs::remove(root / ".migrated");
  return root;
}

struct Pipeline {
  SharedEngine engine;
  std::unique_ptr<IngestionEngine> ingestion;
};

Pipeline pipeline(const fs::path& root) {
  auto e = assemble_engine(root, embedder());
  must(bool(e), "engine");
  Pipeline p;
  p.engine = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(*e));
  auto db = ContentDb::open(root / "content.db");
  must(bool(db), "content.db");
  p.ingestion = std::make_unique<IngestionEngine>(p.engine, std::make_shared<ContentDb>(std::move(*db)));
  return p;
}

IngestPayload capture(const std::string& url, std::string content) {
  IngestPayload p;
  p.source = "web";
  p.url = url;
  p.content = std::move(content);
  p.title = "Bench page";
  p.app_name = "Browser";
  return p;
}

void wait_for_merges(const Pipeline& p) {
  auto guard = p.engine->read();
  auto index = (***guard).episodic_index.read();
  if (auto inverted = (***index).inverted.load()) wait_for_merge(*inverted);
}

void BM_IngestCapture(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  Pipeline p = pipeline(root_with(stored));
  std::mt19937_64 rng(5);
  std::size_t counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto payload = capture("https://bench/new/" + std::to_string(counter++), capture_text(rng));
    state.ResumeTiming();
    auto out = ingest_captured_content(*p.ingestion, payload);
    if (!out || out->status != IngestStatus::Created) state.SkipWithError("ingest failed");
  }
  wait_for_merges(p);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ReplaceCapture(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  Pipeline p = pipeline(root_with(stored));
  std::mt19937_64 rng(6);
  const std::string url = "https://bench/changing";
  must(bool(ingest_captured_content(*p.ingestion, capture(url, capture_text(rng)))), "first capture");
  for (auto _ : state) {
    state.PauseTiming();
    const auto payload = capture(url, capture_text(rng));
    state.ResumeTiming();
    auto out = ingest_captured_content(*p.ingestion, payload);
    if (!out || out->status != IngestStatus::Updated) state.SkipWithError("replace failed");
  }
  wait_for_merges(p);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_StoreCaptureVectors(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  Pipeline p = pipeline(root_with(stored));
  auto guard = p.engine->read();
  const TesselClient& engine = ***guard;
  std::mt19937_64 rng(7);
  std::vector<std::vector<float>> vectors(4, std::vector<float>(tessel_bench::kDim, 0.0f));
  std::vector<std::string> texts(4);
  const std::vector<std::string> metas(
      4,
      R"({"app_name":"Browser","chunk_idx":0,"source":"web","tessel_doc_id":"x","title":"T","total_chunks":4,"url":"u"})");
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& v : vectors) {
      std::fill(v.begin(), v.end(), 0.0f);
      for (std::size_t k = 0; k < tessel_bench::kSetBits; ++k) v[rng() % tessel_bench::kDim] = 1.0f;
    }
    for (auto& t : texts) t = random_words(rng, 256);
    state.ResumeTiming();
    auto index = engine.episodic_index.write();
    if (!add_batch(***index, vectors, texts, metas)) state.SkipWithError("add_batch failed");
    if (engine.bm25) (void)update_bm25_terms(*engine.bm25, texts);
  }
  {
    auto index = engine.episodic_index.read();
    if (auto inverted = (***index).inverted.load()) wait_for_merge(*inverted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

struct Scored {
  std::string text;
  float score = 0.0f;
};

// One episodic query as the query pipeline runs it against the storage:
// the query embedded and binarised under the engine's read lock, the
// overlap of every stored vector through the postings, the best 40 rows
// fetched and re-scored with BM25.
void episodic_query(const SharedEngine& shared, const std::string& text) {
  auto guard = shared->read();
  const TesselClient& engine = ***guard;
  const std::vector<std::string> texts{text};
  auto tokens = embed_texts(engine, texts);
  must(bool(tokens), "query embedding");
  auto hv = sequence_tokens(engine, *tokens, texts);
  must(bool(hv), "query vector");
  auto index = engine.episodic_index.read();
  const DiskManager& m = ***index;
  const auto store = m.store.load();
  const auto inverted = m.inverted.load();
  const std::size_t n = store ? store->count() : 0;
  const auto overlap = intersect_query(*inverted, (*hv)[0], n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  const std::size_t k = std::min<std::size_t>(40, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](std::size_t a, std::size_t b) { return overlap[a] > overlap[b]; });
  order.resize(k);
  auto rows = fetch_metadata(m, order);
  must(bool(rows), "fetch_metadata");
  std::vector<Scored> hits;
  for (auto& r : *rows) hits.push_back({std::move(r.text), overlap[r.vector_index]});
  if (engine.bm25) (void)score_bm25(*engine.bm25, text, std::span<Scored>(hits), 0.7f);
  benchmark::DoNotOptimize(hits);
}

void BM_QueryWhileIngesting(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  const bool ingesting = state.range(1) != 0;
  Pipeline p = pipeline(root_with(stored));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> ingested{0};
  std::thread writer;
  if (ingesting) {
    writer = std::thread([&] {
      std::mt19937_64 rng(9);
      for (std::size_t c = 0; !stop.load(); ++c) {
        auto out =
            ingest_captured_content(*p.ingestion, capture("https://bench/bg/" + std::to_string(c), capture_text(rng)));
        must(bool(out), "background ingest");
        ingested.fetch_add(1);
      }
    });
    while (ingested.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::mt19937_64 rng(10);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string query = random_words(rng, 8);
    state.ResumeTiming();
    episodic_query(p.engine, query);
  }
  stop.store(true);
  if (writer.joinable()) writer.join();
  wait_for_merges(p);
  state.counters["captures_meanwhile"] = static_cast<double>(ingested.load());
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {0, 10'000, 100'000, 1'000'000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(24);
}

BENCHMARK(BM_IngestCapture)->Apply(Sizes);
BENCHMARK(BM_ReplaceCapture)->Apply(Sizes);
BENCHMARK(BM_StoreCaptureVectors)->Apply(Sizes);
BENCHMARK(BM_QueryWhileIngesting)
    ->ArgsProduct({{10'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

}  // namespace

// The engine's trace lines go to standard output; the results are written
// to the original standard output, the trace lines to /dev/null.
int main(int argc, char** argv) {
  const int results_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (results_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  ::close(null_fd);
  __gnu_cxx::stdio_filebuf<char> buffer(results_fd, std::ios::out);
  std::ostream results(&buffer);
  // As the retrieval service runs: each request's matrix products on its own
  // thread.
  tessel::matrix_products_on_calling_thread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&results);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  results.flush();
  return 0;
}
