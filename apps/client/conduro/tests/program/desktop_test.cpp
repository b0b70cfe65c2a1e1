// The real router on a private X server: windows tracked through the window
// server, pictures compared, readers run and stopped. First with reader
// programs that answer from files, then with the real `pellix` and `glyphon`
// inside a private session bus with the accessibility bus. With CI=true a
// missing Xvfb, bus, registry or language file fails the test; it never skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../fake_readers.hpp"
#include "platform/testing/desktop_session.hpp"
#include "router_process.hpp"
#include "support/json.hpp"
#include "test_window.hpp"

namespace conduro {
namespace {

using testing::RouterProcess;
using testing::TestWindow;

class RouterDesktop : public ::testing::Test {
 protected:
  void start_desktop(bool accessibility) {
    auto desktop = platform::testing::DesktopSession::start({.accessibility = accessibility, .screen = "1280x1024x24"});
    if (!desktop) {
      if (testing::in_ci()) FAIL() << desktop.error();
      GTEST_SKIP() << desktop.error();
    }
    desktop_ = std::move(*desktop);
    std::filesystem::create_directories(home().config() / "conduro");
    readers_ = home().root() / "readers";
    std::filesystem::create_directories(readers_);
  }
  platform::testing::TestHome& home() { return desktop_->home(); }
  void config(const std::string& text) { testing::write_text(home().config() / "conduro" / "config.toml", text); }
  platform::testing::Env env(const std::filesystem::path& pellix, const std::filesystem::path& glyphon) {
    auto e = desktop_->env();
    e.emplace_back("PELLIX_PATH", pellix.string());
    e.emplace_back("GLYPHON_PATH", glyphon.string());
    e.emplace_back("CONDURO_CHROME_SOCKET", home().socket("chrome.sock").string());
    e.emplace_back("TESSEL_SOCKET", home().socket("tessel.sock").string());
    return e;
  }
  // A browser record sent through the socket is taken at the next tick: its
  // capture line proves that a tick has run since.
  void pass_a_tick(RouterProcess& router, int n) { testing::pass_a_tick(router, home().socket("chrome.sock"), n); }
  // The first capture line of `bundle_id` (the end when there is none).
  static std::vector<std::string>::const_iterator first_payload_of(const std::vector<std::string>& all,
                                                                   const std::string& bundle_id) {
    return std::find_if(all.begin(), all.end(),
                        [&](const std::string& p) { return testing::payload_field(p, "bundle_id") == bundle_id; });
  }
  static std::size_t payloads_of(const std::vector<std::string>& all, const std::string& bundle_id) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& p) {
      return testing::payload_field(p, "bundle_id") == bundle_id;
    }));
  }

  std::unique_ptr<platform::testing::DesktopSession> desktop_;
  std::filesystem::path readers_;
};

