// The generic walk of the focused window, application lookup and the records
// it yields, on described desktops.
#include <gtest/gtest.h>

#include "platform/mod.hpp"
#include "support/log.hpp"
#include "test_desktop.hpp"

namespace {

using pellix::Context;
using pellix::ExtractionError;
using pellix::SimulatedClock;
using pellix::testing::CapturedStreams;
using pellix::testing::CountingDesktop;
using pellix::testing::described;
using pellix::testing::one_window;
namespace ax = pellix::ax;

std::expected<pellix::ExtractedContent, ExtractionError> extract(const std::string& json) {
  auto desktop = described(json);
  SimulatedClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  Context ctx{*desktop, clock};
  return ax::extract_from_app(ctx, "org.example.App");
}

std::string text_of(const std::string& element) {
  return R"({"attributes": {"AXRole": "AXStaticText", "AXValue": ")" + element + R"("}})";
}

TEST(TreeWalk, WhatEachElementContributes) {
  struct Case {
    std::string name;
    std::string children;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"a button is skipped with its subtree",
       R"({"attributes": {"AXRole": "AXButton", "AXTitle": "Go"}, "children": [)" + text_of("inside") + "]}, " +
           text_of("Hello"),
       "Hello\n"},
      {"a blank value falls back to the description",
       R"({"attributes": {"AXRole": "AXStaticText", "AXValue": " \u00a0", "AXDescription": "Send message"}})",
       "Send message\n"},
      {"a description with a full stop adds nothing",
       R"({"attributes": {"AXRole": "AXStaticText", "AXDescription": "Done."}}, )" + text_of("x"), "x\n"},
      {"a value wins over the description",
       R"({"attributes": {"AXRole": "AXTextArea", "AXValue": "body", "AXDescription": "label"}})", "body\n"},
      {"numbers read as their decimal text",
       R"({"attributes": {"AXRole": "AXTextField", "AXValue": 42}}, {"attributes": {"AXRole": "AXTextField", "AXValue": 2.5}}, {"attributes": {"AXRole": "AXTextField", "AXValue": 7.0}}, {"attributes": {"AXRole": "AXTextField", "AXValue": -3}})",
       "42\n2.5\n7\n-3\n"},
      {"a boolean value is not text",
       R"({"attributes": {"AXRole": "AXTextField", "AXValue": true, "AXDescription": "flag"}})", "flag\n"},
      {"a group is not read but its children are",
       R"({"attributes": {"AXRole": "AXGroup", "AXValue": "own"}, "children": [)" + text_of("child") + "]}", "child\n"},
      {"lists and outlines are skipped whole",
       R"({"attributes": {"AXRole": "AXList"}, "children": [)" + text_of("row") +
           R"(]}, {"attributes": {"AXRole": "AXOutline"}, "children": [)" + text_of("node") + "]}, " + text_of("after"),
       "after\n"},
      {"an element without a role is walked", R"({"children": [)" + text_of("deep") + "]}", "deep\n"},
      {"repeats stay and the order is pre-order", text_of("a") + ", " + text_of("a") + ", " + text_of("b"),
       "a\na\nb\n"},
      {"Unicode white space is trimmed", text_of("\u2003 wide \u3000"), "wide\n"},
      // A window that holds a document gives the document's text only.
      {"an info bar and a header bar's labels around a text area are left out",
       R"({"attributes": {"AXRole": "AXGroup"}, "children": [)" + text_of("Warning: you are using the root account.") +
           R"(]}, {"attributes": {"AXRole": "AXGroup"}, "children": [)" + text_of("notes.txt") + ", " +
           text_of("~/docs") + R"(]}, {"attributes": {"AXRole": "AXTextArea", "AXValue": "Dear diary"}})",
       "Dear diary\n"},
      {"what a document holds is its text, labels included",
       text_of("Formatting bar") + R"(, {"attributes": {"AXRole": "AXDocument"}, "children": [)" + text_of("Heading") +
           ", " + R"({"attributes": {"AXRole": "AXGroup"}, "children": [)" + text_of("Paragraph") + "]}]}",
       "Heading\nParagraph\n"},
      {"every document of the window, in order",
       R"({"attributes": {"AXRole": "AXLayoutArea", "AXValue": "Sheet"}}, )" + text_of("Name box") +
           R"(, {"attributes": {"AXRole": "AXWebArea"}, "children": [)" + text_of("Page") + "]}",
       "Sheet\nPage\n"},
  };
  for (const auto& c : cases) {
    auto result = extract(one_window(c.children));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->content, c.content) << c.name;
  }
}

