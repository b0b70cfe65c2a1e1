// The embedded asset table: lookup, decompression, serving by path with its
// fallbacks and content types, and the absence of uncompressed pages in the
// program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrin/runtime/assets.hpp"

namespace kestrin {

namespace generated {
extern const AssetTable fixture_ui_dist;
extern const AssetTable fixture_ui_dist_noindex;
}  // namespace generated

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

const fs::path kFixture = fs::path(KESTRIN_FIXTURES_DIR) / "ui-dist";

TEST(AssetTable, EveryFileIsFoundUnderItsKeyAndDecompressesToItsBytes) {
  const auto& table = generated::fixture_ui_dist;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(entry.path(), kFixture).generic_string();
    const AssetEntry* e = table.find(key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(get_asset(table, key), read_file(entry.path())) << key;
  }
  EXPECT_EQ(table.entries.size(), files);
}

TEST(AssetTable, AbsentKeysAreAbsent) {
  const auto& table = generated::fixture_ui_dist;
  for (const char* key : {"/Index.html", "index.html", "/index.htm", "/index.html/", "/", "", "/assets/",
                          "/assets/main-1a2b3c4d.JS", "/assets/missing-00000000.js"}) {
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_EQ(get_asset(table, key), std::unexpected(AssetError{AssetError::Kind::NotFound, key})) << key;
  }
  const AssetTable empty{};
  EXPECT_EQ(empty.find("/index.html"), nullptr);
}

TEST(AssetServing, PathsFallBackToPagesAndTheMainPage) {
  const auto& table = generated::fixture_ui_dist;
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},  // a route of the interface
      {"/settings/general", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},  // keys are case-sensitive
      {"/about", "/about.html", "text/html"},       // path + ".html"
      {"/help", "/help/index.html", "text/html"},   // path + "/index.html"
      {"/widget.html", "/widget.html", "text/html"},
      {"widget.html", "/widget.html", "text/html"},
      {"/assets/main-1a2b3c4d.js", "/assets/main-1a2b3c4d.js", "text/javascript"},
      {"/assets/main-5e6f7a8b.css", "/assets/main-5e6f7a8b.css", "text/css"},
      {"/assets/manifest-7a6b5c4d.json", "/assets/manifest-7a6b5c4d.json", "application/json"},
      {"/kestrin.svg", "/kestrin.svg", "image/svg+xml"},
      // Recognised from its content: the extension alone would say text/html.
      {"/assets/KaTeX_Main-Regular-0f1e2d3c.woff2", "/assets/KaTeX_Main-Regular-0f1e2d3c.woff2",
       "application/font-woff"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.served) << c.request;
    EXPECT_EQ(served->mime_type, c.type) << c.request;
    EXPECT_EQ(served->bytes, read_file(kFixture / fs::path(std::string(c.served).substr(1)))) << c.request;
  }
}

TEST(AssetServing, WithoutAMainPageAMissingPathFails) {
  const auto& table = generated::fixture_ui_dist_noindex;
  auto served = serve_asset(table, "/settings");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().display(), "asset not found: settings");
  EXPECT_EQ(serve_asset(table, "/").error().display(), "asset not found: ");
  EXPECT_EQ(serve_asset(table, "/widget").value().key, "/widget.html");
}

TEST(AssetServing, ContentTypes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path;
    std::string_view content;
    std::string_view type;
  };
  const Case cases[] = {
      {"a.css", "", "text/css"},
      {"a.less", "", "text/css"},
      {"a.sass", "", "text/css"},
      {"a.styl", "", "text/css"},
      {"a.csv", "", "text/csv"},
      {"a.html", "", "text/html"},
      {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.js", "", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"a.json", "", "application/json"},
      {"a.jsonld", "", "application/ld+json"},
      {"a.mp4", "", "video/mp4"},
      {"a.rtf", "", "application/rtf"},
      {"a.svg", "", "image/svg+xml"},
      {"a.txt", "", "text/plain"},
      {"a.bin", "", "application/octet-stream"},
      {"LICENSE", "", "application/octet-stream"},
      {"a.woff2", "", "text/html"},
      {"a.weird", "", "text/html"},
      {"dir.v2/file", "", "text/html"},
      {"f.woff", "wOFF\x00\x01"sv, "application/font-woff"},
      {"f.woff2", "wOF2\x00\x01"sv, "application/font-woff"},
      {"f.ttf", "\x00\x01\x00\x00\x00\x10"sv, "application/font-sfnt"},
      {"f.bin", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      // An SVG goes by its extension, whatever its content looks like.
      {"f.svg", "\x89PNG\r\n\x1a\n...."sv, "image/svg+xml"},
      {"f.js", "GIF89a is not how scripts start"sv, "image/gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.content), c.type) << c.path;
}

TEST(AssetTable, CorruptStreamIsReportedNotServed) {
  static const char garbage[] = "\xff\xff\xff\xff not brotli";
  static const AssetEntry entries[] = {{"/index.html", garbage, sizeof garbage - 1, 100}};
  static const std::array<std::uint32_t, 2> displacements[] = {{0, 0}};
  const AssetTable table{0, displacements, entries};
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(serve_asset(table, "/").error(), (AssetError{AssetError::Kind::Corrupt, "/index.html"}));
}

// The pages live in the program only compressed.
TEST(EmbeddedAssets, ProgramHoldsNoUncompressedMainPage) {
  const std::string page = read_file(fs::path(KESTRIN_UI_DIST_DIR) / "index.html");
  ASSERT_GT(page.size(), 200u);
  const auto served = serve_asset(embedded_assets(), "/");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->bytes, page);
  EXPECT_LT(embedded_assets().find("/index.html")->size, page.size());

  const auto contains = [](const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  };
  for (const char* binary : {KESTRIN_EXECUTABLE, "/proc/self/exe"}) {
    const std::string image = read_file(binary);
    ASSERT_FALSE(image.empty()) << binary;
    EXPECT_FALSE(contains(image, page)) << binary;
    // Nor any sizeable piece of it.
    EXPECT_FALSE(contains(image, page.substr(page.size() / 3, 120))) << binary;
  }
}

}  // namespace
}  // namespace kestrin
