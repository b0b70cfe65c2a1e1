#include "glyphon/ocr_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace glyphon {
namespace {

using platform::RecognizedLine;
using platform::TextRecognitionError;
using Lines = std::expected<std::vector<RecognizedLine>, TextRecognitionError>;

ImageRef image_of(std::uint32_t width, std::uint32_t height, std::uint8_t value = 255) {
  return std::make_shared<const platform::Image>(
      platform::Image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, value)});
}

OCREngine engine_with(platform::FakeTextRecognizer::Script script) {
  return OCREngine(OCREngine::Config{}, [script] { return std::make_unique<platform::FakeTextRecognizer>(script); });
}

TEST(OCREngine, BlocksAreLinesAndTheConfidenceIsTheirMean) {
  auto engine = engine_with([](const platform::Image&, const platform::TextRecognitionOptions&) -> Lines {
    return std::vector<RecognizedLine>{{"one", 0.9f, {0.1, 0.8, 0.5, 0.1}}, {"two", 0.8f, {}}, {"three", 0.4f, {}}};
  });
  auto result = engine.extract_text(image_of(40, 20));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "one\ntwo\nthree");
  ASSERT_EQ(result->blocks.size(), 3u);
  EXPECT_NEAR(result->confidence, 0.7f, 1e-6);
  EXPECT_EQ(result->blocks[0].bounding_box, (Rect{0.1, 0.8, 0.5, 0.1}));
  EXPECT_EQ(result->image_size, (Size{40, 20}));
  EXPECT_GE(result->processing_time, 0.0);
  EXPECT_FALSE(result->window_title || result->display_id);
}

TEST(OCREngine, NoTextIsAResultAndARecogniserFailureIsPassedOn) {
  auto blank = engine_with([](const platform::Image&, const platform::TextRecognitionOptions&) -> Lines {
    return std::vector<RecognizedLine>{};
  });
  auto result = blank.extract_text(image_of(10, 10));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(result->blocks.empty());
  EXPECT_EQ(result->confidence, 0.0f);

  auto failing = engine_with([](const platform::Image&, const platform::TextRecognitionOptions&) -> Lines {
    return std::unexpected(TextRecognitionError{"engine broke"});
  });
  EXPECT_EQ(failing.extract_text(image_of(10, 10)).error().message, "engine broke");
  EXPECT_EQ((OCRError{OCRError::Kind::recognition_failed, "x"}.error_description()), "OCR recognition failed: x");
  EXPECT_EQ(OCRError{OCRError::Kind::no_text_found}.error_description(), "No text found in image");
}

TEST(OCREngine, CapturesCarryTheirWindowAndABatchLeavesFailuresOut) {
  // The image's width says which capture it is; the second one fails.
  auto engine = engine_with([](const platform::Image& image, const platform::TextRecognitionOptions&) -> Lines {
    if (image.width == 2) return std::unexpected(TextRecognitionError{"no"});
    return std::vector<RecognizedLine>{{std::to_string(image.width), 1.0f, {}}};
  });
  std::vector<CaptureResult> captures;
  for (std::uint32_t w : {1u, 2u, 3u})
    captures.push_back(
        CaptureResult{image_of(w, 1), 100 + w, Rect{}, "title " + std::to_string(w), "App", "app.id", TimePoint{}});
  auto results = engine.extract_text_batch(captures);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    const auto w = std::stoul(r.text);
    EXPECT_EQ(r.window_title, "title " + std::to_string(w));
    EXPECT_EQ(r.display_id, 100 + w);
    EXPECT_EQ(r.application_bundle_id, "app.id");
  }
}

TEST(OCREngine, RegionsAreCroppedFromTheLowerLeftAndOutsideOnesSkipped) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<std::uint8_t> corner_values;
  // Image of 1000 x 800 whose bottom half is dark (value 7), top half light.
  platform::Image image{1000, 800, std::vector<std::uint8_t>(1000 * 800 * 4, 250)};
  for (std::size_t i = std::size_t{400} * 1000 * 4; i < image.rgba.size(); ++i) image.rgba[i] = 7;
  auto engine = engine_with([&](const platform::Image& crop, const platform::TextRecognitionOptions&) -> Lines {
    sizes.emplace_back(crop.width, crop.height);
    corner_values.push_back(crop.rgba[0]);
    return std::vector<RecognizedLine>{{"x", 1.0f, {}}};
  });
  auto results = engine.extract_text_from_regions(std::make_shared<const platform::Image>(image),
                                                  {Rect{0, 0, 0.5, 0.5}, Rect{2, 2, 0.5, 0.5}, Rect{0, 0.5, 1, 0.5}});
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 2u);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], (std::pair<std::uint32_t, std::uint32_t>{500, 400}));
  EXPECT_EQ(corner_values[0], 7);  // the bottom-left quarter
  EXPECT_EQ(sizes[1], (std::pair<std::uint32_t, std::uint32_t>{1000, 400}));
  EXPECT_EQ(corner_values[1], 250);  // the top half

  int calls = 0;
  auto second_fails = engine_with([&](const platform::Image&, const platform::TextRecognitionOptions&) -> Lines {
    if (++calls == 2) return std::unexpected(TextRecognitionError{"second"});
    return std::vector<RecognizedLine>{};
  });
  auto failed = second_fails.extract_text_from_regions(image_of(10, 10), {Rect{0, 0, 1, 1}, Rect{0, 0, 1, 1}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "second");
}

TEST(OCREngine, RequestsRunOneAtATimeOnOneRecogniserWithTheConfigurationOfTheirStart) {
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<int> made{0};
  OCREngine engine(OCREngine::Config{}, [&] {
    ++made;
    return std::make_unique<platform::FakeTextRecognizer>(
        [&](const platform::Image&, const platform::TextRecognitionOptions& options) -> Lines {
          if (++running > 1) ++overlap;
          std::this_thread::yield();
          --running;
          return std::vector<RecognizedLine>{{options.languages.front(), 1.0f, {}}};
        });
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(engine.extract_text(image_of(2, 2)).has_value());
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(made.load(), 1);
  auto config = engine.config();
  config.recognition_languages = {"de-DE"};
  engine.update_config(config);
  EXPECT_EQ(engine.extract_text(image_of(2, 2))->text, "de-DE");
}

}  // namespace
}  // namespace glyphon
