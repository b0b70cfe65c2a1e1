// The engine's tokenizer against the reference tokenizer library's native
// build: identical ids and attention masks on about a thousand strings, each
// encoded alone and in batches, with the engine's padding and truncation, on
// three generated tokenizer.json files.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine_fixtures.hpp"
#include "support/json/record.hpp"
#include "support/testing/temp_dir.hpp"
#include "tessel/tokenizer.hpp"

#ifndef KESTRIN_DEPS_DIR
#error "KESTRIN_DEPS_DIR must name the folder of the fetched artifacts"
#endif

namespace {

using namespace tessel;
namespace fs = std::filesystem;
namespace json = support::json;

void append_cp(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The strings of the comparison: hand-picked edge cases, then generated
// mixtures of words and characters from several scripts and classes.
std::vector<std::string> corpus() {
  std::vector<std::string> out = {
      "",
      " ",
      "\t\n\r",
      "Hello, World!",
      "The quick brown fox jumps over the lazy dog.",
      "caf\u00e9 na\u00efve r\u00e9sum\u00e9 fa\u00e7ade \u00fcber",
      "Cafe\u0301 with a combining accent",
      "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3068\u4e2d\u56fd\u4eba",
      "\u5b66\u751f\u662f\u6211",
      "\U00020001\U0002B820\U0002B920 extension blocks",
      "control\x01\x02\x7f characters\u200b\ufeff here",
      "nul\0inside",
      "replacement \ufffd char and private \ue000 use",
      "unassigned \u0378 and \U0001F923 rofl \U0001F970 smiling",
      "\u03a3\u039f\u03a3 \u0130stanbul STRASSE stra\u00dfe",
      "no\u00a0break\u3000ideographic\u2003em space",
      "[CLS] literal [SEP] tokens [PAD][MASK] inside",
      "<s>roberta</s> markers",
      "numbers 12345 and \u0663\u0664 arabic digits, 3.14159",
      "colour COLOR Colour color colours",
      "``quoted`` text -- with -- dashes--and--more",
      "\u00bfQu\u00e9? \u00a1S\u00ed! \u00abguillemets\u00bb \u201csmart\u201d",
      "math + - = < > ^ ` | ~ $ % symbols",
      "\u3001\u3002\uff0c\uff01\uff1f\u300c\u300d",
      "\u0436\u0438\u0437\u043d\u044c \u0416\u0418\u0417\u041d\u042c",
      "\ud55c\uad6d\uc5b4 \uff71\uff76 halfwidth",
      "tokenization tokenized tokenizer tokenizes",
      "playing played player players runner running",
  };
  // Words over 100 characters, exactly 100, and texts over 256 tokens.
  out.push_back(std::string(101, 'a'));
  out.push_back(std::string(100, 'b'));
  out.push_back("short " + std::string(150, 'x') + " tail");
  {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "fox ";
    out.push_back(s);
    s.clear();
    for (int i = 0; i < 130; ++i) s += "hello, ";
    out.push_back(s);
  }

  std::mt19937 gen(20240611);
  const std::vector<std::string> words = {"the",   "world", "play",    "playing", "Played", "token",     "embedding",
                                          "fox",   "Hello", "CITY",    "school",  "naive",  "caf\u00e9", "uber",
                                          "xyzzy", "qwrtp", "running", "walked",  "memory", "Window"};
  const std::vector<char32_t> chars = {
      'a',    'B',    'z',    '0',      '7',    '.',    ',',     '!',     '?',     '-',     '\'',    '"',     '(',
      ')',    '$',    '+',    '<',      '^',    '`',    '|',     '~',     '_',     ' ',     ' ',     ' ',     '\t',
      '\n',   0x00A0, 0x3000, 0x2028,   0x0001, 0x001F, 0x007F,  0x0085,  0x200B,  0x200D,  0xFEFF,  0x00E9,  0x00C9,
      0x00F1, 0x00FC, 0x00DF, 0x0301,   0x0308, 0x0327, 0x03A3,  0x03C3,  0x03C2,  0x0130,  0x0131,  0x0436,  0x0416,
      0x4E00, 0x4EBA, 0x5927, 0x65E5,   0x672C, 0x3400, 0x20000, 0x2A700, 0x2B820, 0xF900,  0x3042,  0x30A2,  0xFF71,
      0xAC00, 0x0663, 0x00BF, 0x00AB,   0x2014, 0x2026, 0x201C,  0x3001,  0xFF01,  0x1F600, 0x1F923, 0x1F970, 0x1FAE0,
      0xE000, 0x0378, 0xFFFD, 0x10FFFF, 0x2E42, 0x2E43, 0x1E95E, 0x1173C, 0x1DF5,  0x1DF6,  0x08E3,  0x13430, 0x061C,
      0x2160, 0x00B2, 0x00BD, 0xFB01,   0x2126, 0x1E9E};
  while (out.size() < 1000) {
    std::string s;
    const int pieces = static_cast<int>(gen() % 12);
    for (int p = 0; p < pieces; ++p) {
      switch (gen() % 4) {
        case 0:
        case 1:
          s += words[gen() % words.size()];
          s += ' ';
          break;
        case 2: {
          const int n = 1 + static_cast<int>(gen() % 5);
          for (int k = 0; k < n; ++k) append_cp(s, chars[gen() % chars.size()]);
          break;
        }
        default:
          append_cp(s, chars[gen() % chars.size()]);
          s += words[gen() % words.size()];
          break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Expected {
  std::vector<std::vector<std::uint32_t>> ids;
  std::vector<std::vector<std::uint32_t>> masks;
};

Expected from_json(const json::Value& list) {
  Expected e;
  for (const json::Value& enc : *list.if_array()) {
    std::vector<std::uint32_t> ids, mask;
    for (const json::Value& x : *enc.find("ids")->if_array()) ids.push_back(static_cast<std::uint32_t>(*x.if_u64()));
    for (const json::Value& x : *enc.find("mask")->if_array()) mask.push_back(static_cast<std::uint32_t>(*x.if_u64()));
    e.ids.push_back(std::move(ids));
    e.masks.push_back(std::move(mask));
  }
  return e;
}

constexpr std::size_t kGroup = 7;

class TokenizerDifferential : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenizerDifferential, IdsAndMasksMatchTheReference) {
  const fs::path tokenizer_file = tessel_test::test_tokenizers() / (std::string(GetParam()) + ".json");
  const std::vector<std::string> strings = corpus();

  const support::testing::TempDir temp("tessel_tok");
  const fs::path& dir = temp.path();
  {
    std::string text;
    json::Writer w(text);
    w.begin_array();
    for (const auto& s : strings) w.string(s);
    w.end_array();
    std::ofstream(dir / "strings.json", std::ios::binary) << text;
  }
  const std::string command = "NODE_PATH='" + std::string(KESTRIN_DEPS_DIR) + "/tokenizers-ref/node_modules' node '" +
                              (tessel_test::tools() / "reference_tokenize.js").string() + "' '" +
                              tokenizer_file.string() + "' '" + (dir / "strings.json").string() + "' " +
                              std::to_string(kGroup) + " '" + (dir / "reference.json").string() + "'";
  ASSERT_EQ(tessel_test::run_command(command), 0) << command;
  std::ifstream in(dir / "reference.json", std::ios::binary);
  const std::string reference_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reference = json::parse(reference_text);
  ASSERT_TRUE(reference) << reference.error().display();

  auto tokenizer = Tokenizer::from_file(tokenizer_file);
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  tokenizer->set_engine_overrides(256);

  const Expected single = from_json(*reference->find("single"));
  ASSERT_EQ(single.ids.size(), strings.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    auto e = tokenizer->encode(strings[i]);
    ASSERT_TRUE(e) << e.error();
    if (e->ids != single.ids[i] || e->attention_mask != single.masks[i]) {
      if (++mismatches <= 5) {
        ADD_FAILURE() << "string " << i << " [" << strings[i] << "]: ids differ from the reference (" << e->ids.size()
                      << " vs " << single.ids[i].size() << " tokens)";
      }
    }
  }
  const json::Array& batches = *reference->find("batches")->if_array();
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const Expected want = from_json(batches[b]);
    const std::size_t first = b * kGroup;
    const std::vector<std::string> group(
        strings.begin() + static_cast<std::ptrdiff_t>(first),
        strings.begin() + static_cast<std::ptrdiff_t>(std::min(first + kGroup, strings.size())));
    auto got = tokenizer->encode_batch(group);
    ASSERT_TRUE(got) << got.error();
    for (std::size_t k = 0; k < group.size(); ++k) {
      if ((*got)[k].ids != want.ids[k] || (*got)[k].attention_mask != want.masks[k]) {
        if (++mismatches <= 10) ADD_FAILURE() << "batch " << b << " entry " << k << " [" << group[k] << "] differs";
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, TokenizerDifferential, ::testing::Values("bert", "split", "replace"));

TEST(Tokenizer, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string json;
    std::string fragment;
  };
  const std::string model = R"("model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"a":1}})";
  const Case cases[] = {
      {"not JSON", "{", "EOF"},
      {"no model", "{}", "no model"},
      {"other model", R"({"model":{"type":"BPE","vocab":{}}})", "unsupported model 'BPE'"},
      {"unknown normalizer", "{" + model + R"(,"normalizer":{"type":"Precompiled"}})", "unsupported normalizer"},
      {"bad regex", "{" + model + R"(,"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Removed"}})",
       "does not compile"},
      {"bad behaviour",
       "{" + model + R"(,"pre_tokenizer":{"type":"Split","pattern":{"String":"a"},"behavior":"Sideways"}})",
       "unknown split behavior"},
      // Ids past 32 bits are refused, not cut down to another token's id.
      {"added token id past 32 bits",
       "{" + model + R"(,"added_tokens":[{"id":4294967301,"content":"[X]","special":true}]})",
       "added token id of '[X]' is not valid"},
      {"template id past 32 bits",
       "{" + model +
           R"(,"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[X]","type_id":0}}],)"
           R"("special_tokens":{"[X]":{"id":"[X]","ids":[4294967297],"tokens":["[X]"]}}}})",
       "32-bit integers"},
      {"processor id past 32 bits",
       "{" + model + R"(,"post_processor":{"type":"BertProcessing","cls":["[CLS]",4294967297],"sep":["[SEP]",1]}})",
       "needs a cls token and id"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.name;
    EXPECT_NE(t.error().find(c.fragment), std::string::npos) << c.name << ": " << t.error();
  }
}

TEST(Tokenizer, MissingUnknownTokenIsAnError) {
  auto t = Tokenizer::from_json(
      R"({"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}}})");
  ASSERT_TRUE(t);
  auto ok = t->encode("a a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ids, (std::vector<std::uint32_t>{0, 0}));
  auto e = t->encode("b");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("[UNK]"), std::string::npos);
}

}  // namespace
