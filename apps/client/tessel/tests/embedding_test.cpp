// The sentence model through the real ONNX Runtime on generated models:
// token vectors per position, padding, truncation, every broken-model
// error, and the hypervectors built from them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine_fixtures.hpp"
#include "tessel/engine.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;

std::shared_ptr<Embedder> embedder(const fs::path& model) {
  auto e = load_embedder(tessel_test::runtime_library(), model, tessel_test::test_tokenizers() / "bert.json");
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? *e : nullptr;
}

std::string words(std::size_t n, const char* word = "play") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(word);
  return s;
}

bool all_equal(const std::vector<float>& v, float x) {
  for (float f : v)
    if (f != x) return false;
  return true;
}

TEST(Embedding, BatchedTextsSharePaddedPositions) {
  auto e = embedder(tessel_test::test_model());
  ASSERT_TRUE(e);
  const std::vector<std::string> texts{"hello world, quick fox", "hello"};
  auto batch = embed_texts(*e, texts);
  ASSERT_TRUE(batch) << batch.error().display();
  ASSERT_EQ(batch->size(), 2u);
  // [CLS] hello world , quick fox [SEP] = 7 positions for both.
  ASSERT_EQ((*batch)[0].size(), 7u);
  ASSERT_EQ((*batch)[1].size(), 7u);
  for (const auto& v : (*batch)[1]) ASSERT_EQ(v.size(), 768u);
  // The model adds 0.5 to masked rows only at padding positions.
  EXPECT_FALSE(all_equal((*batch)[1][2], 0.5f));
  for (std::size_t t = 3; t < 7; ++t) EXPECT_TRUE(all_equal((*batch)[1][t], 0.5f)) << t;
  EXPECT_FALSE(all_equal((*batch)[0][6], 0.5f));

  const std::vector<std::string> alone{"hello"};
  auto single = embed_texts(*e, alone);
  ASSERT_TRUE(single);
  ASSERT_EQ((*single)[0].size(), 3u);
  EXPECT_EQ((*single)[0][1], (*batch)[1][1]);
}

TEST(Embedding, LongTextsAreCutAt256Tokens) {
  auto e = embedder(tessel_test::test_model());
  ASSERT_TRUE(e);
  const std::vector<std::string> texts{words(300), words(10)};
  auto batch = embed_texts(*e, texts);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[0].size(), 256u);
  EXPECT_EQ((*batch)[1].size(), 256u);
}

TEST(Embedding, BrokenModelsFailWithTheirMessage) {
  struct Case {
    std::string variant;
    int width;
    std::string error;  // the whole display text, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"ok", 384, "Model error: Output embedding dimension mismatch: expected 768, got 384"},
      {"rank2", 768, "Model error: Expected 3D output tensor, got 2D"},
      {"renamed_output", 768, "Model error: Model output 'last_hidden_state' not found"},
      {"short_seq", 768, "Model error: Output sequence length mismatch: expected at least 3, got 2"},
      {"double_batch", 768, "Model error: Output batch size mismatch: expected 2, got 4"},
      {"int_output", 768, "Model error: Failed to extract output tensor: ..."},
      {"renamed_input", 768, "Model error: ..."},
  };
  const std::vector<std::string> texts{"hello", "fox"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant + " " + std::to_string(c.width));
    auto e = embedder(tessel_test::test_model(c.variant, c.width));
    ASSERT_TRUE(e);
    auto r = embed_texts(*e, texts);
    ASSERT_FALSE(r);
    const std::string shown = r.error().display();
    if (c.error.ends_with("...")) {
      EXPECT_EQ(shown.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << shown;
      EXPECT_GT(shown.size(), c.error.size()) << "carries the runtime's text";
    } else {
      EXPECT_EQ(shown, c.error);
    }
    // The session stays usable after a failed run.
    EXPECT_FALSE(embed_texts(*e, texts));
  }
}

