// Nothing the retrieval service acknowledged is lost: the real program killed
// with SIGKILL at the worst moments and started again, a disk that cannot
// take the checkpoint, and a start that would lose its stored vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "sidecar_harness.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"

namespace {

using namespace sidecar_test;
namespace json = support::json;

std::string field(const std::string& body, const char* key) {
  auto v = json::parse(body);
  if (!v || v->if_object() == nullptr) return {};
  auto it = v->if_object()->find(key);
  if (it == v->if_object()->end() || it->second.if_string() == nullptr) return {};
  return *it->second.if_string();
}

// A document of 40 distinct whole words of the test tokenizer's vocabulary
// (whole words keep documents of the small generated model apart), different
// for every (round, number).
std::string document(int round, int number) {
  static const std::vector<std::string> kWords = {
      "the",     "of",     "and",     "to",      "in",        "is",       "was",       "for",     "on",
      "that",    "with",   "as",      "by",      "at",        "from",     "it",        "his",     "an",
      "were",    "are",    "which",   "this",    "be",        "or",       "has",       "had",     "not",
      "but",     "first",  "one",     "their",   "its",       "new",      "after",     "who",     "they",
      "have",    "her",    "she",     "two",     "been",      "other",    "when",      "there",   "all",
      "also",    "into",   "during",  "time",    "only",      "some",     "world",     "city",    "most",
      "later",   "may",    "would",   "many",    "over",      "more",     "year",      "such",    "these",
      "up",      "where",  "between", "under",   "can",       "made",     "through",   "state",   "people",
      "then",    "known",  "used",    "out",     "both",      "same",     "part",      "three",   "each",
      "school",  "called", "about",   "united",  "national",  "film",     "like",      "high",    "while",
      "since",   "game",   "team",    "before",  "well",      "season",   "war",       "house",   "work",
      "music",   "de",     "la",      "le",      "en",        "un",       "une",       "el",      "los",
      "del",     "hello",  "token",   "tokens",  "tokenizer", "tokenize", "tokenized", "embed",   "embedding",
      "engine",  "memory", "window",  "text",    "retrieval", "vector",   "play",      "playing", "played",
      "player",  "run",    "running", "runner",  "jump",      "jumped",   "jumping",   "walk",    "walked",
      "walking", "talk",   "talked",  "talking", "quick",     "brown",    "fox",       "jumps",   "lazy",
      "dog",     "cafe",   "resume",  "naive",   "facade",    "uber",
  };
  std::vector<std::string> words = kWords;
  std::mt19937 rng(static_cast<unsigned>(round * 1000 + number + 7));
  std::shuffle(words.begin(), words.end(), rng);
  std::string text = "note " + std::to_string(round) + " " + std::to_string(number);
  for (int i = 0; i < 40; ++i) text += " " + words[static_cast<std::size_t>(i)];
  return text;
}

std::string capture(int round, int number) {
  return R"({"source":"browser","url":"https://notes.example/r)" + std::to_string(round) + "/d" +
         std::to_string(number) + R"(","content":")" + document(round, number) +
         R"(","title":"Note","app_name":"Browser"})";
}

// The text of the best episodic hit for the document's own text.
std::string best_hit(const fs::path& socket, const std::string& text) {
  const Reply r = post_json(socket, "/query", R"({"query":")" + text + R"(","top_k":1})");
  auto v = json::parse(r.body);
  if (r.status != 200 || !v) return "<status " + std::to_string(r.status) + ": " + r.body + ">";
  const auto* results = v->if_object()->at("results").if_array();
  if (results == nullptr || results->empty()) return "<no hit>";
  const auto* hit = (*results)[0].if_object();
  if (hit == nullptr || hit->find("text") == hit->end() || hit->at("text").if_string() == nullptr) return "<no text>";
  return *hit->at("text").if_string();
}

std::uint64_t status_count(const fs::path& socket) {
  const Reply r = curl(socket, "GET", "/status");
  auto v = json::parse(r.body);
  if (!v || v->if_object() == nullptr) return ~0ull;
  const auto* n = v->if_object()->at("episodic_chunks").if_u64();
  return n != nullptr ? *n : ~0ull;
}

std::uint64_t row_count(const fs::path& db_path) {
  namespace sq = support::sqlite;
  auto db = sq::Database::open(db_path, sq::open_flags::read_only);
  if (!db) return ~0ull;
  auto st = db->prepare("SELECT COUNT(*) FROM chunks");
  if (!st || !st->step().value_or(false)) return ~0ull;
  return static_cast<std::uint64_t>(st->column_int64(0).value_or(-1));
}

