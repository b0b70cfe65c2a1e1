// The JSON-described desktop: what a description can say, how a bad one is
// refused, and the bounds that every backend's children reads go through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/accessibility.hpp"

namespace {

using platform::ax::Code;
using platform::ax::Element;
using platform::ax::Value;

std::unique_ptr<platform::ax::Desktop> load(const std::string& json, platform::ax::Limits limits = {}) {
  auto d = platform::ax::load_json_desktop(json, limits);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
  return d ? std::move(*d) : nullptr;
}

std::string role(platform::ax::Desktop& d, const Element& e) {
  auto v = d.attribute(e, "AXRole");
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

TEST(JsonDesktop, RefusesBadDescriptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "the desktop description must be an object"},
      {"{", "the desktop description is not JSON"},
      {R"({"applications": [{"id": "a", "element": {}}]})", "an application needs"},
      {R"({"applications": [{"id": "a", "pid": 1, "element": {"attributes": {"AXFocusedWindow": {"element": "w"}}}}]})",
       "no node is named \"w\""},
      {R"({"applications": [{"id": "a", "pid": 1, "element": {"children": [{"element": "x"}]}}]})",
       "no node is named \"x\""},
      {R"({"nodes": [{"name": "n"}, {"name": "n"}]})", "two nodes are named \"n\""},
      {R"({"focused_application": 9, "applications": []})", "names no listed application"},
      {R"({"trusted": "yes"})", "\"trusted\" must be a boolean"},
  };
  for (const auto& [json, message] : cases) {
    auto d = platform::ax::load_json_desktop(json);
    ASSERT_FALSE(d.has_value()) << json;
    EXPECT_NE(d.error().find(message), std::string::npos) << d.error();
  }
}

TEST(JsonDesktop, AttributesReferencesAndErrors) {
  auto d = load(R"({"focused_application": 5, "focused_element": "f", "applications": [
    {"id": "org.example.A", "pid": 5, "element": {"attributes": {"AXRole": "AXApplication", "AXFocusedWindow": {"element": "w"}},
      "children": [{"name": "w", "attributes": {"AXRole": "AXWindow", "AXValue": 3, "AXHelp": null},
                    "errors": {"AXTitle": -25212}, "settable": ["AXManualAccessibility"],
                    "children": [{"name": "f", "attributes": {"AXRole": "AXTextField", "AXLinked": [{"element": "w"}]}}]}]}}]})");
  ASSERT_NE(d, nullptr);
  auto app = d->application(5);
  ASSERT_TRUE(app.has_value());
  EXPECT_FALSE(d->application(6).has_value());
  auto window = d->attribute(*app, "AXFocusedWindow");
  ASSERT_TRUE(window && std::holds_alternative<Element>(*window));
  const Element w = std::get<Element>(*window);
  EXPECT_EQ(role(*d, w), "AXWindow");
  EXPECT_EQ(d->pid_of(w), 5);
  EXPECT_EQ(d->attribute(w, "AXValue"), Value(platform::ax::Number{std::int64_t{3}}));
  EXPECT_EQ(d->attribute(w, "AXHelp"), Value(platform::ax::Other{}));
  EXPECT_EQ(d->attribute(w, "AXTitle").error(), Code::no_value);
  EXPECT_EQ(d->attribute(w, "AXDescription").error(), Code::attribute_unsupported);
  EXPECT_EQ(d->attribute_names(w), (std::vector<std::string>{"AXRole", "AXValue", "AXHelp", "AXTitle", "AXChildren"}));

  // Setting: only what is settable; the value reads back.
  EXPECT_EQ(d->set_attribute(w, "AXValue", Value(true)).error(), Code::illegal_argument);
  EXPECT_EQ(d->set_attribute(w, "AXOther", Value(true)).error(), Code::attribute_unsupported);
  EXPECT_TRUE(d->set_attribute(w, "AXManualAccessibility", Value(true)).has_value());
  EXPECT_EQ(d->attribute(w, "AXManualAccessibility"), Value(true));

  auto focused = d->attribute(d->system_wide(), "AXFocusedUIElement");
  ASSERT_TRUE(focused && std::holds_alternative<Element>(*focused));
  EXPECT_EQ(role(*d, std::get<Element>(*focused)), "AXTextField");
  auto linked = d->attribute(std::get<Element>(*focused), "AXLinked");
  ASSERT_TRUE(linked && std::holds_alternative<std::vector<Element>>(*linked));
  EXPECT_EQ(role(*d, std::get<std::vector<Element>>(*linked).at(0)), "AXWindow");
  auto front = d->attribute(d->system_wide(), "AXFocusedApplication");
  ASSERT_TRUE(front && std::holds_alternative<Element>(*front));
  EXPECT_EQ(role(*d, std::get<Element>(*front)), "AXApplication");
}

TEST(JsonDesktop, ChildrenReadsAreBounded) {
  std::string kids;
  for (int i = 0; i < 6; ++i)
    kids += std::string(i ? ", " : "") + R"({"attributes": {"AXRole": "R)" + std::to_string(i) + "\"}}";
  auto d = load(R"({"applications": [{"id": "a", "pid": 1, "element": {"children": [)" + kids + "]}}]}",
                platform::ax::Limits{.max_children = 4, .node_budget = 6});
  auto app = *d->application(1);
  auto count = [&] { return std::get<std::vector<Element>>(*d->attribute(app, "AXChildren")).size(); };
  d->begin_walk();
  EXPECT_EQ(count(), 4u);  // cut to four per element
  EXPECT_FALSE(d->budget_exhausted());
  EXPECT_EQ(count(), 2u);  // two left of the budget
  EXPECT_TRUE(d->budget_exhausted());
  EXPECT_EQ(count(), 0u);
  d->begin_walk();
  EXPECT_EQ(count(), 4u);
  EXPECT_FALSE(d->budget_exhausted());
}

TEST(JsonDesktop, FileMustBeARegularFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ax-desktop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "d.json") << R"({"time": 60, "applications": []})";
  auto ok = platform::ax::load_json_desktop_file((dir / "d.json").string());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)->fixed_time(), std::chrono::system_clock::time_point(std::chrono::seconds(60)));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& bad : {dir, dir / "fifo", dir / "missing.json"})
    EXPECT_FALSE(platform::ax::load_json_desktop_file(bad.string()).has_value()) << bad;
  fs::remove_all(dir);
}

TEST(AccessibilityCodes, Descriptions) {
  EXPECT_EQ(platform::ax::describe(Code::api_disabled), "Accessibility permission denied");
  EXPECT_EQ(platform::ax::describe(Code::attribute_unsupported), "Attribute not supported");
  EXPECT_EQ(platform::ax::describe(Code::no_value), "Unknown error");
}

}  // namespace
