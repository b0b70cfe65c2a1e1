// Parsed and buffered values, the messages every source shares, and the two
// tree sources (parsed value and buffered value).

#include <fmt/format.h>

#include <string>
#include <vector>

#include "node_access.hpp"
#include "support/json/record.hpp"
#include "support/json/source.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// --- values ------------------------------------------------------------------------

Value::Value(const Value& other) : tag_(other.tag_), p_(other.p_) {
  switch (tag_) {
    case Tag::String: p_.s = new std::string(*other.p_.s); break;
    case Tag::Seq: p_.a = new Array(*other.p_.a); break;
    case Tag::Map: p_.o = new Object(*other.p_.o); break;
    default: break;
  }
}

void Value::release_owned() noexcept {
  switch (tag_) {
    case Tag::String: delete p_.s; break;
    case Tag::Seq: delete p_.a; break;
    case Tag::Map: delete p_.o; break;
    default: break;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case Value::Tag::Null: return true;
    case Value::Tag::Bool: return a.p_.b == b.p_.b;
    case Value::Tag::U64: return a.p_.u == b.p_.u;
    case Value::Tag::I64: return a.p_.i == b.p_.i;
    case Value::Tag::F64: return a.p_.d == b.p_.d;
    case Value::Tag::String: return *a.p_.s == *b.p_.s;
    case Value::Tag::Seq: return *a.p_.a == *b.p_.a;
    case Value::Tag::Map: return *a.p_.o == *b.p_.o;
  }
  return false;
}

std::optional<double> Value::as_f64() const {
  if (const auto* u = if_u64()) return static_cast<double>(*u);
  if (const auto* i = if_i64()) return static_cast<double>(*i);
  if (const auto* d = if_f64()) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const auto* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value to_value(const Buffered& b) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Buffered::Elements>) {
          Array a;
          a.reserve(x.size());
          for (const auto& e : x) a.push_back(to_value(e));
          return Value(std::move(a));
        } else if constexpr (std::is_same_v<T, Buffered::Members>) {
          Object o;
          for (const auto& [k, v] : x) o.insert_or_assign(k, to_value(v));
          return Value(std::move(o));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return Value(static_cast<unsigned long long>(x));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Value(static_cast<long long>(x));
        } else {
          return Value(x);
        }
      },
      b.storage());
}

Buffered to_buffered(const Value& v) {
  return v.visit([](const auto& x) -> Buffered {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, Array>) {
      Buffered::Elements a;
      a.reserve(x.size());
      for (const auto& e : x) a.push_back(to_buffered(e));
      return Buffered(Buffered::Storage(std::move(a)));
    } else if constexpr (std::is_same_v<T, Object>) {
      Buffered::Members m;
      m.reserve(x.size());
      for (const auto& [k, e] : x) m.emplace_back(k, to_buffered(e));
      return Buffered(Buffered::Storage(std::move(m)));
    } else {
      return Buffered(Buffered::Storage(x));
    }
  });
}

std::string JsonReadError::display() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

Value Codec<float>::to_value(float v) {
  if (!std::isfinite(v)) return Value();
  return Value(static_cast<double>(v));
}

Value Codec<double>::to_value(double v) {
  if (!std::isfinite(v)) return Value();
  return Value(v);
}

// --- messages ------------------------------------------------------------------------

namespace messages {

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string describe_string(std::string_view s) {
  // Quoted, with quotation marks, backslashes and control characters escaped.
  std::string out = "string \"";
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
    if (c == 0xC2 && k + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[k + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", d);
        ++k;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  out += "\"";
  return out;
}

std::string describe_float(double d) {
  return fmt::format("floating point `{}`", format_f64_message(d));
}

namespace {
template <class Node>
std::string describe_node(const Node& n) {
  return detail::visit_node(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return x ? "boolean `true`" : "boolean `false`";
        else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>)
          return fmt::format("integer `{}`", x);
        else if constexpr (std::is_same_v<T, double>) return describe_float(x);
        else if constexpr (std::is_same_v<T, std::string>) return describe_string(x);
        else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Buffered::Elements>) return "sequence";
        else return "map";
      },
      n);
}
}  // namespace

std::string describe(const Value& v) {
  return describe_node(v);
}
std::string describe(const Buffered& v) {
  return describe_node(v);
}

}  // namespace messages

// --- tree sources ----------------------------------------------------------------------

namespace {

template <class Node>
struct TreeTraits;

template <>
struct TreeTraits<Value> {
  using Elements = Array;
  using Members = Object;
  static constexpr bool kBuffered = false;
};

template <>
struct TreeTraits<Buffered> {
  using Elements = Buffered::Elements;
  using Members = Buffered::Members;
  static constexpr bool kBuffered = true;
};

template <class Node>
class TreeReader {
 public:
  using Traits = TreeTraits<Node>;
  using Elements = typename Traits::Elements;
  using Members = typename Traits::Members;

