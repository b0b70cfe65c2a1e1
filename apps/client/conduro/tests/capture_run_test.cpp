// Extraction runs and the tick's decisions, with scripted windows and reader
// programs that answer from files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "conduro/extraction.hpp"
#include "conduro/router.hpp"
#include "fake_readers.hpp"
#include "fake_windows.hpp"
#include "platform/window_server.hpp"
#include "support/log.hpp"
#include "temp_dir.hpp"

namespace conduro {
namespace {

using testing::read_text;
using testing::Scene;
using testing::SceneSource;
using testing::window;
using testing::write_text;

struct Captured {
  std::shared_ptr<support::log::MemorySink> err = std::make_shared<support::log::MemorySink>();
  std::shared_ptr<support::log::MemorySink> out = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink err_scope{support::log::Stream::err, err};
  support::log::ScopedSink out_scope{support::log::Stream::out, out};
  [[nodiscard]] std::size_t err_count(std::string_view text) const {
    auto lines = err->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
};

class Readers : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    pellix_ = Pellix(testing::write_reader_script(dir_, "pellix"));
    glyphon_ = Glyphon(testing::write_reader_script(dir_, "glyphon"));
    testing::write_picture(dir_ / "picture.png", 20, 20);
  }
  void set(const std::string& file, const std::string& text) { write_text(dir_ / file, text); }
  std::string args(const std::string& reader) { return read_text(dir_ / (reader + ".args")); }

