#include "tessel/tokenizer.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <variant>

#include "support/files.hpp"
#include "support/json/record.hpp"
#include "support/regex.hpp"
#include "tokenizer_steps.hpp"

namespace tessel {

namespace json = support::json;

using namespace tokenizer_steps;

struct Tokenizer::Impl {
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::string unk_token = "[UNK]";
  std::string prefix = "##";
  std::size_t max_input_chars_per_word = 100;
  std::vector<AddedToken> raw_added;         // matched in the raw text
  std::vector<AddedToken> normalized_added;  // matched after normalisation
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::optional<PostProcessor> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  std::optional<Truncation> file_truncation;
  std::optional<Padding> file_padding;

  std::expected<void, std::string> word_piece(std::string_view word, std::vector<std::uint32_t>& out) const {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < word.size(); ++chars) next_cp(word, i);
    auto unk = [&]() -> std::expected<void, std::string> {
      auto it = vocab.find(unk_token);
      if (it == vocab.end())
        return std::unexpected(std::string("WordPiece error: Missing [UNK] token from the vocabulary"));
      out.push_back(it->second);
      return {};
    };
    if (chars > max_input_chars_per_word) return unk();
    std::vector<std::uint32_t> pieces;
    std::size_t start = 0;
    std::string candidate;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate += prefix;
        candidate.append(word, start, end - start);
        if (auto it = vocab.find(candidate); it != vocab.end()) {
          pieces.push_back(it->second);
          found = true;
          break;
        }
        // Drop the last character of the candidate.
        std::size_t k = end;
        do --k;
        while (k > start && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80);
        end = k;
      }
      if (!found) return unk();
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    return {};
  }

  std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    for (Segment& seg : split_added(text, raw_added)) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      std::string normalized = normalizer ? normalize_text(*normalizer, std::move(seg.text)) : std::move(seg.text);
      for (Segment& part : split_added(normalized, normalized_added)) {
        if (part.id) {
          ids.push_back(*part.id);
          continue;
        }
        Words words{std::move(part.text)};
        if (pre_tokenizer) words = pre_tokenize(*pre_tokenizer, std::move(words));
        for (const std::string& w : words) {
          if (w.empty()) continue;
          if (auto r = word_piece(w, ids); !r) return std::unexpected(r.error());
        }
      }
    }
    return ids;
  }

  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special) const {
    auto ids = tokenize(text);
    if (!ids) return std::unexpected(ids.error());
    const std::size_t added = add_special && post ? post->added() : 0;
    if (truncation) {
      const std::size_t limit = truncation->max_length >= added ? truncation->max_length - added : 0;
      if (ids->size() > limit) ids->resize(limit);
    }
    Encoding e;
    if (add_special && post) {
      for (const TemplatePiece& p : post->single) {
        const auto& src = p.special ? p.ids : *ids;
        e.ids.insert(e.ids.end(), src.begin(), src.end());
        e.type_ids.insert(e.type_ids.end(), src.size(), p.type_id);
      }
    } else {
      e.ids = std::move(*ids);
      e.type_ids.assign(e.ids.size(), 0);
    }
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
  }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().display());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("tokenizer.json must hold an object"));
  Tokenizer t;
  Impl& impl = *t.impl_;

  const Json* model = root.find("model");
  if (model == nullptr || !model->is_object()) return std::unexpected(std::string("tokenizer.json has no model"));
  const auto type = get_string(*model, "type");
  if (type && *type != "WordPiece") return std::unexpected(fmt::format("unsupported model '{}'", *type));
  const Json* vocab = model->find("vocab");
  if (vocab == nullptr || !vocab->is_object())
    return std::unexpected(std::string("WordPiece model without a vocabulary"));
  for (const auto& [token, id] : *vocab->if_object()) {
    if (!id.is_u64() || *id.if_u64() > UINT32_MAX)
      return std::unexpected(fmt::format("vocabulary id of '{}' is not valid", token));
    impl.vocab.emplace(token, static_cast<std::uint32_t>(*id.if_u64()));
  }
  impl.unk_token = get_string(*model, "unk_token").value_or("[UNK]");
  impl.prefix = get_string(*model, "continuing_subword_prefix").value_or("##");
  impl.max_input_chars_per_word = static_cast<std::size_t>(get_u64(*model, "max_input_chars_per_word").value_or(100));

  if (const Json* n = root.find("normalizer"); n != nullptr && !n->is_null()) {
    auto normalizer = read_normalizer(*n);
    if (!normalizer) return std::unexpected(normalizer.error());
    impl.normalizer = std::move(*normalizer);
  }
  if (const Json* p = root.find("pre_tokenizer"); p != nullptr && !p->is_null()) {
    auto pre = read_pre_tokenizer(*p);
    if (!pre) return std::unexpected(pre.error());
    impl.pre_tokenizer = std::move(*pre);
  }
  if (const Json* p = root.find("post_processor"); p != nullptr && !p->is_null()) {
    auto post = read_post_processor(*p);
    if (!post) return std::unexpected(post.error());
    impl.post = std::move(*post);
  }
  if (const Json* added = root.find("added_tokens"); added != nullptr && added->is_array()) {
    for (const Json& a : *added->if_array()) {
      AddedToken tok;
      auto content = get_string(a, "content");
      auto id = get_u64(a, "id");
      if (!content || !id) return std::unexpected(std::string("added token without content or id"));
      if (*id > UINT32_MAX) return std::unexpected(fmt::format("added token id of '{}' is not valid", *content));
      tok.content = *content;
      tok.id = static_cast<std::uint32_t>(*id);
      tok.single_word = get_bool(a, "single_word").value_or(false);
      tok.lstrip = get_bool(a, "lstrip").value_or(false);
      tok.rstrip = get_bool(a, "rstrip").value_or(false);
      const bool special = get_bool(a, "special").value_or(false);
      tok.normalized = get_bool(a, "normalized").value_or(!special);
      if (tok.normalized) {
        // Matched in normalised text, so compared in normalised form.
        if (impl.normalizer) tok.content = normalize_text(*impl.normalizer, tok.content);
        impl.normalized_added.push_back(std::move(tok));
      } else {
        impl.raw_added.push_back(std::move(tok));
      }
    }
  }
  if (const Json* tr = root.find("truncation"); tr != nullptr && tr->is_object()) {
    impl.file_truncation = Truncation{static_cast<std::size_t>(get_u64(*tr, "max_length").value_or(512))};
  }
  if (const Json* pad = root.find("padding"); pad != nullptr && pad->is_object()) {
    impl.file_padding = Padding{get_string(*pad, "pad_token").value_or("[PAD]"),
                                static_cast<std::uint32_t>(get_u64(*pad, "pad_id").value_or(0)),
                                static_cast<std::uint32_t>(get_u64(*pad, "pad_type_id").value_or(0))};
  }
  t.clear_overrides();
  return t;
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message()));
  return from_json(*text);
}

void Tokenizer::set_engine_overrides(std::size_t max_length, Padding padding) {
  impl_->truncation = Truncation{max_length};
  impl_->padding = std::move(padding);
}

void Tokenizer::clear_overrides() {
  impl_->truncation = impl_->file_truncation;
  impl_->padding = impl_->file_padding;
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                                          bool add_special_tokens) const {
  std::vector<std::expected<Encoding, std::string>> results(texts.size());
  tbb::parallel_for(std::size_t{0}, texts.size(),
                    [&](std::size_t i) { results[i] = impl_->encode(texts[i], add_special_tokens); });
  std::vector<Encoding> out;
  out.reserve(texts.size());
  std::size_t longest = 0;
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
    longest = std::max(longest, r->ids.size());
    out.push_back(std::move(*r));
  }
  if (impl_->padding) {
    for (Encoding& e : out) {
      const std::size_t pad = longest - e.ids.size();
      e.ids.insert(e.ids.end(), pad, impl_->padding->pad_id);
      e.type_ids.insert(e.type_ids.end(), pad, impl_->padding->pad_type_id);
      e.attention_mask.insert(e.attention_mask.end(), pad, 0);
    }
  }
  return out;
}

}  // namespace tessel
