// Pure text rules of the engine: the strict JSON reader and the records read
// with it, the UUID forms, the BM25 term rule and the popcount kernel.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "binary_ops/popcount.hpp"
#include "json/strict_json.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/directive.hpp"
#include "tessel/inverted_index.hpp"

namespace {

using namespace tessel;

TEST(StrictJson, AcceptsOnlyWellFormedJson) {
  const char* valid[] = {"{}", " [1, 2.5, -0, 1e3, \"a\\u00e9\\ud83d\\ude00\"] ", "null", "{\"a\":{\"b\":[true,false]}}",
                         "{\"k\":1,\"k\":2}"};
  const char* invalid[] = {"", "{", "{\"a\":1,}", "[1,]", "01", "1.", "+1", "'a'", "{a:1}", "\"\\x\"", "\"\x01\"",
                           "\"\\ud800\"", "\"\xff\"", "[1] x", "NaN", "{\"a\" 1}"};
  for (const char* t : valid) EXPECT_TRUE(json::is_valid(t)) << t;
  for (const char* t : invalid) EXPECT_FALSE(json::is_valid(t)) << t;
  EXPECT_EQ(json::parse("[1] x").error(), "trailing characters at line 1 column 5");
  EXPECT_EQ(json::parse("{\n  \"a\": ?}").error(), "expected value at line 2 column 8");
  // Deep nesting is refused, not followed down the stack.
  EXPECT_FALSE(json::is_valid(std::string(100000, '[')));
}

TEST(StrictJson, IntegersKeepTheirFullRangeAndKind) {
  auto u = [](const char* t) { return json::as_u64(json::parse(t).value()); };
  auto i = [](const char* t) { return json::as_i64(json::parse(t).value()); };
  EXPECT_EQ(u("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(u("18446744073709551616"), std::nullopt);
  EXPECT_EQ(u("-1"), std::nullopt);
  EXPECT_EQ(u("7.0"), std::nullopt);
  EXPECT_EQ(u("7e0"), std::nullopt);
  EXPECT_EQ(i("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(i("1.5"), std::nullopt);
  EXPECT_EQ(u("\"7\""), std::nullopt);
}

TEST(InvertedMetadata, WrittenInFiveLinesReadInEitherForm) {
  EXPECT_EQ(serialize_inverted_metadata({2, 4, 16}), "{\n  \"n_docs\": 2,\n  \"nnz\": 4,\n  \"dim\": 16\n}");
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as 3, 1200, 8192
  };
  const Case cases[] = {
      {"[3, 1200, 8192]", nullptr},
      {"{\"dim\":8192,\"other\":[1],\"nnz\":1200,\"n_docs\":3}\n\t ", nullptr},
      {"{\"n_docs\":3,\"nnz\":1200}", "JSON error: missing field `dim`"},
      {"{\"n_docs\":3,\"nnz\":1200,\"dim\":8192,\"nnz\":1}", "JSON error: duplicate field `nnz`"},
      {"{\"n_docs\":3,\"nnz\":1200,\"dim\":8192} x", "JSON error: trailing characters at line 1 column 36"},
      {"{\"n_docs\":-3,\"nnz\":1200,\"dim\":8192}", "JSON error: invalid type for `n_docs`: expected u64"},
      {"[3, 1200]", "JSON error: invalid length 2, expected struct InvertedIndexMetadata with 3 elements"},
      {"not json", "JSON error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto meta = parse_inverted_metadata(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(meta) << c.text;
      EXPECT_EQ(meta->n_docs, 3u);
      EXPECT_EQ(meta->nnz, 1200u);
      EXPECT_EQ(meta->dim, 8192u);
    } else {
      ASSERT_FALSE(meta) << c.text;
      EXPECT_EQ(meta.error().display(), c.error);
    }
  }
}

const char* kRuleset =
    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","sequence_index":1,"total_chunks":2,"title":"T",)"
    R"("timestamp":-5,"last_modified":2000,"source_app":"app","chunk_size":512,"overlap":64,)"
    R"("chunk_start":0,"chunk_end":8,"document_length":11})";

TEST(RulesetMetadata, ReadsOnlyCompleteWellTypedRecords) {
  auto m = parse_ruleset_metadata(kRuleset);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence_index, 1u);
  EXPECT_EQ(m->timestamp, -5);
  EXPECT_EQ(m->document_length, 11u);
  EXPECT_EQ(m->source_app, "app");

  const std::string base = kRuleset;
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_TRUE(parse_ruleset_metadata(with("\"title\":\"T\",", "\"extra\":{\"x\":1},\"title\":\"T\",")));
  const std::string broken[] = {
      with("\"sequence_index\":1,", ""),                          // missing key
      with("\"sequence_index\":1,", "\"sequence_index\":1,\"sequence_index\":1,"),  // key twice
      with("\"sequence_index\":1", "\"sequence_index\":\"1\""),   // text for a number
      with("\"sequence_index\":1", "\"sequence_index\":-1"),      // negative unsigned
      with("\"sequence_index\":1", "\"sequence_index\":1.0"),     // fraction
      with("\"last_modified\":2000", "\"last_modified\":2000.5"), // fraction for signed
      with("\"title\":\"T\"", "\"title\":7"),
      base + " x",
      "[1,2]",
  };
  for (const auto& t : broken) EXPECT_FALSE(parse_ruleset_metadata(t)) << t;
}

TEST(Uuid, AcceptsTheFourStandardForms) {
  EXPECT_TRUE(is_uuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_TRUE(is_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(is_uuid("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_TRUE(is_uuid("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_uuid("abc"));
  EXPECT_FALSE(is_uuid("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(is_uuid("0f8fad5bd-9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_uuid("(0f8fad5b-d9cb-469f-a165-70867728950e)"));
}

TEST(CountTerms, FollowsTheTermRule) {
  auto t = count_terms("Don't STOP: a-b c'd 42 x");
  EXPECT_EQ(t, (TermCounts{{"don't", 1}, {"stop", 1}, {"c'd", 1}, {"42", 1}}));
  // A run of apostrophes is a term; é counts two bytes; case folds.
  EXPECT_EQ(count_terms("'' ÉCOLE école é"), (TermCounts{{"''", 1}, {"école", 2}, {"é", 1}}));
  EXPECT_EQ(count_terms(std::string(80, 'a') + " " + std::string(81, 'b')), (TermCounts{{std::string(80, 'a'), 1}}));
  // Unicode digits and letters of other scripts are term characters.
  EXPECT_EQ(count_terms("Ⅻ٣٣ ΣΟΦΟΣ"), (TermCounts{{"ⅻ٣٣", 1}, {"σοφος", 1}}));
  EXPECT_TRUE(count_terms("!? - .. x").empty());
  // A malformed byte separates words instead of failing.
  EXPECT_EQ(count_terms("ab\xff" "cd"), (TermCounts{{"ab", 1}, {"cd", 1}}));
}

TEST(PopcountKernel, MatchesBitByBitCountAtEveryLength) {
  std::mt19937_64 rng(7);
  std::vector<std::byte> a(1100), b(1100);
  for (auto& x : a) x = static_cast<std::byte>(rng());
  for (auto& x : b) x = static_cast<std::byte>(rng());
  for (std::size_t n = 0; n <= a.size(); n += (n < 300 ? 1 : 97)) {
    std::uint32_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = std::to_integer<unsigned>(a[i] & b[i]);
      for (int k = 0; k < 8; ++k) expected += (v >> k) & 1u;
    }
    // Unaligned starts too.
    ASSERT_EQ(binary_ops::and_popcount(a.data(), b.data(), n), expected) << n << " " << binary_ops::kernel_name();
  }
  std::uint32_t shifted = 0;
  for (std::size_t i = 1; i < 1000; ++i) {
    const auto v = std::to_integer<unsigned>(a[i] & b[i + 3]);
    shifted += static_cast<std::uint32_t>(__builtin_popcount(v));
  }
  EXPECT_EQ(binary_ops::and_popcount(a.data() + 1, b.data() + 4, 999), shifted);
}

}  // namespace
