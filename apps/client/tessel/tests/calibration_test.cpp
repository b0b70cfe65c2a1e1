// Adapter training and feedback lookup over a real engine with the
// generated model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine_fixtures.hpp"
#include "tessel/calibration.hpp"
#include "tessel/indexing.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;

const std::vector<std::string> kChunks = {"the city and the world and the people",
                                          "quick brown fox jumps lazy dog cafe resume naive facade",
                                          "music film game team season house war school"};

class Calibration : public tessel_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<std::string> metas(kChunks.size(), R"({"source":"s"})");
    ASSERT_TRUE(add_to_index(*engine_, kChunks, metas, std::nullopt, "episodic"));
  }
  std::vector<float> mask() { return get_retrieval_mask(***engine_->adapter.read())->data; }
  std::vector<float> parameter(std::size_t slot) { return adapter_parameters(***engine_->adapter.read())[slot]->data; }
  std::size_t adam_entries() { return (*engine_->adam_states.read())->size(); }
};

TEST_F(Calibration, RefusalsChangeNothing) {
  const auto before = mask();
  auto blank = train_adapter(*engine_, " \t\u3000", 0, 1, 0.001f);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "Validation error: Query text cannot be empty");
  auto outside = train_adapter(*engine_, "city", 0, 3, 0.001f);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "Validation error: Index 3 out of bounds (count: 3)");
  auto text = prepare_calibration(*engine_, "\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "Validation error: Text cannot be empty");

  // The positive already wins by more than the margin: loss 0, no change.
  auto won = train_adapter(*engine_, kChunks[1], 1, 0, 0.001f);
  ASSERT_TRUE(won) << won.error().display();
  EXPECT_EQ(*won, 0.0f);
  EXPECT_EQ(mask(), before);
  EXPECT_EQ(parameter(0), std::vector<float>{1.0f});
  EXPECT_EQ(adam_entries(), 0u);
}

TEST_F(Calibration, TheSameChunkBothWaysStepsThroughTheDecayAlone) {
  const auto before_mask = mask();
  const auto before_bias = parameter(9);
  auto loss = train_adapter(*engine_, "city world", 2, 2, 0.001f);
  ASSERT_TRUE(loss) << loss.error().display();
  EXPECT_EQ(*loss, 1.0f);  // the margin
  EXPECT_EQ(mask(), before_mask);
  EXPECT_EQ(parameter(0), std::vector<float>{0.99900007f});
  // gate_linear2_bias 3.0 moves by the decay alone, the same for all.
  const auto bias = parameter(9);
  ASSERT_EQ(bias.size(), before_bias.size());
  EXPECT_LT(bias[0], 3.0f);
  EXPECT_NEAR(bias[0], 3.0f - 0.001f, 1e-5f);
  EXPECT_EQ(bias[0], bias[100]);
  auto states = engine_->adam_states.read();
  ASSERT_EQ((*states)->size(), 10u);
  for (const auto name : kAdapterParameterNames) EXPECT_EQ((*states)->at(std::string(name)).t, 1u) << name;
}

TEST_F(Calibration, ALosingTripletMovesTheMaskOnTheQueryBitsAndTrainsTheGate) {
  {
    // A gate that gives weights inside (0.001, 1), so feedback flows.
    auto adapter = engine_->adapter.write();
    for (float& b : (**adapter)->gate_linear2_bias.data) b = -3.0f;
    (**adapter)->bypass_strength.data[0] = -3.0f;
  }
  const auto before_mask = mask();
  const auto before_w2 = parameter(8);
  // The "right" chunk shares nothing with the query, the "wrong" one is it.
  auto loss = train_adapter(*engine_, kChunks[1], 0, 1, 0.01f);
  ASSERT_TRUE(loss) << loss.error().display();
  EXPECT_GT(*loss, 1.0f);
  const auto after = mask();
  std::size_t shrunk = 0, grown = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_GE(after[i], 0.001f);
    EXPECT_LE(after[i], 1.0f);
    if (after[i] < before_mask[i]) ++shrunk;
    if (after[i] > before_mask[i]) ++grown;
  }
  EXPECT_GT(shrunk, 100u);           // bits of the query the wrong chunk has
  EXPECT_LT(shrunk + grown, 1000u);  // never a bit the query lacks
  EXPECT_NE(parameter(8), before_w2);
  EXPECT_EQ(adam_entries(), 10u);

  // Training lowers the loss of the same triplet.
  auto again = train_adapter(*engine_, kChunks[1], 0, 1, 0.01f);
  ASSERT_TRUE(again);
  EXPECT_LT(*again, *loss);
}

TEST_F(Calibration, FeedbackTextFindsItsChunk) {
  for (std::size_t i = 0; i < kChunks.size(); ++i) {
    auto found = prepare_calibration(*engine_, kChunks[i]);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, i);
  }
}

TEST_F(Calibration, ASaveWaitsWhileTrainingHoldsTheAdapter) {
  const fs::path root = engine_->index_root;
  const fs::path adapter_file = root / "adapter.safetensors";
  // Written before the first chunks were stored; a save rewrites it only
  // once the adapter changed.
  auto inode = [&] {
    struct stat st {};
    return ::stat(adapter_file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t first = inode();
  ASSERT_NE(first, ino_t{0});
  SharedEngine shared = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(engine_));
  ASSERT_TRUE(save_engine(shared));
  EXPECT_EQ(inode(), first) << "unchanged adapter, no rewrite";
  std::future<Result<void>> saved;
  {
    // The update step's hold on the adapter, after a change.
    auto held = (**shared->read())->adapter.write();
    ASSERT_TRUE(held);
    (**shared->read())->adapter_changes.fetch_add(1);
    saved = std::async(std::launch::async, [&shared] { return save_engine(shared); });
    EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(inode(), first);
  }
  auto done = saved.get();
  EXPECT_TRUE(done) << done.error().display();
  EXPECT_NE(inode(), first);
}

}  // namespace
