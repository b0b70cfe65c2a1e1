// Projector, adapter, winner-take-all binarisation and the sequencer.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessel/neural.hpp"
#include "tessel/poison_lock.hpp"

namespace {

using namespace tessel;

std::vector<std::size_t> ones(const std::vector<float>& v) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE(v[i] == 0.0f || v[i] == 1.0f) << i << " holds " << v[i];
    if (v[i] == 1.0f) out.push_back(i);
  }
  return out;
}

float dot_col(const Tensor& w, std::size_t a, std::size_t b) {
  float s = 0;
  for (std::size_t r = 0; r < w.dim(0); ++r) s += w.data[r * w.dim(1) + a] * w.data[r * w.dim(1) + b];
  return s;
}

TEST(Projector, WinnerCountTruncatesInSinglePrecision) {
  struct Case {
    float sparsity;
    std::uint64_t n;
    std::uint64_t k;
  };
  const Case cases[] = {{0.05f, 8192, 409},
                        {0.1f, 8192, 819},
                        {0.02f, 8192, 163},
                        {-0.5f, 100, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 100, 0},
                        {1e30f, 1ull << 40, std::numeric_limits<std::uint64_t>::max()},
                        // The product rounds to exactly 2^64, one past the largest count.
                        {1.0f, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(winner_count(c.sparsity, c.n), c.k) << c.sparsity << " x " << c.n;
}

TEST(Projector, TallMatrixGetsOrthonormalColumnsInOrder) {
  // Second column zero: it is replaced by a random unit vector orthogonal
  // to the first.
  Tensor w{{6, 3}, {1, 0, 2, 1, 0, -1, 0, 0, 3, 2, 0, 0, 0, 0, 1, 1, 0, 5}};
  auto q = init_projector(w);
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->shape, (std::vector<std::size_t>{6, 3}));
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(dot_col(*q, a, b), a == b ? 1.0f : 0.0f, 1e-5f) << a << "," << b;
  // The first column keeps its direction.
  const float norm0 = std::sqrt(1.0f + 1 + 0 + 4 + 0 + 1);
  for (std::size_t r = 0; r < 6; ++r) EXPECT_NEAR(q->data[r * 3], w.data[r * 3] / norm0, 1e-6f);
  // The third column lies in the span of the three columns made, whatever
  // random direction replaced the second.
  std::vector<float> rebuilt(6, 0.0f);
  for (std::size_t j = 0; j < 3; ++j) {
    float along = 0;
    for (std::size_t r = 0; r < 6; ++r) along += w.data[r * 3 + 2] * q->data[r * 3 + j];
    for (std::size_t r = 0; r < 6; ++r) rebuilt[r] += along * q->data[r * 3 + j];
  }
  for (std::size_t r = 0; r < 6; ++r) EXPECT_NEAR(rebuilt[r], w.data[r * 3 + 2], 1e-5f) << r;
}

TEST(Projector, WideMatrixGetsOrthonormalRows) {
  Tensor w{{3, 5}, {1, 2, 3, 4, 5, 0, 1, 0, 1, 0, 2, 2, 1, 1, 9}};
  auto q = init_projector(w);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->shape, (std::vector<std::size_t>{3, 5}));
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      float s = 0;
      for (std::size_t c = 0; c < 5; ++c) s += q->data[a * 5 + c] * q->data[b * 5 + c];
      EXPECT_NEAR(s, a == b ? 1.0f : 0.0f, 1e-5f);
    }
  auto bad = init_projector(Tensor{{4}, {1, 2, 3, 4}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: Weight must be 2D for orthogonal init");
}

TEST(Projector, RandomStartUpProjectorIsOrthonormalWithItsWinnerCount) {
  auto p = new_random_projector(24, 96, 0.05f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->k, 4u);
  EXPECT_EQ(p->weight.shape, (std::vector<std::size_t>{96, 24}));
  for (std::size_t a = 0; a < 24; ++a)
    for (std::size_t b = a; b < 24; ++b) EXPECT_NEAR(dot_col(p->weight, a, b), a == b ? 1.0f : 0.0f, 1e-4f);
  auto q = new_random_projector(24, 96, 0.05f);
  EXPECT_NE(p->weight.data, q->weight.data) << "each start draws anew";
}

// Where got is a product of the same operands as want summed in another
// order: a slice or column out of place is far off, a rounding is not.
::testing::AssertionResult close_products(std::span<const float> got, std::span<const float> want) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(std::abs(got[i] - want[i]) <= 1e-3f + 1e-4f * std::abs(want[i]))) {
      return ::testing::AssertionFailure() << "output " << i << ": " << got[i] << " against " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// A projection must give the very floats a stored chunk of the same text
// got, whatever the size of the pool that takes it (few rows may go in
// column slices over it, the last one narrower where the width is no
// multiple of a slice), and the projector's own layout of the weight gives
// the product with the weight as stored, for any number of rows, whole
// groups of the matrix library's blocks and the rows left over. At the
// engine's own shape that product is the same bit for bit on every kernel
// of the matrix library it was tried on; at other shapes some kernels (with
// 512-bit vectors) round a few outputs otherwise in one layout than in the
// other, so there it is the same product to within its rounding.
TEST(Projector, ItsProjectionIsTheStoredWeightsProductBitForBit) {
  std::mt19937 rng(31);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Shape {
    std::size_t input, hyper;
  };
  for (const Shape shape : {Shape{768, 8192}, Shape{768, 5000}, Shape{24, 96}, Shape{37, 1001}, Shape{1, 5}}) {
    Tensor weight{{shape.hyper, shape.input}, std::vector<float>(shape.hyper * shape.input)};
    for (float& v : weight.data) v = normal(rng);
    const Projector p = make_projector(weight, 3);
    EXPECT_EQ(p.input_dim, shape.input);
    EXPECT_EQ(p.hyper_dim, shape.hyper);
    EXPECT_EQ(p.k, 3u);
    EXPECT_EQ(p.weight, weight);
    // Every kernel of the matrix library this was tried on sums a few rows
    // alike in slices of the engine's own width, so the sliced path is the
    // one taken here.
    if (shape.hyper == 8192) {
      EXPECT_TRUE(p.slices_match);
    }
    for (const std::size_t rows : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 33u}) {
      std::vector<float> x(rows * shape.input);
      for (float& v : x) v = normal(rng);
      std::vector<float> want(rows * shape.hyper);
      matmul_transposed(x, weight.data, rows, shape.input, shape.hyper, want);
      std::vector<float> alone(rows * shape.hyper, std::numeric_limits<float>::quiet_NaN());
      {
        tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 1);
        project_rows(p, x, rows, alone);
      }
      if (shape.input == 768 && shape.hyper == 8192) {
        ASSERT_EQ(std::memcmp(alone.data(), want.data(), alone.size() * sizeof(float)), 0) << rows << " rows";
      } else {
        ASSERT_TRUE(close_products(alone, want)) << shape.input << "x" << shape.hyper << ", " << rows << " rows";
      }
      for (const std::size_t threads : {2u, 3u, 8u}) {
        tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<float> got(rows * shape.hyper, std::numeric_limits<float>::quiet_NaN());
        project_rows(p, x, rows, got);
        ASSERT_EQ(std::memcmp(got.data(), alone.data(), got.size() * sizeof(float)), 0)
            << shape.input << "x" << shape.hyper << ", " << rows << " rows on " << threads << " threads";
      }
    }
  }
}

