// AppError: display texts, the debug form, conversions, and what the page
// receives.

#include <gtest/gtest.h>

#include "kestrin/runtime/app_error.hpp"
#include "support/json.hpp"

namespace kestrin {
namespace {

TEST(AppErrorTest, DisplayIsTheLeadInAndThePayloadUnchanged) {
  struct Case {
    AppError error;
    const char* display;
  };
  const Case cases[] = {
      {AppError::stream("connection refused"), "Stream error: connection refused"},
      {AppError::storage("Failed to read document d: gone"), "Storage error: Failed to read document d: gone"},
      {AppError::serialization("x: y\nz. "), "Serialization error: x: y\nz. "},
      {AppError::stream(""), "Stream error: "},
      {AppError::cancelled(), "Operation cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(AppErrorTest, DebugFormQuotesThePayload) {
  EXPECT_EQ(AppError::storage("a\"b").debug(), R"(Storage("a\"b"))");
  EXPECT_EQ(AppError::stream("back\\slash\nline\ttab\x01").debug(), R"(Stream("back\\slash\nline\ttab\u{1}"))");
  EXPECT_EQ(AppError::serialization("").debug(), R"(Serialization(""))");
  EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
}

struct HttpClientError {
  std::string text;
  [[nodiscard]] std::string display() const { return text; }
};

TEST(AppErrorTest, ConversionsKeepTheSourceErrorsText) {
  auto bad = support::json::parse("{\"type\": }");
  ASSERT_FALSE(bad.has_value());
  const AppError from_json = AppError::from_json_error(bad.error());
  EXPECT_EQ(from_json.kind(), AppError::Kind::Serialization);
  EXPECT_EQ(from_json.display(), "Serialization error: " + bad.error().display());
  EXPECT_NE(bad.error().display().find(" at line 1 column"), std::string::npos);

  const AppError from_http = AppError::from_http_error(HttpClientError{"error sending request: connection refused"});
  EXPECT_EQ(from_http.display(), "Stream error: error sending request: connection refused");
}

TEST(AppErrorTest, PageReceivesOneJsonString) {
  const auto reply = AppError::storage("quote \" and \\ and\nline").to_reply_json();
  auto parsed = support::json::parse(reply);
  ASSERT_TRUE(parsed.has_value()) << reply;
  ASSERT_TRUE(parsed->is_string());
  EXPECT_EQ(*parsed->if_string(), "Storage error: quote \" and \\ and\nline");
}

}  // namespace
}  // namespace kestrin
