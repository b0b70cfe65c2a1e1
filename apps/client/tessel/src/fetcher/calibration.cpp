#include "tessel/calibration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fetcher/white_space.hpp"
#include "support/unicode.hpp"
#include "tessel/disk_manager.hpp"

namespace tessel {

namespace {

EngineError lock_failure(std::string_view what, const std::string& reason) {
  return EngineError::validation(fmt::format("Failed to acquire {}: {}", what, reason));
}

float clamp_weight(float v) {
  return std::min(1.0f, std::max(0.001f, v));
}

float sigmoid(float z) {
  return 1.0f / (1.0f + std::exp(-z));
}

// 32-bit power by repeated multiplication.
float powu(float x, std::uint64_t n) {
  float r = 1.0f;
  while (n != 0) {
    if ((n & 1) != 0) r *= x;
    n >>= 1;
    if (n != 0) x *= x;
  }
  return r;
}

// The query's token rows as a (1, T, E) tensor, and their mean (E values).
struct QueryRows {
  Tensor tensor;
  std::vector<float> mean;
};

Result<QueryRows> query_rows(const std::vector<std::vector<float>>& rows) {
  QueryRows out;
  const std::size_t t = rows.size();
  const std::size_t e = rows.front().size();
  out.tensor.shape = {1, t, e};
  out.tensor.data.reserve(t * e);
  for (const auto& row : rows) out.tensor.data.insert(out.tensor.data.end(), row.begin(), row.end());
  if (out.tensor.data.size() != t * e) {
    return std::unexpected(
        errors::TensorError{fmt::format("shape {} wants {} elements, the token rows hold {}",
                                        shape_text(out.tensor.shape), t * e, out.tensor.data.size())});
  }
  out.mean.assign(e, 0.0f);
  for (const auto& row : rows)
    for (std::size_t k = 0; k < e; ++k) out.mean[k] += row[k];
  for (float& v : out.mean) v /= static_cast<float>(t);
  return out;
}

struct EncodedQuery {
  TokenBatch tokens;
  std::vector<float> hyper;
};

Result<EncodedQuery> encode(const TesselClient& client, std::string_view text, const char* encode_failure,
                            const char* sequence_failure) {
  const std::string texts[1] = {std::string(text)};
  auto tokens = embed_texts(client, texts);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty() || tokens->front().empty()) return std::unexpected(EngineError::validation(encode_failure));
  auto hyper = sequence_tokens(client, *tokens, texts);
  if (!hyper) return std::unexpected(hyper.error());
  if (hyper->empty()) return std::unexpected(EngineError::validation(sequence_failure));
  EncodedQuery out;
  out.hyper = std::move(hyper->front());
  out.tokens = std::move(*tokens);
  return out;
}

}  // namespace

Result<Tensor> get_retrieval_mask(const Adapter& adapter) {
  auto guard = adapter.retrieval_mask->read();
  if (!guard)
    return std::unexpected(EngineError::validation(fmt::format("Failed to read retrieval_mask: {}", guard.error())));
  return **guard;
}

Result<void> set_retrieval_mask(const Adapter& adapter, Tensor mask) {
  auto guard = adapter.retrieval_mask->write();
  if (!guard)
    return std::unexpected(EngineError::validation(fmt::format("Failed to write retrieval_mask: {}", guard.error())));
  std::size_t n = 0;
  const bool counted = shape_elements(mask.shape, n);
  if (mask.shape.size() != 1 || mask.shape[0] != adapter.hyper_dim || mask.data.size() != adapter.hyper_dim) {
    return std::unexpected(
        errors::DimensionMismatch{static_cast<std::size_t>(adapter.hyper_dim), counted ? n : mask.data.size()});
  }
  **guard = std::move(mask);
  return {};
}

std::array<const Tensor*, 10> adapter_parameters(const Adapter& a) {
  return {&a.w_content,         &a.w_time,         &a.w_type,       &a.bypass_strength,     &a.gate_linear1_weight,
          &a.gate_linear1_bias, &a.gate_ln_weight, &a.gate_ln_bias, &a.gate_linear2_weight, &a.gate_linear2_bias};
}

Result<void> set_adapter_parameter(Adapter& a, std::size_t index, Tensor value) {
  Tensor* slots[10] = {
      &a.w_content,         &a.w_time,         &a.w_type,       &a.bypass_strength,     &a.gate_linear1_weight,
      &a.gate_linear1_bias, &a.gate_ln_weight, &a.gate_ln_bias, &a.gate_linear2_weight, &a.gate_linear2_bias};
  if (index >= 10) {
    return std::unexpected(EngineError::validation(fmt::format("Invalid parameter index: {} (expected 0-9)", index)));
  }
  *slots[index] = std::move(value);
  return {};
}

