// The hand-written parts of adapter training on small adapters: the gate's
// gradients against finite differences, the mask rule and the Adam step.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tessel/calibration.hpp"

namespace {

using namespace tessel;

// A small adapter whose weights all lie strictly inside (0.001, 1), so the
// gradients are those of F = Σ u_i·w_i.
std::shared_ptr<Adapter> small_adapter(std::size_t d, std::size_t h, unsigned seed) {
  auto made = init_adapter(d, h);
  EXPECT_TRUE(made);
  auto a = *made;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-0.8f, 0.8f);
  for (auto* t : {&a->gate_linear1_weight, &a->gate_linear1_bias, &a->gate_ln_bias, &a->gate_linear2_weight,
                  &a->gate_linear2_bias}) {
    for (float& v : t->data) v = uni(rng);
  }
  for (float& v : a->gate_ln_weight.data) v = 1.0f + 0.5f * uni(rng);
  a->bypass_strength.data[0] = -3.0f;
  return a;
}

double objective(const Adapter& a, const std::vector<float>& mask, const std::vector<float>& x,
                 const std::vector<float>& u) {
  auto pass = gate_forward(a, mask, x);
  EXPECT_TRUE(pass);
  double f = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) f += static_cast<double>(u[i]) * pass->w[i];
  return f;
}

