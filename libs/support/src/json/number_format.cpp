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
  std::string digits;  // significant digits, no leading zero (except "0")
  int exponent = 0;    // value = 0.d1d2... * 10^exponent  (so 10^(exponent-1) <= |v| < 10^exponent)
};

template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view t(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!t.empty() && t.front() == '-') {
    d.negative = true;
    t.remove_prefix(1);
  }
  const auto e = t.find('e');
  const std::string_view mantissa = t.substr(0, e);
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  int exp10 = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp10);
  d.exponent = exp10 + 1;
  return d;
}

// Plain notation when min_exp < exponent <= max_exp, else d.ddde±X.
std::string layout(const Decimal& d, int min_exp, int max_exp, bool plus_sign) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  if (d.digits == "0") {
    out += "0.0";
    return out;
  }
  if (kk > min_exp && kk <= max_exp) {
    if (kk <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-kk), '0');
      out += d.digits;
    } else if (kk >= n) {
      out += d.digits;
      out.append(static_cast<std::size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(kk));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(kk), std::string::npos);
    }
    return out;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  const int e = kk - 1;
  if (e < 0) out.push_back('-');
  else if (plus_sign) out.push_back('+');
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

}  // namespace

std::string format_f32(float f) {
  if (!std::isfinite(f)) return "null";
  return layout(decompose(f), -6, 13, true);
}

std::string format_f64(double d) {
  if (!std::isfinite(d)) return "null";
  return layout(decompose(d), -5, 16, true);
}

std::string format_f64_message(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return layout(decompose(d), -5, 16, false);
}

}  // namespace support::json