float weighted_overlap(std::span<const float> q, std::span<const float> x, std::span<const float> w, std::size_t n) {
  n = std::min({n, q.size(), x.size(), w.size()});
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += q[i] * x[i] * w[i];
  return sum;
}

void adam_step(AdamState& state, std::span<float> p, std::span<const float> grad, float lr) {
  state.t += 1;
  const float c1 = 1.0f - powu(0.9f, state.t);
  const float c2 = 1.0f - powu(0.999f, state.t);
  const std::size_t n = std::min({p.size(), grad.size(), state.m.size(), state.v.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const float g = p[i] * 0.0001f + grad[i];
    state.m[i] = 0.9f * state.m[i] + 0.100000024f * g;
    state.v[i] = 0.999f * state.v[i] + 0.0009999871f * g * g;
    p[i] = p[i] - (state.m[i] / c1) * lr / (std::sqrt(state.v[i] / c2) + 0.00000001f);
  }
}

std::vector<float> mask_update(std::span<const float> mask, std::span<const float> u) {
  std::vector<float> out(mask.begin(), mask.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float ui = i < u.size() ? u[i] : 0.0f;
    float m = out[i];
    if (ui > 0.0f) m = m - 0.05f * ui * m;
    else if (ui < 0.0f) m = m + 0.05f * std::fabs(ui) * (1.0f - m);
    out[i] = clamp_weight(m);
  }
  return out;
}

Result<GatePass> gate_forward(const Adapter& ad, std::span<const float> mask, std::span<const float> x) {
  const std::size_t d = ad.input_dim;
  const std::size_t h = ad.hyper_dim;
  if (x.size() < d || mask.size() < h || ad.gate_linear1_weight.data.size() < d * d ||
      ad.gate_linear1_bias.data.size() < d || ad.gate_ln_weight.data.size() < d || ad.gate_ln_bias.data.size() < d ||
      ad.gate_linear2_weight.data.size() < h * d || ad.gate_linear2_bias.data.size() < h ||
      ad.bypass_strength.data.empty()) {
    return std::unexpected(EngineError::validation("Adapter parameters are shorter than the adapter's sizes"));
  }
  const float* w1 = ad.gate_linear1_weight.data.data();
  const float* w2 = ad.gate_linear2_weight.data.data();
  GatePass p;
  p.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(d));
  p.h1.resize(d);
  for (std::size_t j = 0; j < d; ++j) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < d; ++k) sum += w1[j * d + k] * p.x[k];
    p.h1[j] = ad.gate_linear1_bias.data[j] + sum;
  }
  float total = 0.0f;
  for (const float v : p.h1) total += v;
  p.mu = total / static_cast<float>(d);
  float spread = 0.0f;
  for (const float v : p.h1) spread += (v - p.mu) * (v - p.mu);
  const float var = spread / static_cast<float>(d) + 0.00001f;
  p.s = 1.0f / std::sqrt(var);
  p.n.resize(d);
  p.a.resize(d);
  for (std::size_t j = 0; j < d; ++j) {
    p.n[j] = (p.h1[j] - p.mu) * p.s * ad.gate_ln_weight.data[j] + ad.gate_ln_bias.data[j];
    p.a[j] = p.n[j] < 0.0f ? 0.0f : p.n[j];
  }
  p.r = ad.bypass_strength.data[0];
  p.bypass = std::log(1.0f + std::exp(p.r));
  p.g.resize(h);
  p.w.resize(h);
  for (std::size_t i = 0; i < h; ++i) {
    float sum = 0.0f;
    const float* row = w2 + i * d;
    for (std::size_t j = 0; j < d; ++j) sum += row[j] * p.a[j];
    const float z = ad.gate_linear2_bias.data[i] + sum;
    p.g[i] = sigmoid(z);
    p.w[i] = p.g[i] * p.bypass + (0.5f * p.g[i] + 0.5f) * clamp_weight(mask[i]);
  }
  return p;
}

