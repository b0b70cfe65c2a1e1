#include "tessel/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <tuple>

#include "support/json/record.hpp"

namespace tessel {

namespace json = support::json;

namespace {

// The record reader and writer work on any type that declares its members;
// SavedConfig keeps its plain form and lends them through this view.
struct SavedConfigRecord;

template <class M>
constexpr json::Field<SavedConfigRecord, M> f(std::string_view name, M EngineConfig::*member, unsigned bits = 0);
template <class M>
constexpr json::Field<SavedConfigRecord, M> s(std::string_view name, M SavedConfig::*member);

struct SavedConfigRecord : SavedConfig {
  static constexpr std::string_view json_name = "SavedConfig";
  // The members in the order config.json lists them. The last five
  // configuration keys arrived later and fall back to their built-in values.
  static constexpr auto json_fields() {
    using C = EngineConfig;
    using S = SavedConfig;
    namespace flags = json::flags;
    return std::tuple{
        f("input_dim", &C::input_dim),
        f("hyper_dim", &C::hyper_dim),
        f("sparsity", &C::sparsity),
        f("max_sequence", &C::max_sequence),
        f("block_size", &C::block_size),
        f("block_stride", &C::block_stride),
        f("learning_rate", &C::learning_rate),
        f("triplet_margin", &C::triplet_margin),
        f("batch_size", &C::batch_size),
        f("model_id", &C::model_id),
        f("source_sparsity", &C::source_sparsity),
        f("source_header_tokens", &C::source_header_tokens),
        f("source_weight", &C::source_weight),
        f("resonance_kernel", &C::resonance_kernel, flags::required),
        f("adaptive_sparsity_low", &C::adaptive_sparsity_low),
        f("adaptive_sparsity_high", &C::adaptive_sparsity_high),
        f("neighbor_window", &C::neighbor_window),
        f("sigmoid_z_center", &C::sigmoid_z_center),
        f("sigmoid_slope_z", &C::sigmoid_slope_z),
        f("multi_hop_enabled", &C::multi_hop_enabled),
        f("hop_depth", &C::hop_depth),
        f("hop_weight", &C::hop_weight),
        f("hop_seed_count", &C::hop_seed_count),
        f("long_query_overlap", &C::long_query_overlap),
        f("score_exponent", &C::score_exponent),
        f("rejection_threshold", &C::rejection_threshold),
        f("directive_similarity_threshold", &C::directive_similarity_threshold),
        f("dedupe_threshold", &C::dedupe_threshold),
        f("directive_cache_size", &C::directive_cache_size),
        f("reconstruction_cache_ttl", &C::reconstruction_cache_ttl),
        f("source_diversity_enabled", &C::source_diversity_enabled),
        f("chat_source_decay", &C::chat_source_decay),
        f("standard_source_decay", &C::standard_source_decay),
        f("bm25_rerank_enabled", &C::bm25_rerank_enabled, flags::defaulted),
        f("bm25_alpha", &C::bm25_alpha, flags::defaulted),
        f("bm25_k1", &C::bm25_k1, flags::defaulted),
        f("bm25_b", &C::bm25_b, flags::defaulted),
        f("episodic_cold_start_threshold", &C::episodic_cold_start_threshold, flags::defaulted),
        s("bicameral_mode", &S::bicameral_mode),
        s("model_version", &S::model_version),
        s("backbone", &S::backbone),
        s("saved_timestamp", &S::saved_timestamp),
    };
  }
};

template <class M>
constexpr json::Field<SavedConfigRecord, M> f(std::string_view name, M EngineConfig::*member, unsigned bits) {
  return json::Field<SavedConfigRecord, M>{name, static_cast<M SavedConfigRecord::*>(member), bits};
}
template <class M>
constexpr json::Field<SavedConfigRecord, M> s(std::string_view name, M SavedConfig::*member) {
  return json::Field<SavedConfigRecord, M>{name, static_cast<M SavedConfigRecord::*>(member), 0};
}

// Every 32-bit float of the configuration with its key, for the finiteness
// check after reading.
template <class Fn>
void each_float(const EngineConfig& c, Fn&& fn) {
  fn("sparsity", c.sparsity);
  fn("learning_rate", c.learning_rate);
  fn("triplet_margin", c.triplet_margin);
  fn("source_sparsity", c.source_sparsity);
  fn("source_weight", c.source_weight);
  for (float v : c.resonance_kernel) fn("resonance_kernel", v);
  fn("adaptive_sparsity_low", c.adaptive_sparsity_low);
  fn("adaptive_sparsity_high", c.adaptive_sparsity_high);
  fn("sigmoid_z_center", c.sigmoid_z_center);
  fn("sigmoid_slope_z", c.sigmoid_slope_z);
  fn("hop_weight", c.hop_weight);
  fn("long_query_overlap", c.long_query_overlap);
  fn("rejection_threshold", c.rejection_threshold);
  fn("directive_similarity_threshold", c.directive_similarity_threshold);
  fn("dedupe_threshold", c.dedupe_threshold);
  fn("chat_source_decay", c.chat_source_decay);
  fn("standard_source_decay", c.standard_source_decay);
  fn("bm25_alpha", c.bm25_alpha);
  fn("bm25_k1", c.bm25_k1);
  fn("bm25_b", c.bm25_b);
}

}  // namespace

std::string render_saved_config(const SavedConfig& saved) {
  SavedConfigRecord record;
  static_cast<SavedConfig&>(record) = saved;
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  json::Codec<SavedConfigRecord>::write(w, record);
  return out;
}

Result<SavedConfig> parse_saved_config(std::string_view text) {
  auto read = json::read_from_text<SavedConfigRecord>(text);
  if (!read) {
    return std::unexpected(errors::ConfigError{fmt::format("Failed to parse config.json: {}", read.error().display())});
  }
  SavedConfig saved = std::move(*read);
  std::string fault;
  each_float(saved, [&](std::string_view key, float v) {
    if (fault.empty() && !std::isfinite(v)) {
      fault = fmt::format("`{}` is not a finite 32-bit float", key);
    }
  });
  if (fault.empty() && saved.batch_size == 0) fault = "`batch_size` must be at least 1";
  if (!fault.empty()) {
    return std::unexpected(errors::ConfigError{fmt::format("Failed to parse config.json: {}", fault)});
  }
  return saved;
}

}  // namespace tessel
