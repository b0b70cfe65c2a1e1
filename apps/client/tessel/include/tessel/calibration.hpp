// Learning from the user's feedback: one training step of the adapter on a
// (query, right chunk, wrong chunk) triplet, with the retrieval mask moved by
// a fixed rule and the gate network's gradients written out by hand, each
// parameter then taking one Adam step; and the lookup of the stored chunk a
// feedback text stands for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessel/engine.hpp"
#include "tessel/error.hpp"
#include "tessel/neural.hpp"

namespace tessel {

// The adapter's ten trainable slots, in update order.
inline constexpr std::array<std::string_view, 10> kAdapterParameterNames = {
    "w_content",         "w_time",         "w_type",       "bypass_strength",     "gate_linear1_weight",
    "gate_linear1_bias", "gate_ln_weight", "gate_ln_bias", "gate_linear2_weight", "gate_linear2_bias"};

// The learning rate of a calibration whose request names none.
inline constexpr float kDefaultLearningRate = 0.001f;

// One training step; returns the triplet loss max(0, s_neg − s_pos + margin)
// computed before any change (0 for NaN). Nothing changes when it is 0.
Result<float> train_adapter(const TesselClient& client, std::string_view query, std::uint64_t positive_index,
                            std::uint64_t negative_index, float learning_rate);

// The episodic vector that overlaps the text's hypervector most.
Result<std::uint64_t> prepare_calibration(const TesselClient& client, std::string_view text);

// A copy of the current mask (its read lock taken for the copy).
Result<Tensor> get_retrieval_mask(const Adapter& adapter);
// Replaces the mask; its shape must be [hyper_dim].
Result<void> set_retrieval_mask(const Adapter& adapter, Tensor mask);

std::array<const Tensor*, 10> adapter_parameters(const Adapter& adapter);
Result<void> set_adapter_parameter(Adapter& adapter, std::size_t index, Tensor value);

// Σ q_i·x_i·w_i over i < n in single precision.
float weighted_overlap(std::span<const float> q, std::span<const float> x, std::span<const float> w, std::size_t n);

// One Adam update (β 0.9 and 0.999, ε 1e-8, decay 1e-4 added to the
// gradient) of a parameter's flat values.
void adam_step(AdamState& state, std::span<float> values, std::span<const float> gradient, float learning_rate);

// The mask rule: where u_i > 0 the value shrinks by 5 % of itself times u_i,
// where u_i < 0 it grows by 5 % of its distance to 1 times |u_i|; every value
// then clamped to [0.001, 1].
std::vector<float> mask_update(std::span<const float> mask, std::span<const float> u);

// The gate network computed by hand over flat lists for one mean token
// vector x, with the values the backward pass needs.
struct GatePass {
  std::vector<float> x, h1, n, a, g, w;
  float mu = 0.0f;
  float s = 0.0f;       // 1 / √(variance + 1e-5)
  float bypass = 0.0f;  // ln(1 + e^r)
  float r = 0.0f;
};

// Fails with ValidationError when a parameter, the mask or x is shorter than
// the adapter's sizes call for.
Result<GatePass> gate_forward(const Adapter& adapter, std::span<const float> mask, std::span<const float> x);

// The ten gradients (slot order) from the feedback signal u: the gate's
// gradients start from u where 0.001 < w < 1 of this pass, 0 elsewhere.
std::array<std::vector<float>, 10> gate_backward(const Adapter& adapter, const GatePass& pass,
                                                 std::span<const float> mask, std::span<const float> u);

}  // namespace tessel