TEST_F(RouterDesktop, ScriptedReadersDuplicatesAHungCaptureAndABlockedApplication) {
  start_desktop(false);
  if (!desktop_) return;
  const auto pellix = testing::write_reader_script(readers_, "pellix");
  const auto glyphon = testing::write_reader_script(readers_, "glyphon");
  testing::write_picture(readers_ / "picture.png", 10, 10);
  testing::write_text(readers_ / "glyphon.out", R"({"text":"board one","confidence":0.75})");
  config("[timing]\nbase_interval_seconds = 1\nmin_interval_seconds = 0\n");
  auto board = TestWindow::open(*desktop_, {.title = "Board", .text = "board", .app_id = "org.example.Board"});
  ASSERT_TRUE(board);
  board->focus();

  auto router = RouterProcess::start(env(pellix, glyphon), true);
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->wait_for_out("CONTENT_PAYLOAD:"));
  auto first = router->payloads().at(0);
  EXPECT_EQ(testing::payload_field(first, "content"), "board one");
  EXPECT_EQ(testing::payload_field(first, "bundle_id"), "org.example.Board");
  EXPECT_EQ(testing::payload_field(first, "title"), "Board");
  EXPECT_TRUE(router->wait_for_err("[router] 📥 Extracted: ocr - Board (9 chars)"));

  // Another picture with the same text: read again, but not handed over.
  testing::write_picture(readers_ / "picture.png", 0, 255);
  const std::string changed = "[router] OCR window " + std::to_string(board->id()) + " content changed";
  ASSERT_TRUE(router->wait_for_err(changed));
  pass_a_tick(*router, 1);
  EXPECT_EQ(payloads_of(router->payloads(), "org.example.Board"), 1u);

  // A recognizer run that hangs is stopped at its limit; the window is then
  // read anyway and the ticks go on. The one hanging run is whichever comes
  // next: the picture capture of a tick (10 s limit, then the extraction is
  // tried) or the extraction a changed picture set off (60 s limit).
  testing::write_text(readers_ / "glyphon.sleep", "600");
  testing::write_text(readers_ / "glyphon.out", R"({"text":"board two"})");
  ASSERT_TRUE(router->wait_until(
      [](const testing::Lines& l) {
        return RouterProcess::count(l.out,
                                    "glyphon did not finish within 10 s and was stopped, falling back to extraction") +
                   RouterProcess::count(l.out,
                                        "Extraction failed for Board: Extraction failed: glyphon did not finish within "
                                        "60 s and was stopped") >=
               1;
      },
      std::chrono::seconds(150)));
  ASSERT_TRUE(router->wait_until([&](const testing::Lines& l) {
    return payloads_of(RouterProcess::payloads_in(l.out), "org.example.Board") == 2;
  }));
  EXPECT_EQ(testing::payload_field(router->payloads().back(), "content"), "board two");
  pass_a_tick(*router, 2);

  // A recognizer that writes more than the router takes is cut at the cap
  // and its run fails; nothing of it is handed over.
  {
    std::ofstream big(readers_ / "glyphon.out", std::ios::binary | std::ios::trunc);
    big << "{\"text\":\"";
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) big << block;
    big << "\"}";
  }
  testing::write_picture(readers_ / "picture.png", 128, 30);
  ASSERT_TRUE(router->wait_for_out("glyphon wrote more than 67108864 bytes of output; it was cut there"));
  pass_a_tick(*router, 20);
  EXPECT_EQ(payloads_of(router->payloads(), "org.example.Board"), 2u);

  // Blocking the application stops its captures from the next tick on.
  router->send(R"({"cmd":"block_app","bundle_id":"org.example.Board"})");
  ASSERT_TRUE(router->wait_for_err("[router] Blocking app: org.example.Board"));
  testing::write_picture(readers_ / "picture.png", 255, 0);
  testing::write_text(readers_ / "glyphon.out", R"({"text":"board three"})");
  for (int n = 3; n < 6; ++n) pass_a_tick(*router, n);
  EXPECT_EQ(payloads_of(router->payloads(), "org.example.Board"), 2u);
}

