#pragma once
// The real program built against the cloud stand-in on localhost:8080, on a
// virtual display, driven through WebKitWebDriver: the stand-in as a child,
// the system browser played by a script that fetches the address it is
// handed, and the page-level helpers (elements by XPath, clicks, typing,
// headings, local storage, console errors, the stand-in's request log).

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cloud_standin.hpp"
#include "webdriver_session.hpp"

namespace kestrin::testing {

inline constexpr unsigned short kStandinPort = 8080;
inline constexpr const char* kStandinAddress = "http://localhost:8080";
inline constexpr const char* kStandinEmail = "ada@example.com";
inline constexpr const char* kStandinPassword = "correct horse battery";

// A JSON string literal of a text, for scripts.
inline std::string js_text(std::string_view s) {
  return support::json::to_string(support::json::Value(std::string(s)));
}

class StandinWebView : public WebDriverSession {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    // The interface reaches the service at the address it was built with;
    // only a build pointed at the stand-in can sign in here.
    if (std::string(KESTRIN_BUILT_SERVICE_API_URL) != kStandinAddress ||
        std::string(KESTRIN_BUILT_HOSTED_AUTH_URL) != kStandinAddress)
      GTEST_SKIP() << "this build talks to " << KESTRIN_BUILT_SERVICE_API_URL << " and "
                   << KESTRIN_BUILT_HOSTED_AUTH_URL
                   << "; configure with -DKESTRIN_SERVICE_API_URL=http://localhost:8080 (as scripts/test does)";
    standin_ = std::make_unique<Standin>(kStandinPort);
    ASSERT_EQ(standin_->url(), "http://127.0.0.1:8080") << "the stand-in did not start on port 8080";
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // The system browser: a script that fetches what it is handed, following
    // redirects, and notes each address.
    bin_ = std::filesystem::path(::testing::TempDir()) / ("kestrin-browser-" + std::to_string(getpid()));
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    opened_ = bin_ / "opened.txt";
    {
      std::ofstream script(bin_ / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n"
             << "exec curl -sL -o /dev/null --max-time 20 \"$1\"\n";
    }
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    WebDriverSession::SetUp();
  }

  void TearDown() override {
    WebDriverSession::TearDown();
    standin_.reset();
    if (!bin_.empty()) std::filesystem::remove_all(bin_);
  }

  platform::testing::Env extra_env() const override {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }

  // The first element an XPath finds, waiting for it; empty when none came.
  std::string element(const std::string& xpath, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace std::chrono_literals;
    namespace json = support::json;
    json::Object body{{"using", json::Value("xpath")}, {"value", json::Value(xpath)}};
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
      auto r =
          request(port_, boost::beast::http::verb::post, session_ + "/element", json::to_string(json::Value(body)));
      if (r && r->status == 200 && value_of(*r) != nullptr) {
        for (const auto& [key, id] : *value_of(*r)->if_object())
          if (id.is_string()) return *id.if_string();
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no element " << xpath;
    return {};
  }
  void click(const std::string& xpath) {
    const auto id = element(xpath);
    if (id.empty()) return;
    auto r = request(port_, boost::beast::http::verb::post, session_ + "/element/" + id + "/click", "{}");
    EXPECT_TRUE(r && r->status == 200) << xpath << ": " << (r ? support::json::to_string(r->body) : "no answer");
  }
  // Types into the element an XPath finds, key by key.
  void type_into(const std::string& xpath, const std::string& value) {
    const auto id = element(xpath);
    if (id.empty()) return;
    support::json::Object body{{"text", support::json::Value(value)}};
    auto r = request(port_, boost::beast::http::verb::post, session_ + "/element/" + id + "/value",
                     support::json::to_string(support::json::Value(body)));
    EXPECT_TRUE(r && r->status == 200) << xpath << ": " << (r ? support::json::to_string(r->body) : "no answer");
  }
  // Types into the input that follows a label.
  void type(const std::string& label, const std::string& value) {
    type_into("//label[normalize-space()=" + xpath_literal(label) + "]/following::input[1]", value);
  }
  static std::string xpath_literal(const std::string& s) { return "'" + s + "'"; }
  static std::string button(const std::string& label) {
    return "//button[normalize-space()=" + xpath_literal(label) + " or @aria-label=" + xpath_literal(label) + "]";
  }

  // The page's main heading, once it reads `expected`.
  std::string heading_becomes(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for("const h = document.querySelector('h1'); return h ? h.textContent.trim() : null;",
                    js_text(expected), limit);
  }
  std::string visible_text() {
    auto t = script("return document.body.innerText;");
    return t && t->is_string() ? *t->if_string() : "";
  }
  std::string stored(const std::string& key) {
    auto v = script("return localStorage.getItem(" + js_text(key) + ");");
    return v && v->is_string() ? *v->if_string() : "";
  }
  // The page's console errors and uncaught exceptions, as the web view wrote
  // them: "[url:line:column: ]CONSOLE [source ]ERROR text".
  std::vector<std::string> console_errors() const {
    static const std::regex error_line(R"((^|: )CONSOLE ([A-Z-]+ )?ERROR )");
    std::vector<std::string> errors;
    for (const auto& line : output())
      if (std::regex_search(line, error_line)) errors.push_back(line);
    return errors;
  }
  // How many lines the program and its page wrote holding `text`.
  std::size_t lines_holding(std::string_view text) const {
    const auto lines = output();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  // Whether a line holding `text` was written, waiting for it a while.
  bool logged(std::string_view text) const {
    using namespace std::chrono_literals;
    for (auto waited = 0ms; waited < 30s; waited += 100ms) {
      if (lines_holding(text) > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return lines_holding(text) > 0;
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Requests the stand-in answered, as "METHOD PATH STATUS".
  std::vector<std::string> answered(std::string_view path_prefix) const {
    std::vector<std::string> out;
    for (const auto& r : standin_->requests()) {
      const auto* path = r.find("path");
      if (path == nullptr || !path->is_string() || !path->if_string()->starts_with(path_prefix)) continue;
      out.push_back(*r.find("method")->if_string() + " " + *path->if_string() + " " +
                    support::json::to_string(*r.find("status")));
    }
    return out;
  }
  void sign_in_with_email(const std::string& password = kStandinPassword) {
    type("Email", kStandinEmail);
    type("Password", password);
    click(button("Sign in"));
  }

  std::unique_ptr<Standin> standin_;
  std::filesystem::path bin_;
  std::filesystem::path opened_;
};

}  // namespace kestrin::testing
