// Pure text rules of the engine: the JSON records it reads, the UUID forms,
// the BM25 term rule and the popcount kernel.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "binary_ops/popcount.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/directive.hpp"
#include "tessel/inverted_index.hpp"

namespace {

using namespace tessel;

TEST(InvertedMetadata, WrittenInFiveLinesReadInEitherForm) {
  EXPECT_EQ(serialize_inverted_metadata({2, 4, 16}), "{\n  \"n_docs\": 2,\n  \"nnz\": 4,\n  \"dim\": 16\n}");
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as 3, 1200, 8192
  };
  const Case cases[] = {
      {"[3, 1200, 8192]", nullptr},
      {"{\"dim\":8192,\"other\":[1],\"nnz\":1200,\"n_docs\":3}\n\t ", nullptr},
      {"{\"n_docs\":3,\"nnz\":1200}", "JSON error: missing field `dim` at line 1 column 23"},
      {"{\"n_docs\":3,\"nnz\":1200,\"dim\":8192,\"nnz\":1}", "JSON error: duplicate field `nnz` at line 1 column 39"},
      {"{\"n_docs\":3,\"nnz\":1200,\"dim\":8192} x", "JSON error: trailing characters at line 1 column 36"},
      {"{\"n_docs\":-3,\"nnz\":1200,\"dim\":8192}",
       "JSON error: invalid value: integer `-3`, expected u64 at line 1 column 12"},
      // A whole number written with a fraction is still no integer.
      {"{\"n_docs\":3.0,\"nnz\":1200,\"dim\":8192}",
       "JSON error: invalid type: floating point `3.0`, expected u64 at line 1 column 13"},
      {"{\"n_docs\":3,\"nnz\":\"1200\",\"dim\":8192}",
       "JSON error: invalid type: string \"1200\", expected u64 at line 1 column 24"},
      {"[3, 1200]",
       "JSON error: invalid length 2, expected struct InvertedIndexMetadata with 3 elements at line 1 column 9"},
      {"[3, 1200, 8192, 1]", "JSON error: trailing characters at line 1 column 17"},
      {"7", "JSON error: invalid type: integer `7`, expected struct InvertedIndexMetadata at line 1 column 1"},
      {"not json", "JSON error: expected ident at line 1 column 2"},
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
  // Both integer kinds keep their full range.
  auto wide = parse_ruleset_metadata(with("\"document_length\":11", "\"document_length\":18446744073709551615"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->document_length, UINT64_MAX);
  auto oldest = parse_ruleset_metadata(with("\"last_modified\":2000", "\"last_modified\":-9223372036854775808"));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->last_modified, INT64_MIN);
  const std::string broken[] = {
      with("\"sequence_index\":1,", ""),                                            // missing key
      with("\"sequence_index\":1,", "\"sequence_index\":1,\"sequence_index\":1,"),  // key twice
      with("\"sequence_index\":1", "\"sequence_index\":\"1\""),                     // text for a number
      with("\"sequence_index\":1", "\"sequence_index\":-1"),                        // negative unsigned
      with("\"sequence_index\":1", "\"sequence_index\":1.0"),                       // fraction
      with("\"last_modified\":2000", "\"last_modified\":2000.5"),                   // fraction for signed
      with("\"last_modified\":2000", "\"last_modified\":2000.0"),                   // whole fraction for signed
      with("\"last_modified\":2000", "\"last_modified\":9223372036854775808"),      // beyond signed
      with("\"chunk_end\":8", "\"chunk_end\":18446744073709551616"),                // beyond unsigned
      with("\"title\":\"T\"", "\"title\":null"),
      with("\"title\":\"T\"", "\"title\":7"),
      base + " x",
      "[1,2]",
      // The twelve values in declaration order, but not as an object.
      R"(["0f8fad5b-d9cb-469f-a165-70867728950e",1,2,"T",-5,2000,"app",512,64,0,8,11])",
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
  EXPECT_EQ(count_terms("Hello, World!"), (TermCounts{{"hello", 1}, {"world", 1}}));
  EXPECT_TRUE(count_terms("a b c").empty());
  EXPECT_EQ(count_terms("rock'n'roll e-mail Ünïcode"), (TermCounts{{"rock'n'roll", 1}, {"mail", 1}, {"ünïcode", 1}}));
  // A malformed byte separates words instead of failing.
  EXPECT_EQ(count_terms("ab\xff"
                        "cd"),
            (TermCounts{{"ab", 1}, {"cd", 1}}));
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
  // Every bit set: the widest kernels' running sums at their fullest.
  const std::vector<std::byte> ones(4096, std::byte{0xff});
  for (const std::size_t n : {64u, 1024u, 1100u, 4096u}) {
    EXPECT_EQ(binary_ops::and_popcount(ones.data(), ones.data(), n), 8 * n) << n << " " << binary_ops::kernel_name();
  }
}

}  // namespace
