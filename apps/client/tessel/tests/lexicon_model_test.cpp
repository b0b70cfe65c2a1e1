// The default stand-in sentence model the build makes from WordNet, through
// the real runtime and the engine's own tokenizer, projection and
// binarisation: texts about one thing share more dimensions than unrelated
// ones, a word's forms are one word, padding and batching change no text,
// and the generator makes the same model again from the same inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine_fixtures.hpp"
#include "tessel/engine.hpp"
#include "test_support.hpp"

#ifndef TESSEL_LEXICON_MODEL_DIR
#error "TESSEL_LEXICON_MODEL_DIR must name the folder of the generated stand-in model"
#endif
#ifndef TESSEL_LEXICON_TOOL
#error "TESSEL_LEXICON_TOOL must name the stand-in model's generator"
#endif

namespace {

using namespace tessel;
namespace fs = std::filesystem;

const fs::path kFolder = TESSEL_LEXICON_MODEL_DIR;

std::shared_ptr<Embedder> lexicon_embedder() {
  static std::shared_ptr<Embedder> e = [] {
    auto made = load_embedder(tessel_test::runtime_library(), kFolder / "model.onnx", kFolder / "tokenizer.json");
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : nullptr;
  }();
  return e;
}

class LexiconModel : public tessel_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(lexicon_embedder());
    auto made = assemble_engine(dir_ / "index", lexicon_embedder());
    ASSERT_TRUE(made);
    engine_ = std::move(*made);
  }

  std::vector<float> hypervector(const std::string& text) {
    const std::vector<std::string> texts{text};
    auto tokens = embed_texts(*engine_, texts);
    EXPECT_TRUE(tokens) << tokens.error().display();
    if (!tokens) return {};
    auto hv = sequence_tokens(*engine_, *tokens, texts);
    EXPECT_TRUE(hv) << hv.error().display();
    return hv ? (*hv)[0] : std::vector<float>{};
  }

  std::unique_ptr<TesselClient> engine_;
};

std::size_t shared_dimensions(const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] == 1.0f && b[i] == 1.0f;
  return n;
}

TEST_F(LexiconModel, TextsAboutOneThingShareMoreDimensionsThanUnrelatedOnes) {
  struct Case {
    const char* text;
    const char* about_it;
    const char* unrelated;
  };
  // Unrelated texts share some dimensions by chance (and every text some
  // on purpose); 30 of about 450 is far beyond what the projection's draw
  // moves.
  const std::vector<Case> cases = {
      // One sense under other words: "buy" and "purchase", "automobile" and "car".
      {"buy a new automobile", "purchase a car", "bake banana bread with walnuts"},
      // An irregular plural and a past tense.
      {"the geese crossed the river", "a goose crosses a river", "quarterly tax forms for the accountant"},
      // A question and the passage that answers it.
      {"When does my flight to Lisbon leave?", "Your flight to Lisbon leaves on Tuesday from terminal 2.",
       "Plant tomatoes and basil along the south fence."},
      {"Which bicycle needs new brakes?", "The bike brakes are worn and the chain skips.",
       "Grandma's birthday party is at the lake house."},
  };
  for (const auto& c : cases) {
    const auto text = hypervector(c.text);
    const std::size_t related = shared_dimensions(text, hypervector(c.about_it));
    const std::size_t unrelated = shared_dimensions(text, hypervector(c.unrelated));
    EXPECT_GT(related, unrelated + 30) << c.text << " / " << c.about_it << ": " << related << " against " << unrelated;
  }
}

TEST_F(LexiconModel, AWordsFormsAreOneWord) {
  // Irregular forms from the lexicon's exception lists and regular forms
  // whose stem is no prefix of them give their lemma's vectors.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"geese", "goose"}, {"mice", "mouse"}, {"ran", "run"}, {"cities", "city"}, {"children", "child"}};
  for (const auto& [form, lemma] : forms) {
    const std::vector<std::string> texts{"a " + form + " here", "a " + lemma + " here"};
    auto tokens = embed_texts(*lexicon_embedder(), texts);
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ((*tokens)[0], (*tokens)[1]) << form << " is not " << lemma;
  }
  // Different words are not.
  const std::vector<std::string> other{"a goose here", "a swan here"};
  auto tokens = embed_texts(*lexicon_embedder(), other);
  ASSERT_TRUE(tokens);
  EXPECT_NE((*tokens)[0], (*tokens)[1]);
}

TEST_F(LexiconModel, PaddingIsZeroAndBatchingChangesNoText) {
  const std::vector<std::string> batch{"invoice overdue",
                                       "the quarterly budget review moved marketing spend to travel"};
  auto together = embed_texts(*lexicon_embedder(), batch);
  ASSERT_TRUE(together) << together.error().display();
  const std::vector<std::string> alone_text{batch[0]};
  auto alone = embed_texts(*lexicon_embedder(), alone_text);
  ASSERT_TRUE(alone);
  const auto& padded = (*together)[0];
  const auto& own = (*alone)[0];
  ASSERT_LT(own.size(), padded.size());
  for (std::size_t t = 0; t < padded.size(); ++t) {
    for (std::size_t d = 0; d < padded[t].size(); ++d) {
      if (t < own.size()) {
        ASSERT_NEAR(padded[t][d], own[t][d], 1e-6) << "position " << t;
      } else {
        ASSERT_EQ(padded[t][d], 0.0f) << "padding position " << t;
      }
    }
  }
  // A text's own positions are not zero.
  EXPECT_NE(own[1], std::vector<float>(own[1].size(), 0.0f));
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Vectors stored by one build must match queries of the next: the
// generator draws nothing at run time.
TEST_F(LexiconModel, TheGeneratorMakesTheSameModelAgain) {
  const fs::path again = dir_ / "again";
  const std::string command = "/usr/bin/python3 '" + std::string(TESSEL_LEXICON_TOOL) + "' '" + again.string() + "'";
  ASSERT_EQ(tessel_test::run_command(command), 0) << command;
  for (const char* name : {"model.onnx", "tokenizer.json"}) {
    const std::string made = bytes_of(again / name);
    ASSERT_FALSE(made.empty()) << name;
    EXPECT_TRUE(made == bytes_of(kFolder / name)) << name << " differs from the build's";
  }
}

}  // namespace
