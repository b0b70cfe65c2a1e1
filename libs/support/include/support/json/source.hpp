#pragma once
// The pull interface every record reader reads through. Three sources
// implement it: JSON text, a parsed value and a buffered value. They accept
// the same documents and give the same results and the same messages; only
// text can be malformed, carries positions and has a nesting limit.
//
// `expected` arguments are the words after "expected " in an invalid-type
// message ("a string", "f32", "struct UserContent" ...).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/json/error.hpp"
#include "support/json/value.hpp"

namespace support::json {

enum class StructForm { Map, Seq };
enum class Kind { Null, Bool, Number, String, Seq, Map };
enum class SourceKind { Text, Value, Buffered };

class Source {
 public:
  virtual ~Source() = default;

  // Which of the three sources this is, for the rare reader whose accepted
  // shapes differ by source.
  [[nodiscard]] virtual SourceKind source_kind() const = 0;

  // --- scalars -------------------------------------------------------------
  virtual Result<std::string> read_string(std::string_view expected) = 0;
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  // Any JSON number, integers converted to the nearest double.
  virtual Result<double> read_f64(std::string_view expected) = 0;
  virtual Result<std::uint64_t> read_u64(std::string_view expected) = 0;
  virtual Result<std::int64_t> read_i64(std::string_view expected) = 0;
  // Consumes a null and answers true; answers false (consuming nothing) for
  // any other value.
  virtual Result<bool> take_null() = 0;
  // The kind of the next value, consuming nothing.
  virtual Result<Kind> peek_kind() = 0;

  // --- records (object or array form) --------------------------------------
  virtual Result<StructForm> begin_struct(std::string_view expected) = 0;
  // Object form: the next key, or nullopt at the end of the object. The key's
  // value must then be read (after `begin_member_value`) or skipped.
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Result<void> begin_member_value() = 0;
  // Skips the value of the key just read, whatever it holds.
  virtual Result<void> skip_member_value() = 0;
  // Closes the object after next_key answered nullopt.
  virtual Result<void> end_object() = 0;
  // Array form and lists: whether another element follows (it is then read).
  virtual Result<bool> next_element() = 0;
  // Closes a record's array form once its `declared` members were read.
  virtual Result<void> end_struct_array(std::size_t declared) = 0;
  // After a record reader gave up inside a container, closes it when its end
  // is next (so an error's position lies after it) and ignores anything else.
  virtual void close_quietly(StructForm form) = 0;

  // --- lists -----------------------------------------------------------------
  virtual Result<void> begin_seq(std::string_view expected) = 0;
  // Closes a list after next_element answered false.
  virtual Result<void> end_seq() = 0;

  // --- enumerations (unit variants): a name, or a map of one name to null ----
  virtual Result<std::size_t> read_unit_variant(std::span<const std::string_view> names) = 0;

  // --- whole values --------------------------------------------------------
  virtual Result<Value> read_value() = 0;
  virtual Result<Buffered> read_buffered() = 0;

  // An error raised by a reader about the data (missing field, duplicate
  // field, invalid length ...): placed at the current position for text.
  [[nodiscard]] virtual JsonReadError data_error(std::string message) const = 0;

  // The error for a value of the wrong type: describes the next value
  // (consuming a scalar, as text readers do) and names what was expected.
  virtual JsonReadError invalid_type(std::string_view expected) = 0;
};

// Text source; `finish` checks that nothing but white space follows.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text);
  ~TextSource() override;
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  [[nodiscard]] SourceKind source_kind() const override { return SourceKind::Text; }

  Result<void> finish();

  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<double> read_f64(std::string_view expected) override;
  Result<std::uint64_t> read_u64(std::string_view expected) override;
  Result<std::int64_t> read_i64(std::string_view expected) override;
  Result<bool> take_null() override;
  Result<Kind> peek_kind() override;
  Result<StructForm> begin_struct(std::string_view expected) override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> begin_member_value() override;
  Result<void> skip_member_value() override;
  Result<void> end_object() override;
  Result<bool> next_element() override;
  Result<void> end_struct_array(std::size_t declared) override;
  void close_quietly(StructForm form) override;
  Result<void> begin_seq(std::string_view expected) override;
  Result<void> end_seq() override;
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> names) override;
  Result<Value> read_value() override;
  Result<Buffered> read_buffered() override;
  [[nodiscard]] JsonReadError data_error(std::string message) const override;
  JsonReadError invalid_type(std::string_view expected) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sources over a tree: a parsed value (`ValueSource`) and a buffered
// value (`BufferedSource`).
template <class Node>
class TreeSource final : public Source {
 public:
  explicit TreeSource(const Node& root);
  ~TreeSource() override;
  TreeSource(const TreeSource&) = delete;
  TreeSource& operator=(const TreeSource&) = delete;

  [[nodiscard]] SourceKind source_kind() const override {
    return std::is_same_v<Node, Value> ? SourceKind::Value : SourceKind::Buffered;
  }

  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<double> read_f64(std::string_view expected) override;
  Result<std::uint64_t> read_u64(std::string_view expected) override;
  Result<std::int64_t> read_i64(std::string_view expected) override;
  Result<bool> take_null() override;
  Result<Kind> peek_kind() override;
  Result<StructForm> begin_struct(std::string_view expected) override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> begin_member_value() override;
  Result<void> skip_member_value() override;
  Result<void> end_object() override;
  Result<bool> next_element() override;
  Result<void> end_struct_array(std::size_t declared) override;
  void close_quietly(StructForm form) override;
  Result<void> begin_seq(std::string_view expected) override;
  Result<void> end_seq() override;
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> names) override;
  Result<Value> read_value() override;
  Result<Buffered> read_buffered() override;
  [[nodiscard]] JsonReadError data_error(std::string message) const override;
  JsonReadError invalid_type(std::string_view expected) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template class TreeSource<Value>;
extern template class TreeSource<Buffered>;
using ValueSource = TreeSource<Value>;
using BufferedSource = TreeSource<Buffered>;

// Messages shared by every source and by record readers.
namespace messages {
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// How a value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Buffered& v);
std::string describe_string(std::string_view s);
std::string describe_float(double d);
}  // namespace messages

}  // namespace support::json
