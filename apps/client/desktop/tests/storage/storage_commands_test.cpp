// The stored-document commands on a real documents folder: a fresh
// installation, the round trip with its exact file, the two accepted forms,
// refused documents and ids, listing rules, unreadable files and saves in
// flight.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "file_store_fixture.hpp"

namespace kestrin::testing {
namespace {

using StorageCommands = FileStoreTest;

constexpr std::string_view kDoc =
    R"({"id":"X","title":"T","nodes":[{"id":"n1","type":"smart_text","content":"hi"},[],null],)"
    R"("createdAt":1700000000000,"updatedAt":18446744073709551615,"extra":"dropped"})";
constexpr std::string_view kDocBack =
    R"({"id":"X","title":"T","nodes":[{"content":"hi","id":"n1","type":"smart_text"},[],null],)"
    R"("createdAt":1700000000000,"updatedAt":18446744073709551615})";

std::vector<std::string> sorted_ids(const std::string& json) {
  auto v = support::json::parse(json);
  std::vector<std::string> ids;
  if (v && v->is_array())
    for (const auto& e : *v->if_array()) ids.push_back(e.is_string() ? *e.if_string() : "?");
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(StorageCommands, AFreshInstallationHasNoDocuments) {
  EXPECT_EQ(ok("storage_list"), "[]");
  EXPECT_EQ(ok("storage_load", R"({"id":"anything"})"), "null");
  EXPECT_EQ(ok("storage_delete", R"({"id":"anything"})"), "null");
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(StorageCommands, ASavedDocumentComesBackAsItWasGiven) {
  EXPECT_EQ(ok("storage_save", fmt::format(R"({{"document":{}}})", kDoc)), "null");
  EXPECT_EQ(ok("storage_list"), R"(["X"])");
  EXPECT_EQ(ok("storage_load", R"({"id":"X"})"), kDocBack);
  const auto file = docs_->document_file_path("X");
  EXPECT_EQ(read(file),
            "{\n  \"id\": \"X\",\n  \"title\": \"T\",\n  \"nodes\": [\n    {\n      \"content\": \"hi\",\n"
            "      \"id\": \"n1\",\n      \"type\": \"smart_text\"\n    },\n    [],\n    null\n  ],\n"
            "  \"createdAt\": 1700000000000,\n  \"updatedAt\": 18446744073709551615\n}");
  EXPECT_EQ(mode(data_), 0700u);
  EXPECT_EQ(mode(data_ / "canvas"), 0700u);
  EXPECT_EQ(mode(docs_->folder()), 0700u);
  EXPECT_EQ(mode(file), 0600u);

  // The array form of the five values saves the same; a second save of an id
  // replaces the first; empty nodes are written as [].
  EXPECT_EQ(ok("storage_save", R"({"document":["X","Second",[],1,2]})"), "null");
  EXPECT_EQ(ok("storage_load", R"({"id":"X"})"),
            R"({"id":"X","title":"Second","nodes":[],"createdAt":1,"updatedAt":2})");
  EXPECT_EQ(ok("storage_list"), R"(["X"])");
  EXPECT_EQ(ok("storage_delete", R"({"id":"X"})"), "null");
  EXPECT_EQ(ok("storage_list"), "[]");
  EXPECT_EQ(ok("storage_load", R"({"id":"X"})"), "null");
}

TEST_F(StorageCommands, DocumentsThatBreakTheRulesAreRefusedBeforeAnythingIsWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"a","title":"t","nodes":[],"createdAt":-1,"updatedAt":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","title":"t","nodes":[],"createdAt":1.5,"updatedAt":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","title":"t","createdAt":1,"updatedAt":0})", "missing field `nodes`"},
      {R"({"id":"a","title":"t","nodes":{},"createdAt":1,"updatedAt":0})", "invalid type: map, expected a sequence"},
      {R"(["a","t",[],1])", "invalid length 4, expected struct Document with 5 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Document"},
  };
  for (const auto& [document, reason] : cases) {
    EXPECT_EQ(fails("storage_save", fmt::format(R"({{"document":{}}})", document)),
              fmt::format("invalid args `document` for command `storage_save`: {}", reason))
        << document;
  }
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(StorageCommands, IdsThatWouldLeaveTheFolderAreRefusedEverywhere) {
  ok("storage_save", R"({"document":["kept","t",[],1,1]})");
  write(docs_->folder().parent_path() / "outside.json",
        R"({"id":"o","title":"t","nodes":[],"createdAt":1,"updatedAt":1})");
  using namespace std::string_view_literals;
  for (std::string_view id : {""sv, "."sv, ".."sv, "/"sv, "../outside"sv, "a/b"sv, "a\0b"sv}) {
    const std::string quoted = support::json::to_string(support::json::Value(id));
    const std::string expected = fmt::format(
        "Storage error: Invalid document id {}: ids name a file in the documents folder", support::debug_quote(id));
    EXPECT_EQ(fails("storage_load", fmt::format(R"({{"id":{}}})", quoted)), expected) << quoted;
    EXPECT_EQ(fails("storage_delete", fmt::format(R"({{"id":{}}})", quoted)), expected) << quoted;
    EXPECT_EQ(fails("storage_save", fmt::format(R"({{"document":[{},"t",[],1,1]}})", quoted)), expected) << quoted;
  }
  EXPECT_TRUE(std::filesystem::exists(docs_->folder().parent_path() / "outside.json"));
  EXPECT_EQ(ok("storage_list"), R"(["kept"])");
}

TEST_F(StorageCommands, ListingTakesNamesEndingInJsonAndNothingElse) {
  std::filesystem::create_directories(docs_->folder() / "folder.json");
  for (const char* name : {"a.b.json", "other.txt", "x.JSON", ".json", "plain.json", "json"})
    write(docs_->folder() / name, "not json at all");
  write(docs_->folder() / "bad\xff.json", "{}");
  EXPECT_EQ(sorted_ids(ok("storage_list")), (std::vector<std::string>{"a.b", "folder", "plain"}));
  // Listed, but it does not load.
  EXPECT_EQ(fails("storage_load", R"({"id":"plain"})"), "Serialization error: expected ident at line 1 column 2");
  EXPECT_EQ(read(docs_->folder() / "plain.json"), "not json at all");
  write(docs_->folder() / "binary.json", "\"\xfe\"");
  EXPECT_EQ(fails("storage_load", R"({"id":"binary"})"),
            "Storage error: Failed to read document binary: stream did not contain valid UTF-8");
  // A file whose inner id differs from its name loads as it is.
  write(docs_->folder() / "named.json", R"({"id":"other","title":"t","nodes":[],"createdAt":1,"updatedAt":1})");
  EXPECT_EQ(ok("storage_load", R"({"id":"named"})"),
            R"({"id":"other","title":"t","nodes":[],"createdAt":1,"updatedAt":1})");
  EXPECT_EQ(fails("storage_delete", R"({"id":"folder"})").rfind("Storage error: Failed to delete document folder: ", 0),
            0u);
}

TEST_F(StorageCommands, SavesInFlightLeaveOneWholeDocument) {
  constexpr int kSaves = 32;
  std::vector<std::future<InvokeResponse>> answers;
  for (int i = 0; i < kSaves; ++i) {
    const std::string title(static_cast<std::size_t>(1000 + i * 517), static_cast<char>('a' + i % 26));
    answers.push_back(call(app_->handle(), "storage_save",
                           args(fmt::format(R"({{"document":["same","{}",[],{},{}]}})", title, i, i))));
  }
  for (auto& a : answers) EXPECT_TRUE(await(std::move(a)).ok);
  auto loaded = docs_->load("same");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  const auto& doc = **loaded;
  const auto i = static_cast<int>(doc.created_at);
  EXPECT_EQ(doc.title, std::string(static_cast<std::size_t>(1000 + i * 517), static_cast<char>('a' + i % 26)));
  EXPECT_EQ(ok("storage_list"), R"(["same"])");
}

}  // namespace
}  // namespace kestrin::testing
