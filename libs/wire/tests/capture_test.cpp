// The capture record's two JSON forms and its line, as the programs that write
// and read them rely on.
#include "wire/capture.hpp"

#include <gtest/gtest.h>

namespace wire {
namespace {

namespace json = support::json;

TEST(CaptureRecord, TheRoutersFormCarriesEveryKeyAndTheCompanionsOnlyThoseWithAValue) {
  CapturePayload every{
      "notes", "accessibility://Notes/t", "hi", "t", std::nullopt, std::nullopt, 1767225600, "Notes", std::nullopt};
  EXPECT_EQ(capture_line(every),
            R"(CONTENT_PAYLOAD:{"source":"notes","url":"accessibility://Notes/t","content":"hi","title":"t",)"
            R"("author":null,"channel":null,"timestamp":1767225600,"app_name":"Notes","bundle_id":null})");

  CompanionCapturePayload present{
      "notes",     "accessibility://Notes/t", "hi", "t", std::nullopt, std::nullopt, 1767225600, std::nullopt,
      std::nullopt};
  EXPECT_EQ(json::to_text(present),
            R"({"source":"notes","url":"accessibility://Notes/t","content":"hi","title":"t","timestamp":1767225600})");
  EXPECT_EQ(json::to_text(present, json::Style::Pretty),
            "{\n  \"source\": \"notes\",\n  \"url\": \"accessibility://Notes/t\",\n  \"content\": \"hi\",\n"
            "  \"title\": \"t\",\n  \"timestamp\": 1767225600\n}");
  EXPECT_EQ(json::to_text(CompanionCapturePayload{"s", "u", "", {}, {}, {}, {}, {}, {}}),
            R"({"source":"s","url":"u","content":""})");
}

TEST(CaptureRecord, EitherFormReadsBackAsTheSameRecord) {
  const CapturePayload every{"Chrome",   "https://example.org/a", "text", std::nullopt, std::nullopt, "general", -5,
                             "Chromium", "org.chromium.Chromium"};
  const std::string line = capture_line(every);
  ASSERT_TRUE(line.starts_with(kCapturePrefix));
  auto back = json::read_from_text<CapturePayload>(std::string_view(line).substr(kCapturePrefix.size()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, every);

  // What a companion writes reads as the router's record: absent keys are unset.
  auto companion = json::read_from_text<CapturePayload>(R"({"content":"c","url":"u","source":"s","title":"t"})");
  ASSERT_TRUE(companion) << companion.error().display();
  EXPECT_EQ(*companion, (CapturePayload{"s", "u", "c", "t", {}, {}, {}, {}, {}}));
}

TEST(CaptureRecord, ReadingRefusesWhatNoWriterProduces) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"source":"s","url":"u"})", "missing field `content`"},
      {R"({"source":"s","url":"u","content":"c","content":"d"})", "duplicate field `content`"},
      {R"({"source":"s","url":"u","content":null})", "invalid type: null, expected a string"},
      {R"({"source":"s","url":"u","content":"c","timestamp":"1"})", "expected i64"},
      {R"(["s","u","c"])", "invalid length 3, expected struct CapturePayload with 9 elements"},
  };
  for (const auto& [text, error] : cases) {
    auto r = json::read_from_text<CapturePayload>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(error), std::string::npos) << text << ": " << r.error().display();
  }
  // The companions' form asks only for the three required keys in the array form.
  EXPECT_TRUE(json::read_from_text<CompanionCapturePayload>(R"(["s","u","c"])"));
}

}  // namespace
}  // namespace wire
