#pragma once
// JSON writers. `Writer` appends to a string in the order it is called, so a
// record whose key order is fixed is written in exactly that order; objects
// and arrays get their commas automatically. Compact by default (no white
// space anywhere); the pretty style indents by two spaces.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace support::json {

// Shortest text that reads back to the same number. Plain decimal notation
// (keeping ".0" on whole values) from 1e-6 up to below 1e13 for single
// precision and from 1e-5 up to below 1e16 for double precision; otherwise
// d.ddde+X / d.ddde-X. Non-finite values have no JSON form: callers write null.
std::string format_f32(float f);
std::string format_f64(double d);
void append_f32(std::string& out, float f);
void append_f64(std::string& out, double d);
// The same digits as the message form of a float ("1e20", "1.5e-7": no plus
// sign in the exponent), used when naming a value in an error.
std::string format_f64_message(double d);

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t u);
  void i64(std::int64_t i);
  void f32(float f);   // null when not finite
  void f64(double d);  // null when not finite
  void string(std::string_view s);
  // Inserts already-written JSON text as one value.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void value(const Value& v);
  void value(const Buffered& v);

 private:
  struct Frame {
    bool object = false;
    bool has_value = false;
  };
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Escaped string body rules: \" \\ \b \t \n \f \r, other controls as \u00XX,
// everything else (the solidus, 0x7F and all non-ASCII) unchanged.
void append_escaped(std::string& out, std::string_view s);

std::string to_string(const Value& v, Style style = Style::Compact);
std::string to_string(const Buffered& v, Style style = Style::Compact);

}  // namespace support::json