// The gate's product of a query's one row, in column slices over the pool,
// is the whole product: every slice boundary, an uneven last slice, a
// product narrower than a slice, any pool size. At the engine's own shape
// bit for bit on every kernel of the matrix library it was tried on; at
// others some kernels (with 512-bit vectors) round a few outputs otherwise
// in a slice, so there to within the product's rounding.
TEST(MatrixProducts, OneRowInSlicesIsTheWholeProductBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Shape {
    std::size_t k, n;
  };
  for (const Shape shape : {Shape{768, 8192}, Shape{768, 768}, Shape{384, 4100}, Shape{100, 2049}, Shape{1, 6000}}) {
    std::vector<float> a(shape.k), b(shape.n * shape.k);
    for (float& v : a) v = normal(rng);
    for (float& v : b) v = normal(rng);
    std::vector<float> want(shape.n);
    matmul_transposed(a, b, 1, shape.k, shape.n, want);
    for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
      tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
      std::vector<float> got(shape.n, std::numeric_limits<float>::quiet_NaN());
      matmul_transposed_row(a, b, shape.k, shape.n, got);
      if (shape.k == 768 && shape.n == 8192) {
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << threads << " threads";
      } else {
        ASSERT_TRUE(close_products(got, want)) << shape.k << "x" << shape.n << " on " << threads << " threads";
      }
    }
  }
}

