// The capture record's two JSON forms and its line, as the programs that write
// and read them rely on.
#include "wire/capture.hpp"

#include <gtest/gtest.h>

#include "wire/retrieval.hpp"

namespace wire {
namespace {

namespace json = support::json;

TEST(CaptureRecord, TheRoutersFormCarriesEveryKeyAndTheCompanionsOnlyThoseWithAValue) {
  CapturePayload every{
      {"notes", "accessibility://Notes/t", "hi", "t", std::nullopt, std::nullopt, "Notes", std::nullopt}, 1767225600};
  EXPECT_EQ(capture_line(every),
            R"(CONTENT_PAYLOAD:{"source":"notes","url":"accessibility://Notes/t","content":"hi","title":"t",)"
            R"("author":null,"channel":null,"timestamp":1767225600,"app_name":"Notes","bundle_id":null})");

  CompanionCapturePayload present{
      {"notes", "accessibility://Notes/t", "hi", "t", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      1767225600};
  EXPECT_EQ(json::to_text(present),
            R"({"source":"notes","url":"accessibility://Notes/t","content":"hi","title":"t","timestamp":1767225600})");
  EXPECT_EQ(json::to_text(present, json::Style::Pretty),
            "{\n  \"source\": \"notes\",\n  \"url\": \"accessibility://Notes/t\",\n  \"content\": \"hi\",\n"
            "  \"title\": \"t\",\n  \"timestamp\": 1767225600\n}");
  EXPECT_EQ(json::to_text(CompanionCapturePayload{"s", "u", "", {}, {}, {}, {}, {}, {}}),
            R"({"source":"s","url":"u","content":""})");
}

TEST(CaptureRecord, EitherFormReadsBackAsTheSameRecord) {
  const CapturePayload every{{"Chrome", "https://example.org/a", "text", std::nullopt, std::nullopt, "general",
                              "Chromium", "org.chromium.Chromium"},
                             -5};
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

// The router's line, a companion's record and the retrieval service's content
// body share their members: each keeps its own keys, order and bytes.
TEST(CaptureRecord, EachFormKeepsItsKeysOrderAndBytes) {
  const CapturedText shared{"notes", "accessibility://Notes/t", "line \"one\"\nzwei \u00e9", "t", "a", "c",
                            "Notes", "com.example.notes"};
  const CapturePayload full{shared, 1767225600};
  const CapturePayload bare{{.source = "s", .url = "u", .content = ""}, -1};
  const CompanionCapturePayload companion_full{shared, 1767225600};
  const CompanionCapturePayload companion_some{
      {.source = "s", .url = "u", .content = "c", .channel = "general", .bundle_id = "b"}};
  const IngestPayload ingest_full{shared, true};
  const IngestPayload ingest_some{{.source = "s", .url = "u", .content = "c", .author = "a", .bundle_id = "b"}};

  const std::pair<std::string, std::string> cases[] = {
      {capture_line(full),
       R"(CONTENT_PAYLOAD:{"source":"notes","url":"accessibility://Notes/t","content":"line \"one\"\nzwei )"
       "\u00e9"
       R"(","title":"t","author":"a","channel":"c","timestamp":1767225600,"app_name":"Notes",)"
       R"("bundle_id":"com.example.notes"})"},
      {capture_line(bare),
       R"(CONTENT_PAYLOAD:{"source":"s","url":"u","content":"","title":null,"author":null,"channel":null,)"
       R"("timestamp":-1,"app_name":null,"bundle_id":null})"},
      {capture_line(CapturePayload{}),
       R"(CONTENT_PAYLOAD:{"source":"","url":"","content":"","title":null,"author":null,"channel":null,)"
       R"("timestamp":null,"app_name":null,"bundle_id":null})"},
      {json::to_text(companion_full),
       R"({"source":"notes","url":"accessibility://Notes/t","content":"line \"one\"\nzwei )"
       "\u00e9"
       R"(","title":"t","author":"a","channel":"c","timestamp":1767225600,"app_name":"Notes",)"
       R"("bundle_id":"com.example.notes"})"},
      {json::to_text(companion_some), R"({"source":"s","url":"u","content":"c","channel":"general","bundle_id":"b"})"},
      {json::to_text(ingest_full),
       R"({"source":"notes","url":"accessibility://Notes/t","content":"line \"one\"\nzwei )"
       "\u00e9"
       R"(","title":"t","author":"a","channel":"c","app_name":"Notes","bundle_id":"com.example.notes",)"
       R"("append_mode":true})"},
      {json::to_text(ingest_some), R"({"source":"s","url":"u","content":"c","author":"a","bundle_id":"b"})"},
      {json::to_text(IngestPayload{}), R"({"source":"","url":"","content":""})"},
      // The value form carries the same members.
      {json::to_text(json::write_to_value(full)), json::to_text(json::parse(json::to_text(full)).value())},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

  // The array form reads the members in the order of the keys above.
  auto capture_array = json::read_from_text<CapturePayload>(R"(["notes","accessibility://Notes/t","line \"one\"\nzwei )"
                                                            "\u00e9"
                                                            R"(","t","a","c",1767225600,"Notes","com.example.notes"])");
  ASSERT_TRUE(capture_array) << capture_array.error().display();
  EXPECT_EQ(*capture_array, full);
  auto ingest_array = json::read_from_text<IngestPayload>(R"(["notes","accessibility://Notes/t","line \"one\"\nzwei )"
                                                          "\u00e9"
                                                          R"(","t","a","c","Notes","com.example.notes",true])");
  ASSERT_TRUE(ingest_array) << ingest_array.error().display();
  EXPECT_EQ(*ingest_array, ingest_full);
  // Each record reads what the others write, keeping the members it names.
  auto ingest_of_line = json::read_from_text<IngestPayload>(json::to_text(full));
  ASSERT_TRUE(ingest_of_line) << ingest_of_line.error().display();
  IngestPayload without_append = ingest_full;
  without_append.append_mode.reset();
  EXPECT_EQ(*ingest_of_line, without_append);
  auto companion_of_line = json::read_from_text<CompanionCapturePayload>(json::to_text(full));
  ASSERT_TRUE(companion_of_line) << companion_of_line.error().display();
  EXPECT_EQ(*companion_of_line, companion_full);
  auto line_of_ingest = json::read_from_text<CapturePayload>(json::to_text(ingest_full));
  ASSERT_TRUE(line_of_ingest) << line_of_ingest.error().display();
  CapturePayload untimed = full;
  untimed.timestamp.reset();
  EXPECT_EQ(*line_of_ingest, untimed);
}

}  // namespace
}  // namespace wire
