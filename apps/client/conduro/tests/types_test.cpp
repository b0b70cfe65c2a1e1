#include "conduro/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace conduro {
namespace {

ExtractedContent extraction(std::string method, std::optional<std::string> bundle_id, std::string app_name,
                            std::optional<std::string> title, std::string content = "text") {
  ExtractedContent c;
  c.source = method;
  c.title = std::move(title);
  c.content = std::move(content);
  c.app_name = std::move(app_name);
  c.bundle_id = std::move(bundle_id);
  c.timestamp = 1767225600;
  c.extraction_method = std::move(method);
  c.confidence = 0.5f;
  return c;
}

TEST(CapturePayloadFrom, SourceLabelAndBuiltAddress) {
  struct Case {
    std::string method;
    std::optional<std::string> bundle_id;
    std::string app_name;
    std::optional<std::string> title;
    std::string source;
    std::string url;
  };
  const Case cases[] = {
      {"accessibility", "com.microsoft.Word", "Word", "Doc", "word", "accessibility://com_microsoft_Word/Doc"},
      {"accessibility", "com.microsoft.edgemac", "Edge", "t", "edge", "accessibility://com_microsoft_edgemac/t"},
      {"accessibility", "com.google.Chrome", "Chrome", "t", "chrome", "accessibility://com_google_Chrome/t"},
      // The bundle id is lower-cased before the table is searched.
      {"accessibility", "COM.MICROSOFT.WORD", "Word", "t", "word", "accessibility://COM_MICROSOFT_WORD/t"},
      // The earlier row wins: "microsoft.teams" before "ms-teams".
      {"accessibility", "com.microsoft.teams2", "Teams", "t", "teams", "accessibility://com_microsoft_teams2/t"},
      // Short texts match inside longer ids.
      {"accessibility", "org.gnome.Zoomer", "Zoomer", "t", "zoom", "accessibility://org_gnome_Zoomer/t"},
      // No row: the label comes from the application name.
      {"accessibility", "company.thebrowser.Browser", "The Browser", "t", "the_browser",
       "accessibility://company_thebrowser_Browser/t"},
      {"accessibility", std::nullopt, "Google Chrome", "t", "google_chrome", "accessibility://Google_Chrome/t"},
      // The label is lower-cased; the place keeps the id's case.
      {"accessibility", "com.apple.Notes", "Notes", "Shopping list", "notes",
       "accessibility://com_apple_Notes/Shopping%20list"},
      {"accessibility", "com.apple.Notes", "Notes", std::nullopt, "notes", "accessibility://com_apple_Notes/untitled"},
      {"accessibility", "x.y", "Ärger App", "\xC3\xA9-._~/ +", "\xC3\xA4rger_app",
       "accessibility://x_y/%C3%A9-._~%2F%20%2B"},
      // A present but empty id: label from the name, an empty place.
      {"accessibility", "", "My App", "t", "my_app", "accessibility:///t"},
      // Only "ocr" exactly adds the content hash (SHA-256 of "hello": 2cf24dba5fb0...).
      {"ocr", "org.example.App", "App", "t", "app", "ocr://org_example_App/t/2cf24dba5fb0"},
      {"OCR", "org.example.App", "App", "t", "app", "OCR://org_example_App/t"},
  };
  for (const auto& c : cases) {
    auto payload = to_capture_payload(extraction(c.method, c.bundle_id, c.app_name, c.title, "hello"));
    EXPECT_EQ(payload.source, c.source) << c.app_name;
    EXPECT_EQ(payload.url, c.url) << c.app_name;
    EXPECT_EQ(payload.title, c.title);
    EXPECT_EQ(payload.bundle_id, c.bundle_id);
    EXPECT_EQ(payload.app_name, c.app_name);
    EXPECT_EQ(payload.timestamp, 1767225600);
    EXPECT_FALSE(payload.author || payload.channel);
  }
}

TEST(CapturePayloadFrom, GivenAddressIsKeptAndOcrSuffixFollowsTheText) {
  auto with_url = extraction("ocr", "org.example.App", "App", "t");
  with_url.url = "https://example.org/a b";
  EXPECT_EQ(to_capture_payload(with_url).url, "https://example.org/a b");

  const auto a = to_capture_payload(extraction("ocr", "org.example.App", "App", "t", "one")).url;
  const auto b = to_capture_payload(extraction("ocr", "org.example.App", "App", "t", "two")).url;
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, a.size() - 12), b.substr(0, b.size() - 12));
  EXPECT_NE(a, b);
}