  explicit TreeReader(const Node& root) : next_(&root) {}

  Result<std::string> read_string(std::string_view expected) {
    const Node* n = take();
    if (const auto* s = detail::node_if<std::string>(*n)) return *s;
    return type_error(*n, expected);
  }
  Result<bool> read_bool(std::string_view expected) {
    const Node* n = take();
    if (const auto* b = detail::node_if<bool>(*n)) return *b;
    return type_error(*n, expected);
  }
  Result<double> read_f64(std::string_view expected) {
    const Node* n = take();
    if (const auto* u = detail::node_if<std::uint64_t>(*n)) return static_cast<double>(*u);
    if (const auto* i = detail::node_if<std::int64_t>(*n)) return static_cast<double>(*i);
    if (const auto* d = detail::node_if<double>(*n)) return *d;
    return type_error(*n, expected);
  }
  Result<std::uint64_t> read_u64(std::string_view expected) {
    const Node* n = take();
    if (const auto* u = detail::node_if<std::uint64_t>(*n)) return *u;
    if (detail::node_if<std::int64_t>(*n) != nullptr)
      return std::unexpected(JsonReadError(messages::invalid_value(messages::describe(*n), expected)));
    return type_error(*n, expected);
  }
  Result<std::int64_t> read_i64(std::string_view expected) {
    const Node* n = take();
    if (const auto* i = detail::node_if<std::int64_t>(*n)) return *i;
    if (const auto* u = detail::node_if<std::uint64_t>(*n)) {
      if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
      return std::unexpected(JsonReadError(messages::invalid_value(messages::describe(*n), expected)));
    }
    return type_error(*n, expected);
  }
  Result<bool> take_null() {
    if (detail::node_if<std::nullptr_t>(*next_) == nullptr) return false;
    take();
    return true;
  }
  Result<Kind> peek_kind() {
    return detail::visit_node(
        [](const auto& x) -> Kind {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return Kind::Null;
          else if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
          else if constexpr (std::is_same_v<T, std::string>) return Kind::String;
          else if constexpr (std::is_same_v<T, Elements>) return Kind::Seq;
          else if constexpr (std::is_same_v<T, Members>) return Kind::Map;
          else return Kind::Number;
        },
        *next_);
  }

  Result<StructForm> begin_struct(std::string_view expected) {
    const Node* n = take();
    if (const auto* m = detail::node_if<Members>(*n)) {
      push_object(*m);
      return StructForm::Map;
    }
    if (const auto* a = detail::node_if<Elements>(*n)) {
      push_array(*a);
      return StructForm::Seq;
    }
    return type_error(*n, expected);
  }
  Result<std::optional<std::string>> next_key() {
    Frame& f = stack_.back();
    if (f.member == f.members->end()) return std::optional<std::string>{};
    pending_ = &f.member->second;
    std::string key = f.member->first;
    ++f.member;
    return std::optional<std::string>{std::move(key)};
  }
  Result<void> begin_member_value() {
    next_ = pending_;
    return {};
  }
  Result<void> skip_member_value() { return {}; }
  Result<void> end_object() {
    stack_.pop_back();
    return {};
  }
  Result<bool> next_element() {
    Frame& f = stack_.back();
    if (f.element == f.elements->end()) return false;
    next_ = &*f.element;
    ++f.element;
    ++f.consumed;
    return true;
  }
  Result<void> end_struct_array() {
    const Frame f = stack_.back();
    stack_.pop_back();
    const auto remaining = static_cast<std::size_t>(f.elements->end() - f.element);
    if (remaining == 0) return {};
    if constexpr (Traits::kBuffered) {
      const std::string expected =
          f.consumed == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", f.consumed);
      return std::unexpected(JsonReadError(messages::invalid_length(f.consumed + remaining, expected)));
    } else {
      return std::unexpected(JsonReadError(messages::invalid_length(f.elements->size(), "fewer elements in array")));
    }
  }
  void close_quietly() {
    if (!stack_.empty()) stack_.pop_back();
  }
  Result<void> begin_seq(std::string_view expected) {
    const Node* n = take();
    if (const auto* a = detail::node_if<Elements>(*n)) {
      push_array(*a);
      return {};
    }
    return type_error(*n, expected);
  }
  Result<void> end_seq() { return end_struct_array(); }

  Result<std::size_t> read_unit_variant(std::span<const std::string_view> names) {
    const Node* n = take();
    auto match = [&](const std::string& name) -> Result<std::size_t> {
      for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return k;
      return std::unexpected(JsonReadError(messages::unknown_variant(name, names)));
    };
    if (const auto* s = detail::node_if<std::string>(*n)) return match(*s);
    if (const auto* m = detail::node_if<Members>(*n)) {
      if (m->size() != 1)
        return std::unexpected(JsonReadError(messages::invalid_value("map", "map with a single key")));
      const auto& [key, value] = *m->begin();
      auto idx = match(key);
      if (!idx) return idx;
      if (detail::node_if<std::nullptr_t>(value) == nullptr) return type_error(value, "unit");
      return idx;
    }
    return type_error(*n, "string or map");
  }