  Pellix pellix_;
  Glyphon glyphon_;
  ReaderLimits limits_;
};

TEST_F(Readers, AccessibilityOutputIsReadByItsThreeKeys) {
  const auto w = window(3, "Window title", "org.x.Writer");
  set("pellix.out",
      R"({"source":"accessibility","url":"accessibility://Writer/doc","content":"  Hello  ","timestamp":1})");
  auto r = pellix_extract(pellix_, w, limits_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->content, "  Hello  ") << "used as it is, not trimmed";
  EXPECT_EQ(r->title, "Window title");
  EXPECT_EQ(r->url, "accessibility://Writer/doc");
  EXPECT_EQ(r->source, "accessibility");
  EXPECT_EQ(r->confidence, 1.0F);
  EXPECT_EQ(args("pellix"), "--app org.x.Writer\n");

  set("pellix.out", R"({"content":"x","title":"","url":7})");
  r = pellix_extract(pellix_, w, limits_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "");
  EXPECT_EQ(r->url, std::nullopt);

  struct Case {
    std::string out, err, code;
    std::string display;
  };
  for (const auto& c :
       {Case{R"({"content":""})", "", "0", "No content extracted"},
        Case{R"({"content":5})", "", "0", "No content extracted"},
        Case{"log line\n{\"content\":\"x\"}", "", "0", "Extraction failed: Failed to parse output: "},
        Case{"", "[PELLIX] ❌ Extraction failed: Application not found: org.x.Writer\n", "1",
             "Extraction failed: [PELLIX] ❌ Extraction failed: Application not found: org.x.Writer\n"}}) {
    set("pellix.out", c.out);
    set("pellix.err", c.err);
    set("pellix.code", c.code);
    r = pellix_extract(pellix_, w, limits_);
    ASSERT_FALSE(r) << c.out;
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << r.error().display();
  }
  auto missing = pellix_extract(Pellix(dir_ / "nothing"), w, limits_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with(
      "Extraction failed: Pellix binary not found at: " + (dir_ / "nothing").string() + ". Run: "));
}

TEST_F(Readers, RecognizerOutputErrorsAndConfidence) {
  const auto w = window(42, "Shot", "org.x.Viewer");
  struct Case {
    std::string out;
    std::optional<float> confidence;
    std::string error;
  };
  for (const auto& c :
       {Case{R"({"text":"abc","confidence":0.5})", 0.5F, ""}, Case{R"({"text":"abc"})", 0.9F, ""},
        Case{R"({"text":"abc","confidence":"high"})", 0.9F, ""}, Case{R"({"text":"abc","confidence":1})", 1.0F, ""},
        Case{R"({"error":"Window not found with ID: 42","text":"abc"})", std::nullopt,
             "Extraction failed: Window not found with ID: 42"},
        Case{R"({"text":null})", std::nullopt, "No content extracted"}}) {
    set("glyphon.out", c.out);
    auto r = glyphon_extract_window(glyphon_, w, limits_);
    if (c.confidence) {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(r->confidence, c.confidence);
      EXPECT_EQ(r->source, "ocr");
      EXPECT_EQ(r->title, "Shot");
      EXPECT_EQ(r->url, std::nullopt);
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += "--window-id 42 --json\n";
  EXPECT_EQ(args("glyphon"), expected);
}

TEST_F(Readers, AWindowsTitleNamesTheDocumentWithoutItsFolderAndProgram) {
  struct Case {
    std::string window_title, title;
  };
  for (const auto& c : {Case{"report.docx - LibreOffice Writer", "report.docx"},
                        Case{"notes.txt (~/docs) - gedit", "notes.txt"}, Case{"Shot", "Shot"},
                        // All program, no document: the title as it is.
                        Case{"LibreOffice Writer", "LibreOffice Writer"}}) {
    const auto w = window(7, c.window_title, "org.x.Viewer");
    set("glyphon.out", R"({"text":"abc"})");
    auto r = glyphon_extract_window(glyphon_, w, limits_);
    ASSERT_TRUE(r) << c.window_title;
    EXPECT_EQ(r->title, c.title) << "recognized";
    set("pellix.out", R"({"content":"abc"})");
    r = pellix_extract(pellix_, w, limits_);
    ASSERT_TRUE(r) << c.window_title;
    EXPECT_EQ(r->title, c.title) << "read without a title of its own";
  }
}

TEST_F(Readers, CaptureWritesThePictureInTheGivenFolder) {
  const auto w = window(9, "Shot", "org.x.Viewer");
  auto path = capture_window_image(glyphon_, w, dir_, limits_);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, dir_ / "ocr_capture_9.png");
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_EQ(args("glyphon"),
            "--window-id 9 --capture-only --output " + (dir_ / "ocr_capture_9.png").string() + " --json\n");
  for (const auto& [out, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"captured":false})", "Extraction failed: Capture failed"},
           {"{}", "Extraction failed: Capture failed"},
           {R"({"error":"Failed to save image: disk full"})", "Extraction failed: Failed to save image: disk full"}}) {
    set("capture.out", out);
    auto r = capture_window_image(glyphon_, w, dir_, limits_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), error);
  }
  auto no_folder = capture_window_image(glyphon_, w, "", limits_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().display(), "Extraction failed: No private folder for window pictures");
  auto missing = capture_window_image(Glyphon(dir_ / "none"), w, dir_, limits_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Extraction failed: Glyphon binary not found. Please build the glyphon.");
}

TEST_F(Readers, AHungReaderIsStoppedAtItsLimitAndOutputIsCutAtTheCap) {
  const auto w = window(3, "T", "org.x");
  set("pellix.sleep", "60");
  set("pellix.out", R"({"content":"late"})");
  limits_.accessibility = std::chrono::milliseconds(300);
  auto r = pellix_extract(pellix_, w, limits_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Extraction failed: pellix did not finish within 0 s and was stopped");

  // A recognizer that writes far more than the router takes.
  write_text(dir_ / "glyphon.out", "{\"text\":\"" + std::string(1 << 20, 'a') + "\"}");
  limits_.stdout_bytes = 64 << 10;
  auto big = glyphon_extract_window(glyphon_, w, limits_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(),
            "Extraction failed: glyphon wrote more than 65536 bytes of output; it was cut there");
}

// --- the router over a scripted scene ------------------------------------------------

class RouterRun : public Readers {
 protected:
  Conduro make(Config config = {}) {
    Conduro router(std::move(config), std::make_unique<SceneSource>(scene_), pellix_, glyphon_);
    auto [tx, rx] = make_bounded_queue<CapturePayload>(100);
    router.capture_tx = std::move(tx);
    rx_ = std::move(rx);
    router.capture_folder = dir_;
    return router;
  }
  std::vector<CapturePayload> taken() {
    std::vector<CapturePayload> out;
    while (auto item = rx_.try_receive()) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }
  std::shared_ptr<Scene> scene_ = std::make_shared<Scene>();
  QueueReceiver<CapturePayload> rx_;
};

TEST_F(RouterRun, FocusExtractsUnchangedTextIsSkippedAndAChangedPictureReadsAgain) {
  Captured captured;
  scene_->displays = {{0, 0, 1920, 1080, 1}};
  scene_->windows = {window(1, "Notes", "org.x.Notes"), window(2, "Other", "org.x.Other")};
  scene_->frontmost = 1;
  Config config;
  config.timing.min_interval_seconds = 0;
  auto router = make(config);
  router.init();
  set("glyphon.out", R"({"text":"first text"})");
  router.initial_extraction();
  auto first = taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].content, "first text");
  EXPECT_EQ(first[0].bundle_id, "org.x.Notes");
  EXPECT_EQ(captured.err_count("[router] 📥 Extracted: ocr - Notes (10 chars)"), 1u);

