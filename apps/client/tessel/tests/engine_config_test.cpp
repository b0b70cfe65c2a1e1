// config.json: its fixed layout, the read-back, and the texts it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tessel/config.hpp"

namespace {

using tessel::EngineConfig;
using tessel::SavedConfig;

SavedConfig builtin_saved(std::uint64_t ts = 1700000000) {
  SavedConfig s;
  s.backbone = s.model_id;
  s.saved_timestamp = ts;
  return s;
}

TEST(EngineConfigFile, BuiltInConfigurationRendersTheFixedLayoutLineByLine) {
  const std::string expected =
      "{\n"
      "  \"input_dim\": 768,\n"
      "  \"hyper_dim\": 8192,\n"
      "  \"sparsity\": 0.05,\n"
      "  \"max_sequence\": 256,\n"
      "  \"block_size\": 512,\n"
      "  \"block_stride\": 256,\n"
      "  \"learning_rate\": 0.001,\n"
      "  \"triplet_margin\": 1.0,\n"
      "  \"batch_size\": 8,\n"
      "  \"model_id\": \"sentence-transformers/all-mpnet-base-v2\",\n"
      "  \"source_sparsity\": 0.02,\n"
      "  \"source_header_tokens\": 100,\n"
      "  \"source_weight\": 0.2,\n"
      "  \"resonance_kernel\": [\n"
      "    0.0157,\n"
      "    0.045,\n"
      "    1.4773,\n"
      "    0.045,\n"
      "    0.0157\n"
      "  ],\n"
      "  \"adaptive_sparsity_low\": 0.05,\n"
      "  \"adaptive_sparsity_high\": 0.08,\n"
      "  \"neighbor_window\": 1,\n"
      "  \"sigmoid_z_center\": 25.98,\n"
      "  \"sigmoid_slope_z\": 0.8586,\n"
      "  \"multi_hop_enabled\": true,\n"
      "  \"hop_depth\": 1,\n"
      "  \"hop_weight\": 0.2,\n"
      "  \"hop_seed_count\": 2,\n"
      "  \"long_query_overlap\": 0.25,\n"
      "  \"score_exponent\": 1,\n"
      "  \"rejection_threshold\": 0.25,\n"
      "  \"directive_similarity_threshold\": 0.3,\n"
      "  \"dedupe_threshold\": 0.85,\n"
      "  \"directive_cache_size\": 100,\n"
      "  \"reconstruction_cache_ttl\": 3600,\n"
      "  \"source_diversity_enabled\": true,\n"
      "  \"chat_source_decay\": 0.955,\n"
      "  \"standard_source_decay\": 0.98,\n"
      "  \"bm25_rerank_enabled\": true,\n"
      "  \"bm25_alpha\": 0.7,\n"
      "  \"bm25_k1\": 1.2,\n"
      "  \"bm25_b\": 0.75,\n"
      "  \"episodic_cold_start_threshold\": 50,\n"
      "  \"bicameral_mode\": true,\n"
      "  \"model_version\": \"11.0\",\n"
      "  \"backbone\": \"sentence-transformers/all-mpnet-base-v2\",\n"
      "  \"saved_timestamp\": 1700000000\n"
      "}";
  EXPECT_EQ(tessel::render_saved_config(builtin_saved()), expected);
}

TEST(EngineConfigFile, EmptyKernelNegativeExponentAndEscapesRender) {
  SavedConfig s = builtin_saved(0);
  s.resonance_kernel.clear();
  s.score_exponent = -3;
  s.model_id = "a\"b\\c";
  s.backbone = s.model_id;
  const std::string text = tessel::render_saved_config(s);
  EXPECT_NE(text.find("\n  \"resonance_kernel\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"score_exponent\": -3,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"model_id\": \"a\\\"b\\\\c\",\n"), std::string::npos);
  auto back = tessel::parse_saved_config(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(static_cast<const EngineConfig&>(*back), static_cast<const EngineConfig&>(s));
}

TEST(EngineConfigFile, WrittenConfigurationReadsBackTheSame) {
  SavedConfig s = builtin_saved();
  s.sparsity = 0.1f;
  s.resonance_kernel = {1e-7f, 3.4e38f, -2.5f};
  s.multi_hop_enabled = false;
  auto back = tessel::parse_saved_config(tessel::render_saved_config(s));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(static_cast<const EngineConfig&>(*back), static_cast<const EngineConfig&>(s));
  EXPECT_EQ(back->saved_timestamp, 1700000000u);
}

// Replaces `"key": old` by `"key": value` in the built-in text, or removes the
// member when value is empty.
std::string with_member(std::string text, const std::string& key, const std::string& value) {
  const std::string lead = "\n  \"" + key + "\": ";
  const auto at = text.find(lead);
  EXPECT_NE(at, std::string::npos) << key;
  auto end = text.find('\n', at + 1);
  if (key == "resonance_kernel") end = text.find("\n  ]", at) + 4;
  const bool last = text[end - 1] != ',';
  if (value.empty()) {
    text.erase(at, end - at);
    if (last) text.erase(text.rfind(',', at), 1);
  } else {
    text.replace(at, end - at, lead + value + (last ? "" : ","));
  }
  return text;
}

TEST(EngineConfigFile, AcceptedVariants) {
  const std::string base = tessel::render_saved_config(builtin_saved());
  struct Case {
    const char* name;
    std::string text;
    void (*check)(const SavedConfig&);
  };
  const Case cases[] = {
      {"integer for a float", with_member(base, "triplet_margin", "2"),
       [](const SavedConfig& c) { EXPECT_EQ(c.triplet_margin, 2.0f); }},
      {"trailing line breaks", base + "\n\r\n\t ", [](const SavedConfig& c) { EXPECT_EQ(c.hyper_dim, 8192u); }},
      {"unknown key ignored", with_member(base, "hop_depth", "1, \"future_knob\": [1, {\"x\": null}]"),
       [](const SavedConfig& c) { EXPECT_EQ(c.hop_depth, 1u); }},
      {"bicameral false is read", with_member(base, "bicameral_mode", "false"),
       [](const SavedConfig& c) { EXPECT_FALSE(c.bicameral_mode); }},
      {"late keys default",
       with_member(with_member(with_member(with_member(with_member(base, "bm25_rerank_enabled", ""), "bm25_alpha", ""),
                                           "bm25_k1", ""),
                               "bm25_b", ""),
                   "episodic_cold_start_threshold", ""),
       [](const SavedConfig& c) {
         EXPECT_TRUE(c.bm25_rerank_enabled);
         EXPECT_EQ(c.bm25_alpha, 0.7f);
         EXPECT_EQ(c.bm25_k1, 1.2f);
         EXPECT_EQ(c.bm25_b, 0.75f);
         EXPECT_EQ(c.episodic_cold_start_threshold, 50u);
       }},
      {"empty kernel", with_member(base, "resonance_kernel", "[]"),
       [](const SavedConfig& c) { EXPECT_TRUE(c.resonance_kernel.empty()); }},
      {"largest finite float", with_member(base, "bm25_k1", "3.4028234e38"),
       [](const SavedConfig& c) { EXPECT_TRUE(std::isfinite(c.bm25_k1)); }},
  };
  for (const auto& c : cases) {
    auto r = tessel::parse_saved_config(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    c.check(*r);
  }
}

TEST(EngineConfigFile, RejectedTextsNameTheFault) {
  const std::string base = tessel::render_saved_config(builtin_saved());
  struct Case {
    const char* name;
    std::string text;
    std::string fragment;
  };
  const Case cases[] = {
      {"missing saved_timestamp", with_member(base, "saved_timestamp", ""), "missing field `saved_timestamp`"},
      {"missing required config key", with_member(base, "hop_weight", ""), "missing field `hop_weight`"},
      {"fraction for an integer", with_member(base, "input_dim", "768.0"), "expected u64"},
      {"negative integer", with_member(base, "input_dim", "-1"), "expected u64"},
      {"null for a float", with_member(base, "sparsity", "null"), "expected f32"},
      {"string for a number", with_member(base, "batch_size", "\"8\""), "expected u64"},
      {"exponent out of i32", with_member(base, "score_exponent", "2147483648"), "i32"},
      {"repeated key", with_member(base, "hop_depth", "1, \"hop_depth\": 2"), "duplicate field `hop_depth`"},
      {"second value after the object", base + " {}", "trailing characters"},
      {"non-finite after narrowing", with_member(base, "sparsity", "1e39"), "`sparsity` is not a finite 32-bit float"},
      {"non-finite kernel entry", with_member(base, "resonance_kernel", "[1, -1e39]"), "`resonance_kernel`"},
      {"zero batch size", with_member(base, "batch_size", "0"), "`batch_size` must be at least 1"},
      {"not an object", "[]", "Failed to parse config.json"},
  };
  for (const auto& c : cases) {
    auto r = tessel::parse_saved_config(c.text);
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().is<tessel::errors::ConfigError>()) << c.name;
    const std::string shown = r.error().display();
    EXPECT_EQ(shown.rfind("Configuration error: Failed to parse config.json: ", 0), 0u) << c.name << ": " << shown;
    EXPECT_NE(shown.find(c.fragment), std::string::npos) << c.name << ": " << shown;
  }
}

TEST(EngineConfigFile, MissingKeyErrorCarriesLineAndColumn) {
  const std::string text = with_member(tessel::render_saved_config(builtin_saved()), "saved_timestamp", "");
  auto r = tessel::parse_saved_config(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find(" at line 49 column 1"), std::string::npos) << r.error().display();
}

}  // namespace
