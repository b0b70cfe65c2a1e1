// The page side of the windowed shell: which addresses a window may show,
// how asset requests map to the table, and the messages of the bridge.

#include <gtest/gtest.h>

#include "kestrin/shell/bridge.hpp"

namespace kestrin {
namespace {

TEST(Navigation, OnlyTheProgramsOwnOriginAndLocalDocuments) {
  struct Case {
    std::string_view uri;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"kestrin-app://localhost/index.html", true},
           {"kestrin-app://localhost/", true},
           {"kestrin-app://localhost", true},
           {"kestrin-app://localhost/settings?tab=1#x", true},
           {"about:blank", true},
           {"data:application/pdf;base64,AAAA", true},
           {"blob:kestrin-app://localhost/1234", true},
           {"kestrin-app://localhost.evil.example/", false},
           {"kestrin-app://localhost:8080/", false},
           {"kestrin-app://other/index.html", false},
           {"https://example.com/", false},
           {"http://localhost:1420/", false},
           {"file:///etc/passwd", false},
           {"kestrin://auth/callback", false},
           {"blob:https://example.com/1", false},
           {"javascript:alert(1)", false},
       })
    EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
}

TEST(AssetRequests, PathWithoutQueryOrFragment) {
  EXPECT_EQ(asset_request_path("kestrin-app://localhost/assets/main.js?v=1#x"), "/assets/main.js");
  EXPECT_EQ(asset_request_path("kestrin-app://localhost"), "/");
  EXPECT_EQ(asset_request_path("kestrin-app://localhost?x"), "/");
  EXPECT_FALSE(asset_request_path("kestrin-app://localhostx/index.html").has_value());
  EXPECT_FALSE(asset_request_path("https://localhost/index.html").has_value());
  EXPECT_EQ(app_url("index.html"), "kestrin-app://localhost/index.html");
  EXPECT_EQ(app_url("/widget.html"), "kestrin-app://localhost/widget.html");
}

TEST(BridgeMessages, CallsNeedTheTokenAnIdAndACommand) {
  auto call = parse_bridge_message(R"({"token":"t1","id":7,"cmd":"plugin:event|emit","args":{"event":"x"}})", "t1");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "plugin:event|emit");
  EXPECT_EQ(support::json::to_string(call->args), R"({"event":"x"})");

  auto bare = parse_bridge_message(R"({"token":"t1","id":1,"cmd":"c"})", "t1");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(support::json::to_string(bare->args), "{}");

  for (std::string_view bad : {R"({"token":"t2","id":1,"cmd":"c"})", R"({"id":1,"cmd":"c"})",
                               R"({"token":"t1","cmd":"c"})", R"({"token":"t1","id":-1,"cmd":"c"})",
                               R"({"token":"t1","id":1})", R"({"token":"t1","id":1,"cmd":5})", "not json"})
    EXPECT_FALSE(parse_bridge_message(bad, "t1").has_value()) << bad;
}

TEST(BridgeMessages, RepliesAndEventsAreScriptsOverJson) {
  EXPECT_EQ(reply_script(3, InvokeResponse{true, R"({"a":[1,"</script>"]})"}),
            R"(window.__KESTRIN_BRIDGE__ && window.__KESTRIN_BRIDGE__.reply(3, true, {"a":[1,"</script>"]});)");
  EXPECT_EQ(reply_script(4, InvokeResponse{false, R"("Command x not found")"}),
            R"(window.__KESTRIN_BRIDGE__ && window.__KESTRIN_BRIDGE__.reply(4, false, "Command x not found");)");
  EXPECT_EQ(reply_script(5, InvokeResponse{true, ""}),
            "window.__KESTRIN_BRIDGE__ && window.__KESTRIN_BRIDGE__.reply(5, true, null);");
  EXPECT_EQ(
      event_script(Event{"deep-link://new-url\"); evil(\"", R"(["kestrin://a"])"}),
      R"(window.__KESTRIN_BRIDGE__ && window.__KESTRIN_BRIDGE__.event("deep-link://new-url\"); evil(\"", ["kestrin://a"]);)");
}

TEST(BridgeScript, CarriesLabelAndTokenAsJsonStrings) {
  const std::string script = bridge_script("main\"", "abc");
  EXPECT_NE(script.find(R"(const label = "main\"";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const token = "abc";)"), std::string::npos);
  EXPECT_EQ(script.find("@LABEL@"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  const std::string a = new_bridge_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, new_bridge_token());
}

TEST(DroppedFiles, LocalFileUrisBecomePathsInOrder) {
  const std::string list =
      "# dragged from the file manager\r\n"
      "file:///home/ada/Q3%20report.pdf\r\n"
      "https://example.com/x.pdf\r\n"
      "file://localhost/tmp/notes.md\r\n"
      "file://fileserver/share/remote.txt\r\n"
      "file:relative.txt\r\n"
      "file:///tmp/%E2%82%AC.txt\n"
      "\n"
      "file:///tmp/last.txt";
  EXPECT_EQ(dropped_file_paths(list), (std::vector<std::string>{"/home/ada/Q3 report.pdf", "/tmp/notes.md",
                                                                "/tmp/\xE2\x82\xAC.txt", "/tmp/last.txt"}));
  EXPECT_EQ(dropped_file_paths(""), std::vector<std::string>{});
  // A NUL smuggled in by escape does not cut the path short.
  EXPECT_EQ(dropped_file_paths("file:///tmp/a%00.txt"), std::vector<std::string>{});
}

TEST(DroppedFiles, PayloadCarriesPathsAndPosition) {
  EXPECT_EQ(drag_payload({"/tmp/a \"b\".txt"}, 10, 20), R"({"paths":["/tmp/a \"b\".txt"],"position":{"x":10,"y":20}})");
  EXPECT_EQ(drag_payload({}, 0, 0), R"({"paths":[],"position":{"x":0,"y":0}})");
}

}  // namespace
}  // namespace kestrin
