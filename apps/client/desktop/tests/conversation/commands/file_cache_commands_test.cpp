// file_cache_upsert, file_cache_get and file_cache_cleanup through the
// dispatcher on a real database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;
using support::json::Value;

class FileCacheCommands : public StoreCommandTest {
 protected:
  // A stored attachment whose id is the path's key.
  void attachment_for(std::string_view path) {
    exec("INSERT INTO file_attachments (id, owner_type, owner_id, storage_path) VALUES (?1, 'turn', ?1, ?2)",
         {store::db::sql_uuid(support::Uuid::v5(support::uuid_namespace_url, path)), store::db::sql_text(path)});
  }
  Value upsert(std::string_view provider, std::string_view path, std::string_view remote,
               std::optional<std::string_view> expires = std::nullopt) {
    std::string a = fmt::format(R"({{"provider":"{}","localPath":"{}","remoteId":"{}")", provider, path, remote);
    if (expires) a += fmt::format(R"(,"expiresAt":"{}")", *expires);
    return ok_value("file_cache_upsert", a + "}");
  }
  std::string get(std::string_view provider, std::string_view path) {
    return ok("file_cache_get", fmt::format(R"({{"provider":"{}","localPath":"{}"}})", provider, path));
  }
  // The foreign-key setting of every connection the pool holds.
  std::vector<std::int64_t> foreign_keys_of_every_connection() {
    std::vector<std::int64_t> out;
    for (auto& conn : exhaust_pool()) {
      auto stmt = store::db::prepare(conn.db(), "PRAGMA foreign_keys");
      if (!stmt) return {};
      auto row = store::db::next_row(*stmt, [](const store::db::Statement& s) { return store::db::i64_at(s, 0); });
      out.push_back(row && *row ? **row : -1);
    }
    return out;
  }
};

TEST_F(FileCacheCommands, AnyPathCanBeCachedAndTheConnectionKeepsCheckingReferences) {
  const Value entry = upsert("anthropic", "/home/me/notes.txt", "file-1");
  EXPECT_EQ(support::json::parse(get("anthropic", "/home/me/notes.txt")).value(), entry);
  EXPECT_EQ(foreign_keys_of_every_connection(), std::vector<std::int64_t>(pool_->settings().max_size, 1));

  // A reference cached under a stored attachment still goes with it.
  attachment_for("/docs/a.pdf");
  upsert("openai", "/docs/a.pdf", "file-2");
  upsert("anthropic", "/docs/a.pdf", "file-3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_upload_cache"), 3);
  exec("DELETE FROM file_attachments WHERE storage_path = '/docs/a.pdf'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_upload_cache"), 1);
  EXPECT_EQ(get("openai", "/docs/a.pdf"), "null");
  EXPECT_NE(get("anthropic", "/home/me/notes.txt"), "null");
}

TEST_F(FileCacheCommands, UpsertStoresUnderThePathKeyAndAnswersTheStoredRow) {
  const Value first = upsert("anthropic", "/docs/Report.pdf", "file-1", "2999-01-01T10:00:00+02:00");
  EXPECT_EQ(text_of(first, "localPath"), "/docs/Report.pdf");
  EXPECT_EQ(text_of(first, "remoteId"), "file-1");
  EXPECT_EQ(text_of(first, "expiresAt"), "2999-01-01T08:00:00+00:00");
  // Again for the same pair: one row, the new reference, the stored id.
  const Value second = upsert("anthropic", "/docs/Report.pdf", "file-2");
  EXPECT_EQ(text_of(second, "id"), text_of(first, "id"));
  EXPECT_EQ(text_of(second, "remoteId"), "file-2");
  EXPECT_TRUE(second.find("expiresAt")->is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_upload_cache"), 1);
  EXPECT_EQ(support::json::parse(get("anthropic", "/docs/Report.pdf")).value(), second);
  // Another provider is another entry; nothing is cached under another path or provider.
  EXPECT_NE(text_of(upsert("openai", "/docs/Report.pdf", "x"), "id"), text_of(first, "id"));
  EXPECT_EQ(get("anthropic", "/docs/report.pdf"), "null");
  EXPECT_EQ(get("other", "/docs/Report.pdf"), "null");
}

TEST_F(FileCacheCommands, ExpiredEntriesAreDroppedByGetAndByCleanup) {
  upsert("p", "/a", "r", "2000-01-01T00:00:00Z");
  upsert("p", "/b", "r", "2000-01-01T00:00:00Z");
  upsert("p", "/c", "r");  // never expires
  EXPECT_EQ(get("p", "/a"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_upload_cache"), 2);
  EXPECT_EQ(ok("file_cache_cleanup"), "1");
  EXPECT_EQ(ok("file_cache_cleanup"), "0");
  EXPECT_NE(get("p", "/c"), "null");
}

TEST_F(FileCacheCommands, ExpiryMustBeAFullDateTimeWithOffset) {
  for (const auto& [text, reason] :
       {std::pair{"2025-01-01", "premature end of input"}, std::pair{"2025-01-01T10:00:00", "premature end of input"},
        std::pair{"tomorrow", "input contains invalid characters"}}) {
    EXPECT_EQ(run("file_cache_upsert",
                  fmt::format(R"({{"provider":"p","localPath":"/a","remoteId":"r","expiresAt":"{}"}})", text)),
              failed(Code::InvalidDate, fmt::format("Invalid expires_at format: {}. Expected ISO 8601.", reason)))
        << text;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_upload_cache"), 0);
}

TEST_F(FileCacheCommands, StoreFailuresCarryTheirLeadIns) {
  // A refused write leaves reference checking on as well.
  exec(
      "CREATE TRIGGER refuse_cache BEFORE INSERT ON file_upload_cache BEGIN SELECT RAISE(ABORT, 'cache refused'); "
      "END");
  EXPECT_EQ(run("file_cache_upsert", R"({"provider":"p","localPath":"/nowhere","remoteId":"r"})"),
            failed(Code::DatabaseError, "Failed to upsert file cache entry: Database error: cache refused"));
  EXPECT_EQ(foreign_keys_of_every_connection(), std::vector<std::int64_t>(pool_->settings().max_size, 1));
  exec("DROP TRIGGER refuse_cache");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"file_cache_upsert", R"({"provider":"p","localPath":"/a","remoteId":"r"})"},
      {"file_cache_get", R"({"provider":"p","localPath":"/a"})"},
      {"file_cache_cleanup", "{}"},
  };
  const char* leads[] = {"Failed to upsert file cache entry", "Failed to get file cache entry",
                         "Failed to cleanup file cache"};
  std::vector<InvokeResponse> answers;
  {
    auto held = exhaust_pool();
    answers = run_together(calls);
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answers[i], failed(Code::DatabaseError, fmt::format("{}: {}", leads[i], kPoolTimeout))) << calls[i].first;
}

}  // namespace
}  // namespace kestrin::testing