TEST(CapturePayloadJson, WriterBytes) {
  struct Case {
    CapturePayload payload;
    std::string json;
  };
  const Case cases[] = {
      {CapturePayload{{"notes", "accessibility://com_apple_Notes/t", "hi", "t", std::nullopt, std::nullopt, "Notes",
                       "com.apple.Notes"},
                      1767225600},
       R"({"source":"notes","url":"accessibility://com_apple_Notes/t","content":"hi","title":"t","author":null,)"
       R"("channel":null,"timestamp":1767225600,"app_name":"Notes","bundle_id":"com.apple.Notes"})"},
      // Every key stays, as null; an empty text stays a string; negative time.
      {CapturePayload{{"", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, -5},
       R"({"source":"","url":"","content":"","title":null,"author":null,"channel":null,"timestamp":-5,)"
       R"("app_name":null,"bundle_id":null})"},
      // Escapes: quote, backslash, the five short forms, other controls as
      // \u00xx; "/", DEL and non-ASCII unchanged.
      {CapturePayload{{"s", "u", std::string("a\"b\\c\n\t\b\f\r\x01\x1f/\x7f\xC3\xA9\0z", 18), std::nullopt,
                       std::nullopt, std::nullopt, "A", std::nullopt},
                      0},
       "{\"source\":\"s\",\"url\":\"u\",\"content\":\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f/\x7f\xC3\xA9\\u0000z\","
       "\"title\":null,\"author\":null,\"channel\":null,\"timestamp\":0,\"app_name\":\"A\",\"bundle_id\":null}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.payload), c.json);
    EXPECT_EQ(capture_line(c.payload), "CONTENT_PAYLOAD:" + c.json);
    auto back = read_capture_payload(c.json);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.payload);
  }
}

TEST(CaptureLine, BodyAfterTrimmedPrefix) {
  struct Case {
    std::string line;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"CONTENT_PAYLOAD:{}", "{}"},
      {"  CONTENT_PAYLOAD:{\"a\":1}\r", "{\"a\":1}"},
      // Unicode white space (no-break space, line separator) is trimmed too.
      {"\xC2\xA0"
       "CONTENT_PAYLOAD:x\xE2\x80\xA8",
       "x"},
      {"CONTENT_PAYLOAD:", ""},
      {"content_payload:{}", std::nullopt},
      {"xCONTENT_PAYLOAD:{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = capture_line_body(c.line);
    EXPECT_EQ(body ? std::optional<std::string>(std::string(*body)) : std::nullopt, c.body) << c.line;
  }
}

TEST(ExtractedContentReader, AcceptsObjectAndArrayForms) {
  auto object = read_extracted_content(
      R"({"extra":[1,{"x":null}],"timestamp":-3,"content":"c","source":"chrome","app_name":"Chrome",)"
      R"("extraction_method":"chrome","title":null,"confidence":1})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->timestamp, -3);
  EXPECT_EQ(object->title, std::nullopt);
  EXPECT_EQ(object->bundle_id, std::nullopt);
  EXPECT_EQ(object->confidence, 1.0f);

  auto array = read_extracted_content(R"(["s","t","c","a","b","u",7,"m",0.25])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, (ExtractedContent{"s", "t", "c", "a", "b", "u", 7, "m", 0.25f}));
}

TEST(RecordReaders, ErrorTexts) {
  struct Case {
    bool payload;  // CapturePayload, else ExtractedContent
    std::string text;
    std::string error;
  };
  const std::string ok_fields = R"("source":"s","content":"c","app_name":"a","timestamp":1)";
  const Case cases[] = {
      {false, "{" + ok_fields + "}", "missing field `extraction_method` at line 1 column 57"},
      {false, "{" + ok_fields + R"(,"extraction_method":"m","source":"t"})",
       "duplicate field `source` at line 1 column 89"},
      {false, "{" + ok_fields + R"(,"extraction_method":"m","bundle_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 94"},
      {false, R"({"source":"s","content":"c","app_name":"a","timestamp":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 58"},
      {false, R"({"source":"s","content":"c","app_name":"a","timestamp":"10"})",
       "invalid type: string \"10\", expected i64 at line 1 column 59"},
      {false, R"({"source":"s","content":"c","app_name":"a","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 74"},
      {false, "{" + ok_fields + R"(,"extraction_method":"m","confidence":"x"})",
       "invalid type: string \"x\", expected f32 at line 1 column 97"},
      {false, "5", "invalid type: integer `5`, expected struct ExtractedContent at line 1 column 1"},
      {false, R"(["s","t","c"])",
       "invalid length 3, expected struct ExtractedContent with 9 elements at line 1 column 13"},
      {false, "", "EOF while parsing a value at line 1 column 0"},
      {false, "{" + ok_fields + R"(,"extraction_method":"m"} x)", "trailing characters at line 1 column 83"},
      {true, R"({"url":"u","content":"c"})", "missing field `source` at line 1 column 25"},
      {true, R"({"source":"s","url":"u","content":"c","timestamp":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 53"},
      {true, "null", "invalid type: null, expected struct CapturePayload at line 1 column 4"},
      {true, R"(["s","u","c",null,null,null,1,"a"])",
       "invalid length 8, expected struct CapturePayload with 9 elements at line 1 column 34"},
  };
  for (const auto& c : cases) {
    const auto error = c.payload ? read_capture_payload(c.text).error() : read_extracted_content(c.text).error();
    EXPECT_EQ(error.display(), c.error) << c.text;
  }
}

TEST(RouterCommandReader, AcceptedForms) {
  struct Case {
    std::string text;
    RouterCommand command;
  };
  const Case cases[] = {
      {R"({"cmd":"block_app","bundle_id":"com.example.app"})", BlockApp{"com.example.app"}},
      {R"({"bundle_id":"com.example.app","extra":{"a":[1]},"cmd":"unblock_app"})", UnblockApp{"com.example.app"}},
      {R"( {"cmd":"sync_blocklist","blocked":[]} )", SyncBlocklist{}},
      {R"({"cmd":"sync_blocklist","blocked":["a",""]})", SyncBlocklist{{"a", ""}}},
      {R"(["block_app","x"])", BlockApp{"x"}},
      {R"(["sync_blocklist",["a"]])", SyncBlocklist{{"a"}}},
  };
  for (const auto& c : cases) {
    auto command = read_router_command(c.text);
    ASSERT_TRUE(command) << c.text << ": " << command.error().display();
    EXPECT_EQ(*command, c.command) << c.text;
  }
}

TEST(RouterCommandReader, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"bundle_id":"x"})", "missing field `cmd` at line 1 column 17"},
      {R"({"cmd":"block_app","cmd":"block_app","bundle_id":"x"})", "duplicate field `cmd` at line 1 column 24"},
      {R"({"cmd":"launch","bundle_id":"x"})",
       "unknown variant `launch`, expected one of `block_app`, `unblock_app`, `sync_blocklist` at line 1 column 15"},
      {R"({"cmd":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 8"},
      {"42", "invalid type: integer `42`, expected internally tagged enum RouterCommand at line 1 column 2"},
      {R"("block_app")",
       "invalid type: string \"block_app\", expected internally tagged enum RouterCommand at line 1 column 11"},
      // The chosen variant's own fields are checked after the whole line: no position.
      {R"({"cmd":"block_app"})", "missing field `bundle_id`"},
      {R"({"cmd":"block_app","bundle_id":"a","bundle_id":"b"})", "duplicate field `bundle_id`"},
      {R"({"cmd":"unblock_app","bundle_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"sync_blocklist"})", "missing field `blocked`"},
      {R"({"cmd":"sync_blocklist","blocked":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"cmd":"sync_blocklist","blocked":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["block_app"])", "invalid length 0, expected struct variant RouterCommand::BlockApp with 1 element"},
      {R"(["sync_blocklist"])",
       "invalid length 0, expected struct variant RouterCommand::SyncBlocklist with 1 element"},
      {R"([])", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"block_app","bundle_id":"x"} {})", "trailing characters at line 1 column 37"},
      {R"({"cmd":"block_app",)", "EOF while parsing a value at line 1 column 19"},
      {"?", "expected value at line 1 column 1"},
      {"nope", "expected ident at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) {
    auto command = read_router_command(text);
    ASSERT_FALSE(command) << text;
    EXPECT_EQ(command.error().display(), error) << text;
  }
}

TEST(DebugAndDisplayForms, Texts) {
  EXPECT_EQ(debug_text(ExtractionTrigger{TimerTick{}}), "TimerTick");
  EXPECT_EQ(debug_text(ExtractionTrigger{ContentChanged{7}}), "ContentChanged { window_id: 7 }");
  EXPECT_EQ(debug_text(ExtractionTrigger{AppActivated{"a\"b"}}), R"(AppActivated { bundle_id: "a\"b" })");
  EXPECT_EQ(debug_text(ExtractionTrigger{TitleChanged{9, "x\\y\n"}}),
            R"(TitleChanged { window_id: 9, new_title: "x\\y\n" })");
  EXPECT_EQ(debug_text(RouterCommand{BlockApp{"com.x"}}), R"(BlockApp { bundle_id: "com.x" })");
  EXPECT_EQ(debug_text(RouterCommand{UnblockApp{""}}), R"(UnblockApp { bundle_id: "" })");
  EXPECT_EQ(debug_text(RouterCommand{SyncBlocklist{}}), "SyncBlocklist { blocked: [] }");
  EXPECT_EQ(debug_text(RouterCommand{SyncBlocklist{{"a", "b"}}}), R"(SyncBlocklist { blocked: ["a", "b"] })");

  EXPECT_EQ(ExtractionError::extraction_failed("boom").display(), "Extraction failed: boom");
  EXPECT_EQ(ExtractionError::no_content().display(), "No content extracted");
  EXPECT_EQ(ExtractionError::io(2).display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(extractor_name(ExtractorType::Accessibility), "Accessibility");
  EXPECT_EQ(extractor_name(ExtractorType::Ocr), "Ocr");
}

}  // namespace
}  // namespace conduro
