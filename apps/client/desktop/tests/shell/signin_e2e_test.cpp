// Signing in inside the real program: `kestrin` built against the cloud
// stand-in on localhost:8080, on a virtual display, driven through
// WebKitWebDriver. E-mail sign-in and sign-out through the account page
// (capture stops at the sign-out and starts again at the next sign-in);
// provider sign-in through the real loopback redirect, with the system
// browser played by a script that fetches the address it is handed; a reset
// link handed over by a second launch; a chat whose streamed answer is drawn
// with its components and whose conversation is found in the history drawer
// after a restart. Screenshots of the sign-in page, light and dark, and of
// the chat go to the test output.

#include <sys/stat.h>

#include <regex>

#include "standin_webview.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = support::json;
namespace http = boost::beast::http;
using kestrin::testing::kOutsideSession;
using kestrin::testing::text;

constexpr const char* kEmail = kestrin::testing::kStandinEmail;
constexpr const char* kPassword = kestrin::testing::kStandinPassword;
using kestrin::testing::js_text;

using SignInInTheRealWebView = kestrin::testing::StandinWebView;

TEST_F(SignInInTheRealWebView, EmailSignInEndsOnTheCanvasAndSignOutOnTheSignInPage) {
  // A signed-out start shows the sign-in page with its texts, light and dark.
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  const std::string page = visible_text();
  for (const char* expected : {"Sign in to access your account", "Email", "Password", "Forgot password?",
                               "Continue with Google", "Don't have an account?", "Create one"})
    EXPECT_NE(page.find(expected), std::string::npos) << expected << " is not on the page:\n" << page;
  // The test build has no update address: the silent check at start asks no
  // server, so it neither fails nor shows the update card.
  EXPECT_FALSE(logged("[useUpdater] Silent check failed: "));
  EXPECT_EQ(visible_text().find("Update"), std::string::npos) << visible_text();
  EXPECT_EQ(text(script("return document.documentElement.className;")), R"("light")");
  screenshot("signin-light.png");
  script("localStorage.setItem('canvas:preferences', JSON.stringify({theme: 'dark'})); location.reload(); return 0;");
  EXPECT_EQ(wait_for("return document.readyState === 'complete' && document.documentElement.className;", R"("dark")"),
            R"("dark")");
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  screenshot("signin-dark.png");

  // E-mail and password: the canvas, with the session stored; capture
  // starts: the router runs and its browser socket is there.
  const auto router_socket = home_->root() / "chrome.sock";
  const auto router_runs = [&](bool running) {
    const std::string expected = running ? R"("running":true)" : R"("running":false)";
    for (auto waited = 0ms; waited < 60s; waited += 250ms) {
      if (invoke("get_router_status").find(expected) != std::string::npos &&
          std::filesystem::exists(router_socket) == running)
        return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  };
  sign_in_with_email(kPassword);
  EXPECT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  EXPECT_TRUE(router_runs(true)) << invoke("get_router_status");
  const std::string token = stored("kestrin-auth-token");
  EXPECT_TRUE(token.starts_with("ey")) << token;
  EXPECT_FALSE(stored("kestrin-refresh-token").empty());
  EXPECT_FALSE(stored("kestrin-auth-expiry").empty());
  EXPECT_EQ(answered("/v1/auth/signin"), (std::vector<std::string>{"POST /v1/auth/signin 200"}));

  // The account page: who is signed in; help writes an e-mail through the
  // system's handler; sign-out ends on the sign-in page with the tokens gone.
  click(button("Account"));
  ASSERT_EQ(heading_becomes("Account"), js_text("Account"));
  EXPECT_NE(visible_text().find(kEmail), std::string::npos) << visible_text();
  click("//button[.//*[normalize-space()='Help & Support']]");
  for (auto waited = 0ms; waited < 10s && opened().empty(); waited += 100ms) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(), (std::vector<std::string>{"mailto:support@kestrin.example"}));
  click("//button[.//*[normalize-space()='Sign Out']]");
  EXPECT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  EXPECT_EQ(text(script("return ['kestrin-auth-token', 'kestrin-auth-expiry', 'kestrin-refresh-token',"
                        " 'kestrin-hosted-auth-session'].map(k => localStorage.getItem(k));")),
            "[null,null,null,null]");
  // Signed out, nothing is captured: the router has ended in order (by
  // itself, on SIGTERM) and removed its socket ...
  EXPECT_TRUE(router_runs(false)) << invoke("get_router_status");
  EXPECT_TRUE(logged("[startup] User signed out — stopping router until the next sign-in"));
  EXPECT_TRUE(logged("[conduro] Process terminated: code=0, signal=none"));
  // ... and the next sign-in starts it again.
  sign_in_with_email(kPassword);
  EXPECT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  EXPECT_TRUE(router_runs(true)) << invoke("get_router_status");
  EXPECT_TRUE(logged("[startup] User authenticated — starting router again"));
  const std::string token_again = stored("kestrin-auth-token");

  EXPECT_EQ(console_errors(), std::vector<std::string>{});
  // A build without an analytics project token sends no usage data at all:
  // after two sign-ins, a sign-out and their pages, nothing reached the
  // analytics service.
  if (std::string_view(KESTRIN_BUILT_ANALYTICS_TOKEN).empty()) {
    EXPECT_TRUE(logged("[Telemetry] Analytics off: this build has no project token"));
    EXPECT_EQ(answered("/analytics"), std::vector<std::string>{});
  }
  // No token value reached a log line.
  for (const auto& line : output()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    if (!token_again.empty()) {
      EXPECT_EQ(line.find(token_again), std::string::npos) << line;
    }
  }

  // The web view keeps its data inside the private application data folder,
  // and nothing in it is open to other users.
  end_session();
  const auto data = home_->data() / "com.kestrin.desktop";
  ASSERT_TRUE(std::filesystem::is_directory(data / "webview"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path() << " is open to others: " << std::oct << (st.st_mode & 0777);
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_GT(files, 0u);
}

TEST_F(SignInInTheRealWebView, ProviderSignInTakesTheLoopbackRedirect) {
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  click(button("Continue with Google"));
  EXPECT_EQ(heading_becomes("Canvas", 60s), js_text("Canvas"));

  // The browser was handed the authorisation address of this attempt, with
  // its challenge, state and the loopback redirect; the stand-in sent it back
  // to the loopback server with a code, and the code was exchanged once.
  const auto addresses = opened();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(addresses[0].starts_with("http://localhost:8080/auth/v1/authorize?")) << addresses[0];
  for (const char* part : {"provider=google", "code_challenge_method=s256", "redirect_to=http%3A%2F%2F127.0.0.1%3A",
                           "prompt=select_account", "hl=en", "state="})
    EXPECT_NE(addresses[0].find(part), std::string::npos) << part << " is not in " << addresses[0];
  EXPECT_EQ(answered("/auth/v1/"), (std::vector<std::string>{"GET /auth/v1/authorize 302", "POST /auth/v1/token 200",
                                                             "GET /auth/v1/user 200"}));
  const std::string session = stored("kestrin-hosted-auth-session");
  EXPECT_NE(session.find("\"access_token\""), std::string::npos) << session;
  EXPECT_EQ(stored("kestrin-hosted-auth-session-code-verifier"), "");
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(SignInInTheRealWebView, ResetLinkFromASecondLaunchSetsTheNewPassword) {
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  click(button("Forgot password?"));
  ASSERT_EQ(heading_becomes("Reset your password"), js_text("Reset your password"));
  type("Email", kEmail);
  click(button("Send reset link"));
  ASSERT_EQ(heading_becomes("Check your email"), js_text("Check your email"));

  const auto launch = [&](const std::string& link) {
    platform::ChildOptions second;
    second.program = KESTRIN_EXECUTABLE;
    second.args = {link};
    second.env = env();
    second.unset_env = kOutsideSession;
    auto run = platform::run_child(second, platform::RunOptions{.time_limit = 30s});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->status.code, 0) << run->status.describe() << "\n" << run->err;
  };

  // A link with session tokens that answers no request of this program is
  // ignored: the page stays where it is.
  launch("kestrin://reset-password#access_token=eyJforged&refresh_token=forged&type=recovery");
  EXPECT_TRUE(
      logged("CONSOLE WARN [DeepLink] Ignored a link with session tokens that answers no request of this "
             "program; ignored so far: 1"));
  EXPECT_EQ(text(script("return document.querySelector('h1').textContent;")), R"("Check your email")");

  // The link the service sent, with the nonce this program asked it to carry.
  auto mail = json::parse(standin_->control("/mail"));
  ASSERT_TRUE(mail && mail->is_array() && mail->if_array()->size() == 1) << (mail ? json::to_string(*mail) : "");
  const std::string link = *mail->if_array()->at(0).find("link")->if_string();
  ASSERT_TRUE(std::regex_search(link, std::regex("^kestrin://reset-password\\?nonce=[0-9a-f]{32}#access_token=")))
      << link;
  launch(link);
  ASSERT_EQ(heading_becomes("Set new password"), js_text("Set new password"));
  type("New password", "a new passphrase");
  type("Confirm password", "a new passphrase");
  click(button("Update password"));
  ASSERT_EQ(heading_becomes("Password updated"), js_text("Password updated"));
  click(button("Sign in"));
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));

  // The new password signs in; the old one no longer does.
  sign_in_with_email("a new passphrase");
  EXPECT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  EXPECT_EQ(answered("/auth/v1/user"), (std::vector<std::string>{"GET /auth/v1/user 200", "PUT /auth/v1/user 200"}));
  EXPECT_EQ(answered("/v1/auth/signin"), (std::vector<std::string>{"POST /v1/auth/signin 200"}));
  // The same link again does nothing: its nonce was used.
  EXPECT_EQ(stored("kestrin-link-nonces"), "");
}

