// Source paths of captures and the word windows captured text is cut into.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tessel/bm25_stats.hpp"
#include "tessel/source_path.hpp"

namespace {

using namespace tessel;

TEST(SourcePath, FoldsEachSourceByItsOwnRule) {
  struct Case {
    const char* source;
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"gdocs", "https://docs.example.com/document/d/1AbC-x_9/edit?tab=t.0", "gdocs://1AbC-x_9"},
      {"gsheets", "https://docs.example.com/spreadsheets/d/Sh33t/edit#gid=0", "gsheets://Sh33t"},
      {"gslides", "https://docs.example.com/presentation/d/pr3s/edit", "gslides://pr3s"},
      // Without the source's own marker, or with an empty id, the url stays whole.
      {"gdocs", "https://docs.example.com/file/x?y=1", "https://docs.example.com/file/x?y=1"},
      {"gdocs", "https://docs.example.com/document/d//edit?q", "https://docs.example.com/document/d//edit?q"},
      {"gsheets", "https://docs.example.com/document/d/abc?x", "https://docs.example.com/document/d/abc?x"},
      // Ids may hold non-ASCII letters and end at the first other character.
      {"gdocs", "https://d/document/d/ÄbÇ9?x", "gdocs://ÄbÇ9"},
      {"gdocs", "https://d/document/d/ab.cd", "gdocs://ab"},
      {"slack", "https://ws/archives/C01/p123?t=1", "slack://ws:/archives/C01/p123?t=1"},
      {"slack", "http://ws/archives/C01/p123?t=1", "http://ws/archives/C01/p123?t=1"},
      {"slack", "https://ws/messages/C01?t=1", "https://ws/messages/C01?t=1"},
      {"slack", "https://archives/", "https://archives/"},
      {"teams", "accessibility://teams/chat?x=1#y", "accessibility://teams/chat?x=1#y"},
      {"teams", "https://teams/chat?x=1#y", "https://teams/chat"},
      {"notes", "accessibility://teams/chat?x=1#y", "accessibility://teams/chat"},
      {"web", "https://h/p#f?x", "https://h/p"},
      {"web", "?only", ""},
      {"Slack", "https://ws/archives/C01?t=1", "https://ws/archives/C01"},
      {"gdocs", "", ""},
      {"slack", "", ""},
      {"teams", "", ""},
      {"web", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_source_path(c.source, c.url), c.path) << c.source << " " << c.url;
  }
}

std::string words(std::size_t n, const char* word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += word + std::to_string(i);
  }
  return out;
}

TEST(ChunkWords, WindowBoundaries) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // word ranges
  };
  const std::vector<Case> cases = {
      {words(4), {}},
      {"alpha beta gamma delta epsilon", {{0, 5}}},  // 5 words, 30 bytes
      {"a b c d efghijklmnop", {{0, 5}}},            // 5 words, 20 bytes
      {"a b c d efghijklmno", {}},                   // 19 bytes
      {words(256), {{0, 256}}},
      {words(257), {{0, 256}, {192, 257}}},
      {words(448), {{0, 256}, {192, 448}}},
      {words(449), {{0, 256}, {192, 448}, {384, 449}}},
      {"   \n\t ", {}},
  };
  for (const auto& c : cases) {
    const auto chunks = chunk_words(256, 192, c.text);
    const auto all = split_unicode_whitespace(c.text);
    const auto& expected = c.windows;
    ASSERT_EQ(chunks.size(), expected.size()) << c.text.substr(0, 40);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::string joined;
      for (std::size_t w = expected[i].first; w < expected[i].second; ++w) {
        if (!joined.empty()) joined += ' ';
        joined += all[w];
      }
      EXPECT_EQ(chunks[i].text, joined);
      EXPECT_EQ(chunks[i].chunk_index, i);
      EXPECT_EQ(chunks[i].total_chunks, expected.size());
    }
  }
}

TEST(ChunkWords, WhiteSpaceNeverReachesAChunk) {
  // Tabs, line breaks, runs of blanks, a no-break space and an ideographic space.
  const auto chunks = chunk_words(256, 192, "\t one\r\n two   three\u00a0four\u3000five\n\nsix  ");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "one two three four five six");
  // A window cut short by the text's end can fall below the limits and is
  // dropped without a gap in the numbering.
  const auto short_tail = chunk_words(6, 6, words(8));
  ASSERT_EQ(short_tail.size(), 1u);
  EXPECT_EQ(short_tail[0].total_chunks, 1u);
}

TEST(Bm25Formulas, IdfAndBlend) {
  EXPECT_NEAR(bm25_idf(100, 5), 2.910, 5e-4);
  EXPECT_NEAR(bm25_idf(100, 0), std::log(1.0 + 100.5 / 0.5), 1e-12);
  EXPECT_EQ(bm25_idf(1, 50), 0.0);  // would be negative
  EXPECT_EQ(bm25_idf(std::nan(""), 1), 0.0);
  struct Case {
    float s, x, m, alpha, expected;
  };
  const Case cases[] = {
      {1.0f, 0.0f, 0.0f, 0.7f, 0.28f},    // empty statistics: 0.4 a
      {1.0f, 5.0f, 1e-10f, 0.7f, 0.28f},  // normaliser at the floor
      {1.0f, 0.0f, 3.0f, 0.7f, 0.28f},    // no term matched
      {1.0f, 3.0f, 3.0f, 0.7f, 1.0f},     // at the normaliser: 0.7 s + 0.3
      {1.0f, 9.0f, 3.0f, 0.7f, 1.0f},     // capped at 1
      {0.5f, 0.75f, 3.0f, 0.7f, 0.5f * 0.7f * (0.4f + 0.6f * 0.5f) + 0.3f * 0.25f},
      {2.0f, 1.0f, 4.0f, 1.0f, 2.0f * (0.4f + 0.6f * 0.5f)},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(bm25_blend(c.s, c.x, c.m, c.alpha), c.expected) << c.s << " " << c.x << " " << c.m;
  }
}

}  // namespace