std::vector<std::string> staged_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".config.json.") || name.starts_with(".projector.safetensors.") ||
        name.starts_with(".adapter.safetensors."))
      out.push_back(name);
  }
  return out;
}

// After a start: every capture ever sent, acknowledged or not, is sent
// again. None may be answered "unchanged" unless it is findable, and all of
// them are findable afterwards; the service counts exactly the vectors that
// have rows.
void expect_everything_findable(const fs::path& socket, const fs::path& index, int rounds, int per_round) {
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < per_round; ++i) {
      SCOPED_TRACE("round " + std::to_string(r) + " capture " + std::to_string(i));
      const Reply again = post_json(socket, "/ingest/content", capture(r, i));
      ASSERT_EQ(again.status, 200) << again.body;
      const std::string status = field(again.body, "status");
      EXPECT_TRUE(status == "created" || status == "updated" || status == "skipped") << again.body;
      EXPECT_EQ(best_hit(socket, document(r, i)), document(r, i)) << "answered " << status;
    }
  }
  EXPECT_EQ(status_count(socket), row_count(index / "episodic" / "metadata.db"));
}

TEST(ServiceDurabilityTest, CapturesSurviveKillsAtTheWorstMomentsAndStagedFilesGoAtStart) {
  const ServiceRoot service_root;
  const fs::path& socket = service_root.socket;
  const fs::path& index = service_root.index;
  const auto& env = service_root.env;
  // What a save cut short by a crash leaves behind.
  fs::create_directories(index);
  for (const char* name : {".projector.safetensors.a1B2c3", ".adapter.safetensors.Zz9Yy8", ".config.json.000000"})
    std::ofstream(index / name) << std::string(1 << 20, 'x');

  constexpr int kRounds = 4;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3;
  constexpr int kPerRound = kThreads * kPerThread;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    Sidecar service(env);
    ASSERT_TRUE(service.wait_ready());
    EXPECT_TRUE(staged_files(index).empty());
    expect_everything_findable(socket, index, round, kPerRound);
    if (round == kRounds) break;

    // Captures from several clients at once, the process killed meanwhile:
    // the first time as soon as the first chunk rows have committed (the
    // moment a projector not yet on disk would be lost), later after a few
    // acknowledgements.
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        for (int k = 0; k < kPerThread; ++k) {
          const Reply r = post_json(socket, "/ingest/content", capture(round, t * kPerThread + k));
          if (r.status == 200) acknowledged.fetch_add(1);
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const fs::path rows = index / "episodic" / "metadata.db";
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint64_t committed = round == 0 ? row_count(rows) : 0;
      const bool moment = round == 0 ? committed != ~0ull && committed > 0 : acknowledged.load() >= round * 2;
      if (moment) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto ended = service.kill();
    EXPECT_EQ(ended.signal, std::optional<int>(SIGKILL)) << ended.describe();
    for (auto& c : clients) c.join();
  }
}

TEST(ServiceDurabilityTest, ACheckpointThatCannotBeWrittenFailsTheCaptureAndLosesNothing) {
  const ServiceRoot service_root;
  const fs::path& socket = service_root.socket;
  const fs::path& index = service_root.index;
  const auto& env = service_root.env;
  {
    // Room for the databases and config.json, not for the 25 MB projector.
    Sidecar service(env, {}, 4u << 20);
    ASSERT_TRUE(service.wait_ready());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Reply r = post_json(socket, "/ingest/content", capture(0, 0));
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("checkpoint files not written: projector.safetensors, adapter.safetensors"),
                std::string::npos)
          << r.body;
    }
    EXPECT_EQ(status_count(socket), 0u);
    EXPECT_FALSE(fs::exists(index / "projector.safetensors"));
    EXPECT_TRUE(staged_files(index).empty());
    service.kill();
  }
  Sidecar service(env);
  ASSERT_TRUE(service.wait_ready());
  const Reply r = post_json(socket, "/ingest/content", capture(0, 0));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "status"), "created") << r.body;
  EXPECT_EQ(best_hit(socket, document(0, 0)), document(0, 0));
}