  Result<Value> read_value() {
    const Node* n = take();
    if constexpr (Traits::kBuffered) return to_value(*n);
    else return *n;
  }
  Result<Buffered> read_buffered() {
    const Node* n = take();
    if constexpr (Traits::kBuffered) return *n;
    else return to_buffered(*n);
  }

  JsonReadError invalid_type(std::string_view expected) {
    const Node* n = take();
    return JsonReadError(messages::invalid_type(messages::describe(*n), expected));
  }

 private:
  struct Frame {
    const Members* members = nullptr;
    typename Members::const_iterator member{};
    const Elements* elements = nullptr;
    typename Elements::const_iterator element{};
    std::size_t consumed = 0;
  };

  const Node* take() {
    const Node* n = next_;
    next_ = &null_;  // reading past what a record asked for reads null
    return n;
  }
  static std::unexpected<JsonReadError> type_error(const Node& n, std::string_view expected) {
    return std::unexpected(JsonReadError(messages::invalid_type(messages::describe(n), expected)));
  }
  void push_object(const Members& m) {
    Frame f;
    f.members = &m;
    f.member = m.begin();
    stack_.push_back(f);
  }
  void push_array(const Elements& a) {
    Frame f;
    f.elements = &a;
    f.element = a.begin();
    stack_.push_back(f);
  }

  Node null_{};
  const Node* next_;
  const Node* pending_ = nullptr;
  std::vector<Frame> stack_;
};

}  // namespace

template <class Node>
struct TreeSource<Node>::Impl : TreeReader<Node> {
  using TreeReader<Node>::TreeReader;
};

template <class Node>
TreeSource<Node>::TreeSource(const Node& root) : impl_(std::make_unique<Impl>(root)) {}
template <class Node>
TreeSource<Node>::~TreeSource() = default;
template <class Node>
Result<std::string> TreeSource<Node>::read_string(std::string_view e) {
  return impl_->read_string(e);
}
template <class Node>
Result<bool> TreeSource<Node>::read_bool(std::string_view e) {
  return impl_->read_bool(e);
}
template <class Node>
Result<double> TreeSource<Node>::read_f64(std::string_view e) {
  return impl_->read_f64(e);
}
template <class Node>
Result<std::uint64_t> TreeSource<Node>::read_u64(std::string_view e) {
  return impl_->read_u64(e);
}
template <class Node>
Result<std::int64_t> TreeSource<Node>::read_i64(std::string_view e) {
  return impl_->read_i64(e);
}
template <class Node>
Result<bool> TreeSource<Node>::take_null() {
  return impl_->take_null();
}
template <class Node>
Result<Kind> TreeSource<Node>::peek_kind() {
  return impl_->peek_kind();
}
template <class Node>
Result<StructForm> TreeSource<Node>::begin_struct(std::string_view e) {
  return impl_->begin_struct(e);
}
template <class Node>
Result<std::optional<std::string>> TreeSource<Node>::next_key() {
  return impl_->next_key();
}
template <class Node>
Result<void> TreeSource<Node>::begin_member_value() {
  return impl_->begin_member_value();
}
template <class Node>
Result<void> TreeSource<Node>::skip_member_value() {
  return impl_->skip_member_value();
}
template <class Node>
Result<void> TreeSource<Node>::end_object() {
  return impl_->end_object();
}
template <class Node>
Result<bool> TreeSource<Node>::next_element() {
  return impl_->next_element();
}
template <class Node>
Result<void> TreeSource<Node>::end_struct_array(std::size_t) {
  return impl_->end_struct_array();
}
template <class Node>
void TreeSource<Node>::close_quietly(StructForm) {
  impl_->close_quietly();
}
template <class Node>
Result<void> TreeSource<Node>::begin_seq(std::string_view e) {
  return impl_->begin_seq(e);
}
template <class Node>
Result<void> TreeSource<Node>::end_seq() {
  return impl_->end_seq();
}
template <class Node>
Result<std::size_t> TreeSource<Node>::read_unit_variant(std::span<const std::string_view> n) {
  return impl_->read_unit_variant(n);
}
template <class Node>
Result<Value> TreeSource<Node>::read_value() {
  return impl_->read_value();
}
template <class Node>
Result<Buffered> TreeSource<Node>::read_buffered() {
  return impl_->read_buffered();
}
template <class Node>
JsonReadError TreeSource<Node>::data_error(std::string message) const {
  return JsonReadError(std::move(message));
}
template <class Node>
JsonReadError TreeSource<Node>::invalid_type(std::string_view e) {
  return impl_->invalid_type(e);
}

template class TreeSource<Value>;
template class TreeSource<Buffered>;

}  // namespace support::json
