// Shortest round-trip text of floating-point numbers.
//
// std::to_chars gives the shortest digits that read back to the same value;
// the layout (plain or exponent notation, ".0" on whole values, the sign of
// the exponent) is ours.

#include <charconv>
#include <cmath>
#include <string>

#include "support/json/writer.hpp"

namespace support::json {
namespace {

struct Decimal {
  bool negative = false;
  char digits[32];  // significant digits, no leading zero (except "0")
  int count = 0;
  int exponent = 0;  // 10^(exponent-1) <= |v| < 10^exponent
};

template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  Decimal d;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exp10 = 0;
  std::from_chars(p, end, exp10);
  d.exponent = exp10 + 1;
  return d;
}

// Plain notation when min_exp < exponent <= max_exp, else d.ddde±X.
void layout(std::string& out, const Decimal& d, int min_exp, int max_exp, bool plus_sign) {
  if (d.negative) out.push_back('-');
  const int n = d.count;
  const int kk = d.exponent;
  if (n == 1 && d.digits[0] == '0') {
    out += "0.0";
    return;
  }
  if (kk > min_exp && kk <= max_exp) {
    if (kk <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-kk), '0');
      out.append(d.digits, static_cast<std::size_t>(n));
    } else if (kk >= n) {
      out.append(d.digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(d.digits, static_cast<std::size_t>(kk));
      out.push_back('.');
      out.append(d.digits + kk, static_cast<std::size_t>(n - kk));
    }
    return;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  const int e = kk - 1;
  if (e < 0) out.push_back('-');
  else if (plus_sign) out.push_back('+');
  char ebuf[8];
  auto [eend, eec] = std::to_chars(ebuf, ebuf + sizeof ebuf, e < 0 ? -e : e);
  (void)eec;
  out.append(ebuf, eend);
}

}  // namespace

void append_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  layout(out, decompose(f), -6, 13, true);
}

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  layout(out, decompose(d), -5, 16, true);
}

std::string format_f32(float f) {
  std::string out;
  append_f32(out, f);
  return out;
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

std::string format_f64_message(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  layout(out, decompose(d), -5, 16, false);
  return out;
}

}  // namespace support::json
