#include "glyphon/content_processor.hpp"

#include <gtest/gtest.h>

namespace glyphon {
namespace {

const std::string kLong = "This is a line of recognised text long enough to pass the filters.";

TEST(ContentProcessor, CleaningDropsNoiseLines) {
  struct Case {
    std::string line;
    bool kept;
  };
  const Case cases[] = {
      {"Mon 10:42", false},
      {"THE SAMPLE TEXT IN CAPITALS WITH AM INSIDE IT IS DROPPED", false},
      {"Battery 85%", false},
      {"ab", false},
      {"a-b-!-?-", false},                       // 8 characters, 2 letters
      {"!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", true},  // 30 of punctuation
      {"Loading...", false},
      {"Short but fine", true},
      {"١٢٣٤٥ أرقام", true},  // digits and letters of another script
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ContentProcessor::clean_ocr_text(c.line) == c.line, c.kept) << ContentProcessor::clean_ocr_text(c.line);
  }
  EXPECT_EQ(ContentProcessor::clean_ocr_text("  first line here\n\n\n\nsecond  line   here \r\n"),
            "first line here\nsecond line here");
}

TEST(ContentProcessor, LengthLimitsCountCharacters) {
  ContentProcessor processor;
  OCRResult result;
  CaptureContext context;
  result.text = std::string(49, 'x');
  EXPECT_FALSE(processor.process(result, context));
  result.text = std::string(50, 'y');
  EXPECT_TRUE(processor.process(result, context));
  // Characters, not bytes: 60 accented letters of two bytes each pass.
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "é";
  result.text = accented;
  EXPECT_TRUE(processor.process(result, context));
  std::string big;
  for (int i = 0; i < 15000; ++i) big += "word" + std::to_string(i) + " ";
  result.text = big;
  auto cut = processor.process(result, context);
  ASSERT_TRUE(cut);
  EXPECT_EQ(character_count(cut->content), 100000u);
}

TEST(ContentProcessor, DuplicatesWithinTheWindowAreDroppedByWordSets) {
  TimePoint now = Clock::now();
  ContentProcessor processor(ContentProcessor::Config{}, [&] { return now; });
  OCRResult result;
  result.text = kLong;
  CaptureContext context;
  EXPECT_TRUE(processor.process(result, context));
  now += std::chrono::seconds(200);
  EXPECT_FALSE(processor.process(result, context));
  now += std::chrono::seconds(101);  // 301 s after the first
  EXPECT_TRUE(processor.process(result, context));

  EXPECT_DOUBLE_EQ(ContentProcessor::calculate_similarity("a b c d e f g h i j", "a b c d e f g h i k"), 9.0 / 11.0);
  EXPECT_DOUBLE_EQ(ContentProcessor::calculate_similarity("One two\nthree", "THREE one  two"), 1.0);
  EXPECT_DOUBLE_EQ(ContentProcessor::calculate_similarity("", " "), 1.0);
}

TEST(ContentProcessor, SourcesAddressesAndTitles) {
  using Text = std::optional<std::string>;
  EXPECT_EQ(ContentProcessor::determine_source(Text("com.tinyspeck.slackmacgap"), Text("JIRA board")), "slack");
  EXPECT_EQ(ContentProcessor::determine_source(std::nullopt, Text("My JIRA board")), "jira");
  EXPECT_EQ(ContentProcessor::determine_source(Text("org.unknown"), std::nullopt), "ocr-capture");
  EXPECT_EQ(ContentProcessor::build_canonical_url("ocr-capture", std::nullopt), "ocr://ocr-capture/unknown");
  EXPECT_EQ(ContentProcessor::build_canonical_url("chrome", Text("Release Notes: version 2.0, final - Google Chrome")),
            "ocr://chrome/release-notes-version-2-0-final");
  EXPECT_EQ(ContentProcessor::build_canonical_url("safari", Text(" - Safari")), "ocr://safari/");
  EXPECT_EQ(ContentProcessor::build_canonical_url("x", Text("a - b")), "ocr://x/a--b");
  EXPECT_EQ(ContentProcessor::build_canonical_url("x", Text(std::string(200, 'q'))), "ocr://x/" + std::string(80, 'q'));
  EXPECT_EQ(ContentProcessor::extract_title(Text(" - Safari"), "text"), Text(""));
  // Linux windows: the document's name, without its folder and program.
  EXPECT_EQ(ContentProcessor::build_canonical_url("ocr-capture", Text("trial.txt (/tmp/trial/docs) - gedit")),
            "ocr://ocr-capture/trial-txt");
  EXPECT_EQ(ContentProcessor::extract_title(Text("*notes.txt (~/docs) - gedit"), "text"), Text("notes.txt"));
  EXPECT_EQ(ContentProcessor::extract_title(Text("report.odt - LibreOffice Writer"), "text"), Text("report.odt"));
  EXPECT_EQ(ContentProcessor::extract_title(std::nullopt, "short\n  A proper title line  \nmore"),
            Text("A proper title line"));
  EXPECT_EQ(ContentProcessor::extract_title(std::nullopt, "short\ntiny"), std::nullopt);

  // The payload: channel from the context first, title from the result first,
  // bundle id from the context first.
  ContentProcessor processor;
  OCRResult result;
  result.text = kLong;
  result.window_title = "Result title";
  result.application_name = "Result app";
  result.application_bundle_id = "com.google.Chrome";
  CaptureContext context;
  context.timestamp = TimePoint{} + std::chrono::milliseconds(1700000000500);
  context.window_title = "Context title";
  context.application_name = "Context app";
  context.application_bundle_id = "com.tinyspeck.slackmacgap";
  auto payload = processor.process(result, context);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->source, "slack");
  EXPECT_EQ(payload->url, "ocr://slack/result-title");
  EXPECT_EQ(payload->title, "Result title");
  EXPECT_EQ(payload->channel, "Context app");
  EXPECT_EQ(payload->timestamp, 1700000000);
  EXPECT_FALSE(payload->author);
}

}  // namespace
}  // namespace glyphon
