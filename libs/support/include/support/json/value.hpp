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

// A parsed value is 16 bytes: its kind and either the scalar itself or the
// string, array or object it owns on the heap. Large arrays stay compact and
// an object member costs one small allocation, which is what keeps parsing
// big documents fast.
class Value {
 public:
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : tag_(Tag::Bool) { p_.b = b; }
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept { set_signed(static_cast<std::int64_t>(i)); }
  Value(long long i) noexcept { set_signed(static_cast<std::int64_t>(i)); }
  Value(unsigned u) noexcept : Value(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) noexcept : tag_(Tag::U64) { p_.u = u; }
  Value(unsigned long long u) noexcept : tag_(Tag::U64) { p_.u = u; }
  Value(double d) noexcept : tag_(Tag::F64) { p_.d = d; }
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s) : tag_(Tag::String) { p_.s = new std::string(std::move(s)); }
  Value(std::string_view s) : tag_(Tag::String) { p_.s = new std::string(s); }
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : tag_(other.tag_), p_(other.p_) { other.tag_ = Tag::Null; }
  Value& operator=(const Value& other) {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    // Taken before this value's content goes: `other` may live inside it.
    const Tag tag = other.tag_;
    const Payload payload = other.p_;
    other.tag_ = Tag::Null;
    release();
    tag_ = tag;
    p_ = payload;
    return *this;
  }
  ~Value() { release(); }

  void swap(Value& other) noexcept {
    std::swap(tag_, other.tag_);
    std::swap(p_, other.p_);
  }

  [[nodiscard]] bool is_null() const { return tag_ == Tag::Null; }
  [[nodiscard]] bool is_bool() const { return tag_ == Tag::Bool; }
  [[nodiscard]] bool is_u64() const { return tag_ == Tag::U64; }
  [[nodiscard]] bool is_i64() const { return tag_ == Tag::I64; }
  [[nodiscard]] bool is_f64() const { return tag_ == Tag::F64; }
  [[nodiscard]] bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  [[nodiscard]] bool is_string() const { return tag_ == Tag::String; }
  [[nodiscard]] bool is_array() const { return tag_ == Tag::Seq; }
  [[nodiscard]] bool is_object() const { return tag_ == Tag::Map; }

  [[nodiscard]] const bool* if_bool() const { return is_bool() ? &p_.b : nullptr; }
  [[nodiscard]] const std::uint64_t* if_u64() const { return is_u64() ? &p_.u : nullptr; }
  [[nodiscard]] const std::int64_t* if_i64() const { return is_i64() ? &p_.i : nullptr; }
  [[nodiscard]] const double* if_f64() const { return is_f64() ? &p_.d : nullptr; }
  [[nodiscard]] const std::string* if_string() const { return is_string() ? p_.s : nullptr; }
  [[nodiscard]] const Array* if_array() const { return is_array() ? p_.a : nullptr; }
  [[nodiscard]] const Object* if_object() const { return is_object() ? p_.o : nullptr; }
  [[nodiscard]] std::string* if_string() { return is_string() ? p_.s : nullptr; }
  [[nodiscard]] Array* if_array() { return is_array() ? p_.a : nullptr; }
  [[nodiscard]] Object* if_object() { return is_object() ? p_.o : nullptr; }

  // Any number as a double (integers converted); nullopt for other values.
  [[nodiscard]] std::optional<double> as_f64() const;
  // Member of an object, or nullptr when this is no object or has no such key.
  [[nodiscard]] const Value* find(std::string_view key) const;

  // Calls `f` with what the value holds: std::nullptr_t, bool, std::uint64_t,
  // std::int64_t, double, const std::string&, const Array& or const Object&.
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (tag_) {
      case Tag::Bool: return f(p_.b);
      case Tag::U64: return f(p_.u);
      case Tag::I64: return f(p_.i);
      case Tag::F64: return f(p_.d);
      case Tag::String: return f(static_cast<const std::string&>(*p_.s));
      case Tag::Seq: return f(static_cast<const Array&>(*p_.a));
      case Tag::Map: return f(static_cast<const Object&>(*p_.o));
      case Tag::Null: break;
    }
    return f(nullptr);
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  enum class Tag : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };

  void set_signed(std::int64_t i) noexcept {
    if (i >= 0) {
      tag_ = Tag::U64;
      p_.u = static_cast<std::uint64_t>(i);
    } else {
      tag_ = Tag::I64;
      p_.i = i;
    }
  }
  // Frees what a string, array or object owns and leaves the value null;
  // the freeing itself is out of line, so the many places a value ends stay
  // small.
  void release() noexcept {
    if (tag_ >= Tag::String) release_owned();
    tag_ = Tag::Null;
  }
  void release_owned() noexcept;

  Tag tag_ = Tag::Null;
  union Payload {
    std::uint64_t u = 0;
    bool b;
    std::int64_t i;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  };
  Payload p_;
};

static_assert(sizeof(Value) == 16);

inline Value::Value(Array a) : tag_(Tag::Seq) {
  p_.a = new Array(std::move(a));
}
inline Value::Value(Object o) : tag_(Tag::Map) {
  p_.o = new Object(std::move(o));
}

class Buffered {
 public:
  using Elements = std::vector<Buffered>;
  using Members = std::vector<std::pair<std::string, Buffered>>;
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Elements, Members>;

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
