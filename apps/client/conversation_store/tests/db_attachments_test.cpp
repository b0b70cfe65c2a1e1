// File attachments and the upload cache on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "db_test_support.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "store/db/sidecar_repo.hpp"

namespace {

using namespace store_test;
using store::Attachment;
using store::AttachmentOwnerType;
using store::FileMetadata;
using store::UploadCacheEntry;
using support::UtcTime;
using support::Uuid;

constexpr std::int64_t kNow = 1'714'557'600;

Attachment attachment(std::optional<FileMetadata> metadata) {
  Attachment a;
  a.id = Uuid::v4();
  a.owner_type = AttachmentOwnerType::Turn;
  a.owner_id = Uuid::v4();
  a.storage_path = "/data/attachments/" + a.id.to_string() + ".png";
  a.file_metadata = std::move(metadata);
  a.created_at = UtcTime::from_unix(kNow, 500'000'000);
  return a;
}

TEST(FileMetadataTest, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<FileMetadata> expected;
  };
  const Case cases[] = {
      {R"({"size":2048,"mime":"image/png"})", FileMetadata{2048, "image/png"}},
      {R"({"mime":"text/plain","size":5,"extra":{"x":[1,2]}})", FileMetadata{5, "text/plain"}},
      {R"([18446744073709551615,"application/pdf"])", FileMetadata{18'446'744'073'709'551'615u, "application/pdf"}},
      {R"({"mime":"text/plain"})", std::nullopt},
      {R"({"size":-1,"mime":"text/plain"})", std::nullopt},
      {R"({"size":1.5,"mime":"text/plain"})", std::nullopt},
      {R"({"size":"5","mime":"text/plain"})", std::nullopt},
      {R"({"size":5,"size":6,"mime":"text/plain"})", std::nullopt},
      {"[]", std::nullopt},
      {"plain words", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::file_metadata_from_column(std::string(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(store::file_metadata_from_column(std::nullopt), std::nullopt);
  EXPECT_EQ(store::write_file_metadata_json(FileMetadata{2048, "image/png"}), R"({"size":2048,"mime":"image/png"})");
}

TEST(AttachmentOwnerTypeTest, MatchedExactly) {
  EXPECT_EQ(store::parse_attachment_owner_type("rule_library"), AttachmentOwnerType::RuleLibrary);
  for (const char* text : {"Turn", "rule-library", ""}) {
    auto r = store::parse_attachment_owner_type(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), fmt::format("Invalid operation: Invalid owner type: {}", text));
  }
}

class AttachmentsTest : public StoreDbTest {
 protected:
  support::ManualClock clock_{UtcTime::from_unix(kNow)};
};

TEST_F(AttachmentsTest, InsertReadDelete) {
  const Attachment a = attachment(FileMetadata{2048, "image/png"});
  ASSERT_TRUE(store::insert_attachment(db_, a).has_value());
  EXPECT_EQ(text("SELECT file_metadata FROM file_attachments"), R"({"size":2048,"mime":"image/png"})");
  EXPECT_EQ(text("SELECT created_at FROM file_attachments"), "2024-05-01T10:00:00.500+00:00");
  auto back = store::get_attachment(db_, a.id);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, a);

  auto twice = store::insert_attachment(db_, a);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), store::StoreError::Kind::Database);

  // Unreadable metadata: the attachment still reads, without it.
  exec(R"(UPDATE file_attachments SET file_metadata = '{"size":-1,"mime":"text/plain"}')");
  auto lenient = store::get_attachment(db_, a.id);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->file_metadata, std::nullopt);

  ASSERT_TRUE(store::delete_attachment(db_, a.id).has_value());
  auto gone = store::get_attachment(db_, a.id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), fmt::format("Not found: Attachment {}", a.id));
  EXPECT_TRUE(store::delete_attachment(db_, a.id).has_value());
}