// A window whose first child starts a chain of groups with a text at
// `depth` below the window, then a text "top". The chain is written flat.
std::string chain_desktop(int depth) {
  std::string nodes;
  for (int i = 1; i < depth; ++i) {
    nodes += R"({"name": "g)" + std::to_string(i) +
             R"(", "attributes": {"AXRole": "AXGroup"}, "children": [{"element": ")" +
             (i + 1 < depth ? "g" + std::to_string(i + 1) : std::string("leaf")) + R"("}]}, )";
  }
  nodes += R"({"name": "leaf", "attributes": {"AXRole": "AXStaticText", "AXValue": "deep"}})";
  std::string json = one_window(R"({"element": "g1"}, )" + text_of("top"));
  json.pop_back();
  return json + R"(, "nodes": [)" + nodes + "]}";
}

TEST(TreeWalk, DepthHundredIsReadAndHundredAndOneIsNot) {
  auto read = extract(chain_desktop(100));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->content, "deep\ntop\n");

  support::log::configure(support::log::Stream::err, support::log::Level::warn);
  CapturedStreams streams;
  auto cut = extract(chain_desktop(101));
  support::log::configure(support::log::Stream::err, support::log::Level::error);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->content, "top\n");
  EXPECT_EQ(pellix::testing::without_stamps(streams.err->lines()),
            std::vector<std::string>{" WARN Maximum recursion depth reached at depth 101"});
}

TEST(TreeWalk, NodeBudgetBoundsTheWalk) {
  std::string children;
  for (int i = 0; i < 50; ++i) children += (i ? ", " : "") + text_of("t" + std::to_string(i));
  auto desktop = described(one_window(children), platform::ax::Limits{.max_children = 1000, .node_budget = 11});
  SimulatedClock clock;
  Context ctx{*desktop, clock};
  auto result = ax::extract_from_app(ctx, "org.example.App");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "t0\nt1\nt2\nt3\nt4\nt5\nt6\nt7\nt8\nt9\nt10\n");
  EXPECT_TRUE(desktop->budget_exhausted());

  auto wide = described(one_window(children), platform::ax::Limits{.max_children = 3, .node_budget = 1000});
  Context wide_ctx{*wide, clock};
  EXPECT_EQ(ax::extract_from_app(wide_ctx, "org.example.App")->content, "t0\nt1\nt2\n");
}

TEST(TreeWalk, RecordFields) {
  auto result = extract(one_window(text_of("Hello"), "\"Report 1\"", "\"Microsoft Word\""));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->source, "word");
  EXPECT_EQ(result->app_name, "Microsoft Word");
  EXPECT_EQ(result->extraction_method, "accessibility");
  EXPECT_EQ(result->title, "Report 1");
  EXPECT_EQ(result->timestamp, 1767225600);

  auto untitled_app = extract(one_window(text_of("Hello"), "\"\"", "null"));
  ASSERT_TRUE(untitled_app.has_value());
  EXPECT_EQ(untitled_app->app_name, "Unknown");
  EXPECT_EQ(untitled_app->source, "unknown");
  // An empty window title stays an empty title.
  EXPECT_EQ(untitled_app->title, "");
  EXPECT_EQ(pellix::to_capture_payload(*untitled_app).url, "accessibility://Unknown/");

  auto no_title = extract(one_window(text_of("Hello"), "null"));
  ASSERT_TRUE(no_title.has_value());
  EXPECT_EQ(no_title->title, std::nullopt);
}

