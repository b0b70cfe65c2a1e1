#pragma once
// Helpers of the record model tests: every document is read from its JSON
// text, from its parsed value and from its buffered capture, and the three
// results are compared.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/model.hpp"
#include "support/json.hpp"

namespace mt {

namespace json = support::json;

template <class T>
struct ThreeWays {
  json::Result<T> text;
  std::optional<json::Result<T>> value;     // none when the text does not parse
  std::optional<json::Result<T>> buffered;  // likewise
};

template <class T>
ThreeWays<T> read_three(std::string_view text) {
  ThreeWays<T> out{json::read_from_text<T>(text), std::nullopt, std::nullopt};
  if (auto v = json::parse(text)) out.value = json::read_from_value<T>(*v);
  if (auto b = json::parse_buffered(text)) out.buffered = json::read_from_buffered<T>(*b);
  return out;
}

// Reads `text` from all three sources, expects equal records and returns it.
template <class T>
T read_ok(std::string_view text) {
  auto r = read_three<T>(text);
  if (!r.text) {
    ADD_FAILURE() << text << "\n  text: " << r.text.error().display();
    return T{};
  }
  EXPECT_TRUE(r.value && r.buffered) << text;
  if (r.value) {
    EXPECT_TRUE(r.value->has_value()) << text
                                      << "\n  value: " << (r.value->has_value() ? "" : r.value->error().display());
    if (r.value->has_value()) {
      EXPECT_TRUE(**r.value == *r.text) << "value source differs: " << text;
    }
  }
  if (r.buffered) {
    EXPECT_TRUE(r.buffered->has_value()) << text << "\n  buffered: "
                                         << (r.buffered->has_value() ? "" : r.buffered->error().display());
    if (r.buffered->has_value()) {
      EXPECT_TRUE(**r.buffered == *r.text) << "buffered source differs: " << text;
    }
  }
  return *r.text;
}

// Which tree sources must give the text's message too. A parsed value keeps
// one member per key in key order, so documents whose error depends on
// repeated keys or on member order are checked on text and buffered only.
enum class Also { value_and_buffered, buffered_only, none };

template <class T>
void expect_error(std::string_view text, std::string_view message, Also also = Also::value_and_buffered) {
  auto r = read_three<T>(text);
  ASSERT_FALSE(r.text.has_value()) << text;
  EXPECT_EQ(r.text.error().message(), message) << text;
  EXPECT_TRUE(r.text.error().position().has_value()) << "a text error carries its position: " << text;
  if (also == Also::none) return;
  ASSERT_TRUE(r.buffered.has_value()) << "document must parse: " << text;
  ASSERT_FALSE(r.buffered->has_value()) << text;
  EXPECT_EQ(r.buffered->error().message(), message) << "buffered: " << text;
  EXPECT_FALSE(r.buffered->error().position().has_value()) << text;
  if (also == Also::buffered_only) return;
  ASSERT_FALSE(r.value->has_value()) << text;
  EXPECT_EQ(r.value->error().message(), message) << "value: " << text;
  EXPECT_FALSE(r.value->error().position().has_value()) << text;
}

struct ErrorCase {
  std::string text;
  std::string message;
  Also also = Also::value_and_buffered;
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) expect_error<T>(c.text, c.message, c.also);
}

// Whether the value writer built what the text writer's output parses to:
// the same members and values, except that a single-precision number is
// held widened (0.85f as 0.8500000238418579) where the text has 0.85.
inline bool same_written_value(const json::Value& built, const json::Value& parsed) {
  if (const auto* a = built.if_f64()) {
    const auto b = parsed.as_f64();
    return b && (*a == *b || static_cast<float>(*a) == static_cast<float>(*b));
  }
  if (const auto* a = built.if_array()) {
    const auto* b = parsed.if_array();
    if (!b || a->size() != b->size()) return false;
    for (std::size_t k = 0; k < a->size(); ++k)
      if (!same_written_value((*a)[k], (*b)[k])) return false;
    return true;
  }
  if (const auto* a = built.if_object()) {
    const auto* b = parsed.if_object();
    if (!b || a->size() != b->size()) return false;
    for (const auto& [key, v] : *a) {
      const auto* w = parsed.find(key);
      if (!w || !same_written_value(v, *w)) return false;
    }
    return true;
  }
  return built == parsed;
}

// Read `text`, write it back compactly, and compare with `written`; the
// value writer must build what the text writer's output parses to.
template <class T>
void expect_rewritten(std::string_view text, std::string_view written) {
  const T rec = read_ok<T>(text);
  const std::string out = json::to_text(rec);
  EXPECT_EQ(out, written) << "from: " << text;
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed.has_value()) << out;
  EXPECT_TRUE(same_written_value(json::write_to_value(rec), *parsed)) << out;
}

struct RewriteCase {
  std::string text;
  std::string written;
};

template <class T>
void expect_rewrites(const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) expect_rewritten<T>(c.text, c.written);
}

// Written text and value both read back to an equal record.
template <class T>
void expect_round_trip(const T& rec) {
  const std::string text = json::to_text(rec);
  auto from_text = json::read_from_text<T>(text);
  ASSERT_TRUE(from_text.has_value()) << text << "\n" << from_text.error().display();
  EXPECT_TRUE(*from_text == rec) << "text round trip differs: " << text;
  const json::Value value = json::write_to_value(rec);
  auto from_value = json::read_from_value<T>(value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().display();
  EXPECT_TRUE(*from_value == rec) << "value round trip differs: " << text;
  auto from_buffered = json::read_from_buffered<T>(json::to_buffered(value));
  ASSERT_TRUE(from_buffered.has_value()) << from_buffered.error().display();
  EXPECT_TRUE(*from_buffered == rec) << "buffered round trip differs: " << text;
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(same_written_value(value, *parsed)) << "value writer and text writer disagree: " << text;
}

inline support::Uuid uuid(std::string_view text) {
  auto id = support::Uuid::parse(text);
  EXPECT_TRUE(id.has_value()) << text;
  return id.value_or(support::Uuid{});
}

inline support::UtcTime utc(std::string_view text) {
  auto t = support::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(support::UtcTime{});
}

// `depth` arrays nested in one another: "[[[...]]]".
inline std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace mt