TEST_F(AttachmentsTest, SizeLimit) {
  EXPECT_TRUE(store::insert_attachment(db_, attachment(FileMetadata{10'485'760, "video/mp4"})).has_value());
  EXPECT_TRUE(store::insert_attachment(db_, attachment(std::nullopt)).has_value());
  auto large = store::insert_attachment(db_, attachment(FileMetadata{10'485'761, "video/mp4"}));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().kind(), store::StoreError::Kind::AttachmentTooLarge);
  EXPECT_EQ(large.error().display(), "Attachment too large: 10485761 bytes exceeds maximum of 10485760 bytes");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_attachments"), 2);
}

TEST_F(AttachmentsTest, ListingOfATurnIsAllOrNothing) {
  Attachment first = attachment(std::nullopt);
  Attachment second = attachment(std::nullopt);
  second.owner_id = first.owner_id;
  second.created_at = UtcTime::from_unix(kNow + 1);
  ASSERT_TRUE(store::insert_attachment(db_, second).has_value());
  ASSERT_TRUE(store::insert_attachment(db_, first).has_value());
  auto stmt = store::db::prepare(db_,
                                 "SELECT * FROM file_attachments WHERE owner_type = 'turn' AND owner_id = ?1 "
                                 "ORDER BY created_at ASC");
  ASSERT_TRUE(store::db::bind_all(*stmt, {store::db::sql_uuid(first.owner_id)}).has_value());
  auto all = store::db::collect_rows(*stmt, store::attachment_from_row);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<Attachment>{first, second}));

  exec("PRAGMA ignore_check_constraints = ON");
  exec(fmt::format("UPDATE file_attachments SET owner_type = 'Turn' WHERE id = '{}'", second.id));
  auto stmt2 = store::db::prepare(db_, "SELECT * FROM file_attachments ORDER BY created_at ASC");
  std::vector<Attachment> seen;
  for (;;) {
    auto next = store::next_attachment_row(*stmt2);
    if (!next) {
      EXPECT_EQ(next.error().display(), "Invalid operation: Invalid owner type: Turn");
      break;
    }
    if (!*next) break;
    seen.push_back(**next);
  }
  EXPECT_EQ(seen, std::vector<Attachment>{first});
}