TEST(TreeWalk, AnEmptyDocumentIsNoContentWhateverItsWindowShows) {
  // A new, empty document under an info bar: the banner is not its text.
  auto result = extract(one_window(text_of("Warning: you are using the root account.") +
                                   R"(, {"attributes": {"AXRole": "AXTextArea", "AXValue": "  "}})"));
  ASSERT_FALSE(result.has_value()) << result->content;
  EXPECT_EQ(result.error().kind, ExtractionError::Kind::NoContentFound);
}

TEST(TreeWalk, BlankWindowIsNoContent) {
  auto result = extract(one_window(text_of("  ") + R"(, {"attributes": {"AXRole": "AXButton", "AXTitle": "Go"}})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "No content found: Document appears to be empty");
}

TEST(AppSource, FromTheApplicationTitle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Microsoft Word", "word"},
      {"Microsoft Excel", "excel"},
      {"Microsoft PowerPoint", "powerpoint"},
      {"Microsoft Outlook", "outlook"},
      {"Microsoft Teams", "teams"},
      {"Slack", "slack"},
      {"Pages", "pages"},
      {"Numbers", "numbers"},
      {"Keynote", "keynote"},
      {"TextEdit", "textedit"},
      {"LibreOffice Writer", "libreoffice"},
      {"Finder", "unknown"},
      {"pages and slack", "slack"},
      {"Passwords", "word"},
      {"", "unknown"},
  };
  for (const auto& [title, source] : cases) EXPECT_EQ(ax::source_text(ax::detect_app_source(title)), source) << title;
}

TEST(AppLookup, PollsEveryQuarterSecondForFiveSeconds) {
  auto inner = described(one_window(text_of("x")));
  CountingDesktop desktop(*inner);
  SimulatedClock clock;
  Context ctx{desktop, clock};
  auto app = ax::get_app_by_bundle_id(ctx, "Example", ax::kLookupTimeout);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().display(), "Application not found: Example: NotFound");
  EXPECT_EQ(desktop.lookups, 21);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(5));
  for (auto pause : clock.sleeps()) EXPECT_EQ(pause, std::chrono::milliseconds(250));

  // A shorter time-out ends with a shorter last pause.
  SimulatedClock short_clock;
  Context short_ctx{desktop, short_clock};
  desktop.lookups = 0;
  EXPECT_FALSE(ax::get_app_by_bundle_id(short_ctx, "Example", std::chrono::milliseconds(600)).has_value());
  EXPECT_EQ(desktop.lookups, 4);
  EXPECT_EQ(short_clock.sleeps().back(), std::chrono::milliseconds(100));

  desktop.lookups = 0;
  SimulatedClock found_clock;
  Context found_ctx{desktop, found_clock};
  EXPECT_TRUE(ax::get_app_by_bundle_id(found_ctx, "org.example.App", ax::kLookupTimeout).has_value());
  EXPECT_EQ(desktop.lookups, 1);
  EXPECT_TRUE(found_clock.sleeps().empty());
}

TEST(AppLookup, OfTwoProcessesOfOneApplicationTheActiveOneIsRead) {
  // Two instances of one program, each with its own window and text.
  const auto desktop_with = [](const std::string& focused) {
    const auto app = [](int pid, const std::string& text) {
      const std::string w = "w" + std::to_string(pid);
      return R"({"id": "org.example.App", "pid": )" + std::to_string(pid) +
             R"(, "element": {"attributes": {"AXRole": "AXApplication", "AXTitle": "Example", "AXFocusedWindow": {"element": ")" +
             w + R"("}}, "children": [{"name": ")" + w + R"(", "attributes": {"AXRole": "AXWindow", "AXTitle": ")" +
             text + R"("}, "children": [)" + text_of(text) + "]}]}}";
    };
    return R"({"time": 1767225600, )" + focused + R"("applications": [)" + app(7, "first") + ", " + app(8, "second") +
           "]}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("focused_application": 8, )", "second"},  // the active one, though listed second
      {R"("focused_application": 7, )", "first"},
      {"", "first"},  // no active application: the first listed
  };
  for (const auto& [focused, expected] : cases) {
    auto result = extract(desktop_with(focused));
    ASSERT_TRUE(result.has_value()) << focused;
    EXPECT_EQ(result->title, expected) << focused;
    EXPECT_EQ(result->content, expected + "\n") << focused;
  }
}

