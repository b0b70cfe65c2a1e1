#pragma once
// Calls the preference and document commands the way a page does: through
// the shell's invoke entry and a dispatcher of their groups, on real files in
// a private temporary folder that stands for the application data folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrin/storage/commands.hpp"
#include "kestrin/storage/fs.hpp"
#include "kestrin/storage/preferences.hpp"
#include "support/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace kestrin::testing {

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    data_ = root_ / "data" / "com.kestrin.desktop";
    prefs_ = std::make_shared<PreferencesStore>(data_ / "preferences.json");
    docs_ = std::make_shared<DocumentStore>(data_ / "canvas" / "documents");
    auto registry = std::make_shared<CommandRegistry>();
    register_preferences_commands(*registry);
    register_storage_commands(*registry);
    auto app =
        Builder()
            .runtime_threads(2)
            .manage(prefs_)
            .manage(docs_)
            .invoke_handler([d = Dispatcher(registry)](const AppHandle& a, Invocation& inv) { return d(a, inv); })
            .build(test_context());
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::make_unique<RunningApp>(std::move(*app));
  }
  void TearDown() override {
    app_.reset();
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  InvokeResponse run(const std::string& command, std::string_view arguments = "{}") {
    return await(call(app_->handle(), command, args(arguments)));
  }
  // The resolved value's JSON text; a rejection fails the test.
  std::string ok(const std::string& command, std::string_view arguments = "{}") {
    auto r = run(command, arguments);
    EXPECT_TRUE(r.ok) << command << " " << arguments << ": " << r.json;
    return r.json;
  }
  // The rejection's text (unquoted); a resolution fails the test.
  std::string fails(const std::string& command, std::string_view arguments = "{}") {
    auto r = run(command, arguments);
    EXPECT_FALSE(r.ok) << command << " " << arguments << ": " << r.json;
    auto text = support::json::parse(r.json);
    return text && text->is_string() ? *text->if_string() : r.json;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  support::testing::TempDir temp_{"kestrin-files"};
  std::filesystem::path root_;
  std::filesystem::path data_;
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<DocumentStore> docs_;
  std::unique_ptr<RunningApp> app_;
};

}  // namespace kestrin::testing
