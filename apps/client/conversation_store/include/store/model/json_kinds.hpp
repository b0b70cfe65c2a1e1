#pragma once
// Member kinds the conversation records add to the JSON record mapping:
//  - UUIDs, read from any of their text forms and written lower-case
//    hyphenated;
//  - UTC date-times, read from RFC 3339 text (any offset, converted) and
//    written with "Z";
//  - hash-table collections (`UuidMap<V>`, `UuidSet`, `JsonMap`) that behave
//    like lists: absent reads as empty, null fails, written only when they
//    hold something.

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

using support::UtcTime;
using support::Uuid;

template <class V>
using UuidMap = std::unordered_map<Uuid, V>;
using UuidSet = std::unordered_set<Uuid>;
// Free-form values under names of their own.
using JsonMap = std::unordered_map<std::string, support::json::Value>;

inline constexpr std::string_view kExpectedUuid = "a formatted UUID string";
inline constexpr std::string_view kExpectedDateTime = "an RFC 3339 formatted date and time string";

}  // namespace store

namespace support::json {

template <>
struct Codec<support::Uuid> {
  static Result<support::Uuid> read(Source& s) {
    auto text = s.read_string(store::kExpectedUuid);
    if (!text) return std::unexpected(text.error());
    auto id = support::Uuid::parse(*text);
    if (!id) return std::unexpected(s.data_error("UUID parsing failed: " + id.error().message()));
    return *id;
  }
  static void write(Writer& w, const support::Uuid& id) { w.string(id.to_string()); }
  static Value to_value(const support::Uuid& id) { return Value(id.to_string()); }
};

template <>
struct Codec<support::UtcTime> {
  static Result<support::UtcTime> read(Source& s) {
    auto text = s.read_string(store::kExpectedDateTime);
    if (!text) return std::unexpected(text.error());
    auto t = support::parse_rfc3339(*text);
    if (!t) return std::unexpected(s.data_error(std::string(support::message(t.error()))));
    return *t;
  }
  static void write(Writer& w, const support::UtcTime& t) { w.string(support::format_rfc3339_z(t)); }
  static Value to_value(const support::UtcTime& t) { return Value(support::format_rfc3339_z(t)); }
};

namespace detail {

// Reads a JSON object into a hash map; a later key replaces an earlier one
// that denotes the same key. Only an object is accepted ("a map").
template <class Map, class ParseKey>
Result<Map> read_keyed_map(Source& s, ParseKey parse_key) {
  using V = typename Map::mapped_type;
  auto kind = s.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Map) return std::unexpected(s.invalid_type("a map"));
  if (auto f = s.begin_struct("a map"); !f) return std::unexpected(f.error());
  Map out;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto k = parse_key(s, std::move(**key));
    if (!k) return std::unexpected(k.error());
    if (auto r = s.begin_member_value(); !r) return std::unexpected(r.error());
    auto v = Codec<V>::read(s);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  if (auto e = s.end_object(); !e) return std::unexpected(e.error());
  return out;
}

inline Result<support::Uuid> parse_uuid_key(Source& s, std::string key) {
  auto id = support::Uuid::parse(key);
  if (!id) return std::unexpected(s.data_error("UUID parsing failed: " + id.error().message()));
  return *id;
}

}  // namespace detail

// The collections read and write like lists: absent gives an empty one,
// and they are left out when empty.
template <class V>
struct CollectionMember<std::unordered_map<support::Uuid, V>> : std::true_type {};
template <>
struct CollectionMember<store::UuidSet> : std::true_type {};
template <>
struct CollectionMember<store::JsonMap> : std::true_type {};

template <class V>
struct Codec<std::unordered_map<support::Uuid, V>> {
  using Map = std::unordered_map<support::Uuid, V>;
  static Result<Map> read(Source& s) { return detail::read_keyed_map<Map>(s, detail::parse_uuid_key); }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k.to_string());
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const Map& m) {
    Object o;
    for (const auto& [k, v] : m) o.insert_or_assign(k.to_string(), Codec<V>::to_value(v));
    return Value(std::move(o));
  }
};

template <>
struct Codec<store::UuidSet> {
  static Result<store::UuidSet> read(Source& s) {
    auto ids = Codec<std::vector<support::Uuid>>::read(s);
    if (!ids) return std::unexpected(ids.error());
    return store::UuidSet(ids->begin(), ids->end());
  }
  static void write(Writer& w, const store::UuidSet& ids) {
    w.begin_array();
    for (const auto& id : ids) w.string(id.to_string());
    w.end_array();
  }
  static Value to_value(const store::UuidSet& ids) {
    Array a;
    a.reserve(ids.size());
    for (const auto& id : ids) a.emplace_back(id.to_string());
    return Value(std::move(a));
  }
};

template <>
struct Codec<store::JsonMap> {
  static Result<store::JsonMap> read(Source& s) {
    return detail::read_keyed_map<store::JsonMap>(s,
                                                  [](Source&, std::string key) -> Result<std::string> { return key; });
  }
  static void write(Writer& w, const store::JsonMap& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      w.value(v);
    }
    w.end_object();
  }
  static Value to_value(const store::JsonMap& m) {
    Object o;
    for (const auto& [k, v] : m) o.insert_or_assign(k, v);
    return Value(std::move(o));
  }
};

}  // namespace support::json
