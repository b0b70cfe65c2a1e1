// The sentence model's tokenizer over one input. An input that opens with
// '{' is a tokenizer.json (the model's files are downloaded); when it is
// accepted, it encodes a mixed text alone and in a batch. Any other input
// is captured text, encoded by three tokenizers of the kinds the engine
// meets (BERT normaliser and pre-tokenizer, a regex Split, a Replace
// normaliser with a Sequence of pre-tokenizers).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/tokenizer.hpp"

namespace {

constexpr std::string_view kVocab =
    R"("vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"the":5,"play":6,"##ing":7,"##ed":8,"a":9,)"
    R"("fox":10,",":11,".":12,"!":13,"caf":14,"##e":15,"日":16,"本":17,"hello":18,"##s":19,"x":20})";

std::string tokenizer_json(std::string_view normalizer, std::string_view pre_tokenizer) {
  return std::string(R"({"normalizer":)") + std::string(normalizer) + R"(,"pre_tokenizer":)" +
         std::string(pre_tokenizer) +
         R"(,"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
         R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],)"
         R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}},)"
         R"("added_tokens":[{"id":4,"content":"[MASK]","special":true,"lstrip":true},{"id":20,"content":"xx","single_word":true}],)"
         R"("model":{"type":"WordPiece","unk_token":"[UNK]","max_input_chars_per_word":100,)" +
         std::string(kVocab) + "}}";
}

const std::vector<tessel::Tokenizer>& tokenizers() {
  static const std::vector<tessel::Tokenizer> made = [] {
    const std::array<std::string, 3> files{
        tokenizer_json(R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"lowercase":true})",
                       R"({"type":"BertPreTokenizer"})"),
        tokenizer_json(
            R"({"type":"NFKC"})",
            R"j({"type":"Split","pattern":{"Regex":"\\s+|(?=[,.!])"},"behavior":"Removed","invert":false})j"),
        tokenizer_json(
            R"({"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"String":"``"},"content":"\""},{"type":"Lowercase"},{"type":"StripAccents"}]})",
            R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Punctuation","behavior":"Isolated"}]})"),
    };
    std::vector<tessel::Tokenizer> out;
    for (const auto& file : files) {
      auto t = tessel::Tokenizer::from_json(file);
      if (!t) {
        std::fprintf(stderr, "fuzz: a built-in tokenizer is refused: %s\n", t.error().c_str());
        std::abort();
      }
      t->set_engine_overrides();
      out.push_back(std::move(*t));
    }
    return out;
  }();
  return made;
}

// An encoding's three rows are as long as one another.
void check(const std::expected<tessel::Encoding, std::string>& e) {
  if (e && (e->ids.size() != e->type_ids.size() || e->ids.size() != e->attention_mask.size())) {
    std::fprintf(stderr, "fuzz: an encoding's rows differ in length\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with('{')) {
    auto tokenizer = tessel::Tokenizer::from_json(input);
    if (!tokenizer) return 0;
    const std::vector<std::string> texts{"The fox, playing! caf\xc3\xa9 [MASK] xx \xe6\x97\xa5\xe6\x9c\xac", "",
                                         "  \t "};
    for (const auto& text : texts) check(tokenizer->encode(text));
    (void)tokenizer->encode_batch(texts);
    return 0;
  }
  for (const auto& tokenizer : tokenizers()) {
    check(tokenizer.encode(input));
    check(tokenizer.encode(input, false));
  }
  return 0;
}
