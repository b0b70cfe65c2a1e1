// The steps of the tokenizer, as its configuration file names them: the text
// normalizers, the pre-tokenizers that cut words, the post-processor's fixed
// pieces and the added tokens; the readers of those parts of tokenizer.json;
// and the character classes and pattern matching the steps share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/regex.hpp"

namespace tessel::tokenizer_steps {

namespace json = support::json;

enum class NormForm { NFC, NFD, NFKC, NFKD };

// Pieces of a text, each a match of the pattern or a stretch between two.
struct Piece {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

struct Pattern {
  std::shared_ptr<support::Regex> re;
  bool empty_literal = false;  // a String pattern "" never matches
};

struct BertNorm {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;
  bool lowercase = true;
};

struct ReplaceNorm {
  Pattern pattern;
  std::string content;
};

struct FormNorm {
  NormForm form;
};

struct LowercaseNorm {};

struct StripAccentsNorm {};

struct StripNorm {
  bool left = true;
  bool right = true;
};

struct SequenceNorm;

using Normalizer = std::variant<BertNorm, ReplaceNorm, FormNorm, LowercaseNorm, StripAccentsNorm, StripNorm,
                                std::shared_ptr<SequenceNorm>>;

struct SequenceNorm {
  std::vector<Normalizer> steps;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct BertPre {};

struct WhitespaceSplitPre {};

struct SplitPre {
  Pattern pattern;
  SplitBehavior behavior = SplitBehavior::Removed;
  bool invert = false;
};

struct PunctuationPre {
  SplitBehavior behavior = SplitBehavior::Isolated;
};

struct SequencePre;

using PreTokenizer = std::variant<BertPre, WhitespaceSplitPre, SplitPre, PunctuationPre, std::shared_ptr<SequencePre>>;

struct SequencePre {
  std::vector<PreTokenizer> steps;
};

using Words = std::vector<std::string>;

struct TemplatePiece {
  bool special = false;
  std::vector<std::uint32_t> ids;  // for a special token
  std::uint32_t type_id = 0;
};

// Every processor here wraps the single sequence in fixed pieces.
struct PostProcessor {
  std::vector<TemplatePiece> single;
  std::size_t added() const {
    std::size_t n = 0;
    for (const auto& p : single) n += p.special ? p.ids.size() : 0;
    return n;
  }
};

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

struct Segment {
  std::string text;
  std::optional<std::uint32_t> id;  // an added token's id
};

using Json = json::Value;

struct Truncation {
  std::size_t max_length = 512;
};

// ---- characters, normalizers, pre-tokenizers, added tokens ----------------------

char32_t next_cp(std::string_view s, std::size_t& i);
void append_cp(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
bool assigned_by_unicode_8(char32_t c);
bool is_other(char32_t c);
bool is_punctuation(char32_t c);
bool is_nonspacing_mark(char32_t c);
bool is_white_space(char32_t c);
bool is_bert_whitespace(char32_t c);
bool is_bert_control(char32_t c);
bool is_ascii_punctuation(char32_t c);
bool is_bert_punctuation(char32_t c);
bool is_chinese_char(char32_t c);
void append_lower(std::u32string& out, char32_t c);
std::u32string normalize_form(std::u32string_view s, NormForm form);
std::vector<Piece> find_matches(const support::Regex& re, std::string_view text);
std::string escape_regex(std::string_view s);
std::expected<Pattern, std::string> read_pattern(const json::Value* v, std::string_view owner);
std::vector<Piece> pattern_matches(const Pattern& p, std::string_view text);
std::u32string strip_accents(std::u32string_view s);
std::u32string lower(std::u32string_view s);
std::string apply_bert(const BertNorm& b, std::string_view text);
std::string normalize_text(const Normalizer& n, std::string text);
std::vector<std::pair<std::size_t, std::size_t>> split_pieces(std::vector<Piece> pieces, SplitBehavior behavior);
std::vector<Piece> char_pieces(std::string_view text, bool (*pred)(char32_t));
Words pre_tokenize(const PreTokenizer& p, Words words);
bool is_word_char(char32_t c);
std::vector<Segment> split_added(std::string_view text, const std::vector<AddedToken>& tokens);

// ---- reading tokenizer.json -------------------------------------------------------

std::optional<bool> get_bool(const Json& v, std::string_view key);
std::optional<std::string> get_string(const Json& v, std::string_view key);
std::optional<std::uint64_t> get_u64(const Json& v, std::string_view key);
std::expected<SplitBehavior, std::string> read_behavior(const Json& v);
std::expected<Normalizer, std::string> read_normalizer(const Json& v);
std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& v);
std::expected<TemplatePiece, std::string> read_token_pair(const Json* v, std::string_view what);
std::expected<PostProcessor, std::string> read_post_processor(const Json& v);

}  // namespace tessel::tokenizer_steps