TEST(Embedding, LoadingFailuresAreModelErrors) {
  const fs::path tokenizer = tessel_test::test_tokenizers() / "bert.json";
  auto no_lib = load_embedder("/nonexistent/libonnxruntime.so.1", tessel_test::test_model(), tokenizer);
  ASSERT_FALSE(no_lib);
  EXPECT_EQ(no_lib.error().display().rfind("Model error: Failed to load ONNX Runtime: ", 0), 0u);

  auto not_model = load_embedder(tessel_test::runtime_library(), tokenizer, tokenizer);
  ASSERT_FALSE(not_model);
  EXPECT_TRUE(not_model.error().is<errors::ModelError>()) << not_model.error().display();

  auto no_tokenizer = load_embedder(tessel_test::runtime_library(), tessel_test::test_model(), "/nonexistent.json");
  ASSERT_FALSE(no_tokenizer);
  EXPECT_TRUE(no_tokenizer.error().is<errors::TokenizerError>()) << no_tokenizer.error().display();
}

TEST(Embedding, ConcurrentCallsGiveTheSerialResults) {
  auto e = embedder(tessel_test::test_model());
  ASSERT_TRUE(e);
  const std::vector<std::vector<std::string>> inputs{{"hello world"}, {"quick brown fox", "dog"}, {words(40, "fox")}};
  std::vector<TokenBatch> serial;
  for (const auto& in : inputs) serial.push_back(*embed_texts(*e, in));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % inputs.size();
        auto r = embed_texts(*e, inputs[i]);
        if (!r || *r != serial[i]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

using EngineEmbedding = tessel_test::EngineTest;

std::size_t count_ones(const std::vector<float>& v) {
  std::size_t n = 0;
  for (float f : v) n += f == 1.0f;
  return n;
}

TEST_F(EngineEmbedding, HypervectorsSetTheWinnerCountOfTheirText) {
  const std::vector<std::string> texts{"hello world", "!!!", ""};
  auto tokens = embed_texts(*engine_, texts);
  ASSERT_TRUE(tokens);
  auto hvs = sequence_tokens(*engine_, *tokens, texts);
  ASSERT_TRUE(hvs) << hvs.error().display();
  ASSERT_EQ(hvs->size(), 3u);
  EXPECT_EQ((*hvs)[1].size(), 8192u);
  EXPECT_EQ(count_ones((*hvs)[1]), 655u);
  EXPECT_EQ(count_ones((*hvs)[2]), 532u);
  // "hello world": 10 letters over 11 bytes.
  EXPECT_GT(count_ones((*hvs)[0]), 409u);
  EXPECT_LT(count_ones((*hvs)[0]), 440u);

  // A missing text counts as empty; an empty batch gives nothing.
  auto short_texts = sequence_tokens(*engine_, *tokens, std::span<const std::string>(texts).first(1));
  ASSERT_TRUE(short_texts);
  EXPECT_EQ(count_ones((*short_texts)[1]), 532u);
  auto none = sequence_tokens(*engine_, TokenBatch{}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EngineEmbedding, OnlyTheFirst256TokensCount) {
  const std::vector<std::string> a{words(300, "fox") + " dog dog"};
  const std::vector<std::string> b{words(300, "fox") + " cafe cafe"};
  auto ta = embed_texts(*engine_, a);
  auto tb = embed_texts(*engine_, b);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, *tb);
  auto wrong = sequence_tokens(*engine_, TokenBatch{{std::vector<float>(512, 1.0f)}}, a);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Dimension mismatch: expected 768, got 512");
}

// A real sentence model, when one is pointed to.
TEST(Embedding, RealModelWhenConfigured) {
  const char* model = std::getenv("TESSEL_MODEL_PATH");
  const char* tokenizer = std::getenv("TESSEL_TOKENIZER_PATH");
  if (model == nullptr || tokenizer == nullptr) GTEST_SKIP() << "TESSEL_MODEL_PATH and TESSEL_TOKENIZER_PATH not set";
  auto e = load_embedder(tessel_test::runtime_library(), model, tokenizer);
  ASSERT_TRUE(e) << e.error().display();
  const std::vector<std::string> texts{"The quick brown fox.", "Hi"};
  auto r = embed_texts(**e, texts);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)[0].size(), (*r)[1].size());
  EXPECT_EQ((*r)[0][0].size(), 768u);
}

}  // namespace
