#pragma once
// Unions tagged by a "type" member inside the object (or by the first
// element of the array form). The tag may stand anywhere among the members,
// so the other members are captured as a buffered value while the tag is
// looked for, and the chosen variant's record is read from that capture.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/json.hpp"

namespace store::detail {

namespace json = support::json;

inline constexpr std::string_view kTag = "type";
inline constexpr std::string_view kExpectedTag = "variant identifier";

// The tag's value: a variant name; from a buffered value also the variant's
// position as a non-negative integer.
inline json::Result<std::size_t> read_tag(json::Source& s, std::span<const std::string_view> tags) {
  auto kind = s.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::String) {
    auto name = s.read_string(kExpectedTag);
    if (!name) return std::unexpected(name.error());
    for (std::size_t k = 0; k < tags.size(); ++k)
      if (tags[k] == *name) return k;
    return std::unexpected(s.data_error(json::messages::unknown_variant(*name, tags)));
  }
  if (*kind == json::Kind::Number && s.source_kind() == json::SourceKind::Buffered) {
    auto v = s.read_value();
    if (!v) return std::unexpected(v.error());
    if (const auto* u = v->if_u64()) {
      if (*u < tags.size()) return static_cast<std::size_t>(*u);
      return std::unexpected(s.data_error(json::messages::invalid_value(
          fmt::format("integer `{}`", *u), fmt::format("variant index 0 <= i < {}", tags.size()))));
    }
    return std::unexpected(
        s.data_error(json::messages::invalid_type(json::messages::describe(*v), kExpectedTag)));
  }
  return std::unexpected(s.invalid_type(kExpectedTag));
}

template <class Variant, std::size_t... I>
json::Result<Variant> read_alternative(std::size_t index, const json::Buffered& captured,
                                       std::index_sequence<I...>) {
  using Reader = json::Result<Variant> (*)(const json::Buffered&);
  static constexpr std::array<Reader, sizeof...(I)> readers = {
      +[](const json::Buffered& b) -> json::Result<Variant> {
        using Alt = std::variant_alternative_t<I, Variant>;
        auto r = json::read_from_buffered<Alt>(b);
        if (!r) return std::unexpected(r.error());
        return Variant(std::in_place_index<I>, std::move(*r));
      }...};
  return readers[index](captured);
}

// `expected` names the union in messages ("internally tagged enum X").
template <class Variant>
json::Result<Variant> read_internally_tagged(json::Source& s, std::string_view expected,
                                             std::span<const std::string_view> tags) {
  auto form = s.begin_struct(expected);
  if (!form) return std::unexpected(form.error());
  std::optional<std::size_t> tag;
  json::Buffered captured;
  if (*form == json::StructForm::Map) {
    json::Buffered::Members members;
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto r = s.begin_member_value(); !r) return std::unexpected(r.error());
      if (**key == kTag) {
        if (tag) return std::unexpected(s.data_error(json::messages::duplicate_field(kTag)));
        auto t = read_tag(s, tags);
        if (!t) return std::unexpected(t.error());
        tag = *t;
        continue;
      }
      auto v = s.read_buffered();
      if (!v) return std::unexpected(v.error());
      members.emplace_back(std::move(**key), std::move(*v));
    }
    if (auto r = s.end_object(); !r) return std::unexpected(r.error());
    if (!tag) return std::unexpected(s.data_error(json::messages::missing_field(kTag)));
    captured = json::Buffered(json::Buffered::Storage(std::move(members)));
  } else {
    auto first = s.next_element();
    if (!first) return std::unexpected(first.error());
    if (!*first) {
      s.close_quietly(json::StructForm::Seq);
      return std::unexpected(s.data_error(json::messages::missing_field(kTag)));
    }
    auto t = read_tag(s, tags);
    if (!t) return std::unexpected(t.error());
    tag = *t;
    json::Buffered::Elements elements;
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto v = s.read_buffered();
      if (!v) return std::unexpected(v.error());
      elements.push_back(std::move(*v));
    }
    if (auto r = s.end_struct_array(elements.size() + 1); !r) return std::unexpected(r.error());
    captured = json::Buffered(json::Buffered::Storage(std::move(elements)));
  }
  auto out =
      read_alternative<Variant>(*tag, captured, std::make_index_sequence<std::variant_size_v<Variant>>{});
  // Reading from the capture gives no position; a text reader adds the one
  // it has reached.
  if (!out) return std::unexpected(s.data_error(out.error().message()));
  return out;
}

template <class Variant>
void write_internally_tagged(json::Writer& w, const Variant& v, std::span<const std::string_view> tags) {
  w.begin_object();
  w.key(kTag);
  w.string(tags[v.index()]);
  std::visit([&](const auto& alt) { json::Codec<std::decay_t<decltype(alt)>>::write_members(w, alt); }, v);
  w.end_object();
}

template <class Variant>
json::Value internally_tagged_to_value(const Variant& v, std::span<const std::string_view> tags) {
  json::Value out = std::visit(
      [](const auto& alt) { return json::Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt); }, v);
  out.if_object()->insert_or_assign(std::string(kTag), json::Value(tags[v.index()]));
  return out;
}

}  // namespace store::detail
