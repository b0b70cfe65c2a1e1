// Writing: number notation, string escapes, value trees and pretty output.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/json.hpp"

namespace {

namespace json = support::json;
using json::Value;

TEST(JsonWriter, SinglePrecisionNotation) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},
      {2.0f, "2.0"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {2e13f, "2e+13"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.000001f, "0.000001"},
      {0.25f, "0.25"},
      {100.0f, "100.0"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-1.5f, "-1.5"},
      {123456789.0f, "123456790.0"},
      {9999999.0f, "9999999.0"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [f, text] : cases) {
    std::string out;
    json::Writer(out).f32(f);
    EXPECT_EQ(out, text) << f;
    if (std::isfinite(f)) {
      auto back = json::parse(out);
      ASSERT_TRUE(back);
      EXPECT_EQ(static_cast<float>(*back->as_f64()), f) << out;
    }
  }
}

TEST(JsonWriter, DoublePrecisionNotation) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},
      {2.0, "2.0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {2e13, "20000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2e16, "2e+16"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [d, text] : cases) {
    std::string out;
    json::Writer(out).f64(d);
    EXPECT_EQ(out, text) << d;
    if (std::isfinite(d)) {
      EXPECT_EQ(*json::parse(out)->as_f64(), d) << out;
    }
  }
}

TEST(JsonWriter, FloatsInMessagesHaveNoPlusSign) {
  EXPECT_EQ(json::format_f64_message(1e20), "1e20");
  EXPECT_EQ(json::format_f64_message(1.5), "1.5");
  EXPECT_EQ(json::format_f64_message(1.0), "1.0");
  EXPECT_EQ(json::format_f64_message(-1.5e-7), "-1.5e-7");
  EXPECT_EQ(json::format_f64_message(1e15), "1000000000000000.0");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  json::Writer(out).string("a\tb\x01/c\x7f\"\\é\b\f\n\r\x1f");
  EXPECT_EQ(out, "\"a\\tb\\u0001/c\x7f\\\"\\\\é\\b\\f\\n\\r\\u001f\"");
}

// Text that is not UTF-8 (a window title, a file name, a peer's bytes) is
// written as U+FFFD, one per ill-formed part, so the document reads back.
TEST(JsonWriter, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // one maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three parts
      {"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\\\""},            // overlong, then an escape
      {"é€\xF0\x9F\x98\x80", "é€\xF0\x9F\x98\x80"},              // well formed: unchanged
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const std::string text = json::to_text(Value(in));
    EXPECT_EQ(text, "\"" + want + "\"");
    auto back = json::parse(text);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_TRUE(back->is_string());
  }
  json::Object o;
  o["ti\xfftle"] = Value("x");
  auto back = json::parse(json::to_text(Value(std::move(o))));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_NE(back->find("ti\xEF\xBF\xBDtle"), nullptr);
}

TEST(JsonWriter, ValuesAndBufferedValues) {
  json::Object o;
  o["b"] = Value(json::Array{Value(1), Value(-2), Value(1.5), Value(), Value(true)});
  o["a"] = Value("x");
  o["c"] = Value(json::Object{});
  const Value v(std::move(o));
  EXPECT_EQ(json::to_string(v), R"({"a":"x","b":[1,-2,1.5,null,true],"c":{}})");
  EXPECT_EQ(json::to_string(v, json::Style::Pretty), R"({
  "a": "x",
  "b": [
    1,
    -2,
    1.5,
    null,
    true
  ],
  "c": {}
})");
  auto b = json::parse_buffered(R"({"z":[],"a":{"y":1,"x":2}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(json::to_string(*b), R"({"z":[],"a":{"y":1,"x":2}})");
}

TEST(JsonWriter, WriterKeepsTheCallersOrder) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("code");
  w.string("NOT_FOUND");
  w.key("message");
  w.string("Turn not found: x");
  w.key("details");
  w.begin_object();
  w.key("expectedVersion");
  w.u64(3);
  w.end_object();
  w.key("list");
  w.begin_array();
  w.i64(-1);
  w.raw(R"({"k":1})");
  w.end_array();
  w.end_object();
  EXPECT_EQ(
      out, R"({"code":"NOT_FOUND","message":"Turn not found: x","details":{"expectedVersion":3},"list":[-1,{"k":1}]})");
}

}  // namespace
