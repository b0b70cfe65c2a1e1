#pragma once
// Record mapping: a record type declares its members once and gets reading
// from all three sources and writing as text and as a value.
//
//   struct ImageContent {
//     std::string data;
//     std::string mime_type;
//     std::optional<ContentAnnotations> annotations;
//     static constexpr std::string_view json_name = "ImageContent";
//     static constexpr auto json_fields() {
//       using support::json::field;
//       return std::tuple{field("data", &ImageContent::data),
//                         field("mime_type", &ImageContent::mime_type),
//                         field("annotations", &ImageContent::annotations)};
//     }
//   };
//
// The member's C++ type gives its kind:
//   T (any other type)     required: absent fails "missing field `x`"; always written
//   std::optional<T>       absent or null: no value; written only with a value
//   std::vector<T>         absent: empty; null fails; written only when not empty
//   std::optional<vector>  optional list: written when present, even empty
// Flags adjust that: `defaulted` (absent takes the default member value,
// still always written), `write_always` (an optional without value is written
// as null, an empty list as []), `array_required` (must stand in the array form
// even though the object form may leave it out), `required` (absent fails
// "missing field `x`" whatever the type; always written, an empty list as []).
// Other containers behave like lists (absent: empty; written only when not
// empty) when `CollectionMember<M>` is specialised to true for them.
//
// Enumerations read and written by name: specialise `EnumNames<E>` with a
// `static constexpr std::array<std::string_view, N> names` in enumerator order
// (enumerators 0..N-1).
//
// Other types plug in by specialising `Codec<T>` with `read(Source&)`,
// `write(Writer&, const T&)` and `to_value(const T&)`.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json/error.hpp"
#include "support/json/source.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"

namespace support::json {

template <class T, class = void>
struct Codec;  // specialised below and by users

namespace flags {
inline constexpr unsigned defaulted = 1u << 0;
inline constexpr unsigned write_always = 1u << 1;
inline constexpr unsigned array_required = 1u << 2;
inline constexpr unsigned required = 1u << 3;
}  // namespace flags

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Members of these types read as empty when absent and are left out when
// empty. Specialise to true for a container type of your own (with `empty()`).
template <class M>
struct CollectionMember : detail::is_vector<M> {};

template <class Rec, class M>
struct Field {
  std::string_view name;
  M Rec::*member;
  unsigned flag_bits = 0;

  static constexpr bool kOptional = detail::is_optional<M>::value;
  static constexpr bool kList = CollectionMember<M>::value;

  [[nodiscard]] constexpr bool required() const {
    if (flag_bits & flags::required) return true;
    return !kOptional && !kList && (flag_bits & flags::defaulted) == 0;
  }
  [[nodiscard]] constexpr bool required_in_array() const {
    return required() || (flag_bits & flags::array_required) != 0;
  }
  [[nodiscard]] bool written(const M& m) const {
    if (flag_bits & (flags::write_always | flags::required)) return true;
    if constexpr (kOptional) return m.has_value();
    else if constexpr (kList) return !m.empty();
    else return true;
  }
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view name, M Rec::*member, unsigned flag_bits = 0) {
  return Field<Rec, M>{name, member, flag_bits};
}

template <class T>
concept JsonRecord = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class E>
struct EnumNames;  // specialise: static constexpr std::array<std::string_view, N> names

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

// --- scalars -------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Result<std::string> read(Source& s) { return s.read_string("a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(Source& s) { return s.read_bool("a boolean"); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

template <>
struct Codec<float> {
  // Read as double, then narrowed: out-of-range magnitudes become infinities.
  static Result<float> read(Source& s) {
    auto d = s.read_f64("f32");
    if (!d) return std::unexpected(d.error());
    return static_cast<float>(*d);
  }
  static void write(Writer& w, float v) { w.f32(v); }
  static Value to_value(float v);
};

template <>
struct Codec<double> {
  static Result<double> read(Source& s) { return s.read_f64("f64"); }
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v);
};

template <>
struct Codec<std::uint64_t> {
  static Result<std::uint64_t> read(Source& s) { return s.read_u64("u64"); }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static Value to_value(std::uint64_t v) { return Value(v); }
};

template <>
struct Codec<std::int64_t> {
  static Result<std::int64_t> read(Source& s) { return s.read_i64("i64"); }
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
  static Value to_value(std::int64_t v) { return Value(static_cast<long long>(v)); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else return "i8";
}
}  // namespace detail