TEST(Adapter, FreshAdapterWeighsEveryDimensionFully) {
  auto a = init_adapter(8, 16);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->gate_linear2_weight.shape, (std::vector<std::size_t>{16, 8}));
  EXPECT_EQ((**(*a)->retrieval_mask->read()).data, std::vector<float>(16, 0.9f));

  Tensor q3{{1, 3, 8}, std::vector<float>(24)};
  std::iota(q3.data.begin(), q3.data.end(), -5.0f);
  auto w = adapter_forward(**a, q3);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->shape, (std::vector<std::size_t>{16}));
  for (float v : w->data) EXPECT_EQ(v, 1.0f);

  Tensor q2{{2, 8}, std::vector<float>(16, 0.5f)};
  auto w2 = adapter_forward(**a, q2);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->shape, (std::vector<std::size_t>{2, 16}));
}

TEST(Adapter, MaskIsClampedAndScaledByTheGate) {
  auto made = init_adapter(4, 4);
  ASSERT_TRUE(made);
  Adapter& a = **made;
  // Gate near 0: the weight is half the clamped mask (then clamped).
  std::fill(a.gate_linear2_weight.data.begin(), a.gate_linear2_weight.data.end(), 0.0f);
  std::fill(a.gate_linear2_bias.data.begin(), a.gate_linear2_bias.data.end(), -100.0f);
  (**a.retrieval_mask->write()).data = {-1.0f, 0.0f, 0.6f, 2.0f};
  auto w = adapter_forward(a, Tensor{{1, 4}, {1, 2, 3, 4}});
  ASSERT_TRUE(w);
  EXPECT_FLOAT_EQ(w->data[0], 0.001f);
  EXPECT_FLOAT_EQ(w->data[1], 0.001f);
  EXPECT_FLOAT_EQ(w->data[2], 0.3f);
  EXPECT_FLOAT_EQ(w->data[3], 0.5f);
}

TEST(Adapter, RefusesWrongQueriesAndAPoisonedMask) {
  auto made = init_adapter(8, 16);
  ASSERT_TRUE(made);
  auto narrow = adapter_forward(**made, Tensor{{1, 5}, std::vector<float>(5)});
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().display(), "Dimension mismatch: expected 8, got 5");
  auto flat = adapter_forward(**made, Tensor{{8}, std::vector<float>(8)});
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().display(), "Validation error: Expected 2D or 3D query tensor, got 1D");

  // A holder that fails while replacing the mask leaves it unusable.
  try {
    auto g = (*made)->retrieval_mask->write();
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = adapter_forward(**made, Tensor{{1, 8}, std::vector<float>(8)});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(),
            "Validation error: Failed to read retrieval_mask: poisoned lock: another task failed inside");
}

TEST(Adapter, NamedTensorsAreReadAsLittleEndianFloats) {
  const std::string header = R"({"h":{"dtype":"F16","shape":[4],"data_offsets":[0,8]},)"
                             R"("w":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})";
  std::vector<std::byte> bytes(8 + header.size() + 16);
  const std::uint64_t n = header.size();
  std::memcpy(bytes.data(), &n, 8);
  std::memcpy(bytes.data() + 8, header.data(), header.size());
  const float w[2] = {1.5f, -2.0f};
  std::memcpy(bytes.data() + 8 + header.size() + 8, w, 8);
  auto file = safetensors::File::parse(bytes);
  ASSERT_TRUE(file) << file.error();

  auto ok = load_named_tensor(*file, "w");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, (std::vector<float>{1.5f, -2.0f}));
  auto half = load_named_tensor(*file, "h");
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().is<errors::TensorError>()) << half.error().display();
  auto missing = load_named_tensor(*file, "gate_ln_bias");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("Model error: Missing tensor 'gate_ln_bias': ", 0), 0u);
}

TEST(Binarize, KwtaKeepsEveryValueThatReachesTheKthLargest) {
  Tensor x{{1, 2, 5}, {3, 1, 4, 1, 5, 2, 2, 2, 1, 0}};
  auto k2 = kwta_binarize(x, 2);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->data, (std::vector<float>{0, 0, 1, 0, 1, 1, 1, 1, 0, 0}));
  auto k1 = kwta_binarize(x, 1);
  ASSERT_TRUE(k1);
  // Ties at the threshold: the second row sets three ones for k = 1.
  EXPECT_EQ(k1->data, (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 0, 0}));
  auto k0 = kwta_binarize(x, 0);
  ASSERT_TRUE(k0);
  EXPECT_EQ(k0->data, std::vector<float>(10, 0.0f));
  auto too_many = kwta_binarize(x, 6);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), "Validation error: k (6) cannot be greater than dimension size (5)");
  auto flat = kwta_binarize(Tensor{{2, 5}, std::vector<float>(10)}, 1);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().display(), "Validation error: kwta_binarize expects 3D tensor (Batch, Seq, D)");
}

