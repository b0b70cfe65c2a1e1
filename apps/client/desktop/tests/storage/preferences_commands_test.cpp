// The preference commands on a real preferences file: the empty default
// record, the reading rules, the file's exact form, single-key changes, an
// unreadable file kept aside before it is replaced, and writers in flight.

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "file_store_fixture.hpp"
#include "support/log.hpp"

namespace kestrin::testing {
namespace {

using PreferencesCommands = FileStoreTest;

TEST_F(PreferencesCommands, NoFileReadsAsTheEmptyDefaultRecord) {
  EXPECT_EQ(ok("preferences_load"), R"({"theme":"","fontSize":null})");
  EXPECT_EQ(ok("preferences_get", R"({"key":"theme"})"), R"("")");
  EXPECT_EQ(ok("preferences_get", R"({"key":"fontSize"})"), "null");
  EXPECT_EQ(ok("preferences_get", R"({"key":"chatHotkey"})"), "null");
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(PreferencesCommands, FilesAreReadByThePreferencesRules) {
  struct Case {
    std::string_view file;
    std::string_view loaded;  // what preferences_load answers
  };
  const Case cases[] = {
      {"{}", R"({"theme":"system","fontSize":null})"},
      {R"({"theme":"dark","fontSize":"14px","b":[1,{"c":null}],"a":true})",
       R"({"theme":"dark","fontSize":"14px","a":true,"b":[1,{"c":null}]})"},
      {R"({"fontSize":null,"x":1,"x":2})", R"({"theme":"system","fontSize":null,"x":2})"},
      {" {\"theme\":\"light\"}\n\t ", R"({"theme":"light","fontSize":null})"},
      // Not preferences: the empty default record.
      {R"({"fontSize":14})", R"({"theme":"","fontSize":null})"},
      {R"(["dark"])", R"({"theme":"","fontSize":null})"},
      {R"({"theme":null})", R"({"theme":"","fontSize":null})"},
      {R"({"theme":"a","theme":"b"})", R"({"theme":"","fontSize":null})"},
      {R"({"theme":"a"} x)", R"({"theme":"","fontSize":null})"},
      {"{\"theme\":\"\xff\"}", R"({"theme":"","fontSize":null})"},
  };
  for (const auto& c : cases) {
    write(prefs_->file(), c.file);
    EXPECT_EQ(ok("preferences_load"), c.loaded) << c.file;
  }
}

TEST_F(PreferencesCommands, ReadFailuresNameTheirCause) {
  write(prefs_->file(), R"({"theme":"a","fontSize":"1","theme":"b"})");
  auto loaded = prefs_->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(),
            "Storage error: Failed to parse JSON: duplicate field `theme` at line 1 column 36");
  write(prefs_->file(), "[1]");
  loaded = prefs_->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(
      loaded.error().display(),
      "Storage error: Failed to parse JSON: invalid type: sequence, expected struct Preferences at line 1 column 0");
  write(prefs_->file(), "{\"theme\":\"\xff\"}");
  loaded = prefs_->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Storage error: Failed to read file: stream did not contain valid UTF-8");
  // Only a regular file is read: a pipe in its place is not waited on.
  std::filesystem::remove(prefs_->file());
  ASSERT_EQ(::mkfifo(prefs_->file().c_str(), 0600), 0);
  loaded = prefs_->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Storage error: Failed to read file: not a regular file");
  EXPECT_EQ(ok("preferences_get", R"({"key":"theme"})"), R"("")");
}

TEST_F(PreferencesCommands, TheFileIsPrettyThemeFirstPrivateAndHasNoFinalLineFeed) {
  EXPECT_EQ(ok("preferences_set", R"({"key":"widgetCustomPosition","value":{"x":10,"y":-2,"e":[],"o":{}}})"), "null");
  EXPECT_EQ(ok("preferences_set", R"({"key":"autoStart","value":false})"), "null");
  EXPECT_EQ(read(prefs_->file()),
            "{\n"
            "  \"theme\": \"\",\n"
            "  \"fontSize\": null,\n"
            "  \"autoStart\": false,\n"
            "  \"widgetCustomPosition\": {\n"
            "    \"e\": [],\n"
            "    \"o\": {},\n"
            "    \"x\": 10,\n"
            "    \"y\": -2\n"
            "  }\n"
            "}");
  // The first write made the application data folder, private.
  EXPECT_EQ(mode(data_), 0700u);
  EXPECT_EQ(mode(prefs_->file()), 0600u);
  EXPECT_EQ(ok("preferences_load"),
            R"({"theme":"","fontSize":null,"autoStart":false,"widgetCustomPosition":{"e":[],"o":{},"x":10,"y":-2}})");
}

TEST_F(PreferencesCommands, SettingOneKeyFollowsItsKind) {
  struct Step {
    std::string_view set;     // preferences_set arguments
    std::string_view loaded;  // preferences_load afterwards
  };
  const Step steps[] = {
      {R"({"key":"theme","value":"dark"})", R"({"theme":"dark","fontSize":null})"},
      // Not a text: the theme stays, the file is still written.
      {R"({"key":"theme","value":3})", R"({"theme":"dark","fontSize":null})"},
      {R"({"key":"fontSize","value":"16"})", R"({"theme":"dark","fontSize":"16"})"},
      {R"({"key":"fontSize","value":14})", R"({"theme":"dark","fontSize":null})"},
      {R"({"key":"chatHotkey","value":"Alt+K"})", R"({"theme":"dark","fontSize":null,"chatHotkey":"Alt+K"})"},
      {R"({"key":"chatHotkey","value":null})", R"({"theme":"dark","fontSize":null,"chatHotkey":null})"},
  };
  for (const auto& step : steps) {
    std::filesystem::remove(prefs_->file());
    if (step.set != steps[0].set) write(prefs_->file(), R"({"theme":"dark"})");
    EXPECT_EQ(ok("preferences_set", step.set), "null") << step.set;
    EXPECT_TRUE(std::filesystem::exists(prefs_->file())) << step.set;
    EXPECT_EQ(ok("preferences_load"), step.loaded) << step.set;
  }
  // A key stored as null answers like no key.
  EXPECT_EQ(ok("preferences_get", R"({"key":"chatHotkey"})"), "null");
  EXPECT_EQ(ok("preferences_get", R"({"key":"theme"})"), R"("dark")");
}

TEST_F(PreferencesCommands, SavingReplacesTheWholeRecord) {
  ok("preferences_set", R"({"key":"chatHotkey","value":"Alt+K"})");
  EXPECT_EQ(ok("preferences_save", R"({"prefs":{"fontSize":"12","autoStart":true}})"), "null");
  EXPECT_EQ(ok("preferences_load"), R"({"theme":"system","fontSize":"12","autoStart":true})");
  // Arguments that are no preferences are refused before anything is written.
  const std::string before = read(prefs_->file());
  EXPECT_EQ(fails("preferences_save", R"({"prefs":["dark"]})"),
            "invalid args `prefs` for command `preferences_save`: invalid type: sequence, expected struct Preferences");
  EXPECT_EQ(fails("preferences_save", R"({"prefs":{"theme":3}})"),
            "invalid args `prefs` for command `preferences_save`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(fails("preferences_set", R"({"key":"theme"})"),
            "invalid args `value` for command `preferences_set`: command preferences_set missing required key value");
  EXPECT_EQ(read(prefs_->file()), before);
}

TEST_F(PreferencesCommands, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
  const std::string broken = R"({"fontSize":14,"chatHotkey":"Alt+K","widgetPosition":"top-left"})";
  write(prefs_->file(), broken);
  EXPECT_EQ(ok("preferences_load"), R"({"theme":"","fontSize":null})");
  auto err = std::make_shared<support::log::MemorySink>();
  {
    support::log::ScopedSink capture(support::log::Stream::err, err);
    EXPECT_EQ(ok("preferences_set", R"({"key":"chatHotkey","value":"Alt+J"})"), "null");
  }
  EXPECT_EQ(ok("preferences_load"), R"({"theme":"","fontSize":null,"chatHotkey":"Alt+J"})");
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(data_))
    if (entry.path().filename().string().starts_with("preferences.json.unreadable-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), broken);
  EXPECT_EQ(mode(kept[0]), 0600u);
  ASSERT_EQ(err->lines().size(), 1u);
  EXPECT_TRUE(err->lines()[0].starts_with("[preferences] ")) << err->lines()[0];
  // A readable file is simply replaced: nothing more is kept aside.
  ok("preferences_set", R"({"key":"a","value":1})");
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_))
    count += entry.path().filename().string().starts_with("preferences.json") ? 1 : 0;
  EXPECT_EQ(count, 2u);
}

TEST_F(PreferencesCommands, WritersInFlightLoseNoKey) {
  constexpr int kWriters = 48;
  std::vector<std::future<InvokeResponse>> answers;
  for (int i = 0; i < kWriters; ++i)
    answers.push_back(
        call(app_->handle(), "preferences_set", args(fmt::format(R"({{"key":"k{}","value":{}}})", i, i))));
  for (auto& a : answers) EXPECT_TRUE(await(std::move(a)).ok);
  auto loaded = prefs_->load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->extra.size(), static_cast<std::size_t>(kWriters));
  // Only the file itself is left: every temporary file was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_), std::filesystem::directory_iterator()), 1);
}

TEST_F(PreferencesCommands, AWriteThatCannotCreateTheFolderSaysWhy) {
  write(root_ / "data", "a file where the data folder belongs");
  EXPECT_EQ(fails("preferences_set", R"({"key":"a","value":1})"),
            "Storage error: Failed to create directory: Not a directory (os error 20)");
  EXPECT_EQ(fails("preferences_save", R"({"prefs":{}})"),
            "Storage error: Failed to create directory: Not a directory (os error 20)");
  EXPECT_EQ(ok("preferences_get", R"({"key":"a"})"), "null");
}

}  // namespace
}  // namespace kestrin::testing
