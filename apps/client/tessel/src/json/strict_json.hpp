// A small strict JSON reader for the engine's own files and meta texts.
//
// It keeps numbers as their source text (so a reader can tell 7 from 7.0 and
// read the full unsigned 64-bit range) and object members in document order
// with repeats kept (so a reader can refuse a member given twice).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // string content, or a number's source text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Parses one JSON value; only white space may follow it. The error text names
// the problem and its line and column ("expected value at line 1 column 1").
std::expected<Value, std::string> parse(std::string_view text);

bool is_valid(std::string_view text);

// A number written as an integer (no fraction, no exponent) within range.
std::optional<std::uint64_t> as_u64(const Value& value);
std::optional<std::int64_t> as_i64(const Value& value);

// The text as a JSON string literal, with the standard escapes.
std::string quote(std::string_view text);

}  // namespace tessel::json