// Many turns in one read: each asked turn gets its own attachments, oldest
// first, in the order asked, and no other owner's rows.
TEST_F(AttachmentsTest, ListingOfManyTurnsAnswersEachTurnInOrder) {
  const auto at = [](std::int64_t seconds, const Uuid& owner) {
    Attachment a = attachment(FileMetadata{1, "text/plain"});
    a.owner_id = owner;
    a.created_at = UtcTime::from_unix(kNow + seconds);
    return a;
  };
  const Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
  const Attachment a_late = at(5, a), a_early = at(1, a), c_only = at(3, c);
  Attachment library = at(0, a);
  library.owner_type = AttachmentOwnerType::RuleLibrary;
  const Attachment draft = at(0, Uuid());
  for (const auto& row : {a_late, c_only, library, a_early, draft, at(2, Uuid::v4())})
    ASSERT_TRUE(store::insert_attachment(db_, row).has_value());

  const std::vector<Uuid> asked{c, b, a, c};
  auto lists = store::list_attachments_of_turns(db_, asked);
  ASSERT_TRUE(lists.has_value()) << lists.error().display();
  using Lists = std::vector<std::vector<Attachment>>;
  EXPECT_EQ(*lists, (Lists{{c_only}, {}, {a_early, a_late}, {c_only}}));
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_EQ((*lists)[i], store::list_turn_attachments(db_, asked[i]).value());
  EXPECT_EQ(store::list_attachments_of_turns(db_, {}).value(), Lists{});

  // More turns than a statement takes bound parameters.
  std::vector<Uuid> many(40'000);
  for (auto& id : many) id = Uuid::v4();
  many[39'999] = c;
  auto long_list = store::list_attachments_of_turns(db_, many);
  ASSERT_TRUE(long_list.has_value()) << long_list.error().display();
  ASSERT_EQ(long_list->size(), many.size());
  EXPECT_EQ(long_list->back(), std::vector{c_only});
  EXPECT_TRUE(std::all_of(long_list->begin(), long_list->end() - 1, [](const auto& l) { return l.empty(); }));

  // A row that does not read fails the whole answer.
  exec(fmt::format("UPDATE file_attachments SET created_at = 'yesterday' WHERE id = '{}'", a_late.id));
  auto broken = store::list_attachments_of_turns(db_, asked);
  ASSERT_FALSE(broken.has_value());
}

TEST_F(AttachmentsTest, UploadCacheLookupWithExpiry) {
  const Attachment a = attachment(std::nullopt);
  ASSERT_TRUE(store::insert_attachment(db_, a).has_value());
  UploadCacheEntry forever{Uuid::v4(), a.id, "anthropic", "file-1", std::nullopt, UtcTime::from_unix(0)};
  UploadCacheEntry expired{
      Uuid::v4(), a.id, "openai", "file-2", UtcTime::from_unix(kNow - 1), UtcTime::from_unix(kNow)};
  UploadCacheEntry exact{Uuid::v4(), a.id, "google", "file-3", UtcTime::from_unix(kNow), UtcTime::from_unix(kNow)};
  UploadCacheEntry later{Uuid::v4(), a.id, "mistral", "file-4", UtcTime::from_unix(kNow, 1), UtcTime::from_unix(kNow)};
  for (const auto& e : {forever, expired, exact, later}) {
    ASSERT_TRUE(store::upsert_upload_cache_entry(db_, e).has_value());
  }
  EXPECT_EQ(store::find_upload_cache_entry(db_, a.id, "anthropic", clock_).value(), forever);
  EXPECT_EQ(store::get_upload_cache_entry(db_, a.id, "anthropic", clock_).value(), "file-1");
  EXPECT_EQ(store::find_upload_cache_entry(db_, a.id, "mistral", clock_).value(), later);
  EXPECT_EQ(store::find_upload_cache_entry(db_, a.id, "openai", clock_).value(), std::nullopt);
  EXPECT_EQ(store::get_upload_cache_entry(db_, a.id, "google", clock_).value(), std::nullopt);
  EXPECT_EQ(store::find_upload_cache_entry(db_, a.id, "Anthropic", clock_).value(), std::nullopt);
  // Expired references were removed, the others kept.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_upload_cache"), 2);
}

TEST_F(AttachmentsTest, UploadCacheReplacesPerProviderAndGoesWithItsAttachment) {
  const Attachment a = attachment(std::nullopt);
  ASSERT_TRUE(store::insert_attachment(db_, a).has_value());
  const UploadCacheEntry first{Uuid::v4(), a.id, "anthropic", "file-1", std::nullopt, UtcTime::from_unix(kNow)};
  ASSERT_TRUE(store::upsert_upload_cache_entry(db_, first).has_value());
  const UploadCacheEntry second{
      Uuid::v4(), a.id, "anthropic", "file-2", UtcTime::from_unix(kNow + 3600), UtcTime::from_unix(kNow + 5)};
  ASSERT_TRUE(store::upsert_upload_cache_entry(db_, second).has_value());
  auto cached = store::find_upload_cache_entry(db_, a.id, "anthropic", clock_);
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_EQ((*cached)->id, first.id);
  EXPECT_EQ((*cached)->provider_file_id, "file-2");
  EXPECT_EQ((*cached)->expires_at, second.expires_at);
  EXPECT_EQ((*cached)->created_at, second.created_at);

  ASSERT_TRUE(store::upsert_upload_cache_entry(
                  db_, UploadCacheEntry{Uuid::v4(), a.id, "openai", "file-9", std::nullopt, UtcTime::from_unix(kNow)})
                  .has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_upload_cache"), 2);

  auto orphan = store::upsert_upload_cache_entry(
      db_, UploadCacheEntry{Uuid::v4(), Uuid::v4(), "openai", "file-0", std::nullopt, UtcTime::from_unix(kNow)});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().display(), "Database error: FOREIGN KEY constraint failed");

  ASSERT_TRUE(store::delete_attachment(db_, a.id).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_upload_cache"), 0);
}

}  // namespace