TEST(Binarize, TopKTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    std::uint64_t k;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {{0.5f, nan, 0.9f, 0.5f}, 2, {1, 0, 1, 1}},
      {{0.5f, nan, 0.9f, 0.5f}, 4, {1, 0, 1, 1}},  // NaN never sets the threshold
      {{3, 1, 2}, 3, {1, 1, 1}},
      {{3, 1, 2}, 10, {1, 1, 1}},
      {{3, 1, 2}, 0, {0, 0, 0}},
      {{-1, -1, -1, -2}, 1, {1, 1, 1, 0}},
      {{nan, nan}, 1, {0, 0}},
      {{}, 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(binarize_top_k(c.values, c.k), c.expected) << c.k;
}

// The winners of long rows against a plain sort: repeated values, both
// zeros, infinities, the smallest numbers, NaN among them, and k from one
// to past the numbers a row holds.
TEST(Binarize, TopKOfLongRowsMatchesASortedReference) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < 6; ++r) {
    std::vector<float> row(8192);
    for (float& v : row) v = normal(rng);
    rows.push_back(std::move(row));
  }
  // Few distinct values, so the threshold falls among many equal ones.
  std::vector<float> coarse(8192);
  for (float& v : coarse) v = static_cast<float>(static_cast<int>(normal(rng) * 2.0f));
  rows.push_back(coarse);
  std::vector<float> special(4096);
  const float pool[] = {0.0f, -0.0f, inf, -inf, tiny, -tiny, nan, 1.0f, -1.0f, 1e30f, -1e30f};
  for (std::size_t i = 0; i < special.size(); ++i) special[i] = pool[(i * 7 + i / 11) % std::size(pool)];
  rows.push_back(special);
  rows.push_back(std::vector<float>(300, -0.0f));
  rows.push_back({-0.0f, 0.0f, -0.0f, nan, 0.0f});

  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::vector<float> numbers;
    for (float v : row)
      if (!std::isnan(v)) numbers.push_back(v);
    std::sort(numbers.begin(), numbers.end(), std::greater<float>());
    for (const std::uint64_t k :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{row.size() / 50 + 1}, std::uint64_t{row.size() / 2},
          std::uint64_t{numbers.size()}, std::uint64_t{row.size()}}) {
      if (k == 0) continue;
      const float threshold = numbers[std::min<std::size_t>(k, numbers.size()) - 1];
      std::vector<float> expected(row.size());
      for (std::size_t i = 0; i < row.size(); ++i) expected[i] = row[i] >= threshold ? 1.0f : 0.0f;
      EXPECT_EQ(binarize_top_k(row, k), expected) << "row " << r << ", k " << k;
      auto kwta = kwta_binarize(Tensor{{1, 1, row.size()}, row}, std::min<std::uint64_t>(k, row.size()));
      ASSERT_TRUE(kwta);
      EXPECT_EQ(kwta->data, expected) << "row " << r << ", k " << k;
    }
  }
}