  // The first visual check sees the window for the first time: a change;
  // the same text again is skipped but still counts as an extraction.
  router.tick();
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(router.window_states.at(1).extraction_count, 2u);
  EXPECT_EQ(captured.err_count("OCR window 1 content changed, triggering extraction"), 1u);
  // The same picture: no extraction at all.
  router.tick();
  EXPECT_EQ(router.window_states.at(1).extraction_count, 2u);
  // Another picture and another text: a capture.
  testing::write_picture(dir_ / "picture.png", 0, 255);
  set("glyphon.out", R"({"text":"second text"})");
  router.tick();
  auto second = taken();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].content, "second text");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ocr_capture_1.png")) << "the picture is deleted after the check";

  // A focus change extracts the other window at once.
  scene_->frontmost = 2;
  set("glyphon.out", R"({"text":"other text"})");
  router.tick();
  auto third = taken();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].bundle_id, "org.x.Other");
  EXPECT_EQ(captured.err_count("[router] Focus changed to: Other (org.x.Other app)"), 1u);

  // Blocking its application stops its captures.
  router.block_app("org.x.Other");
  testing::write_picture(dir_ / "picture.png", 255, 0);
  set("glyphon.out", R"({"text":"more text"})");
  router.tick();
  EXPECT_TRUE(taken().empty());
}

// Until the user allows window pictures (the desktop's question is put by
// the main program), the recognizer answers that screen capture is not
// allowed yet: the router says so once, reads nothing in vain and captures
// nothing; once pictures come it reads as before, and a later refusal is
// said again.
TEST_F(RouterRun, PicturesNotAllowedYetAreSaidOnceAndTheRouterGoesOn) {
  Captured captured;
  scene_->displays = {{0, 0, 1920, 1080, 1}};
  scene_->windows = {window(1, "Notes", "org.x.Notes"), window(2, "Other", "org.x.Other")};
  scene_->frontmost = 1;
  Config config;
  config.timing.min_interval_seconds = 0;
  auto router = make(config);
  router.init();
  const std::string refusal = std::string(platform::message(platform::WindowServerError::not_allowed));
  const std::string refused = "{\"error\": \"" + refusal + "\"}";
  set("capture.out", refused);
  set("glyphon.out", refused);
  router.initial_extraction();
  for (int i = 0; i < 3; ++i) router.tick();
  scene_->frontmost = 2;  // a focus change reads the other window: refused too
  router.tick();
  router.tick();
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(captured.err_count("Window pictures: " + refusal), 1u);
  EXPECT_EQ(captured.err_count("OCR capture failed"), 0u);
  EXPECT_EQ(captured.err_count("Extraction failed"), 0u);
  // A refused picture is not followed by a recognizer run that can only be
  // refused too.
  // Recognition runs: the first extraction and the focus change's, none
  // after a refused picture.
  std::istringstream lines(args("glyphon"));
  std::size_t pictures = 0, readings = 0;
  for (std::string line; std::getline(lines, line);) ++(line.find("--capture-only") != line.npos ? pictures : readings);
  EXPECT_GE(pictures, 3u);
  EXPECT_EQ(readings, 2u) << args("glyphon");

  // The user shared the screen: pictures are taken and read again.
  std::filesystem::remove(dir_ / "capture.out");
  set("glyphon.out", R"({"text":"shared text"})");
  router.tick();
  auto read = taken();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].content, "shared text");
  // Withdrawn again: said again, once.
  set("capture.out", refused);
  set("glyphon.out", refused);
  router.tick();
  router.tick();
  EXPECT_EQ(captured.err_count("Window pictures: " + refusal), 2u);
}