TEST_F(RouterDesktop, RealReadersCaptureTextPicturesAndAHeldDocument) {
  start_desktop(true);
  if (!desktop_) return;
  config("[timing]\nbase_interval_seconds = 1\n");
  const std::string alpha_text = "Alpha notes about the quarterly plan";
  auto alpha = TestWindow::open(*desktop_, {.title = "Alpha", .text = alpha_text, .app_id = "org.gnome.TextEditor"});
  ASSERT_TRUE(alpha);
  auto board = TestWindow::open(*desktop_,
                                {.title = "Board", .text = "The quick brown fox jumps", .app_id = "org.example.Board"});
  ASSERT_TRUE(board);
  alpha->focus();

  auto router = RouterProcess::start(env(PELLIX_BINARY, GLYPHON_BINARY), true);
  ASSERT_TRUE(router);
  // Window A is read through the accessibility tree.
  ASSERT_TRUE(router->wait_for_err("[router] 📥 Extracted: accessibility - Alpha"));
  ASSERT_TRUE(router->wait_until([&](const testing::Lines& l) {
    return payloads_of(RouterProcess::payloads_in(l.out), "org.gnome.TextEditor") >= 1;
  }));
  auto payloads = router->payloads();
  auto a = first_payload_of(payloads, "org.gnome.TextEditor");
  EXPECT_NE(testing::payload_field(*a, "content").find(alpha_text), std::string::npos) << *a;

  // Window B's picture is read by the recognizer.
  board->focus();
  ASSERT_TRUE(router->wait_for_err("[router] Focus changed to: Board"));
  ASSERT_TRUE(router->wait_until(
      [&](const testing::Lines& l) { return payloads_of(RouterProcess::payloads_in(l.out), "org.example.Board") >= 1; },
      std::chrono::seconds(120)));
  payloads = router->payloads();
  auto b = first_payload_of(payloads, "org.example.Board");
  const auto b_text = testing::payload_field(*b, "content");
  int words = 0;
  for (const char* w : {"quick", "brown", "fox", "jumps"}) words += b_text.find(w) != std::string::npos ? 1 : 0;
  EXPECT_GE(words, 3) << b_text;

  // New text in B: a changed picture, read again.
  board->set_text("Seven purple elephants dancing");
  const std::string changed = "[router] OCR window " + std::to_string(board->id()) + " content changed";
  ASSERT_TRUE(router->wait_for_err(changed, 1, std::chrono::seconds(120)));
  ASSERT_TRUE(router->wait_until(
      [&](const testing::Lines& l) { return payloads_of(RouterProcess::payloads_in(l.out), "org.example.Board") >= 2; },
      std::chrono::seconds(120)));
  EXPECT_NE(testing::payload_field(router->payloads().back(), "content").find("elephants"), std::string::npos)
      << router->payloads().back();

  // A secret on the screen of another window: what recognition reads of it
  // is redacted, in whatever pieces it reads it.
  const std::string key = "4eC39HqLyjWDarjtT1zdp7dc";
  auto vault =
      TestWindow::open(*desktop_, {.title = "Vault", .text = "api_key: sk_live_" + key, .app_id = "org.example.Vault"});
  ASSERT_TRUE(vault);
  vault->focus();
  ASSERT_TRUE(router->wait_until(
      [&](const testing::Lines& l) { return payloads_of(RouterProcess::payloads_in(l.out), "org.example.Vault") >= 1; },
      std::chrono::seconds(120)));
  {
    payloads = router->payloads();
    auto v = first_payload_of(payloads, "org.example.Vault");
    const std::string read = testing::payload_field(*v, "content");
    EXPECT_NE(read.find("[REDACTED_KEY]"), std::string::npos) << read;
    std::string joined;
    for (const char c : read)
      if (c != ' ' && c != '\t' && c != '\n') joined += c;
    for (std::size_t at = 0; at + 6 <= key.size(); ++at)
      EXPECT_EQ(joined.find(key.substr(at, 6)), std::string::npos) << "a piece of the key was captured: " << read;
  }
  board->focus();
  ASSERT_TRUE(router->wait_for_err("[router] Focus changed to: Board", 2));

  // Blocking B stops its captures at the next tick.
  router->send(R"({"cmd":"block_app","bundle_id":"org.example.Board"})");
  ASSERT_TRUE(router->wait_for_err("[router] Blocking app: org.example.Board"));
  pass_a_tick(*router, 1);
  const auto before = payloads_of(router->payloads(), "org.example.Board");
  board->set_text("Nothing of this may be captured");
  for (int n = 2; n < 7; ++n) pass_a_tick(*router, n);
  EXPECT_EQ(payloads_of(router->payloads(), "org.example.Board"), before);

  // A window of the word processor whose process holds a document open: the
  // document reader's text.
  const std::filesystem::path docx = PELLIX_DOCUMENT_FIXTURES "/libreoffice/report.docx";
  std::ifstream expected_file(docx.string() + ".expected.txt");
  const std::string expected((std::istreambuf_iterator<char>(expected_file)), {});
  ASSERT_FALSE(expected.empty()) << docx;
  auto writer = TestWindow::open(
      *desktop_, {.title = "report.docx", .text = "ignored", .wm_class = "libreoffice-writer", .hold = docx.string()});
  ASSERT_TRUE(writer);
  writer->focus();
  ASSERT_TRUE(router->wait_until(
      [&](const testing::Lines& l) {
        return payloads_of(RouterProcess::payloads_in(l.out), "libreoffice-writer") >= 1;
      },
      std::chrono::seconds(120)));
  payloads = router->payloads();
  auto d = first_payload_of(payloads, "libreoffice-writer");
  EXPECT_EQ(testing::payload_field(*d, "content"), expected);
}

}  // namespace
}  // namespace conduro
