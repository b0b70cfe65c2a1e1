#include "glyphon/types.hpp"

#include <gtest/gtest.h>

namespace glyphon {
namespace {

TEST(CapturePayloadJson, WritesOnlyThePresentKeysAndTheTimeAsAnInteger) {
  CapturePayload bare{"ocr-capture", "ocr://ocr-capture/unknown", "text", {}, {}, {}, {}};
  EXPECT_EQ(support::json::to_text(bare),
            R"({"source":"ocr-capture","url":"ocr://ocr-capture/unknown","content":"text"})");
  CapturePayload full{{"slack", "ocr://slack/general", "hello", "general", std::nullopt, "Slack"}, 1700000000};
  EXPECT_EQ(
      support::json::to_text(full),
      R"({"source":"slack","url":"ocr://slack/general","content":"hello","title":"general","channel":"Slack","timestamp":1700000000})");
  auto back = support::json::read_from_text<CapturePayload>(support::json::to_text(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  // A required key missing, or a string where the integer goes, fails the
  // whole decode; null is absent.
  EXPECT_FALSE(support::json::read_from_text<CapturePayload>(R"({"source":"a","url":"b"})").has_value());
  EXPECT_FALSE(
      support::json::read_from_text<CapturePayload>(R"({"source":"a","url":"b","content":"c","timestamp":"1"})")
          .has_value());
  auto nulls = support::json::read_from_text<CapturePayload>(R"({"source":"a","url":"b","content":"c","title":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->title.has_value());
}

TEST(IngestionResponseJson, DecodesRepliesAndTellsSuccessExactly) {
  struct Case {
    const char* reply;
    bool decodes;
    bool success;
  };
  const Case cases[] = {
      {R"({"status":"ok","action":"created"})", true, true},
      {R"({"status":"OK","action":"created"})", true, false},
      {R"({"status":"ok","action":"x","tessel_doc_id":null,"chunk_count":3,"extra":[1]})", true, true},
      {R"({"status":"ok"})", false, false},
      {R"({"action":"created"})", false, false},
      {R"({"status":1,"action":"created"})", false, false},
      {R"({"status":"ok","action":"x","chunk_count":"3"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = support::json::read_from_text<IngestionResponse>(c.reply);
    ASSERT_EQ(got.has_value(), c.decodes);
    if (got) {
      EXPECT_EQ(got->is_success(), c.success);
    }
  }
  auto minimal = support::json::read_from_text<IngestionResponse>(R"({"status":"ok","action":"a"})").value();
  EXPECT_FALSE(minimal.tessel_doc_id || minimal.chunk_count || minimal.message);
}

TEST(DisplayInfo, ResolutionDropsTheFraction) {
  EXPECT_EQ((DisplayInfo{1, "Display 1", Rect{0, 0, 1440, 900}, true, true, 2.0}.resolution()), "2880x1800");
  EXPECT_EQ((DisplayInfo{1, "Display 1", Rect{0, 0, 1440.5, 900}, true, true, 1.0}.resolution()), "1440x900");
  EXPECT_EQ((DisplayInfo{1, "Display 1", Rect{0, 0, 1e300, 900}, true, true, 1e300}.resolution()), "0x0");
}

TEST(UnixSeconds, DropsTheFraction) {
  EXPECT_EQ(unix_seconds(TimePoint{} + std::chrono::milliseconds(1700000000999)), 1700000000);
}

}  // namespace
}  // namespace glyphon