// Narrower integers: read at 64 bits, then range-checked.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) < 8) struct Codec<I> {
  static Result<I> read(Source& s) {
    constexpr auto name = detail::int_name<I>();
    if constexpr (std::is_unsigned_v<I>) {
      auto v = s.read_u64(name);
      if (!v) return std::unexpected(v.error());
      if (*v > std::numeric_limits<I>::max())
        return std::unexpected(s.data_error(messages::invalid_value("integer `" + std::to_string(*v) + "`", name)));
      return static_cast<I>(*v);
    } else {
      auto v = s.read_i64(name);
      if (!v) return std::unexpected(v.error());
      if (*v > std::numeric_limits<I>::max() || *v < std::numeric_limits<I>::min())
        return std::unexpected(s.data_error(messages::invalid_value("integer `" + std::to_string(*v) + "`", name)));
      return static_cast<I>(*v);
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.u64(v);
    else w.i64(v);
  }
  static Value to_value(I v) {
    if constexpr (std::is_unsigned_v<I>) return Value(static_cast<unsigned long long>(v));
    else return Value(static_cast<long long>(v));
  }
};

// --- whole values ----------------------------------------------------------------

template <>
struct Codec<Value> {
  static Result<Value> read(Source& s) { return s.read_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <>
struct Codec<Buffered> {
  static Result<Buffered> read(Source& s) { return s.read_buffered(); }
  static void write(Writer& w, const Buffered& v) { w.value(v); }
  static Value to_value(const Buffered& v) { return json::to_value(v); }
};

// --- optional and lists ----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Source& s) {
    auto null = s.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<T>{};
    auto v = Codec<T>::read(s);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{std::move(*v)};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static Result<std::vector<T, A>> read(Source& s) {
    if (auto b = s.begin_seq("a sequence"); !b) return std::unexpected(b.error());
    std::vector<T, A> out;
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto v = Codec<T>::read(s);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    if (auto e = s.end_seq(); !e) return std::unexpected(e.error());
    return out;
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<T, A>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

// --- enumerations ------------------------------------------------------------------

template <JsonEnum E>
struct Codec<E> {
  static Result<E> read(Source& s) {
    const auto& names = EnumNames<E>::names;
    auto idx = s.read_unit_variant(std::span<const std::string_view>(names.data(), names.size()));
    if (!idx) return std::unexpected(idx.error());
    return static_cast<E>(*idx);
  }
  static std::string_view name(E e) { return EnumNames<E>::names[static_cast<std::size_t>(e)]; }
  static void write(Writer& w, E e) { w.string(name(e)); }
  static Value to_value(E e) { return Value(name(e)); }
};

// --- records ---------------------------------------------------------------------

namespace detail {

inline std::string struct_expected(std::string_view type_name) {
  return "struct " + std::string(type_name);
}
inline std::string array_length_expected(std::string_view type_name, std::size_t n) {
  return "struct " + std::string(type_name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <class Rec>
struct RecordInfo {
  static constexpr auto fields = Rec::json_fields();
  static constexpr std::size_t size = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, size> names_impl(std::index_sequence<I...>) {
    return {std::get<I>(fields).name...};
  }
  static constexpr std::array<std::string_view, size> names = names_impl(std::make_index_sequence<size>{});

  template <std::size_t... I>
  static constexpr std::array<bool, size> required_impl(std::index_sequence<I...>) {
    return {std::get<I>(fields).required()...};
  }
  static constexpr std::array<bool, size> required = required_impl(std::make_index_sequence<size>{});

  template <std::size_t... I>
  static constexpr std::array<bool, size> array_required_impl(std::index_sequence<I...>) {
    return {std::get<I>(fields).required_in_array()...};
  }
  static constexpr std::array<bool, size> array_required = array_required_impl(std::make_index_sequence<size>{});

  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < size; ++i)
      if (names[i] == key) return i;
    return size;
  }

  template <std::size_t I>
  static Result<void> read_one(Source& s, Rec& rec) {
    const auto& f = std::get<I>(fields);
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    auto v = Codec<M>::read(s);
    if (!v) return std::unexpected(v.error());
    rec.*(f.member) = std::move(*v);
    return {};
  }

  template <std::size_t... I>
  static Result<void> read_at(Source& s, Rec& rec, std::size_t idx, std::index_sequence<I...>) {
    Result<void> out;
    (void)((idx == I ? (out = read_one<I>(s, rec), true) : false) || ...);
    return out;
  }
  static Result<void> read_at(Source& s, Rec& rec, std::size_t idx) {
    return read_at(s, rec, idx, std::make_index_sequence<size>{});
  }
};

}  // namespace detail

template <JsonRecord Rec>
struct Codec<Rec> {
  using Info = detail::RecordInfo<Rec>;

  static Result<Rec> read(Source& s) {
    const std::string expected = detail::struct_expected(Rec::json_name);
    auto form = s.begin_struct(expected);
    if (!form) return std::unexpected(form.error());
    Rec rec{};
    if (*form == StructForm::Map) {
      std::array<bool, Info::size> seen{};
      for (;;) {
        auto key = s.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::size_t idx = Info::index_of(**key);
        if (idx == Info::size) {
          if (auto r = s.skip_member_value(); !r) return std::unexpected(r.error());
          continue;
        }
        if (seen[idx]) return std::unexpected(s.data_error(messages::duplicate_field(Info::names[idx])));
        seen[idx] = true;
        if (auto r = s.begin_member_value(); !r) return std::unexpected(r.error());
        if (auto r = Info::read_at(s, rec, idx); !r) return std::unexpected(r.error());
      }
      if (auto r = s.end_object(); !r) return std::unexpected(r.error());
      for (std::size_t i = 0; i < Info::size; ++i)
        if (!seen[i] && Info::required[i])
          return std::unexpected(s.data_error(messages::missing_field(Info::names[i])));
      return rec;
    }
    // Array form: the members' values in declaration order.
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < Info::size; ++i) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        for (std::size_t j = i; j < Info::size; ++j) {
          if (Info::array_required[j]) {
            s.close_quietly(StructForm::Seq);
            return std::unexpected(
                s.data_error(messages::invalid_length(j, detail::array_length_expected(Rec::json_name, Info::size))));
          }
        }
        break;
      }
      if (auto r = Info::read_at(s, rec, i); !r) return std::unexpected(r.error());
      ++consumed;
    }
    if (auto r = s.end_struct_array(consumed); !r) return std::unexpected(r.error());
    return rec;
  }

