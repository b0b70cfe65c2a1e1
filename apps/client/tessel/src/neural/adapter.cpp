#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "neural/random.hpp"
#include "tessel/neural.hpp"

namespace tessel {

namespace {

Tensor filled(std::vector<std::size_t> shape, float value) {
  std::size_t n = 0;
  shape_elements(shape, n);
  return Tensor{std::move(shape), std::vector<float>(n, value)};
}

Tensor normal(std::vector<std::size_t> shape, double stddev) {
  std::size_t n = 0;
  shape_elements(shape, n);
  Tensor t{std::move(shape), std::vector<float>(n)};
  std::normal_distribution<double> dist(0.0, stddev);
  auto& gen = neural::generator();
  for (float& v : t.data) v = static_cast<float>(dist(gen));
  return t;
}

}  // namespace

Result<std::shared_ptr<Adapter>> init_adapter(std::uint64_t d, std::uint64_t h) {
  auto a = std::make_shared<Adapter>();
  a->w_content = filled({1}, 1.0f);
  a->w_time = filled({1}, 0.5f);
  a->w_type = filled({1}, 0.5f);
  a->bypass_strength = filled({1}, 0.1f);
  a->gate_linear1_weight = normal({d, d}, static_cast<double>(0.01f));
  a->gate_linear1_bias = filled({d}, 0.0f);
  a->gate_ln_weight = filled({d}, 1.0f);
  a->gate_ln_bias = filled({d}, 0.0f);
  const float glorot = 0.1f * std::sqrt(2.0f / static_cast<float>(h + d));
  a->gate_linear2_weight = normal({h, d}, static_cast<double>(glorot));
  a->gate_linear2_bias = filled({h}, 3.0f);
  **a->retrieval_mask->write() = filled({h}, 0.9f);
  a->input_dim = d;
  a->hyper_dim = h;
  return a;
}

Result<Tensor> adapter_forward(const Adapter& adapter, const Tensor& query) {
  auto mask_guard = adapter.retrieval_mask->read();
  if (!mask_guard) {
    return std::unexpected(
        EngineError::validation(fmt::format("Failed to read retrieval_mask: {}", mask_guard.error())));
  }
  const Tensor& mask = **mask_guard;
  const std::size_t d = adapter.input_dim;
  const std::size_t h = adapter.hyper_dim;

  // Rows of the query, positions averaged when there are any.
  std::size_t batch = 0;
  std::vector<float> x;
  if (query.rank() == 2) {
    if (query.dim(1) != d) return std::unexpected(errors::DimensionMismatch{d, query.dim(1)});
    batch = query.dim(0);
    x = query.data;
  } else if (query.rank() == 3) {
    if (query.dim(2) != d) return std::unexpected(errors::DimensionMismatch{d, query.dim(2)});
    batch = query.dim(0);
    const std::size_t p = query.dim(1);
    x.assign(batch * d, 0.0f);
    for (std::size_t b = 0; b < batch; ++b) {
      for (std::size_t t = 0; t < p; ++t)
        for (std::size_t i = 0; i < d; ++i) x[b * d + i] += query.data[(b * p + t) * d + i];
      for (std::size_t i = 0; i < d; ++i) x[b * d + i] /= static_cast<float>(p);
    }
  } else {
    return std::unexpected(
        EngineError::validation(fmt::format("Expected 2D or 3D query tensor, got {}D", query.rank())));
  }
  if (adapter.gate_linear1_weight.data.size() != d * d || adapter.gate_linear1_bias.data.size() != d ||
      adapter.gate_ln_weight.data.size() != d || adapter.gate_ln_bias.data.size() != d ||
      adapter.gate_linear2_weight.data.size() != h * d || adapter.gate_linear2_bias.data.size() != h ||
      mask.data.size() != h || adapter.bypass_strength.data.size() != 1) {
    return std::unexpected(errors::TensorError{"adapter tensors do not match the adapter's sizes"});
  }

  // Gate network.
  std::vector<float> hidden(batch * d);
  matmul_transposed(x, adapter.gate_linear1_weight.data, batch, d, d, hidden);
  for (std::size_t b = 0; b < batch; ++b) {
    float* row = &hidden[b * d];
    for (std::size_t i = 0; i < d; ++i) row[i] += adapter.gate_linear1_bias.data[i];
    float mean = 0.0f;
    for (std::size_t i = 0; i < d; ++i) mean += row[i];
    mean /= static_cast<float>(d);
    float var = 0.0f;
    for (std::size_t i = 0; i < d; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= static_cast<float>(d);
    const float denom = std::sqrt(var + 0.00001f);
    for (std::size_t i = 0; i < d; ++i) {
      const float n = (row[i] - mean) / denom * adapter.gate_ln_weight.data[i] + adapter.gate_ln_bias.data[i];
      row[i] = std::max(n, 0.0f);
    }
  }
  std::vector<float> z(batch * h);
  // A query's one row: its widest product spread over the pool.
  if (batch == 1) {
    matmul_transposed_row(hidden, adapter.gate_linear2_weight.data, d, h, z);
  } else {
    matmul_transposed(hidden, adapter.gate_linear2_weight.data, batch, d, h, z);
  }

  const float r = adapter.bypass_strength.data[0];
  const float bypass = std::log1p(std::exp(r));
  Tensor out;
  out.shape = batch == 1 ? std::vector<std::size_t>{h} : std::vector<std::size_t>{batch, h};
  out.data.resize(batch * h);
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t i = 0; i < h; ++i) {
      const float zi = z[b * h + i] + adapter.gate_linear2_bias.data[i];
      const float g = 1.0f / (1.0f + std::exp(-zi));
      const float m = std::clamp(mask.data[i], 0.001f, 1.0f);
      out.data[b * h + i] = std::clamp(m * (0.5f * g + 0.5f) + bypass * g, 0.001f, 1.0f);
    }
  }
  return out;
}

Result<Tensor> load_named_tensor(const safetensors::File& file, std::string_view name) {
  const safetensors::TensorInfo* info = file.find(name);
  if (info == nullptr) {
    return std::unexpected(errors::ModelError{fmt::format("Missing tensor '{}': tensor `{}` not found", name, name)});
  }
  const auto bytes = file.data(*info);
  Tensor t;
  t.shape = info->shape;
  t.data.resize(bytes.size() / 4);
  if (!t.data.empty()) std::memcpy(t.data.data(), bytes.data(), t.data.size() * 4);
  std::size_t n = 0;
  if (!shape_elements(t.shape, n) || n != t.data.size()) {
    return std::unexpected(errors::TensorError{
        fmt::format("shape {} wants {} elements, the data holds {}", shape_text(t.shape), n, t.data.size())});
  }
  return t;
}

}  // namespace tessel