TEST(ServiceDurabilityTest, AStartThatWouldLoseTheStoredVectorsIsRefused) {
  const ServiceRoot service_root;
  const fs::path& socket = service_root.socket;
  const fs::path& index = service_root.index;
  const auto& env = service_root.env;
  {
    Sidecar service(env);
    ASSERT_TRUE(service.wait_ready());
    ASSERT_EQ(post_json(socket, "/ingest/content", capture(0, 0)).status, 200);
    service.kill();
  }
  const auto vectors_size = fs::file_size(index / "episodic" / "vectors.bin");
  ASSERT_GT(vectors_size, 0u);
  fs::remove(index / "projector.safetensors");
  Sidecar refused(env);
  EXPECT_EQ(refused.wait_exit().code, 1);
  const auto err = refused.err_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("Error: ")) << err.back();
  EXPECT_NE(err.back().find("stored vectors need the projector they were made with"), std::string::npos) << err.back();
  EXPECT_NE(err.back().find("projector.safetensors is missing"), std::string::npos) << err.back();
  EXPECT_FALSE(refused.has(true, "Ready to accept connections"));
  EXPECT_EQ(fs::file_size(index / "episodic" / "vectors.bin"), vectors_size);
  EXPECT_FALSE(fs::exists(index / "projector.safetensors"));
}

// A vector file cut short, emptied or removed behind the service's back
// never costs a memory: the texts stay in both databases and are findable
// again once their vectors have been made again from them.
TEST(ServiceDurabilityTest, ADamagedVectorFileKeepsEveryTextAndMakesItsVectorsAgain) {
  const ServiceRoot service_root;
  const fs::path& socket = service_root.socket;
  const fs::path& index = service_root.index;
  const auto& env = service_root.env;
  constexpr int kCaptures = 6;
  const fs::path vectors = index / "episodic" / "vectors.bin";
  {
    Sidecar service(env);
    ASSERT_TRUE(service.wait_ready());
    for (int i = 0; i < kCaptures; ++i) ASSERT_EQ(post_json(socket, "/ingest/content", capture(0, i)).status, 200);
    ASSERT_EQ(curl(socket, "POST", "/stop").status, 200);
    EXPECT_EQ(service.wait_exit().code, 0);
  }
  ASSERT_EQ(fs::file_size(vectors), kCaptures * 1024u);
  ASSERT_EQ(row_count(index / "episodic" / "metadata.db"), static_cast<std::uint64_t>(kCaptures));

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"cut inside the first vector", [&] { fs::resize_file(vectors, 1000); }},
      {"cut after two vectors", [&] { fs::resize_file(vectors, 2 * 1024); }},
      {"removed", [&] { fs::remove(vectors); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    const std::uint64_t rows = row_count(index / "episodic" / "metadata.db");
    const auto length = fs::file_size(vectors);
    damage.apply();
    Sidecar service(env);
    ASSERT_TRUE(service.wait_ready());
    const auto err = service.err_lines();
    auto logged = [&](const char* text) {
      return std::any_of(err.begin(), err.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_TRUE(logged("their texts are kept"));
    EXPECT_FALSE(logged("content.db cleared"));
    EXPECT_EQ(row_count(index / "episodic" / "metadata.db"), rows);
    EXPECT_EQ(status_count(socket), rows);
    EXPECT_EQ(fs::file_size(vectors), length);
    for (int i = 0; i < kCaptures; ++i) {
      SCOPED_TRACE("capture " + std::to_string(i));
      EXPECT_EQ(best_hit(socket, document(0, i)), document(0, i));
      // content.db still knows it: the same capture again is unchanged.
      const Reply again = post_json(socket, "/ingest/content", capture(0, i));
      EXPECT_EQ(field(again.body, "status"), "skipped") << again.body;
    }
    // What comes after lands on vectors of its own.
    const Reply next = post_json(socket, "/ingest/content", capture(1, 0));
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(best_hit(socket, document(1, 0)), document(1, 0));
    ASSERT_EQ(curl(socket, "POST", "/stop").status, 200);
    EXPECT_EQ(service.wait_exit().code, 0);
  }
}

// A database that is no database stops the start at once, naming the file,
// and is left as it was.
TEST(ServiceDurabilityTest, ADamagedDatabaseIsNamedAndKept) {
  for (const char* name : {"content.db", "episodic/metadata.db"}) {
    SCOPED_TRACE(name);
    const ServiceRoot service_root;
    const fs::path file = service_root.index / name;
    fs::create_directories(file.parent_path());
    const std::string junk(8192, 'g');
    std::ofstream(file, std::ios::binary) << junk;
    Sidecar refused(service_root.env);
    EXPECT_EQ(refused.wait_exit().code, 1);
    const auto err = refused.err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err.back().starts_with("Error: ")) << err.back();
    EXPECT_NE(err.back().find("file is not a database: " + file.string() + " is damaged and was kept as it is"),
              std::string::npos)
        << err.back();
    EXPECT_FALSE(refused.has(true, "Ready to accept connections"));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  }
}

}  // namespace
