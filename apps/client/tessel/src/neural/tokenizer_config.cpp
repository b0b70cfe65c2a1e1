#include <fmt/format.h>

#include "tokenizer_steps.hpp"

namespace tessel::tokenizer_steps {

// ---- reading tokenizer.json -----------------------------------------------------

std::optional<bool> get_bool(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr || !x->is_bool()) return std::nullopt;
  return *x->if_bool();
}
std::optional<std::string> get_string(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr || !x->is_string()) return std::nullopt;
  return *x->if_string();
}
std::optional<std::uint64_t> get_u64(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr || !x->is_u64()) return std::nullopt;
  return *x->if_u64();
}

std::expected<SplitBehavior, std::string> read_behavior(const Json& v) {
  auto name = get_string(v, "behavior");
  if (!name) return std::unexpected(std::string("split behavior missing"));
  static constexpr std::pair<std::string_view, SplitBehavior> kNames[] = {
      {"Removed", SplitBehavior::Removed},
      {"Isolated", SplitBehavior::Isolated},
      {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", SplitBehavior::MergedWithNext},
      {"Contiguous", SplitBehavior::Contiguous}};
  for (auto [n, b] : kNames)
    if (n == *name) return b;
  return std::unexpected(fmt::format("unknown split behavior '{}'", *name));
}

std::expected<Normalizer, std::string> read_normalizer(const Json& v) {
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(std::string("normalizer without a type"));
  if (*type == "BertNormalizer") {
    BertNorm b;
    b.clean_text = get_bool(v, "clean_text").value_or(true);
    b.handle_chinese_chars = get_bool(v, "handle_chinese_chars").value_or(true);
    b.strip_accents = get_bool(v, "strip_accents");
    b.lowercase = get_bool(v, "lowercase").value_or(true);
    return b;
  }
  if (*type == "Replace") {
    auto pattern = read_pattern(v.find("pattern"), "Replace");
    if (!pattern) return std::unexpected(pattern.error());
    return ReplaceNorm{std::move(*pattern), get_string(v, "content").value_or("")};
  }
  if (*type == "NFC") return FormNorm{NormForm::NFC};
  if (*type == "NFD") return FormNorm{NormForm::NFD};
  if (*type == "NFKC") return FormNorm{NormForm::NFKC};
  if (*type == "NFKD") return FormNorm{NormForm::NFKD};
  if (*type == "Lowercase") return LowercaseNorm{};
  if (*type == "StripAccents") return StripAccentsNorm{};
  if (*type == "Strip")
    return StripNorm{get_bool(v, "strip_left").value_or(true), get_bool(v, "strip_right").value_or(true)};
  if (*type == "Sequence") {
    auto seq = std::make_shared<SequenceNorm>();
    const Json* list = v.find("normalizers");
    if (list == nullptr || !list->is_array()) return std::unexpected(std::string("Sequence normalizer without a list"));
    for (const Json& step : *list->if_array()) {
      auto n = read_normalizer(step);
      if (!n) return std::unexpected(n.error());
      seq->steps.push_back(std::move(*n));
    }
    return seq;
  }
  return std::unexpected(fmt::format("unsupported normalizer '{}'", *type));
}

std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& v) {
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(std::string("pre-tokenizer without a type"));
  if (*type == "BertPreTokenizer") return BertPre{};
  if (*type == "WhitespaceSplit") return WhitespaceSplitPre{};
  if (*type == "Punctuation") {
    PunctuationPre p;
    if (v.find("behavior") != nullptr) {
      auto b = read_behavior(v);
      if (!b) return std::unexpected(b.error());
      p.behavior = *b;
    }
    return p;
  }
  if (*type == "Split") {
    auto pattern = read_pattern(v.find("pattern"), "Split");
    if (!pattern) return std::unexpected(pattern.error());
    auto behavior = read_behavior(v);
    if (!behavior) return std::unexpected(behavior.error());
    return SplitPre{std::move(*pattern), *behavior, get_bool(v, "invert").value_or(false)};
  }
  if (*type == "Sequence") {
    auto seq = std::make_shared<SequencePre>();
    const Json* list = v.find("pretokenizers");
    if (list == nullptr || !list->is_array())
      return std::unexpected(std::string("Sequence pre-tokenizer without a list"));
    for (const Json& step : *list->if_array()) {
      auto p = read_pre_tokenizer(step);
      if (!p) return std::unexpected(p.error());
      seq->steps.push_back(std::move(*p));
    }
    return seq;
  }
  return std::unexpected(fmt::format("unsupported pre-tokenizer '{}'", *type));
}

std::expected<TemplatePiece, std::string> read_token_pair(const Json* v, std::string_view what) {
  if (v == nullptr || !v->is_array() || v->if_array()->size() != 2 || !(*v->if_array())[1].is_u64() ||
      *(*v->if_array())[1].if_u64() > UINT32_MAX) {
    return std::unexpected(fmt::format("post-processor needs a {} token and id", what));
  }
  return TemplatePiece{true, {static_cast<std::uint32_t>(*(*v->if_array())[1].if_u64())}, 0};
}

std::expected<PostProcessor, std::string> read_post_processor(const Json& v) {
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(std::string("post-processor without a type"));
  PostProcessor p;
  if (*type == "BertProcessing" || *type == "RobertaProcessing") {
    auto cls = read_token_pair(v.find("cls"), "cls");
    if (!cls) return std::unexpected(cls.error());
    auto sep = read_token_pair(v.find("sep"), "sep");
    if (!sep) return std::unexpected(sep.error());
    p.single = {*cls, TemplatePiece{false, {}, 0}, *sep};
    return p;
  }
  if (*type == "TemplateProcessing") {
    const Json* single = v.find("single");
    const Json* specials = v.find("special_tokens");
    if (single == nullptr || !single->is_array()) return std::unexpected(std::string("template without a single form"));
    for (const Json& piece : *single->if_array()) {
      if (const Json* s = piece.find("SpecialToken")) {
        auto id = get_string(*s, "id");
        const Json* entry = id && specials ? specials->find(*id) : nullptr;
        const Json* ids = entry ? entry->find("ids") : nullptr;
        if (ids == nullptr || !ids->is_array()) {
          return std::unexpected(fmt::format("template special token '{}' is not declared", id.value_or("")));
        }
        TemplatePiece t{true, {}, static_cast<std::uint32_t>(get_u64(*s, "type_id").value_or(0))};
        for (const Json& x : *ids->if_array()) {
          if (!x.is_u64() || *x.if_u64() > UINT32_MAX)
            return std::unexpected(std::string("template special token ids must be 32-bit integers"));
          t.ids.push_back(static_cast<std::uint32_t>(*x.if_u64()));
        }
        p.single.push_back(std::move(t));
      } else if (const Json* seq_piece = piece.find("Sequence")) {
        if (get_string(*seq_piece, "id").value_or("A") != "A")
          return std::unexpected(std::string("the single template may only hold sequence A"));
        p.single.push_back(
            TemplatePiece{false, {}, static_cast<std::uint32_t>(get_u64(*seq_piece, "type_id").value_or(0))});
      } else {
        return std::unexpected(std::string("unknown template piece"));
      }
    }
    return p;
  }
  return std::unexpected(fmt::format("unsupported post-processor '{}'", *type));
}

}  // namespace tessel::tokenizer_steps
