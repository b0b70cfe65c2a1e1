// The engine's scores against an independent computation: this test builds a
// fixture (stored vectors, chunk texts, an adapter with weights inside its
// working range, rule documents), runs a query, a cold-start query and one
// calibration step through the engine and writes every input and every
// result to a folder; tests/reference/check_scores.py recomputes all of them
// with numpy from the scoring formulas and must agree to single precision.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "engine_fixtures.hpp"
#include "support/json/record.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/calibration.hpp"
#include "tessel/directive.hpp"
#include "tessel/query.hpp"
#include "test_support.hpp"

#ifndef TESSEL_REFERENCE_DIR
#error "TESSEL_REFERENCE_DIR must name the folder of the reference computation"
#endif

namespace {

using namespace tessel;
namespace fs = std::filesystem;

const std::vector<std::string> kWords = {
    "the",    "of",     "and",    "city",  "world",  "school", "called", "united", "national", "film",
    "game",   "team",   "season", "war",   "house",  "work",   "music",  "hello",  "token",    "engine",
    "memory", "window", "vector", "play",  "player", "run",    "runner", "walk",   "talk",     "known",
    "used",   "three",  "each",   "about", "like",   "high",   "while",  "since",  "before",   "state"};
const std::vector<std::string> kQueryWords = {"quick", "brown", "fox", "jumps", "lazy", "dog"};
const std::string kQuery = "the quick brown fox jumps over the lazy dog";

class Dump {
 public:
  explicit Dump(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

  void floats(const std::string& name, std::span<const float> values) {
    std::ofstream out(folder_ / (name + ".f32"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    ASSERT_TRUE(out.good()) << name;
  }
  void bits(const std::string& name, const std::vector<std::vector<float>>& vectors) {
    std::vector<std::uint8_t> flat;
    for (const auto& v : vectors) {
      for (const float x : v) flat.push_back(x > 0.5f ? 1 : 0);
    }
    std::ofstream out(folder_ / (name + ".u8"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(flat.data()), static_cast<std::streamsize>(flat.size()));
    ASSERT_TRUE(out.good()) << name;
  }
  void adapter(const std::string& prefix, const Adapter& a) {
    const auto params = adapter_parameters(a);
    for (std::size_t i = 0; i < params.size(); ++i)
      floats(prefix + std::string(kAdapterParameterNames[i]), params[i]->data);
    auto mask = get_retrieval_mask(a);
    ASSERT_TRUE(mask);
    floats(prefix + "retrieval_mask", mask->data);
  }
  void stages(const std::string& prefix, const EpisodicStages& s) {
    floats(prefix + "raw", s.raw);
    floats(prefix + "sharpened", s.sharpened);
    floats(prefix + "convolved", s.convolved);
    floats(prefix + "hop", s.hop);
    floats(prefix + "hopped", s.hopped);
    floats(prefix + "final", s.final_scores);
  }

 private:
  fs::path folder_;
};

std::string quote(std::string_view text) {
  return support::json::to_text(std::string(text));
}

// A hit as the checker reads it; the score with nine digits, which names
// one float exactly.
std::string hit_json(const RetrievalHit& h) {
  return fmt::format(R"({{"index":{},"score":{:.9g},"kind":"{}","source":{}}})", h.index, h.score,
                     h.kind == IndexKind::Directive ? "directive" : "episodic", quote(h.source));
}

std::string hits_json(const std::vector<RetrievalHit>& hits) {
  std::string out = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) out += (i ? "," : "") + hit_json(hits[i]);
  return out + "]";
}

std::string strings_json(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + quote(values[i]);
  return out + "]";
}

// A stored vector of `total` set bits, `shared` of them among `query_bits`.
std::vector<float> synthetic_vector(std::mt19937& rng, const std::vector<std::size_t>& query_bits,
                                    const std::vector<std::size_t>& other_bits, std::size_t shared, std::size_t total,
                                    std::size_t dim) {
  std::vector<float> v(dim, 0.0f);
  std::vector<std::size_t> a = query_bits;
  std::vector<std::size_t> b = other_bits;
  std::shuffle(a.begin(), a.end(), rng);
  std::shuffle(b.begin(), b.end(), rng);
  for (std::size_t i = 0; i < shared && i < a.size(); ++i) v[a[i]] = 1.0f;
  for (std::size_t i = 0; i + shared < total && i < b.size(); ++i) v[b[i]] = 1.0f;
  return v;
}

class ReferenceScores : public tessel_test::EngineTest {};

TEST_F(ReferenceScores, AgreeWithTheIndependentComputation) {
  TesselClient& client = *engine_;
  const std::size_t dim = client.config.hyper_dim;
  const fs::path out_dir = dir_ / "dump";
  Dump dump(out_dir);
  std::mt19937 rng(4501);

  // A seeded projection (the built-in one is drawn afresh each time), so the
  // query's hypervector is the same in every run.
  {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Tensor seeded = client.projector->weight;
    for (float& v : seeded.data) v = normal(rng);
    client.projector = std::make_shared<const Projector>(make_projector(std::move(seeded), client.projector->k));
  }
  // The query's token rows and binarised hypervector.
  const std::string query_texts[1] = {kQuery};
  auto tokens = embed_texts(client, query_texts);
  ASSERT_TRUE(tokens) << tokens.error().display();
  auto hyper = sequence_tokens(client, *tokens, query_texts);
  ASSERT_TRUE(hyper);
  const std::vector<float> h = hyper->front();
  std::vector<float> token_rows;
  for (const auto& row : tokens->front()) token_rows.insert(token_rows.end(), row.begin(), row.end());
  dump.floats("tokens", token_rows);
  dump.floats("h", h);

  // An adapter whose weights lie inside (0.001, 1), so the clamp, the gate and
  // the mask all shape them: a negative bypass, gate biases around 0 and a
  // mask spread over (0.2, 1).
  {
    auto guard = client.adapter.write();
    ASSERT_TRUE(guard);
    Adapter& a = ***guard;
    std::uniform_real_distribution<float> bias(-2.0f, 2.0f);
    std::uniform_real_distribution<float> mask_value(0.2f, 1.0f);
    Tensor b2{{dim}, std::vector<float>(dim)};
    for (float& v : b2.data) v = bias(rng);
    ASSERT_TRUE(set_adapter_parameter(a, 9, std::move(b2)));
    // Seeded linear layers (the built-in ones are drawn afresh each time), so
    // every run of the test sees the same weights.
    const std::size_t width = client.config.input_dim;
    std::normal_distribution<float> first_layer(0.0f, 0.05f);
    std::normal_distribution<float> second_layer(0.0f, 0.02f);
    Tensor w1{{width, width}, std::vector<float>(width * width)};
    for (float& v : w1.data) v = first_layer(rng);
    ASSERT_TRUE(set_adapter_parameter(a, 4, std::move(w1)));
    Tensor w2{{dim, width}, std::vector<float>(dim * width)};
    for (float& v : w2.data) v = second_layer(rng);
    ASSERT_TRUE(set_adapter_parameter(a, 8, std::move(w2)));
    ASSERT_TRUE(set_adapter_parameter(a, 3, Tensor{{1}, {-1.0f}}));
    Tensor mask{{dim}, std::vector<float>(dim)};
    for (float& v : mask.data) v = mask_value(rng);
    ASSERT_TRUE(set_retrieval_mask(a, std::move(mask)));
    dump.adapter("before_", a);
  }

  std::vector<std::size_t> query_bits;
  std::vector<std::size_t> other_bits;
  for (std::size_t i = 0; i < dim; ++i) (h[i] > 0.5f ? query_bits : other_bits).push_back(i);

  // 1000 captures (the hop takes two seeds from 1000 live chunks): chance
  // overlap for most, runs of three neighbours that share many query bits
  // and words of the query, several sources so the damping counts.
  const std::size_t docs = 1000;
  const std::vector<std::string> sources = {"Chat - Alice", "Chat - Bob",   "chat - x", "web page",
                                            "notes.txt",    "Mail - inbox", " - x",     "   "};
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  std::vector<std::string> metas;
  std::uniform_int_distribution<std::size_t> background(8, 40);
  std::uniform_int_distribution<std::size_t> strong(40, 150);
  std::vector<bool> relevant(docs, false);
  for (std::size_t start = 37; start + 3 <= docs; start += 97) {
    for (std::size_t i = start; i < start + 3; ++i) relevant[i] = true;
  }
  for (std::size_t i = 0; i < docs; ++i) {
    const std::size_t shared = relevant[i] ? strong(rng) : background(rng);
    vectors.push_back(synthetic_vector(rng, query_bits, other_bits, shared, 409, dim));
    std::string text;
    const std::size_t words = 6 + rng() % 20;
    for (std::size_t w = 0; w < words; ++w) text += (w ? " " : "") + kWords[rng() % kWords.size()];
    if (relevant[i] || i % 11 == 0) {
      for (std::size_t w = 0; w < 1 + rng() % 4; ++w) text += " " + kQueryWords[rng() % kQueryWords.size()];
    }
    texts.push_back(text);
    metas.push_back(fmt::format(R"({{"source":{},"title":"Capture {}","app_name":"Editor"}})",
                                quote(sources[rng() % sources.size()]), i));
  }
  {
    auto guard = client.episodic_index.write();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(add_batch(***guard, vectors, texts, metas));
  }
  ASSERT_TRUE(client.bm25);
  ASSERT_TRUE(update_bm25_terms(*client.bm25, texts));
  dump.bits("episodic", vectors);

  // Rule documents: one chunk each but the third, which has two.
  std::vector<std::vector<float>> rule_vectors;
  std::vector<std::string> rule_texts;
  std::vector<std::string> rule_metas;
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"Spelling", "Use British spelling throughout."},
      {"Tone", "Keep answers short and friendly."},
      {"Code", "Prefer small functions with clear names over comments."},
      {"Sources", "Cite the source of every figure."},
      {"Dates", "Write dates as day month year."}};
  const std::vector<std::size_t> rule_shared = {300, 120, 200, 409, 60};
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", r + 1);
    const std::string& content = rules[r].second;
    std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, content.size()}};
    if (r == 2) ranges = {{0, 20}, {20, content.size()}};
    for (std::size_t c = 0; c < ranges.size(); ++c) {
      RulesetMetadata meta;
      meta.id = id;
      meta.sequence_index = c;
      meta.total_chunks = ranges.size();
      meta.title = rules[r].first;
      meta.timestamp = meta.last_modified = 1700000000;
      meta.source_app = "DirectivesAPI";
      meta.chunk_size = 512;
      meta.chunk_start = ranges[c].first;
      meta.chunk_end = ranges[c].second;
      meta.document_length = content.size();
      rule_metas.push_back(support::json::to_text(meta));
      rule_texts.push_back(content.substr(ranges[c].first, ranges[c].second - ranges[c].first));
      rule_vectors.push_back(synthetic_vector(rng, query_bits, other_bits, rule_shared[r] - 50 * c, 409, dim));
    }
  }
  {
    auto guard = client.directives_index.write();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(add_batch(***guard, rule_vectors, rule_texts, rule_metas));
  }
  dump.bits("directives", rule_vectors);

  // The query through the whole dispatch, then again on the cold-start path.
  const std::size_t top_k = 12;
  EpisodicStages normal;
  observe_episodic_stages(&normal);
  auto merged = dispatch_query(client, kQuery, top_k);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_FALSE(normal.cold_start);
  ASSERT_FALSE(normal.hop.empty());
  dump.stages("normal_", normal);

  const std::size_t cold_threshold = 5000;
  client.config.episodic_cold_start_threshold = cold_threshold;
  EpisodicStages cold;
  observe_episodic_stages(&cold);
  auto cold_merged = dispatch_query(client, kQuery, top_k);
  observe_episodic_stages(nullptr);
  client.config.episodic_cold_start_threshold = EngineConfig{}.episodic_cold_start_threshold;
  ASSERT_TRUE(cold_merged) << cold_merged.error().display();
  ASSERT_TRUE(cold.cold_start);
  dump.floats("cold_raw", cold.raw);
  dump.floats("cold_final", cold.final_scores);

  // One calibration step: a weak positive against the strongest negative,
  // so the loss is above 0 and the mask, gate and Adam step all act.
  std::size_t positive = 0;
  std::size_t negative = 0;
  for (std::size_t i = 0; i < docs; ++i) {
    if (normal.raw[i] < normal.raw[positive]) positive = i;
    if (normal.raw[i] > normal.raw[negative]) negative = i;
  }
  auto loss = train_adapter(client, kQuery, positive, negative, kDefaultLearningRate);
  ASSERT_TRUE(loss) << loss.error().display();
  {
    auto guard = client.adapter.read();
    ASSERT_TRUE(guard);
    dump.adapter("after_", ***guard);
  }

  {
    std::ofstream out(out_dir / "fixture.json");
    out << fmt::format(
        R"({{"hyper_dim":{},"input_dim":{},"token_count":{},"top_k":{},"query":{},"texts":{},"metas":{},)"
        R"("rule_texts":{},"rule_metas":{},"hits":{},"cold_threshold":{},"cold_hits":{},)"
        R"("positive":{},"negative":{},"loss":{:.9g}}})",
        dim, client.config.input_dim, tokens->front().size(), top_k, quote(kQuery), strings_json(texts),
        strings_json(metas), strings_json(rule_texts), strings_json(rule_metas), hits_json(*merged), cold_threshold,
        hits_json(*cold_merged), positive, negative, *loss);
    ASSERT_TRUE(out.good());
  }

  const std::string command =
      "/usr/bin/python3 '" + std::string(TESSEL_REFERENCE_DIR) + "/check_scores.py' '" + out_dir.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = ::pclose(pipe);
  std::printf("%s", output.c_str());
  EXPECT_EQ(status, 0) << output;
  // The checker names every comparison it made; a run that skipped them is
  // no agreement.
  EXPECT_NE(output.find("all checks agree"), std::string::npos) << output;
}

}  // namespace