std::array<std::vector<float>, 10> gate_backward(const Adapter& ad, const GatePass& p, std::span<const float> mask,
                                                 std::span<const float> u) {
  const std::size_t d = ad.input_dim;
  const std::size_t h = ad.hyper_dim;
  const float* w2 = ad.gate_linear2_weight.data.data();
  std::array<std::vector<float>, 10> grads;
  grads[0] = {0.0f};
  grads[1] = {0.0f};
  grads[2] = {0.0f};

  std::vector<float> dz(h);
  float d_bypass = 0.0f;
  const float sr = sigmoid(p.r);
  for (std::size_t i = 0; i < h; ++i) {
    const float e = (p.w[i] > 0.001f && p.w[i] < 1.0f && i < u.size()) ? u[i] : 0.0f;
    const float dg = e * p.bypass + 0.5f * clamp_weight(mask[i]) * e;
    d_bypass += e * p.g[i] * sr;
    dz[i] = dg * p.g[i] * (1.0f - p.g[i]);
  }
  grads[3] = {d_bypass};

  std::vector<float> gw2(h * d);
  std::vector<float> da(d, 0.0f);
  for (std::size_t i = 0; i < h; ++i) {
    const float dzi = dz[i];
    float* out = gw2.data() + i * d;
    const float* row = w2 + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      out[j] = dzi * p.a[j];
      da[j] += dzi * row[j];
    }
  }
  std::vector<float> dn(d);
  for (std::size_t j = 0; j < d; ++j) dn[j] = p.n[j] > 0.0f ? da[j] : 0.0f;

  std::vector<float> d_gamma(d);
  std::vector<float> d_hat(d);
  for (std::size_t j = 0; j < d; ++j) {
    d_gamma[j] = (p.h1[j] - p.mu) * p.s * dn[j];
    d_hat[j] = ad.gate_ln_weight.data[j] * dn[j];
  }
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    s1 += d_hat[j];
    s2 += (p.h1[j] - p.mu) * d_hat[j];
  }
  const float df = static_cast<float>(d);
  std::vector<float> dh(d);
  for (std::size_t j = 0; j < d; ++j) {
    dh[j] = (d_hat[j] - s1 / df - (p.h1[j] - p.mu) * p.s * p.s * s2 / df) * p.s;
  }
  std::vector<float> gw1(d * d);
  for (std::size_t j = 0; j < d; ++j)
    for (std::size_t k = 0; k < d; ++k) gw1[j * d + k] = dh[j] * p.x[k];

  grads[4] = std::move(gw1);
  grads[5] = std::move(dh);
  grads[6] = std::move(d_gamma);
  grads[7] = std::move(dn);
  grads[8] = std::move(gw2);
  grads[9] = std::move(dz);
  return grads;
}