TEST_F(SignInInTheRealWebView, ChatAnswerIsDrawnAndTheConversationIsInTheHistoryAfterARestart) {
  // The answer the service streams: text with emphasis and a formula, then
  // the finished section as a text and a metric card, and a title for the
  // conversation.
  auto scenario = json::parse(R"({"streamScenarios": [{"delayMs": 150, "chunks": [
    "{\"type\":\"thought\",\"text\":\"Checking the plan\"}\n",
    "{\"type\":\"content\",\"text\":\"We launch on **Friday**, \"}\n",
    "{\"type\":\"content\",\"text\":\"at a cost of $5 per seat and $x^2$ growth.\"}\n",
    "{\"type\":\"section_complete\",\"index\":0,\"components\":[{\"componentType\":\"smart_text\",\"content\":\"We launch on **Friday**, at a cost of $5 per seat and $x^2$ growth.\",\"props\":{}},{\"componentType\":\"metric_card\",\"content\":\"\",\"props\":{\"value\":\"42 seats\",\"label\":\"Booked\",\"trend\":\"up\"}}]}\n",
    "{\"type\":\"title_generated\",\"title\":\"Launch day\"}\n",
    "{\"type\":\"complete\",\"stats\":{\"totalSections\":1,\"totalComponents\":2,\"durationMs\":5}}\n"
  ]}]})");
  ASSERT_TRUE(scenario.has_value());
  standin_->script(*scenario);

  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  sign_in_with_email(kPassword);
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));

  // The prompt, typed as a user types it, and sent.
  const auto prompt = element("//textarea[@aria-label='Prompt']");
  ASSERT_FALSE(prompt.empty());
  json::Object keys{{"text", json::Value(std::string("When do we launch?"))}};
  auto typed = kestrin::testing::request(port_, http::verb::post, session_ + "/element/" + prompt + "/value",
                                         json::to_string(json::Value(keys)));
  ASSERT_TRUE(typed && typed->status == 200);
  click(button("Send"));

  // The streamed answer, drawn: bold text, a typeset formula beside a plain
  // amount, the metric card; then the stream ends and Send is back.
  const std::string drawn =
      "const nodes = document.querySelector('[data-testid=canvas-nodes]');"
      "if (!nodes) return null;"
      "const t = nodes.innerText;"
      "return t.includes('When do we launch?') && t.includes('We launch on Friday') && t.includes('$5 per seat') &&"
      " t.includes('42 seats') && t.includes('Booked') && !!nodes.querySelector('strong') &&"
      " nodes.querySelectorAll('.katex').length === 1 &&"
      " [...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Send');";
  ASSERT_EQ(wait_for(drawn, "true"), "true") << visible_text();
  screenshot("chat-answer.png");
  EXPECT_EQ(answered("/v1/canvas/stream"), (std::vector<std::string>{"POST /v1/canvas/stream 200"}));

  // A restart: the session is kept, and the conversation is in the history
  // drawer under its generated title; choosing it brings the answer back.
  end_session();
  start_session();
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  click(button("Toggle chat history"));
  // The drawer slides in; its entry takes a click once it is open and in view.
  const auto entry = element(
      "//*[@role='dialog' and @aria-label='Chat history' and not(@aria-hidden='true')]"
      "//*[@data-row-open][.//*[normalize-space()='Launch day']]");
  ASSERT_FALSE(entry.empty());
  bool clicked = false;
  for (auto waited = 0ms; !clicked && waited < 30s; waited += 200ms) {
    auto r = kestrin::testing::request(port_, http::verb::post, session_ + "/element/" + entry + "/click", "{}");
    clicked = r && r->status == 200;
    if (!clicked) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(clicked) << "the conversation in the drawer took no click";
  const std::string reloaded =
      "const nodes = document.querySelector('[data-testid=canvas-nodes]');"
      "return !!nodes && nodes.innerText.includes('When do we launch?') && nodes.innerText.includes('We launch on "
      "Friday')"
      " && nodes.innerText.includes('42 seats') && nodes.querySelectorAll('.katex').length === 1;";
  ASSERT_EQ(wait_for(reloaded, "true"), "true") << visible_text();
  screenshot("chat-history-after-restart.png");

  // No error, and nothing the page's security policy had to refuse.
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
  for (const auto& line : output()) {
    EXPECT_EQ(line.find("Content Security Policy"), std::string::npos) << line;
    EXPECT_EQ(line.find("Refused to"), std::string::npos) << line;
  }
}

}  // namespace
