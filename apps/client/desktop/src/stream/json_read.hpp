#pragma once
// Strict reading of the stream records from buffered JSON (members in the
// order met, repeated keys kept), so that a member given twice, also under
// its second spelling, is caught.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kestrin::stream_json {

namespace json = support::json;
using json::Buffered;
using json::JsonReadError;
template <class T>
using Result = json::Result<T>;

inline JsonReadError type_error(const Buffered& b, std::string_view expected) {
  return JsonReadError(json::messages::invalid_type(json::messages::describe(b), expected));
}

inline Result<std::string> read_string(const Buffered& b) {
  if (const auto* s = std::get_if<std::string>(&b.storage())) return *s;
  return std::unexpected(type_error(b, "a string"));
}

inline Result<bool> read_bool(const Buffered& b) {
  if (const auto* v = std::get_if<bool>(&b.storage())) return *v;
  return std::unexpected(type_error(b, "a boolean"));
}

inline Result<std::uint32_t> read_u32(const Buffered& b) {
  if (const auto* u = std::get_if<std::uint64_t>(&b.storage())) {
    if (*u > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(JsonReadError(json::messages::invalid_value(json::messages::describe(b), "u32")));
    return static_cast<std::uint32_t>(*u);
  }
  if (std::holds_alternative<std::int64_t>(b.storage()))
    return std::unexpected(JsonReadError(json::messages::invalid_value(json::messages::describe(b), "u32")));
  return std::unexpected(type_error(b, "u32"));
}

inline Result<std::int64_t> read_i64(const Buffered& b) {
  if (const auto* i = std::get_if<std::int64_t>(&b.storage())) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&b.storage())) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(JsonReadError(json::messages::invalid_value(json::messages::describe(b), "i64")));
    return static_cast<std::int64_t>(*u);
  }
  return std::unexpected(type_error(b, "i64"));
}

// A JSON object as a map; a key repeated at any depth keeps its last value.
inline Result<json::Object> read_object_value(const Buffered& b) {
  if (!std::holds_alternative<Buffered::Members>(b.storage())) return std::unexpected(type_error(b, "a map"));
  auto v = json::to_value(b);
  return std::move(*v.if_object());
}

inline bool is_null(const Buffered& b) {
  return std::holds_alternative<std::nullptr_t>(b.storage());
}

// One field of a record: its main key, an optional second spelling, whether
// it is required, and what to do with its value. For an optional field null
// means absent and `take` is not called.
struct FieldSpec {
  std::string_view key;
  std::string_view alt;
  bool required = false;
  std::function<std::expected<void, JsonReadError>(const Buffered&)> take;
};

// Reads a record: members in any order, unknown keys skipped, a field filled
// twice fails as a duplicate, then the first required field not filled fails
// as missing.
inline std::expected<void, JsonReadError> read_record(const Buffered& b, std::string_view record_name,
                                                      std::vector<FieldSpec>& fields) {
  const auto* members = std::get_if<Buffered::Members>(&b.storage());
  if (members == nullptr) return std::unexpected(type_error(b, record_name));
  std::vector<bool> filled(fields.size(), false);
  for (const auto& [key, value] : *members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto& f = fields[i];
      if (key != f.key && (f.alt.empty() || key != f.alt)) continue;
      if (filled[i]) return std::unexpected(JsonReadError(json::messages::duplicate_field(f.key)));
      filled[i] = true;
      if (is_null(value) && !f.required) break;
      if (auto r = f.take(value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !filled[i])
      return std::unexpected(JsonReadError(json::messages::missing_field(fields[i].key)));
  return {};
}

template <class T, class F>
Result<std::vector<T>> read_list(const Buffered& b, F&& read_one) {
  const auto* elements = std::get_if<Buffered::Elements>(&b.storage());
  if (elements == nullptr) return std::unexpected(type_error(b, "a sequence"));
  std::vector<T> out;
  out.reserve(elements->size());
  for (const auto& e : *elements) {
    auto r = read_one(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Setters that store a read value into a member.
template <class M, class Reader>
auto into(M& member, Reader reader) {
  return [&member, reader](const Buffered& b) -> std::expected<void, JsonReadError> {
    auto r = reader(b);
    if (!r) return std::unexpected(r.error());
    member = std::move(*r);
    return {};
  };
}

}  // namespace kestrin::stream_json