Result<float> train_adapter(const TesselClient& client, std::string_view query, std::uint64_t positive_index,
                            std::uint64_t negative_index, float learning_rate) {
  if (support::unicode::is_blank(query)) return std::unexpected(EngineError::validation("Query text cannot be empty"));
  auto encoded = encode(client, query, "Failed to encode query", "Failed to sequence query");
  if (!encoded) return std::unexpected(encoded.error());
  const std::vector<float>& q = encoded->hyper;
  auto rows = query_rows(encoded->tokens.front());
  if (!rows) return std::unexpected(rows.error());
  const std::size_t hyper_dim = static_cast<std::size_t>(client.config.hyper_dim);

  std::vector<float> w;
  {
    auto adapter = client.adapter.read();
    if (!adapter) return std::unexpected(lock_failure("adapter read lock", adapter.error()));
    auto forward = adapter_forward(***adapter, rows->tensor);
    if (!forward) return std::unexpected(forward.error());
    w = std::move(forward->data);
  }
  std::vector<float> positive;
  std::vector<float> negative;
  {
    auto guard = client.episodic_index.read();
    if (!guard) return std::unexpected(lock_failure("episodic index read lock", guard.error()));
    if (!**guard) return std::unexpected(EngineError::empty_index());
    auto pv = get_vector_locked(***guard, static_cast<std::size_t>(positive_index));
    if (!pv) return std::unexpected(pv.error());
    auto nv = get_vector_locked(***guard, static_cast<std::size_t>(negative_index));
    if (!nv) return std::unexpected(nv.error());
    positive = std::move(*pv);
    negative = std::move(*nv);
  }
  if (w.size() != hyper_dim) return std::unexpected(errors::DimensionMismatch{hyper_dim, w.size()});
  // Every list the signal reads must cover the hypervector.
  if (q.size() < hyper_dim || positive.size() < hyper_dim || negative.size() < hyper_dim) {
    return std::unexpected(
        errors::DimensionMismatch{hyper_dim, std::min({q.size(), positive.size(), negative.size()})});
  }

  const float s_pos = weighted_overlap(q, positive, w, hyper_dim);
  const float s_neg = weighted_overlap(q, negative, w, hyper_dim);
  float loss = s_neg - s_pos + client.config.triplet_margin;
  if (!(loss > 0.0f)) loss = 0.0f;  // NaN included
  if (!(loss > 0.0f)) return loss;

  // Feedback signal from the gate as it stands.
  std::vector<float> u(hyper_dim, 0.0f);
  {
    auto adapter = client.adapter.read();
    if (!adapter) return std::unexpected(lock_failure("adapter read lock", adapter.error()));
    const Adapter& a = ***adapter;
    auto mask = get_retrieval_mask(a);
    if (!mask) return std::unexpected(mask.error());
    if (a.hyper_dim != hyper_dim) return std::unexpected(errors::DimensionMismatch{hyper_dim, a.hyper_dim});
    auto pass = gate_forward(a, mask->data, rows->mean);
    if (!pass) return std::unexpected(pass.error());
    for (std::size_t i = 0; i < hyper_dim; ++i) {
      const float active = pass->w[i] > 0.001f && pass->w[i] < 1.0f ? 1.0f : 0.0f;
      u[i] = (0.5f * pass->g[i] + 0.5f) * active * (negative[i] - positive[i]) * q[i];
    }
  }
  // The mask moves by its own rule, whatever the learning rate.
  {
    auto adapter = client.adapter.read();
    if (!adapter) return std::unexpected(lock_failure("adapter read lock", adapter.error()));
    const Adapter& a = ***adapter;
    auto mask = get_retrieval_mask(a);
    if (!mask) return std::unexpected(mask.error());
    Tensor updated{{mask->data.size()}, mask_update(mask->data, u)};
    if (auto set = set_retrieval_mask(a, std::move(updated)); !set) return std::unexpected(set.error());
    client.adapter_changes.fetch_add(1);
  }
  // Gradients through the gate with the mask just written.
  std::array<std::vector<float>, 10> grads;
  {
    auto adapter = client.adapter.read();
    if (!adapter) return std::unexpected(lock_failure("adapter read lock", adapter.error()));
    const Adapter& a = ***adapter;
    auto mask = get_retrieval_mask(a);
    if (!mask) return std::unexpected(mask.error());
    if (a.hyper_dim != hyper_dim) return std::unexpected(errors::DimensionMismatch{hyper_dim, a.hyper_dim});
    auto pass = gate_forward(a, mask->data, rows->mean);
    if (!pass) return std::unexpected(pass.error());
    grads = gate_backward(a, *pass, mask->data, u);
  }
  // Only this step shuts queries out of the adapter.
  {
    auto states = client.adam_states.write();
    if (!states) return std::unexpected(lock_failure("adam_states write lock", states.error()));
    auto adapter = client.adapter.write();
    if (!adapter) return std::unexpected(lock_failure("adapter write lock", adapter.error()));
    Adapter& a = ***adapter;
    const auto params = adapter_parameters(a);
    for (std::size_t slot = 0; slot < 10; ++slot) {
      const Tensor& current = *params[slot];
      if (current.data.size() != grads[slot].size()) continue;  // shaped otherwise: left as it is
      AdamState& state = (**states)[std::string(kAdapterParameterNames[slot])];
      if (state.m.size() != current.data.size() || state.v.size() != current.data.size()) {
        // First update of this parameter (or a parameter of another size
        // since): a fresh state.
        state =
            AdamState{std::vector<float>(current.data.size(), 0.0f), std::vector<float>(current.data.size(), 0.0f), 0};
      }
      Tensor next{current.shape, current.data};
      adam_step(state, next.data, grads[slot], learning_rate);
      if (auto set = set_adapter_parameter(a, slot, std::move(next)); !set) {
        client.adapter_changes.fetch_add(1);  // the parameters before it did change
        return std::unexpected(set.error());
      }
    }
    client.adapter_changes.fetch_add(1);
  }
  return loss;
}

Result<std::uint64_t> prepare_calibration(const TesselClient& client, std::string_view text) {
  if (support::unicode::is_blank(text)) return std::unexpected(EngineError::validation("Text cannot be empty"));
  auto encoded = encode(client, text, "Failed to encode text", "Failed to sequence text");
  if (!encoded) return std::unexpected(encoded.error());
  auto guard = client.episodic_index.read();
  if (!guard) return std::unexpected(lock_failure("episodic index read lock", guard.error()));
  if (!**guard) return std::unexpected(EngineError::validation("No matching chunks found in episodic index"));
  auto best = best_match(***guard, encoded->hyper);
  if (!best) return std::unexpected(best.error());
  if (best->empty()) return std::unexpected(EngineError::validation("No matching chunks found in episodic index"));
  return static_cast<std::uint64_t>(best->front().first);
}

}  // namespace tessel