TEST(Frontmost, UntrustedFailsBeforeAnyLookup) {
  auto inner = described(R"({"trusted": false, "applications": []})");
  CountingDesktop desktop(*inner);
  SimulatedClock clock;
  Context ctx{desktop, clock};
  auto result = ax::extract_frontmost(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ExtractionError::Kind::PermissionDenied);
  EXPECT_EQ(desktop.lookups, 0);

  auto none = described(R"({"applications": []})");
  Context none_ctx{*none, clock};
  EXPECT_EQ(ax::extract_frontmost(none_ctx).error().display(), "Application not found: No frontmost application");
}

TEST(SelectedText, EmptyOrMissingSelectionIsNothing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"focused_element": "f", "applications": [{"id": "a", "pid": 1, "element": {"children": [{"name": "f", "attributes": {"AXSelectedText": "pick"}}]}}]})",
       "pick"},
      {R"({"focused_element": "f", "applications": [{"id": "a", "pid": 1, "element": {"children": [{"name": "f", "attributes": {"AXSelectedText": ""}}]}}]})",
       std::nullopt},
      {R"({"focused_element": "f", "applications": [{"id": "a", "pid": 1, "element": {"children": [{"name": "f", "attributes": {"AXSelectedText": 3}}]}}]})",
       std::nullopt},
      {R"({"applications": []})", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    auto desktop = described(json);
    SimulatedClock clock;
    Context ctx{*desktop, clock};
    EXPECT_EQ(ax::get_selected_text(ctx), expected) << json;
  }
}

TEST(Records, PayloadJsonAndUrl) {
  pellix::ExtractedContent c{"word",          "Line \"one\"\tnaïve\n", "Microsoft Word",
                             "accessibility", "Report 1/Q3 at 5%",     1767225600};
  EXPECT_EQ(pellix::to_json(pellix::to_capture_payload(c)),
            "{\n"
            "  \"source\": \"word\",\n"
            "  \"url\": \"accessibility://Microsoft_Word/Report 1%2FQ3 at 5%25\",\n"
            "  \"content\": \"Line \\\"one\\\"\\tnaïve\\n\",\n"
            "  \"title\": \"Report 1/Q3 at 5%\",\n"
            "  \"timestamp\": 1767225600\n"
            "}");
  c.title.reset();
  c.app_name = "Text\u00a0Editor 2";
  const auto payload = pellix::to_capture_payload(c);
  EXPECT_EQ(payload.url, "accessibility://Text\u00a0Editor_2/untitled");
  const std::string json = pellix::to_json(payload);
  EXPECT_EQ(json.find("\"title\""), std::string::npos);
  EXPECT_EQ(json.find("\"author\""), std::string::npos);
  EXPECT_EQ(json.find("\"channel\""), std::string::npos);
}

TEST(Records, ErrorDisplayAndDebugForm) {
  using K = ExtractionError::Kind;
  const std::vector<std::pair<K, std::string>> kinds = {
      {K::PermissionDenied, "Permission denied: m"},
      {K::ApplicationNotFound, "Application not found: m"},
      {K::ElementNotFound, "Element not found: m"},
      {K::NoContentFound, "No content found: m"},
      {K::PatternNotSupported, "Pattern not supported: m"},
      {K::PlatformError, "Platform error: m"},
      {K::Timeout, "Timeout: m"},
      {K::AccessibilityError, "Accessibility error: m"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ((ExtractionError{kind, "m"}.display()), text);
  EXPECT_EQ(pellix::debug_form(pellix::ExtractApp{"com.microsoft.Word"}), "ExtractApp(\"com.microsoft.Word\")");
  EXPECT_EQ(pellix::debug_form(pellix::DebugRole{"a", "AX\"x"}), "DebugRole(\"a\", \"AX\\\"x\")");
  EXPECT_EQ(pellix::debug_form(pellix::Help{}), "Help");
}

}  // namespace