TEST(GateGradients, MatchFiniteDifferences) {
  const std::size_t d = 5;
  const std::size_t h = 7;
  auto a = small_adapter(d, h, 3);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<float> x(d), u(h), mask(h);
  for (float& v : x) v = uni(rng);
  for (float& v : u) v = uni(rng);
  for (float& v : mask) v = 0.3f + 0.2f * uni(rng);

  auto pass = gate_forward(*a, mask, x);
  ASSERT_TRUE(pass);
  for (const float w : pass->w) {
    ASSERT_GT(w, 0.001f);
    ASSERT_LT(w, 1.0f);
  }
  const auto grads = gate_backward(*a, *pass, mask, u);
  EXPECT_EQ(grads[0], std::vector<float>{0.0f});
  EXPECT_EQ(grads[1], std::vector<float>{0.0f});
  EXPECT_EQ(grads[2], std::vector<float>{0.0f});

  Tensor* slots[10] = {
      &a->w_content,         &a->w_time,         &a->w_type,       &a->bypass_strength,     &a->gate_linear1_weight,
      &a->gate_linear1_bias, &a->gate_ln_weight, &a->gate_ln_bias, &a->gate_linear2_weight, &a->gate_linear2_bias};
  const float eps = 1e-2f;
  std::size_t checked = 0;
  for (std::size_t slot = 3; slot < 10; ++slot) {
    ASSERT_EQ(grads[slot].size(), slots[slot]->data.size()) << slot;
    for (std::size_t k = 0; k < slots[slot]->data.size(); ++k) {
      float& v = slots[slot]->data[k];
      const float keep = v;
      v = keep + eps;
      const double up = objective(*a, mask, x, u);
      v = keep - eps;
      const double down = objective(*a, mask, x, u);
      v = keep;
      const double numeric = (up - down) / (2.0 * eps);
      EXPECT_NEAR(grads[slot][k], numeric, 2e-3 + 2e-2 * std::fabs(numeric))
          << kAdapterParameterNames[slot] << "[" << k << "]";
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1u + d * d + d + d + d + h * d + h);
}

TEST(GateGradients, WeightsOutsideTheOpenRangeCarryNoGradient) {
  auto a = small_adapter(3, 4, 5);
  for (float& b : a->gate_linear2_bias.data) b = 3.0f;  // fresh adapter: every weight above 1
  a->bypass_strength.data[0] = 0.1f;
  const std::vector<float> mask(4, 0.9f), x = {0.2f, -0.1f, 0.4f}, u = {1.0f, -1.0f, 0.5f, 0.25f};
  auto pass = gate_forward(*a, mask, x);
  ASSERT_TRUE(pass);
  for (const float w : pass->w) EXPECT_GT(w, 1.0f);
  const auto grads = gate_backward(*a, *pass, mask, u);
  for (std::size_t slot = 0; slot < 10; ++slot) {
    for (const float g : grads[slot]) EXPECT_EQ(g, 0.0f) << kAdapterParameterNames[slot];
  }
}

TEST(MaskRule, MovesByFivePercentAndStaysInRange) {
  const std::vector<float> mask = {0.5f, 0.5f, 0.9f, 0.7f, 0.0005f, 1.0f, 0.3f};
  const std::vector<float> u = {-0.8f, 0.8f, -1.0f, 0.0f, 0.0f, -2.0f, 40.0f};
  const auto got = mask_update(mask, u);
  EXPECT_FLOAT_EQ(got[0], 0.52f);
  EXPECT_FLOAT_EQ(got[1], 0.48f);
  EXPECT_FLOAT_EQ(got[2], 0.905f);
  EXPECT_EQ(got[3], 0.7f);    // u = 0 keeps it
  EXPECT_EQ(got[4], 0.001f);  // apart from the clamp
  EXPECT_EQ(got[5], 1.0f);
  EXPECT_EQ(got[6], 0.001f);  // shrunk below 0, clamped
}

TEST(AdamStep, OneStepFromZeroState) {
  // Decay term only (gradient 0): 1.0 becomes 0.99900007 at rate 0.001.
  AdamState state{{0.0f}, {0.0f}, 0};
  std::vector<float> p = {1.0f};
  adam_step(state, p, std::vector<float>{0.0f}, 0.001f);
  EXPECT_EQ(p[0], 0.99900007f);
  EXPECT_EQ(state.t, 1u);

  // Two steps on a real gradient, against the update written out.
  AdamState s2{{0.0f, 0.0f}, {0.0f, 0.0f}, 0};
  std::vector<float> q = {0.5f, -2.0f};
  const std::vector<float> g = {0.3f, -0.1f};
  std::vector<float> expect = q;
  float m[2] = {0, 0}, v[2] = {0, 0};
  for (int t = 1; t <= 2; ++t) {
    const float c1 = 1.0f - (t == 1 ? 0.9f : 0.9f * 0.9f);
    const float c2 = 1.0f - (t == 1 ? 0.999f : 0.999f * 0.999f);
    for (int i = 0; i < 2; ++i) {
      const float gi = expect[i] * 0.0001f + g[i];
      m[i] = 0.9f * m[i] + 0.100000024f * gi;
      v[i] = 0.999f * v[i] + 0.0009999871f * gi * gi;
      expect[i] = expect[i] - (m[i] / c1) * 0.01f / (std::sqrt(v[i] / c2) + 0.00000001f);
    }
    adam_step(s2, q, g, 0.01f);
  }
  EXPECT_EQ(q, expect);
  EXPECT_EQ(s2.t, 2u);
  EXPECT_NEAR(q[0], 0.5f - 0.02f, 1e-4f);  // Adam moves by about the rate per step
}

TEST(AdapterSlots, MaskAndParameterReplacementAreChecked) {
  auto a = *init_adapter(4, 8);
  auto wrong = set_retrieval_mask(*a, Tensor{{2, 4}, std::vector<float>(8, 0.5f)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Dimension mismatch: expected 8, got 8");
  EXPECT_EQ(get_retrieval_mask(*a)->data, std::vector<float>(8, 0.9f));
  auto short_mask = set_retrieval_mask(*a, Tensor{{5}, std::vector<float>(5, 0.5f)});
  ASSERT_FALSE(short_mask);
  EXPECT_EQ(short_mask.error().display(), "Dimension mismatch: expected 8, got 5");
  ASSERT_TRUE(set_retrieval_mask(*a, Tensor{{8}, std::vector<float>(8, 0.5f)}));
  EXPECT_EQ(get_retrieval_mask(*a)->data, std::vector<float>(8, 0.5f));

  auto bad = set_adapter_parameter(*a, 10, Tensor{{1}, {0.0f}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: Invalid parameter index: 10 (expected 0-9)");
  ASSERT_TRUE(set_adapter_parameter(*a, 3, Tensor{{1}, {0.7f}}));
  EXPECT_EQ(adapter_parameters(*a)[3]->data, std::vector<float>{0.7f});
  EXPECT_EQ(
      weighted_overlap(std::vector<float>{1, 0, 1}, std::vector<float>{1, 1, 1}, std::vector<float>{0.5f, 9, 0.25f}, 3),
      0.75f);
  EXPECT_EQ(weighted_overlap(std::vector<float>{1}, std::vector<float>{1}, std::vector<float>{1}, 0), 0.0f);
}

}  // namespace
