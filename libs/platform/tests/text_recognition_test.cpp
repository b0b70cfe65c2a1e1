// Tesseract on text rendered by Pango, image files both ways, and the
// scripted recogniser. Rendering and the English data are part of the set-up;
// when either is missing the test fails.
#include "platform/text_recognition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/child_process.hpp"
#include "temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Renders `text` with pango-view into a PNG and answers its bytes.
std::vector<std::uint8_t> render(const fs::path& folder, const std::string& text, const std::string& font) {
  const fs::path out = folder / "rendered.png";
  ChildOptions options;
  options.program = "pango-view";
  options.args = {"-q",          "--font=" + font, "--background=white",
                  "--margin=20", "--text=" + text, "--output=" + out.string()};
  RunOptions limits;
  limits.time_limit = std::chrono::seconds(60);
  auto run = run_child(options, limits);
  EXPECT_TRUE(run.has_value() && run->status.success()) << "pango-view could not render the text";
  return read_bytes(out);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(TesseractRecognizer, ReadsRenderedLinesWithConfidenceAndLowerLeftBoxes) {
  platform_test::TempDir dir;
  auto png = render(dir.path(), "The quick brown fox\njumps over 12 lazy dogs", "DejaVu Sans 20");
  auto image = decode_image(png);
  ASSERT_TRUE(image.has_value()) << image.error();

  auto recognizer = open_tesseract_recognizer();
  auto lines = recognizer->recognize(*image, TextRecognitionOptions{});
  ASSERT_TRUE(lines.has_value()) << lines.error().message;
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lower((*lines)[0].text), "the quick brown fox");
  EXPECT_EQ(lower((*lines)[1].text), "jumps over 12 lazy dogs");
  for (const auto& line : *lines) {
    EXPECT_GT(line.confidence, 0.5f);
    EXPECT_LE(line.confidence, 1.0f);
    EXPECT_GT(line.box.width, 0.3);
    EXPECT_GT(line.box.height, 0.0);
    EXPECT_GE(line.box.x, 0.0);
    EXPECT_LE(line.box.x + line.box.width, 1.0 + 1e-9);
  }
  // The origin is at the lower left: the first line stands above the second.
  EXPECT_GT((*lines)[0].box.y, (*lines)[1].box.y);

  // A minimum text height above the lines' leaves them out.
  TextRecognitionOptions tall;
  tall.minimum_text_height = 0.9f;
  auto none = recognizer->recognize(*image, tall);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A blank image: no lines, no error.
  Image blank{300, 200, std::vector<std::uint8_t>(300 * 200 * 4, 255)};
  auto empty = recognizer->recognize(blank, TextRecognitionOptions{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(TesseractRecognizer, MissingLanguageDataIsAnErrorNotACrash) {
  platform_test::TempDir dir;
  Image blank{50, 50, std::vector<std::uint8_t>(50 * 50 * 4, 255)};
  auto recognizer = open_tesseract_recognizer();
  TextRecognitionOptions options;
  options.languages = {"xx-no-such-language"};
  auto got = recognizer->recognize(blank, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("xx-no-such-language"), std::string::npos);
  // The same engine goes on with a language that is there.
  EXPECT_TRUE(recognizer->recognize(blank, TextRecognitionOptions{}).has_value());
}

TEST(TextRecognitionLanguages, CodesMapToTesseractNames) {
  EXPECT_EQ(tesseract_language("en-US"), "eng");
  EXPECT_EQ(tesseract_language("en"), "eng");
  EXPECT_EQ(tesseract_language("deu"), "deu");
  auto langs = supported_recognition_languages();
  EXPECT_NE(std::find(langs.begin(), langs.end(), "en-US"), langs.end());
  EXPECT_TRUE(upscaled_for_recognition(1920, 1080));
  EXPECT_TRUE(upscaled_for_recognition(2560, 1600));
  EXPECT_FALSE(upscaled_for_recognition(2880, 1800));
}

TEST(ImageFiles, PngRoundTripKeepsEveryPixelAndAlpha) {
  Image image{3, 2, {}};
  for (std::uint8_t i = 0; i < 24; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 10));
  auto png = encode_png(image);
  ASSERT_TRUE(png.has_value()) << png.error();
  auto back = decode_image(*png);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, image);
  EXPECT_FALSE(encode_png(Image{}).has_value());
}

TEST(ImageFiles, DecodingRefusesWhatIsNotASaneImage) {
  const std::string text = "plain text, not a picture";
  EXPECT_FALSE(decode_image(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value());
  EXPECT_FALSE(decode_image({}).has_value());
  // A PNG whose header states 100000 x 100000 pixels is refused before any
  // pixel is made.
  Image small{1, 1, {0, 0, 0, 255}};
  auto png = encode_png(small).value();
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    png[at] = static_cast<std::uint8_t>(v >> 24);
    png[at + 1] = static_cast<std::uint8_t>(v >> 16);
    png[at + 2] = static_cast<std::uint8_t>(v >> 8);
    png[at + 3] = static_cast<std::uint8_t>(v);
  };
  put32(16, 100000);
  put32(20, 100000);
  auto huge = decode_image(png);
  ASSERT_FALSE(huge.has_value());
}

TEST(FakeTextRecognizer, AnswersItsScriptAndCounts) {
  FakeTextRecognizer fake({RecognizedLine{"a", 0.5f, {}}});
  Image one{1, 1, {0, 0, 0, 255}};
  EXPECT_EQ(fake.recognize(one, {})->size(), 1u);
  EXPECT_EQ(fake.recognize(one, {})->front().text, "a");
  EXPECT_EQ(fake.calls(), 2u);
  FakeTextRecognizer failing(
      [](const Image&,
         const TextRecognitionOptions&) -> std::expected<std::vector<RecognizedLine>, TextRecognitionError> {
        return std::unexpected(TextRecognitionError{"boom"});
      });
  EXPECT_EQ(failing.recognize(one, {}).error().message, "boom");
}

}  // namespace
}  // namespace platform
