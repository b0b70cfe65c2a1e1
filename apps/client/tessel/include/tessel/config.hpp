// The engine's tuning values and their file, config.json in the index root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/error.hpp"

namespace tessel {

struct EngineConfig {
  std::uint64_t input_dim = 768;
  std::uint64_t hyper_dim = 8192;
  float sparsity = 0.05f;
  std::uint64_t max_sequence = 256;
  std::uint64_t block_size = 512;
  std::uint64_t block_stride = 256;
  float learning_rate = 0.001f;
  float triplet_margin = 1.0f;
  std::uint64_t batch_size = 8;
  std::string model_id = "sentence-transformers/all-mpnet-base-v2";
  float source_sparsity = 0.02f;
  std::uint64_t source_header_tokens = 100;
  float source_weight = 0.2f;
  std::vector<float> resonance_kernel{0.0157f, 0.045f, 1.4773f, 0.045f, 0.0157f};
  float adaptive_sparsity_low = 0.05f;
  float adaptive_sparsity_high = 0.08f;
  std::uint64_t neighbor_window = 1;
  float sigmoid_z_center = 25.98f;
  float sigmoid_slope_z = 0.8586f;
  bool multi_hop_enabled = true;
  std::uint64_t hop_depth = 1;
  float hop_weight = 0.2f;
  std::uint64_t hop_seed_count = 2;
  float long_query_overlap = 0.25f;
  std::int32_t score_exponent = 1;
  float rejection_threshold = 0.25f;
  float directive_similarity_threshold = 0.3f;
  float dedupe_threshold = 0.85f;
  std::uint64_t directive_cache_size = 100;
  std::uint64_t reconstruction_cache_ttl = 3600;
  bool source_diversity_enabled = true;
  float chat_source_decay = 0.955f;
  float standard_source_decay = 0.98f;
  bool bm25_rerank_enabled = true;
  float bm25_alpha = 0.7f;
  float bm25_k1 = 1.2f;
  float bm25_b = 0.75f;
  std::uint64_t episodic_cold_start_threshold = 50;

  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// config.json: the configuration's 38 values followed by four of the save.
struct SavedConfig : EngineConfig {
  bool bicameral_mode = true;
  std::string model_version = "11.0";
  std::string backbone;
  std::uint64_t saved_timestamp = 0;
};

inline constexpr std::string_view kModelVersion = "11.0";

// The pretty form written to config.json (two-space indent, no final line
// break).
std::string render_saved_config(const SavedConfig& saved);

// Reads config.json's text. A rejected text gives ConfigError "Failed to
// parse config.json: {}" naming the fault (with its line and column where
// the reader has one). Values that do not fit a 32-bit float as a finite
// number, and a batch size of 0, are refused as well: they could not be
// written back or used.
Result<SavedConfig> parse_saved_config(std::string_view text);

}  // namespace tessel
