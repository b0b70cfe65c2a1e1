#pragma once
// Unions tagged by a member inside the object ("internally tagged"): the tag
// names the variant, the other members are the chosen record's. In the array
// form the tag is the first element and the record's values follow. The tag
// may stand anywhere among the members, so the others are captured as a
// buffered value while the tag is looked for, and the chosen variant's record
// is read from that capture.
//
//   constexpr std::array<std::string_view, 2> kNames = {"text", "image"};
//   constexpr TaggedForm kForm{"internally tagged enum Block", "type", kNames};
//   auto block = read_internally_tagged<std::variant<Text, Image>>(source, kForm);

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/json/record.hpp"

namespace support::json {

struct TaggedForm {
  std::string_view expected;                // the union in messages: "internally tagged enum X"
  std::string_view tag;                     // the tag member's key
  std::span<const std::string_view> names;  // the variants' names, in the variant's order
  // Whether an error in the chosen variant's members carries the position the
  // reader had reached (they are read from the capture, which has none).
  bool variant_errors_positioned = true;
};

namespace detail {

inline constexpr std::string_view kExpectedTag = "variant identifier";

// The tag's value: a variant name; from a buffered value also the variant's
// position as a non-negative integer.
inline Result<std::size_t> read_tag(Source& s, std::span<const std::string_view> names) {
  auto kind = s.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::String) {
    auto name = s.read_string(kExpectedTag);
    if (!name) return std::unexpected(name.error());
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == *name) return k;
    return std::unexpected(s.data_error(messages::unknown_variant(*name, names)));
  }
  if (*kind == Kind::Number && s.source_kind() == SourceKind::Buffered) {
    auto v = s.read_value();
    if (!v) return std::unexpected(v.error());
    if (const auto* u = v->if_u64()) {
      if (*u < names.size()) return static_cast<std::size_t>(*u);
      return std::unexpected(s.data_error(messages::invalid_value(
          fmt::format("integer `{}`", *u), fmt::format("variant index 0 <= i < {}", names.size()))));
    }
    return std::unexpected(s.data_error(messages::invalid_type(messages::describe(*v), kExpectedTag)));
  }
  return std::unexpected(s.invalid_type(kExpectedTag));
}

template <class Variant, std::size_t... I>
Result<Variant> read_alternative(std::size_t index, const Buffered& captured, std::index_sequence<I...>) {
  using Reader = Result<Variant> (*)(const Buffered&);
  static constexpr std::array<Reader, sizeof...(I)> readers = {+[](const Buffered& b) -> Result<Variant> {
    using Alt = std::variant_alternative_t<I, Variant>;
    auto r = read_from_buffered<Alt>(b);
    if (!r) return std::unexpected(r.error());
    return Variant(std::in_place_index<I>, std::move(*r));
  }...};
  return readers[index](captured);
}

}  // namespace detail

template <class Variant>
Result<Variant> read_internally_tagged(Source& s, const TaggedForm& form) {
  auto struct_form = s.begin_struct(form.expected);
  if (!struct_form) return std::unexpected(struct_form.error());
  std::optional<std::size_t> tag;
  Buffered captured;
  if (*struct_form == StructForm::Map) {
    Buffered::Members members;
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == form.tag && tag) return std::unexpected(s.data_error(messages::duplicate_field(form.tag)));
      if (auto r = s.begin_member_value(); !r) return std::unexpected(r.error());
      if (**key == form.tag) {
        auto t = detail::read_tag(s, form.names);
        if (!t) return std::unexpected(t.error());
        tag = *t;
        continue;
      }
      auto v = s.read_buffered();
      if (!v) return std::unexpected(v.error());
      members.emplace_back(std::move(**key), std::move(*v));
    }
    if (auto r = s.end_object(); !r) return std::unexpected(r.error());
    if (!tag) return std::unexpected(s.data_error(messages::missing_field(form.tag)));
    captured = Buffered(Buffered::Storage(std::move(members)));
  } else {
    auto first = s.next_element();
    if (!first) return std::unexpected(first.error());
    if (!*first) {
      s.close_quietly(StructForm::Seq);
      return std::unexpected(s.data_error(messages::missing_field(form.tag)));
    }
    auto t = detail::read_tag(s, form.names);
    if (!t) return std::unexpected(t.error());
    tag = *t;
    Buffered::Elements elements;
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto v = s.read_buffered();
      if (!v) return std::unexpected(v.error());
      elements.push_back(std::move(*v));
    }
    if (auto r = s.end_struct_array(elements.size() + 1); !r) return std::unexpected(r.error());
    captured = Buffered(Buffered::Storage(std::move(elements)));
  }
  auto out =
      detail::read_alternative<Variant>(*tag, captured, std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!out && form.variant_errors_positioned) return std::unexpected(s.data_error(out.error().message()));
  return out;
}

// The tag first, then the chosen record's members.
template <class Variant>
void write_internally_tagged(Writer& w, const Variant& v, const TaggedForm& form) {
  w.begin_object();
  w.key(form.tag);
  w.string(form.names[v.index()]);
  std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write_members(w, alt); }, v);
  w.end_object();
}

template <class Variant>
Value internally_tagged_to_value(const Variant& v, const TaggedForm& form) {
  Value out = std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt); }, v);
  out.if_object()->insert_or_assign(std::string(form.tag), Value(form.names[v.index()]));
  return out;
}

}  // namespace support::json