TEST_F(RouterRun, TheMinimumIntervalHoldsBackTheVisualCheck) {
  scene_->windows = {window(1, "Notes", "org.x.Notes"), window(2, "Mail", "org.x.Mail")};
  scene_->frontmost = 1;
  auto router = make();
  router.init();
  set("glyphon.out", R"({"text":"text"})");
  router.initial_extraction();
  router.tick();  // within 3 s of the extraction: no picture is taken
  EXPECT_EQ(args("glyphon"), "--window-id 1 --json\n");
  scene_->frontmost = 2;
  set("glyphon.out", R"({"text":"mail"})");
  router.tick();  // the focus change extracts; the check in the same tick captures nothing
  EXPECT_EQ(taken().size(), 2u);
  EXPECT_EQ(args("glyphon"), "--window-id 1 --json\n--window-id 2 --json\n");
}

TEST_F(RouterRun, ATitleChangeOfTheActiveWindowReadsItAgain) {
  scene_->windows = {window(1, "Draft", "org.x.Notes"), window(2, "Back", "org.x.Back")};
  scene_->frontmost = 1;
  auto router = make();
  router.init();
  set("glyphon.out", R"({"text":"draft"})");
  router.initial_extraction();
  scene_->windows[1].title = "Back changed";
  router.tick();
  EXPECT_EQ(args("glyphon"), "--window-id 1 --json\n") << "title changes of other windows read nothing";
  scene_->windows[0].title = "Draft 2";
  set("glyphon.out", R"({"text":"draft 2"})");
  router.tick();
  EXPECT_EQ(args("glyphon"), "--window-id 1 --json\n--window-id 1 --json\n");
}

TEST_F(RouterRun, BrowserRecordsUpgradeTheActiveBrowserAndAreRedacted) {
  Captured captured;
  scene_->windows = {window(1, "Page", "google-chrome")};
  scene_->frontmost = 1;
  auto router = make();
  router.init();
  router.tick();
  ASSERT_TRUE(std::holds_alternative<OcrFallback>(router.window_states.at(1).chrome_state));
  (void)taken();

  ExtractedContent record;
  record.source = "chrome";
  record.title = "Token api_key=ABCDEFGHIJKLMNOPQRST1234";
  record.url = "https://e.org/?api_key=ABCDEFGHIJKLMNOPQRST1234";
  record.content = "card 4111 1111 1111 1111";
  record.app_name = "Google Chrome";
  router.handle_chrome_content(record);
  EXPECT_TRUE(std::holds_alternative<ChromeActive>(router.window_states.at(1).chrome_state));
  EXPECT_EQ(captured.err_count("Chrome extension active for Page (google-chrome), upgrading to ChromeActive"), 1u);
  auto sent = taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content, "card [REDACTED_CARD]");
  EXPECT_EQ(sent[0].title->find("ABCDEFGHIJ"), std::string::npos);
  EXPECT_EQ(sent[0].url.find("ABCDEFGHIJ"), std::string::npos);

  // While the extension delivers, the window is never read by a program.
  const auto before = args("glyphon");
  router.trigger_extraction(1, TimerTick{});
  router.tick();
  EXPECT_EQ(args("glyphon"), before);

  // A record without a bundle id meets the blocklists by its application
  // name; an always-blocked one is dropped before anything else happens.
  record.app_name = "Bitwarden";
  router.handle_chrome_content(record);
  EXPECT_TRUE(taken().empty());
}

TEST_F(RouterRun, AnExtractionThatReturnsABlockedApplicationIsDropped) {
  scene_->windows = {window(1, "Vault", "org.x.Notes")};
  scene_->frontmost = 1;
  auto router = make();
  router.init();
  ExtractedContent c;
  c.source = "ocr";
  c.content = "secret";
  c.app_name = "KeePassXC";
  router.handle_extracted_content(c, 1);
  EXPECT_TRUE(taken().empty());
  c.app_name = "Editor";
  router.handle_extracted_content(c, 1);
  EXPECT_EQ(taken().size(), 1u);
}

}  // namespace
}  // namespace conduro
