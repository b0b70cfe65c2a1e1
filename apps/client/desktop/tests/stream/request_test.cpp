// The chat request body: what the page may send, and the exact text the
// service receives.
#include <gtest/gtest.h>

#include "kestrin/stream/request.hpp"

namespace kestrin {
namespace {

namespace json = support::json;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::string roundtrip(std::string_view in) {
  auto r = read_quorvel_request(parse(in));
  if (!r) return "ERR " + r.error().display();
  return write_quorvel_request(*r);
}

TEST(StreamRequest, WritesKeysInFixedOrderWithServiceForms) {
  EXPECT_EQ(
      roundtrip(R"({"prompt":"Hi","sessionId":"c1","isNewChat":true,"mcp":false,)"
                R"("context":{"history":null,"snapshot":{"b":1,"a":2}},"extra":5})"),
      R"({"prompt":"Hi","chatId":"c1","context":{"snapshot":{"a":2,"b":1}},"isNewChat":true,"mcp":{"enabled":false}})");
  EXPECT_EQ(roundtrip(R"({"prompt":"","context":{"snapshot":null}})"), R"({"prompt":"","context":{"snapshot":null}})");
  EXPECT_EQ(roundtrip(R"({"mcp":true,"webContext":{"enabled":false},"options":{},"model":"m","provider":"p",)"
                      R"("attachments":[{"needsUpload":true,"mimeType":"text/plain","filename":"a.txt","id":"a1"}],)"
                      R"("context":{"external":"x","snapshot":[1,-2,1.5],"history":[{"content":"c","role":"user",)"
                      R"("attachments":[{"mimeType":"m","id":"h1","sizeBytes":-5}]}]},"prompt":"p"})"),
            R"({"prompt":"p","provider":"p","l1Model":"m","context":{"snapshot":[1,-2,1.5],"history":[{"role":"user",)"
            R"("content":"c","attachments":[{"id":"h1","mimeType":"m","sizeBytes":-5}]}],"external":"x"},"options":{},)"
            R"("attachments":[{"id":"a1","filename":"a.txt","mimeType":"text/plain","data":null,"providerRef":null,)"
            R"("needsUpload":true}],"webContext":{"enabled":false},"mcp":{"enabled":true}})");
}

TEST(StreamRequest, RejectsWithExactMessages) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {R"({"prompt":"a"})", "missing field `context`"},
      {R"({"context":{"snapshot":1}})", "missing field `prompt`"},
      {R"({})", "missing field `prompt`"},
      {R"({"prompt":"a","context":{}})", "missing field `snapshot`"},
      {R"({"prompt":"a","chatId":"x","sessionId":"y","context":{"snapshot":1}})", "duplicate field `chatId`"},
      {R"({"prompt":"a","l1Model":"x","model":"y","context":{"snapshot":1}})", "duplicate field `l1Model`"},
      {R"({"prompt":"a","mcp":{"enabled":true},"context":{"snapshot":1}})", "invalid type: map, expected a boolean"},
      {R"({"prompt":"a","options":{"maxConcurrentL2":4294967296},"context":{"snapshot":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt":"a","options":{"l2TimeoutMs":-1},"context":{"snapshot":1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"a","options":{"l2TimeoutMs":1.0},"context":{"snapshot":1}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"prompt":"a","webContext":{},"context":{"snapshot":1}})", "missing field `enabled`"},
      {R"({"prompt":"a","attachments":[{"id":"a","filename":"f","mimeType":"m"}],"context":{"snapshot":1}})",
       "missing field `needsUpload`"},
      {R"({"prompt":"a","context":{"snapshot":1,"history":[{"role":"u","content":"c","attachments":)"
       R"([{"id":"a","mimeType":"m","sizeBytes":9223372036854775808}]}]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"prompt":null,"context":{"snapshot":1}})", "invalid type: null, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct QuorvelRequest"},
      {R"({"prompt":"a","context":5})", "invalid type: integer `5`, expected struct QuorvelContext"},
  };
  for (const auto& c : cases) {
    auto r = read_quorvel_request(parse(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

TEST(StreamRequest, SkipsUnknownKeysAtEveryLevelCaseSensitively) {
  EXPECT_EQ(roundtrip(R"({"prompt":"a","SessionId":"s","options2":1,"context":{"snapshot":1,"x":2},)"
                      R"("options":{"foo":1,"l2TimeoutMs":7}})"),
            R"({"prompt":"a","context":{"snapshot":1},"options":{"l2TimeoutMs":7}})");
}

TEST(StreamRequest, PreUploadedRefs) {
  auto ok =
      read_pre_uploaded_refs(parse(R"({"a1":{"providerRef":"__inline__"},"a2":{"providerRef":"r","expiresAt":"t"}})"));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at("a1"), (PreUploadedRef{"__inline__", std::nullopt}));
  EXPECT_EQ(ok->at("a2"), (PreUploadedRef{"r", "t"}));
  auto missing = read_pre_uploaded_refs(parse(R"({"a1":{"expiresAt":"x"}})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `providerRef`");
  auto not_map = read_pre_uploaded_refs(parse(R"("x")"));
  ASSERT_FALSE(not_map.has_value());
  EXPECT_EQ(not_map.error().message(), "invalid type: string \"x\", expected a map");
}

}  // namespace
}  // namespace kestrin
