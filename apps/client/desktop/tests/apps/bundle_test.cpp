// Bundles copied from the original desktop: their property lists in both
// forms (the binary one written by Python's plistlib) and their icon
// families, on generated fixtures.

#include "kestrin/apps/bundle.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "platform/child_process.hpp"

namespace kestrin::bundle {
namespace {

std::string binary_plist(const std::string& python_dict) {
  platform::ChildOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", "import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps(" + python_dict +
                            ", fmt=plistlib.FMT_BINARY))"};
  auto r = platform::run_child(options);
  EXPECT_TRUE(r.has_value() && r->status.code == 0);
  return r ? r->out : std::string();
}

std::string xml_plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
         body + "</dict></plist>";
}

std::string info(const std::string& plist, std::string_view file = "Notes.app") {
  auto parsed = parse_plist(plist);
  if (!parsed) return "unparsed: " + parsed.error();
  auto i = bundle_info(*parsed, file);
  if (!i) return "failed: " + i.error();
  return i->bundle_id + " | " + i->name + " | " + i->icon_file.value_or("-");
}

TEST(BundlePlist, IdentifierNameAndIconInBothForms) {
  struct Case {
    std::string xml, python, expected;
  };
  const std::vector<Case> cases = {
      {"<key>CFBundleIdentifier</key><string>com.example.Notes</string><key>CFBundleName</key><string>Notes</string>"
       "<key>CFBundleIconFile</key><string>AppIcon</string>",
       R"({"CFBundleIdentifier": "com.example.Notes", "CFBundleName": "Notes", "CFBundleIconFile": "AppIcon"})",
       "com.example.Notes | Notes | AppIcon.icns"},
      {"<key>CFBundleIdentifier</key><string>a.b</string><key>CFBundleDisplayName</key><array><string>x</string></"
       "array>"
       "<key>CFBundleName</key><string>Other</string><key>CFBundleIconFile</key><string>Icon.icns</string>",
       R"({"CFBundleIdentifier": "a.b", "CFBundleDisplayName": ["x"], "CFBundleName": "Other", "CFBundleIconFile": "Icon.icns"})",
       "a.b | Notes | Icon.icns"},
      {"<key>CFBundleIdentifier</key><string>a.b</string><key>CFBundleDisplayName</key><string></string>"
       "<key>CFBundleIconFile</key><string>Icon.ICNS</string>",
       R"({"CFBundleIdentifier": "a.b", "CFBundleDisplayName": "", "CFBundleIconFile": "Icon.ICNS"})",
       "a.b |  | Icon.ICNS.icns"},
      {"<key>CFBundleIdentifier</key><string>a.b</string><key>CFBundleName</key><string>Café 日本</string>"
       "<key>CFBundleIconFile</key><string>icns</string><key>N</key><integer>7</integer><key>R</key><real>1.5</real>"
       "<key>T</key><true/><key>D</key><data>AAEC</data>",
       R"({"CFBundleIdentifier": "a.b", "CFBundleName": "Café 日本", "CFBundleIconFile": "icns", "N": 7, "R": 1.5, "T": True, "D": b"\x00\x01\x02"})",
       "a.b | Café 日本 | icns.icns"},
      {"<key>CFBundleIdentifier</key><integer>5</integer>", R"({"CFBundleIdentifier": 5})",
       "failed: no bundle identifier"},
      {"<key>CFBundleName</key><string>x</string>", R"({"CFBundleName": "x"})", "failed: no bundle identifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(info(xml_plist(c.xml)), c.expected) << c.xml;
    EXPECT_EQ(info(binary_plist(c.python)), c.expected) << c.python;
  }
  EXPECT_EQ(info(binary_plist(R"(["not", "a", "dictionary"])")), "failed: the property list is not a dictionary");
}

TEST(BundlePlist, DamagedFilesAreRefusedWithoutHarm) {
  const std::string good = binary_plist(R"({"CFBundleIdentifier": "a.b", "L": [1, 2, [3, {"k": "v"}]]})");
  for (std::size_t cut : {good.size() - 1, good.size() - 20, std::size_t{40}, std::size_t{8}})
    EXPECT_FALSE(parse_plist(good.substr(0, cut)).has_value()) << cut;
  // An array that holds itself: bplist00, one array of one reference to object 0.
  std::string loop = "bplist00";
  loop += "\xA1";
  loop += '\0';
  loop += static_cast<char>(8);  // offset table: object 0 at 8
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;                      // one object
  trailer[31] = static_cast<char>(10);  // offset table at 10
  EXPECT_FALSE(parse_plist(loop + trailer).has_value());
  const std::string entity =
      R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY a "aaaaaaaaaa">]><plist><string>&a;</string></plist>)";
  EXPECT_FALSE(parse_plist(entity).has_value());
}

std::string png_bytes(std::uint32_t side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 0x40);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string family(const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string body;
  for (const auto& [type, data] : elements) body += type + be32(static_cast<std::uint32_t>(data.size() + 8)) + data;
  return "icns" + be32(static_cast<std::uint32_t>(body.size() + 8)) + body;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return {0, 0};
  const std::pair<std::uint32_t, std::uint32_t> size{image.width, image.height};
  png_image_free(&image);
  return size;
}

TEST(BundleIcons, TheLargestDecodableImageBecomesAPng) {
  const std::string jpeg2000 = std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) + std::string(64, 'x');
  // 16 by 16 in the run-length ARGB form: alpha 255, red 10, green 20, blue 30.
  std::string argb = "ARGB";
  for (unsigned char v : {255, 10, 20, 30}) {
    argb += static_cast<char>(0x80 + 128 - 3);  // run of 128
    argb += static_cast<char>(v);
    argb += static_cast<char>(0x80 + 128 - 3);
    argb += static_cast<char>(v);
  }
  struct Case {
    std::string name;
    std::string file;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const std::vector<Case> cases = {
      {"JPEG 2000 before PNG", family({{"ic10", jpeg2000}, {"ic09", png_bytes(512)}}), {512, 512}},
      {"broken PNG skipped", family({{"ic09", png_bytes(512).substr(0, 100)}, {"ic07", png_bytes(128)}}), {128, 128}},
      {"run-length ARGB", family({{"icp4", argb}}), {16, 16}},
      {"only the old types", family({{"is32", std::string(300, 'a')}, {"s8mk", std::string(256, 'b')}}), {0, 0}},
      {"cut ARGB", family({{"icp4", argb.substr(0, 10)}}), {0, 0}},
      {"element past the end", family({{"ic07", png_bytes(128)}}).substr(0, 60), {0, 0}},
      {"wrong magic", "ICNS" + family({{"ic07", png_bytes(128)}}).substr(4), {0, 0}},
  };
  for (const auto& c : cases) {
    auto png = icns_icon_png(c.file);
    const std::pair<std::uint32_t, std::uint32_t> none{0, 0};
    EXPECT_EQ(png ? png_size(*png) : none, c.size) << c.name;
  }
  auto decoded = icns_icon_png(family({{"icp4", argb}}));
  ASSERT_TRUE(decoded.has_value());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, decoded->data(), decoded->size()), 0);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
  EXPECT_EQ((std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + 4)),
            (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

}  // namespace
}  // namespace kestrin::bundle