  static void write(Writer& w, const Rec& rec) {
    w.begin_object();
    write_members(w, rec);
    w.end_object();
  }

  // The members alone, into an object the caller opened (a tagged union
  // writes its tag first, then the members of the chosen record).
  static void write_members(Writer& w, const Rec& rec) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
                const M& m = rec.*(f.member);
                if (!f.written(m)) return;
                w.key(f.name);
                Codec<M>::write(w, m);
              }(),
              ...);
        },
        Info::fields);
  }

  static Value to_value(const Rec& rec) {
    Object o;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
                const M& m = rec.*(f.member);
                if (!f.written(m)) return;
                o.insert_or_assign(std::string(f.name), Codec<M>::to_value(m));
              }(),
              ...);
        },
        Info::fields);
    return Value(std::move(o));
  }
};

// --- the four operations -----------------------------------------------------------

template <class T>
Result<T> read(Source& s) {
  return Codec<T>::read(s);
}

template <class T>
Result<T> read_from_text(std::string_view text) {
  TextSource s(text);
  auto v = Codec<T>::read(s);
  if (!v) return v;
  if (auto end = s.finish(); !end) return std::unexpected(end.error());
  return v;
}

template <class T>
Result<T> read_from_value(const Value& value) {
  ValueSource s(value);
  return Codec<T>::read(s);
}

template <class T>
Result<T> read_from_buffered(const Buffered& value) {
  BufferedSource s(value);
  return Codec<T>::read(s);
}

template <class T>
void write_to_text(std::string& out, const T& v, Style style = Style::Compact) {
  Writer w(out, style);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  std::string out;
  write_to_text(out, v, style);
  return out;
}

template <class T>
Value write_to_value(const T& v) {
  return Codec<T>::to_value(v);
}

inline Result<Value> parse(std::string_view text) {
  return read_from_text<Value>(text);
}
inline Result<Buffered> parse_buffered(std::string_view text) {
  return read_from_text<Buffered>(text);
}

}  // namespace support::json
