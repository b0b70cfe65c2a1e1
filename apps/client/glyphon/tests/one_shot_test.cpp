// The command line and the one-shot modes on a scripted window server and
// recogniser: exact outputs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "glyphon/app.hpp"
#include "platform/text_recognition.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/testing/temp_dir.hpp"

namespace glyphon {
namespace {

namespace fs = std::filesystem;
using platform::RecognizedLine;

using support::json::Value;

std::string str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->if_string() != nullptr ? *m->if_string() : "<missing>";
}
std::uint64_t u64(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->if_u64() != nullptr ? *m->if_u64() : 999999;
}
double num(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr ? m->as_f64().value_or(-1) : -1;
}
bool yes(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->if_bool() != nullptr && *m->if_bool();
}

using support::testing::TempDir;

TEST(CommandLine, ArgumentsChooseTheModeInTheirFixedOrder) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::uint32_t id = 0;
  };
  const Case cases[] = {
      {{"--version", "--help"}, Mode::help},
      {{"--window-id", "5", "--output", "-h"}, Mode::help},
      {{"-v", "--image", "x.png"}, Mode::version},
      {{"--image"}, Mode::service},
      {{"--window-id", "abc"}, Mode::service},
      {{"--window-id", "-5"}, Mode::service},
      {{"--window-id", "4294967296"}, Mode::service},
      {{"--window-id", "4294967295"}, Mode::window, 4294967295u},
      {{"--window-id", "0"}, Mode::window, 0},
      {{"--window-id"}, Mode::service},
      {{"--capture-only", "--json"}, Mode::service},
      {{"--window-id", "7", "--image", "a.png"}, Mode::image},
      {{"--unknown", "--window-id", "12", "--window-id", "13"}, Mode::window, 12},
      {{}, Mode::service},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse_arguments(c.args);
    EXPECT_EQ(got.mode, c.mode);
    if (c.mode == Mode::window) {
      EXPECT_EQ(got.window_id, c.id);
    }
  }
  // --output counts only with --capture-only.
  EXPECT_FALSE(parse_arguments({"--window-id", "1", "--output", "o.png"}).output_path);
  EXPECT_EQ(parse_arguments({"--window-id", "1", "--output", "o.png", "--capture-only"}).output_path, "o.png");
}

class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.open_window_server =
        [this]() -> std::expected<std::shared_ptr<platform::WindowServer>, platform::WindowServerError> {
      if (unavailable_) return std::unexpected(platform::WindowServerError::unavailable);
      return server_;
    };
    env_.recognizer = [this] { return std::make_unique<platform::FakeTextRecognizer>(lines_); };
    env_.capture_folder = [this]() -> std::expected<fs::path, std::string> { return dir_.path(); };
    env_.print = [this](std::string_view line) { out_.emplace_back(line); };
    platform::WindowRecord shown{42,      "Notes \"draft\"",      1,    "org.example.Notes",
                                 "Notes", platform::kLayerNormal, true, {0, 0, 3, 2}};
    server_->add_window(shown, platform::Image{3, 2, std::vector<std::uint8_t>(24, 200)});
    platform::WindowRecord hidden{43, "", 1, "org.example.Notes", "Notes", platform::kLayerNormal, false, {}};
    server_->add_window(hidden, platform::Image{1, 1, {0, 0, 0, 255}});
  }

  std::vector<std::string> run_args(std::vector<std::string> args) {
    out_.clear();
    EXPECT_EQ(run(args, env_, [](const std::vector<std::string>&) { return 0; }), 0);
    return out_;
  }

  TempDir dir_;
  std::shared_ptr<platform::FakeWindowServer> server_ = std::make_shared<platform::FakeWindowServer>();
  std::vector<RecognizedLine> lines_{{"Hello", 0.9234f, {}}, {"world", 0.9234f, {}}};
  bool unavailable_ = false;
  OneShotEnvironment env_;
  std::vector<std::string> out_;
};

TEST_F(OneShot, HelpIsThirtyEightLinesAndVersionOne) {
  auto help = run_args({"--help"});
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(std::count(help[0].begin(), help[0].end(), '\n') + 1, 38);
  EXPECT_TRUE(help[0].starts_with("Glyphon - Screen content extraction service\n\nUSAGE:\n"));
  EXPECT_TRUE(help[0].ends_with("    - Content is deduplicated to avoid redundant processing"));
  EXPECT_EQ(run_args({"-v"}), std::vector<std::string>{"Glyphon v1.0.0"});
}

