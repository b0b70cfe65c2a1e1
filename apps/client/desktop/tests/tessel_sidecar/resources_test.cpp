// Where the retrieval service's pieces are found, and the one-time copy of
// an index shipped with the installation into the user's data folder: made
// whole or not at all, and never over an index the user already has.

#include "kestrin/tessel_sidecar/resources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tessel_sidecar/scripted_service.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Every file below `dir` with its contents, by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out[fs::relative(entry.path(), dir).string()] = text.str();
  }
  return out;
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SidecarResources : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(install() / "tessel_resources" / "model.onnx", "model");
    write_file(install() / "tessel_resources" / "tokenizer.json", "{}");
  }
  fs::path install() const { return dir_.path() / "install"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path index() const { return data() / "tessel_index"; }
  void ship_index() {
    write_file(install() / "tessel_index" / "meta.json", R"({"shipped":true})");
    write_file(install() / "tessel_index" / "segments" / "0001.bin", "shipped segment");
  }

  TempDir dir_;
};

TEST_F(SidecarResources, AShippedIndexIsCopiedOnlyWhereTheUserHasNone) {
  const std::map<std::string, std::string> shipped = {{"meta.json", R"({"shipped":true})"},
                                                      {"segments/0001.bin", "shipped segment"}};
  struct Case {
    std::string name;
    std::function<void(const fs::path& index)> before;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"no index folder yet", [](const fs::path&) {}, shipped},
      {"an empty index folder", [](const fs::path& i) { fs::create_directories(i); }, shipped},
      {"the user's own index",
       [](const fs::path& i) { write_file(i / "meta.json", R"({"mine":true})"); },
       {{"meta.json", R"({"mine":true})"}}},
      {"only a folder of the user's",
       [](const fs::path& i) { write_file(i / "segments" / "0009.bin", "mine"); },
       {{"segments/0009.bin", "mine"}}},
      // An earlier copy that was cut short left its staging folder behind.
      {"a staging folder left over",
       [](const fs::path& i) { write_file(i.parent_path() / "tessel_index.migrating" / "half.bin", "half"); }, shipped},
  };
  ship_index();
  for (const auto& c : cases) {
    fs::remove_all(data());
    c.before(index());
    auto paths = resolve_sidecar_resources({install(), data()});
    ASSERT_TRUE(paths.has_value()) << c.name << ": " << paths.error();
    EXPECT_EQ(paths->index, index()) << c.name;
    EXPECT_EQ(paths->model, install() / "tessel_resources" / "model.onnx") << c.name;
    EXPECT_EQ(tree(index()), c.after) << c.name;
    EXPECT_EQ(mode(index()), 0700u) << c.name;
    EXPECT_FALSE(fs::exists(data() / "tessel_index.migrating")) << c.name;
    // The installation's copy is left as it was.
    EXPECT_EQ(tree(install() / "tessel_index"), shipped) << c.name;
  }
}

TEST_F(SidecarResources, WithoutAShippedIndexTheUserGetsAnEmptyPrivateFolder) {
  auto paths = resolve_sidecar_resources({install(), data()});
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_TRUE(fs::is_directory(index()));
  EXPECT_TRUE(tree(index()).empty());
  EXPECT_EQ(mode(index()), 0700u);
  EXPECT_EQ(mode(data()), 0700u);
}

TEST_F(SidecarResources, MissingPiecesAreNamed) {
  fs::remove(install() / "tessel_resources" / "tokenizer.json");
  auto paths = resolve_sidecar_resources({install(), data()});
  ASSERT_FALSE(paths.has_value());
  EXPECT_NE(paths.error().find("Tessel resources not found"), std::string::npos);
  // Nothing is looked for without an installation folder.
  EXPECT_FALSE(resolve_sidecar_resources({std::nullopt, data()}).has_value());
  EXPECT_FALSE(find_sidecar_binary({std::nullopt, data()}).has_value());
  // The program in the folder itself or in its "binaries" folder.
  write_file(install() / "binaries" / "tessel-sidecar", "");
  auto found = find_sidecar_binary({install(), data()});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, install() / "binaries" / "tessel-sidecar");
  write_file(install() / "tessel-sidecar", "");
  EXPECT_EQ(find_sidecar_binary({install(), data()}).value_or(""), install() / "tessel-sidecar");
}

}  // namespace
}  // namespace kestrin