TEST(Sequencer, GoldenCombinations) {
  struct Case {
    const char* name;
    Sequencer seq;
    std::vector<float> rows;
    std::size_t n;
    std::string text;
    std::vector<std::size_t> set;
  };
  const std::vector<float> one_row{1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> two_rows{1, 0, 0, 0, 0, 1, 0, 0};
  const Case cases[] = {
      // One row is compared with itself shifted by one and two dimensions:
      // scores 2.5, 0.875, 0.625 and zeros.
      {"letters only", {8, 0.25f, 0.5f}, one_row, 1, "abc", {0, 1}},
      {"no letters: ties go to lower dimensions", {8, 0.25f, 0.5f}, one_row, 1, "!!!", {0, 1, 2, 3}},
      {"empty text has ratio one half", {8, 0.25f, 0.5f}, one_row, 1, "", {0, 1, 2}},
      // Two rows wrap around: scores 2.5, 1.625, 1.5, 0.625.
      {"two rows", {4, 0.5f, 0.75f}, two_rows, 2, "ab", {0, 1}},
      {"two rows, punctuation", {4, 0.5f, 0.75f}, two_rows, 2, "!", {0, 1, 2}},
      // A NaN makes the scores of dimensions 0, 1 and 2 NaN: they never win
      // over real scores (2.5 at 7, zeros from 3).
      {"NaN scores come last",
       {8, 0.25f, 0.5f},
       {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, 0, 0, 1},
       1,
       "abc",
       {3, 7}},
  };
  for (const auto& c : cases) {
    auto hv = c.seq.combine(c.rows, c.n, c.text);
    ASSERT_TRUE(hv) << c.name;
    EXPECT_EQ(ones(*hv), c.set) << c.name;
  }
}

TEST(Sequencer, WinnerCountsOfTheBuiltInSequencer) {
  const Sequencer seq{8192, 0.05f, 0.08f};
  const std::vector<float> zeros(3 * 8192, 0.0f);
  struct Case {
    std::string text;
    std::size_t k;
  };
  const Case cases[] = {{"abc", 409}, {"!!!", 655}, {"", 532}, {"\xC3\xA9", 532}, {"\xD9\xA3", 532}};
  for (const auto& c : cases) {
    auto hv = seq.combine(zeros, 3, c.text);
    ASSERT_TRUE(hv);
    // All-zero rows: every score is 0, so exactly the first k dimensions.
    std::vector<std::size_t> first(c.k);
    std::iota(first.begin(), first.end(), std::size_t{0});
    EXPECT_EQ(ones(*hv), first) << c.text;
  }
  auto none = seq.combine({}, 0, "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::vector<float>(8192, 0.0f));
  auto wrong = seq.combine(std::vector<float>(100), 1, "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Dimension mismatch: expected 8192, got 100");
}

TEST(PoisonLock, AFailedHolderMakesEveryLaterAcquisitionFail) {
  PoisonLock<int> lock(1);
  ASSERT_TRUE(lock.read());
  {
    auto w = lock.write();
    ASSERT_TRUE(w);
    **w = 2;
  }
  EXPECT_EQ(**lock.read(), 2);
  {
    auto w = lock.write();
    w->poison();
  }
  auto r = lock.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(lock.write());
}

// Waiters at the session lock: an urgent one goes before every ordinary one
// that waited longer, and the lock is held by one at a time.
// Whether the thread `tid` of this process sleeps at a futex (a lock's wait).
bool waits_at_a_lock(pid_t tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("futex") != std::string::npos;
}

// A writer waiting for the index's lock holds back the readers that come
// after it, so a steady stream of queries cannot keep a capture's store
// waiting; it still waits for the reader already inside.
TEST(PoisonLock, AWaitingWriterGoesBeforeLaterReaders) {
  PoisonLock<int, WriterFirstMutex> lock(0);
  std::optional<PoisonLock<int, WriterFirstMutex>::ReadGuard> first;
  {
    auto r = lock.read();
    ASSERT_TRUE(r);
    first.emplace(std::move(*r));
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto started = [&](std::atomic<pid_t>& tid, const std::atomic<bool>& done) {
    while (!done && (tid.load() == 0 || !waits_at_a_lock(tid.load())) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    writer_tid = ::gettid();
    auto w = lock.write();
    if (w) **w = 1;
    wrote = true;
  });
  started(writer_tid, wrote);
  ASSERT_FALSE(wrote.load()) << "the writer did not wait for the reader inside";

  // A reader that comes now waits too (the standard mutex lets it in).
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> read{false};
  std::atomic<int> seen{-1};
  std::thread reader([&] {
    reader_tid = ::gettid();
    if (auto r = lock.read()) seen = **r;
    read = true;
  });
  started(reader_tid, read);
  EXPECT_FALSE(read.load()) << "a later reader passed the waiting writer";
  first.reset();
  writer.join();
  reader.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(seen.load(), 1) << "the later reader reads what the writer wrote";
}

TEST(PoisonLock, UrgentWaitersTakeTheExclusiveLockFirst) {
  UrgentFirstMutex mutex;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  auto take = [&](std::string name, bool urgent) {
    std::optional<UrgentScope> scope;
    if (urgent) scope.emplace();
    std::unique_lock lock(mutex);
    const int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard g(order_mutex);
      order.push_back(std::move(name));
    }
    --inside;
  };
  std::unique_lock held(mutex);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(take, "ordinary", false);
  while (mutex.waiting() < 3) std::this_thread::yield();
  threads.emplace_back(take, "urgent", true);
  while (mutex.waiting() < 4) std::this_thread::yield();
  held.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"urgent", "ordinary", "ordinary", "ordinary"}));
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_FALSE(UrgentScope::active());  // the scope ended with its thread's work
}

}  // namespace