TEST_F(OneShot, WindowRecognitionPrintsOneObjectOrTheReport) {
  auto json = run_args({"--window-id", "42", "--json"});
  ASSERT_EQ(json.size(), 1u);
  auto value = support::json::parse(json[0]);
  ASSERT_TRUE(value.has_value()) << json[0];
  EXPECT_EQ(json[0].find(' '), json[0].find("Notes \\\"draft\\\"") + 5);  // compact: the only blank is the title's
  const Value& object = *value;
  EXPECT_EQ(str(object, "text"), "Hello\nworld");
  EXPECT_NEAR(num(object, "confidence"), 0.9234, 1e-6);
  EXPECT_EQ(u64(object, "blockCount"), 2u);
  EXPECT_EQ(u64(object, "windowId"), 42u);
  EXPECT_EQ(str(object, "windowTitle"), "Notes \"draft\"");
  EXPECT_GE(num(object, "processingTime"), 0.0);
  EXPECT_EQ(object.if_object()->size(), 6u);

  auto report = run_args({"--window-id", "42"});
  ASSERT_EQ(report.size(), 7u);
  EXPECT_EQ(report[0], "OCR Result for window 42 (Notes \"draft\"):");
  EXPECT_EQ(report[1], "  Confidence: 92.3%");
  EXPECT_TRUE(report[2].starts_with("  Processing time: ") && report[2].ends_with("s"));
  EXPECT_EQ(report[3], "  Text blocks: 2");
  EXPECT_EQ(report[4], "");
  EXPECT_EQ(report[5], "--- Extracted Text ---");
  EXPECT_EQ(report[6], "Hello\nworld");

  // An untitled window without text.
  lines_.clear();
  server_->set_title(42, "");
  auto empty = run_args({"--window-id", "42"});
  EXPECT_EQ(empty[0], "OCR Result for window 42 (untitled):");
  EXPECT_EQ(empty[1], "  Confidence: 0.0%");
  EXPECT_EQ(empty[3], "  Text blocks: 0");
  auto empty_json = support::json::parse(run_args({"--window-id", "42", "--json"})[0]).value();
  EXPECT_EQ(str(empty_json, "windowTitle"), "");
  EXPECT_EQ(u64(empty_json, "blockCount"), 0u);
  EXPECT_EQ(num(empty_json, "confidence"), 0.0);
}

TEST_F(OneShot, FailuresAreOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--window-id", "43", "--json"}, R"({"error": "Window not found with ID: 43"})"},
      {{"--window-id", "44", "--json"}, R"({"error": "Window not found with ID: 44"})"},
      {{"--window-id", "44"}, "Error: Window not found with ID: 44"},
      {{"--image", "no such \"dir\"/x.png", "--json"},
       R"({"error": "Failed to load image from path: no such \"dir\"/x.png"})"},
      {{"--image", "relative.png"}, "Error: Failed to load image from path: relative.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run_args(c.args), std::vector<std::string>{c.line});
  }
  unavailable_ = true;
  EXPECT_EQ(run_args({"--window-id", "42", "--json"}),
            std::vector<std::string>{R"({"error": "no display server can be reached"})"});
  unavailable_ = false;
  // A recogniser failure carries its own message; a line break in it stays
  // inside the one JSON line.
  env_.recognizer = [] {
    return std::make_unique<platform::FakeTextRecognizer>(
        [](const platform::Image&, const platform::TextRecognitionOptions&)
            -> std::expected<std::vector<RecognizedLine>, platform::TextRecognitionError> {
          return std::unexpected(platform::TextRecognitionError{"bad\\ \"data\"\nhere"});
        });
  };
  auto failed = run_args({"--window-id", "42", "--json"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], R"({"error": "bad\\ \"data\"\nhere"})");
  EXPECT_EQ(str(support::json::parse(failed[0]).value(), "error"), "bad\\ \"data\"\nhere");
}

TEST_F(OneShot, CaptureOnlyReplacesTheFileAndNeverWritesThroughALink) {
  const fs::path target = dir_.path() / "target.txt";
  std::ofstream(target) << "keep";
  const fs::path link = dir_.path() / "out.png";
  fs::create_symlink(target, link);
  auto out = run_args({"--window-id", "42", "--capture-only", "--output", link.string(), "--json"});
  ASSERT_EQ(out.size(), 1u);
  auto value = support::json::parse(out[0]).value();
  EXPECT_TRUE(yes(value, "captured"));
  EXPECT_EQ(str(value, "path"), link.string());
  EXPECT_EQ(u64(value, "width"), 3u);
  EXPECT_EQ(u64(value, "height"), 2u);
  EXPECT_EQ(u64(value, "windowId"), 42u);
  EXPECT_EQ(str(value, "windowTitle"), "Notes \"draft\"");
  EXPECT_EQ(support::read_file(target).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  auto bytes = support::read_regular_file(link.string(), 1 << 20).value();
  auto image = platform::decode_image(bytes).value();
  EXPECT_EQ(image, (platform::Image{3, 2, std::vector<std::uint8_t>(24, 200)}));

  // Without --output: the private folder, the path as written.
  auto plain = run_args({"--window-id", "42", "--capture-only"});
  const fs::path expected = dir_.path() / "ocr_capture_42.png";
  EXPECT_EQ(plain, std::vector<std::string>{"Captured window 42 to " + expected.string()});
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that does not exist.
  auto failed = run_args({"--window-id", "42", "--capture-only", "--output", (dir_.path() / "no" / "x.png").string()});
  EXPECT_EQ(failed, std::vector<std::string>{"Error: Failed to save image: No such file or directory"});
}

}  // namespace
}  // namespace glyphon
