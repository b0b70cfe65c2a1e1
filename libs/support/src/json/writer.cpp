// Compact and pretty JSON writers.

#include "support/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "../utf8_sequence.hpp"
#include "node_access.hpp"

namespace support::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x80) continue;
        if (c >= 0x80) {
          // Text that is not UTF-8 would make the document unreadable to
          // every strict reader, this one's included: each ill-formed part
          // is written as U+FFFD.
          bool well_formed = false;
          const std::size_t len = utf8::sequence_length(s.substr(k), well_formed);
          if (well_formed) {
            k += len - 1;
            continue;
          }
          out.append(s.data() + run, k - run);
          out += utf8::kReplacement;
          k += len - 1;
          run = k + 1;
          continue;
        }
        break;
    }
    out.append(s.data() + run, k - run);
    run = k + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.has_value) out_.push_back(',');
  f.has_value = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::u64(std::uint64_t u) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  out_.append(buf, end);
}
void Writer::i64(std::int64_t i) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_.append(buf, end);
}
void Writer::f32(float f) {
  before_value();
  append_f32(out_, f);
}
void Writer::f64(double d) {
  before_value();
  append_f64(out_, d);
}
void Writer::string(std::string_view s) {
  before_value();
  out_.push_back('"');
  append_escaped(out_, s);
  out_.push_back('"');
}
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, false});
}
void Writer::key(std::string_view k) {
  Frame& f = stack_.back();
  if (f.has_value) out_.push_back(',');
  f.has_value = true;
  if (style_ == Style::Pretty) newline_indent();
  out_.push_back('"');
  append_escaped(out_, k);
  out_ += style_ == Style::Pretty ? "\": " : "\":";
  after_key_ = true;
}
void Writer::end_object() {
  const bool had = stack_.back().has_value;
  stack_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent();
  out_.push_back('}');
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, false});
}
void Writer::end_array() {
  const bool had = stack_.back().has_value;
  stack_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent();
  out_.push_back(']');
}

namespace {
template <class Node, class Elements, class Members>
void write_node(Writer& w, const Node& n) {
  detail::visit_node(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) w.null();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) w.u64(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) w.i64(x);
        else if constexpr (std::is_same_v<T, double>) w.f64(x);
        else if constexpr (std::is_same_v<T, std::string>) w.string(x);
        else if constexpr (std::is_same_v<T, Elements>) {
          w.begin_array();
          for (const auto& e : x) write_node<Node, Elements, Members>(w, e);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [k, v] : x) {
            w.key(k);
            write_node<Node, Elements, Members>(w, v);
          }
          w.end_object();
        }
      },
      n);
}
}  // namespace

void Writer::value(const Value& v) {
  write_node<Value, Array, Object>(*this, v);
}
void Writer::value(const Buffered& v) {
  write_node<Buffered, Buffered::Elements, Buffered::Members>(*this, v);
}

std::string to_string(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

std::string to_string(const Buffered& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace support::json
