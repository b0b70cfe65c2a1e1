#include <fmt/format.h>

#include <cstring>

#include "tessel/engine.hpp"

namespace tessel {

Result<std::shared_ptr<Embedder>> load_embedder(const std::filesystem::path& runtime_library,
                                                const std::filesystem::path& model,
                                                const std::filesystem::path& tokenizer_path) {
  auto runtime = onnx::load_runtime(runtime_library);
  if (!runtime)
    return std::unexpected(errors::ModelError{fmt::format("Failed to load ONNX Runtime: {}", runtime.error())});
  auto session = onnx::Session::create(*runtime, model, kIntraOpThreads);
  if (!session) return std::unexpected(errors::ModelError{session.error()});
  auto tokenizer = Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) return std::unexpected(errors::TokenizerError{tokenizer.error()});
  tokenizer->set_engine_overrides(kTokenLimit);
  return std::make_shared<Embedder>(std::move(*session), std::move(*tokenizer));
}

Result<TokenBatch> embed_texts(const TesselClient& engine, std::span<const std::string> texts) {
  if (!engine.embedder) return std::unexpected(errors::ModelError{"No sentence model loaded"});
  return embed_texts(*engine.embedder, texts);
}

Result<TokenBatch> embed_texts(const Embedder& embedder, std::span<const std::string> texts) {
  if (texts.empty()) return TokenBatch{};
  auto encodings = embedder.tokenizer.encode_batch(texts, true);
  if (!encodings) return std::unexpected(errors::TokenizerError{encodings.error()});
  const std::size_t batch = encodings->size();
  const std::size_t positions = (*encodings)[0].ids.size();
  std::vector<std::int64_t> ids(batch * positions, 0);
  std::vector<std::int64_t> mask(batch * positions, 0);
  for (std::size_t b = 0; b < batch; ++b) {
    const Encoding& e = (*encodings)[b];
    if (e.ids.size() != positions || e.attention_mask.size() != positions) {
      return std::unexpected(errors::ModelError{"Encodings of one batch differ in length"});
    }
    for (std::size_t t = 0; t < positions; ++t) {
      ids[b * positions + t] = e.ids[t];
      mask[b * positions + t] = e.attention_mask[t];
    }
  }

  onnx::Output output;
  {
    auto session = embedder.session.lock();
    if (!session) return std::unexpected(errors::ModelError{session.error()});
    auto run = (**session)->run(ids, mask, static_cast<std::int64_t>(batch), static_cast<std::int64_t>(positions),
                                "last_hidden_state");
    if (!run) return std::unexpected(errors::ModelError{run.error()});
    output = std::move(*run);
  }
  if (!output.found) return std::unexpected(errors::ModelError{"Model output 'last_hidden_state' not found"});
  if (!output.is_float) {
    return std::unexpected(
        errors::ModelError{"Failed to extract output tensor: the output's elements are not 32-bit floats"});
  }
  const auto& shape = output.shape;
  if (shape.size() != 3)
    return std::unexpected(errors::ModelError{fmt::format("Expected 3D output tensor, got {}D", shape.size())});
  if (shape[0] != static_cast<std::int64_t>(batch)) {
    return std::unexpected(
        errors::ModelError{fmt::format("Output batch size mismatch: expected {}, got {}", batch, shape[0])});
  }
  if (shape[2] != static_cast<std::int64_t>(kModelWidth)) {
    return std::unexpected(errors::ModelError{
        fmt::format("Output embedding dimension mismatch: expected {}, got {}", kModelWidth, shape[2])});
  }
  // The output must hold a vector for every input position: a model that
  // returns fewer positions would have us read past its data.
  if (shape[1] < static_cast<std::int64_t>(positions)) {
    return std::unexpected(errors::ModelError{
        fmt::format("Output sequence length mismatch: expected at least {}, got {}", positions, shape[1])});
  }
  const auto out_positions = static_cast<std::size_t>(shape[1]);
  TokenBatch result(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    result[b].resize(positions);
    for (std::size_t t = 0; t < positions; ++t) {
      const float* src = output.values.data() + (b * out_positions + t) * kModelWidth;
      result[b][t].assign(src, src + kModelWidth);
    }
  }
  return result;
}

Result<std::vector<std::vector<float>>> sequence_tokens(const TesselClient& engine, const TokenBatch& tokens,
                                                        std::span<const std::string> texts) {
  const Projector& projector = *engine.projector;
  const Sequencer& sequencer = *engine.sequencer;
  std::vector<std::vector<float>> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& entry = tokens[i];
    if (entry.empty()) {
      out.emplace_back(static_cast<std::size_t>(engine.config.hyper_dim), 0.0f);
      continue;
    }
    const std::size_t p = entry.size();
    const std::size_t d = entry[0].size();
    if (d != projector.input_dim) return std::unexpected(errors::DimensionMismatch{projector.input_dim, d});
    std::vector<float> x(p * d);
    for (std::size_t t = 0; t < p; ++t) {
      if (entry[t].size() != d)
        return std::unexpected(errors::TensorError{"token vectors of one text differ in width"});
      std::memcpy(x.data() + t * d, entry[t].data(), d * sizeof(float));
    }
    const std::size_t h = projector.hyper_dim;
    if (projector.weight.data.size() != h * d)
      return std::unexpected(errors::TensorError{"projector weight has the wrong size"});
    Tensor projected{{1, p, h}, std::vector<float>(p * h)};
    project_rows(projector, x, p, projected.data);
    auto binary = kwta_binarize(projected, projector.k);
    if (!binary) return std::unexpected(binary.error());
    const std::string_view text = i < texts.size() ? std::string_view(texts[i]) : std::string_view();
    auto hv = sequencer.combine(binary->data, p, text);
    if (!hv) return std::unexpected(hv.error());
    out.push_back(std::move(*hv));
  }
  return out;
}

}  // namespace tessel
