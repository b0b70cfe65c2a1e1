#pragma once
// JSON values held in memory.
//
// Two trees exist because readers need both:
//  - `Value`, the parsed value: objects keep one member per key, ordered by key
//    byte by byte (a repeated key keeps its last value).
//  - `Buffered`, the buffered value: a capture of a document whose record type
//    is not known yet; objects keep their members in the order met, repeated
//    keys included, so reading from it later gives the same results and the
//    same messages as reading the text would.
// Numbers keep the form they were read in: non-negative integers as unsigned
// 64-bit, negative integers as signed 64-bit, everything with a fraction, an
// exponent or beyond the 64-bit range as double.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

class Value;
using Array = std::vector<Value>;
// std::less<std::string> compares through char_traits<char>, which orders
// bytes as unsigned char: the byte order objects must keep.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(nullptr) { set_signed(static_cast<std::int64_t>(i)); }
  Value(long long i) : v_(nullptr) { set_signed(static_cast<std::int64_t>(i)); }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(v_); }
  [[nodiscard]] bool is_u64() const { return std::holds_alternative<std::uint64_t>(v_); }
  [[nodiscard]] bool is_i64() const { return std::holds_alternative<std::int64_t>(v_); }
  [[nodiscard]] bool is_f64() const { return std::holds_alternative<double>(v_); }
  [[nodiscard]] bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(v_); }
  [[nodiscard]] bool is_array() const { return std::holds_alternative<Array>(v_); }
  [[nodiscard]] bool is_object() const { return std::holds_alternative<Object>(v_); }

  [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&v_); }
  [[nodiscard]] const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const double* if_f64() const { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&v_); }
  [[nodiscard]] Array* if_array() { return std::get_if<Array>(&v_); }
  [[nodiscard]] Object* if_object() { return std::get_if<Object>(&v_); }

  // Any number as a double (integers converted); nullopt for other values.
  [[nodiscard]] std::optional<double> as_f64() const;
  // Member of an object, or nullptr when this is no object or has no such key.
  [[nodiscard]] const Value* find(std::string_view key) const;

  [[nodiscard]] const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  void set_signed(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i);
    else v_ = i;
  }
  Storage v_;
};

class Buffered {
 public:
  using Elements = std::vector<Buffered>;
  using Members = std::vector<std::pair<std::string, Buffered>>;
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Elements,
                               Members>;

  Buffered() : v_(nullptr) {}
  explicit Buffered(Storage v) : v_(std::move(v)) {}

  [[nodiscard]] const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Buffered&, const Buffered&) = default;

 private:
  Storage v_;
};

// Conversions between the two trees. To a parsed value: repeated keys keep
// their last value. To a buffered value: members in key order.
[[nodiscard]] Value to_value(const Buffered& b);
[[nodiscard]] Buffered to_buffered(const Value& v);

}  // namespace support::json
