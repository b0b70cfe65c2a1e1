// The attachment commands end to end: drafts stored, shown and removed,
// hostile files refused before any read, the file chooser's draft, and a
// draft linked to its turn.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace kestrin::stream_e2e {
namespace {

json::Value answer_value(const InvokeResponse& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v.has_value()) << r.json;
  return v ? std::move(*v) : json::Value();
}

TEST_F(StreamE2E, AttachmentCommandsStoreShowAndRemoveDrafts) {
  const auto source = std::filesystem::path(dir_) / "Notes.MARKDOWN";
  std::ofstream(source, std::ios::binary) << "# hi\n";
  const auto added_reply = await(
      call(app(), "add_attachment_from_path", json::Value(json::Object{{"filePath", json::Value(source.string())}})));
  auto added = answer_value(added_reply);
  const std::string id = *added.find("id")->if_string();
  EXPECT_EQ(
      added_reply.json,
      fmt::format(
          R"({{"id":"{}","originalFilename":"Notes.MARKDOWN","mimeType":"text/markdown","sizeBytes":5,"fileType":"text"}})",
          id));
  const auto folder = *app().app_data_dir() / "attachments";
  EXPECT_TRUE(std::filesystem::exists(folder / (id + ".md")));

  const std::string missing = (std::filesystem::path(dir_) / "nope.txt").string();
  EXPECT_EQ(
      await(call(app(), "add_attachment_from_path", json::Value(json::Object{{"filePath", json::Value(missing)}}))),
      rejected("File not found: " + missing));
  const auto exe = std::filesystem::path(dir_) / "tool.exe";
  std::ofstream(exe) << "x";
  EXPECT_EQ(await(call(app(), "add_attachment_from_path",
                       json::Value(json::Object{{"filePath", json::Value(exe.string())}}))),
            rejected("Could not determine file type. Please drop a supported file."));

  const json::Value by_id(json::Object{{"attachmentId", json::Value(id)}});
  EXPECT_EQ(await(call(app(), "get_attachment_content", by_id)),
            resolved(fmt::format(R"({{"meta":{},"data":"{}"}})", added_reply.json,
                                 support::base64_encode(std::string_view("# hi\n")))));

  // Upload references: the page records one, with an expiry that does not read.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(
      await(call(app(), "cache_provider_ref",
                 args(fmt::format(
                     R"({{"attachmentId":"{}","provider":"gemini","providerRef":"r1","expiresAt":"soon"}})", id)))),
      resolved("null"));
  EXPECT_EQ(
      await(call(app(), "get_attachment_upload_info",
                 args(fmt::format(R"({{"attachmentIds":["{}"],"provider":"gemini"}})", upper)))),
      resolved(fmt::format(
          R"([{{"id":"{}","originalFilename":"Notes.MARKDOWN","mimeType":"text/markdown","sizeBytes":5,"cachedProviderRef":"r1"}}])",
          upper)));
  EXPECT_EQ(await(call(app(), "get_attachment_upload_info", args(R"({"attachmentIds":[],"provider":"gemini"})"))),
            resolved("[]"));
  const auto unknown = support::Uuid::v4().to_string();
  EXPECT_EQ(await(call(app(), "get_attachment_upload_info",
                       args(fmt::format(R"({{"attachmentIds":["{}"],"provider":"gemini"}})", unknown)))),
            rejected(fmt::format("Not found: Attachment {}", unknown)));
  const auto bad =
      await(call(app(), "cache_provider_ref", args(R"({"attachmentId":"x","provider":"p","providerRef":"r"})")));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"Invalid attachment ID: ")) << bad.json;

  // Linking to a turn that does not exist changes nothing.
  const auto no_turn = support::Uuid::v4().to_string();
  EXPECT_EQ(await(call(app(), "link_attachment_to_message",
                       args(fmt::format(R"({{"attachmentId":"{}","messageId":"{}"}})", id, no_turn)))),
            rejected(fmt::format("Not found: Turn {}", no_turn)));
  EXPECT_EQ(cached_ref(*support::Uuid::parse(id), "gemini"), "r1");
  EXPECT_EQ(await(call(app(), "get_attachments_for_message", args(fmt::format(R"({{"messageId":"{}"}})", no_turn)))),
            resolved("[]"));

  // A fresh draft is no orphan; one a day and a second old is.
  EXPECT_EQ(await(call(app(), "cleanup_orphan_attachments", args("{}"))), resolved("0"));
  EXPECT_EQ(await(call(app(), "delete_draft_attachment", by_id)), resolved("null"));
  EXPECT_FALSE(std::filesystem::exists(folder / (id + ".md")));
  EXPECT_EQ(await(call(app(), "get_attachment_content", by_id)), rejected(fmt::format("Not found: Attachment {}", id)));

  const auto old_id = add_attachment("old.txt", "old");
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    const auto then = support::UtcTime::from_unix(support::system_clock().now().unix_seconds() - 86'401);
    ASSERT_TRUE(conn->db().exec(fmt::format("UPDATE file_attachments SET created_at = '{}' WHERE id = '{}'",
                                            support::format_rfc3339(then), old_id.to_string())));
  }
  EXPECT_EQ(await(call(app(), "cleanup_orphan_attachments", args("{}"))), resolved("1"));
  EXPECT_FALSE(std::filesystem::exists(folder / (old_id.to_string() + ".txt")));
}

// Files a user names are checked on the opened file before anything is read:
// a pipe (which would block the command for ever), a link and a file above
// the size limit are refused and nothing is copied; a file at the limit is
// taken, as a private copy in a private folder.
TEST_F(StreamE2E, AttachmentsFromHostileFilesAreRefusedBeforeAnyRead) {
  const std::filesystem::path dir(dir_);
  const auto fifo = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = dir / "real.txt";
  std::ofstream(target) << "real";
  const auto link = dir / "link.txt";
  std::filesystem::create_symlink(target, link);
  const auto zero_link = dir / "zero.txt";
  std::filesystem::create_symlink("/dev/zero", zero_link);
  auto sized = [&](const char* name, std::uintmax_t size) {
    const auto p = dir / name;
    std::ofstream(p).put('x');
    std::filesystem::resize_file(p, size);
    return p;
  };
  const auto over = sized("big.pdf", 10'485'761);
  const auto at_limit = sized("limit.pdf", 10'485'760);
  // Whatever happens, nothing stays blocked on the pipe once the test ends.
  struct Unblock {
    std::filesystem::path fifo;
    ~Unblock() {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  } unblock{fifo};

  const std::string not_regular = "Failed to read file: not a regular file";
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {fifo, not_regular},
      {link, not_regular},
      {zero_link, not_regular},
      {over, "Attachment too large: 10485761 bytes exceeds maximum of 10485760 bytes"},
  };
  for (const auto& [path, text] : refused) {
    EXPECT_EQ(await(call(app(), "add_attachment_from_path",
                         json::Value(json::Object{{"filePath", json::Value(path.string())}}))),
              rejected(text))
        << path;
    dialogs_->answer_files(testing::chose({path.string()}));
    EXPECT_EQ(await(call(app(), "select_attachment", args("{}"))), rejected(text)) << path;
  }
  const auto folder = *app().app_data_dir() / "attachments";
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->db().prepare("SELECT COUNT(*) FROM file_attachments");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().has_value());
    EXPECT_EQ(stmt->column_int64(0).value_or(-1), 0);
  }
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder, ec));

  const auto added = answer_value(await(call(app(), "add_attachment_from_path",
                                             json::Value(json::Object{{"filePath", json::Value(at_limit.string())}}))));
  ASSERT_NE(added.find("sizeBytes"), nullptr);
  EXPECT_EQ(*added.find("sizeBytes"), json::Value(10'485'760));
  const auto copy = folder / (*added.find("id")->if_string() + ".pdf");
  EXPECT_EQ(std::filesystem::file_size(copy), 10'485'760u);
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Only the copy itself: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(AttachmentTables, MimeTypesExtensionsAndKinds) {
  EXPECT_EQ(mime_type_from_extension("Report.PDF"), "application/pdf");
  EXPECT_EQ(mime_type_from_extension("a.markdown"), "text/markdown");
  EXPECT_EQ(mime_type_from_extension(".md"), std::nullopt);
  EXPECT_EQ(mime_type_from_extension("a.exe"), std::nullopt);
  EXPECT_EQ(extension_for_mime_type("image/jpeg"), "jpg");
  EXPECT_EQ(extension_for_mime_type("text/markdown"), "md");
  EXPECT_EQ(extension_for_mime_type("application/x-thing"), "bin");
  EXPECT_EQ(file_type_for_mime_type("image/svg+xml"), "image");
  EXPECT_EQ(file_type_for_mime_type("application/msword"), "unknown");
  EXPECT_EQ(file_type_for_mime_type("application/json"), "code");
  EXPECT_EQ(split_storage_path("a.txt|b|c"), (std::pair<std::string, std::string>{"a.txt", "b"}));
  EXPECT_EQ(split_storage_path("plain"), (std::pair<std::string, std::string>{"plain", "plain"}));
}

// The file dialog's answers as select_attachment takes them.
TEST_F(StreamE2E, SelectAttachmentStoresTheChosenFileAsADraft) {
  const auto folder = *app().app_data_dir() / "attachments";
  const auto pdf = std::filesystem::path(dir_) / "Report.PDF";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4 x";
  const auto notes = std::filesystem::path(dir_) / "my notes.md";
  std::ofstream(notes, std::ios::binary) << "# n";

  // A path, then a file address naming a local file.
  dialogs_->answer_files(testing::chose({pdf.string()}));
  dialogs_->answer_files(
      DialogChoice(std::vector{DialogFile::url("file://" + (std::filesystem::path(dir_) / "my%20notes.md").string())}));
  struct Stored {
    std::string name, mime, type, extension;
    std::int64_t size;
  };
  for (const auto& want : {Stored{"Report.PDF", "application/pdf", "pdf", ".pdf", 10},
                           Stored{"my notes.md", "text/markdown", "text", ".md", 3}}) {
    const auto reply = await(call(app(), "select_attachment", args("{}")));
    const auto info = answer_value(reply);
    const std::string id = json::to_string(*info.find("id"));
    EXPECT_EQ(reply.json,
              fmt::format(R"({{"id":{},"originalFilename":"{}","mimeType":"{}","sizeBytes":{},"fileType":"{}"}})", id,
                          want.name, want.mime, want.size, want.type));
    const std::string bare = *info.find("id")->if_string();
    EXPECT_TRUE(std::filesystem::exists(folder / (bare + want.extension))) << bare;
    // A draft: no turn owns it, so it may be deleted.
    EXPECT_EQ(
        await(call(app(), "delete_draft_attachment", json::Value(json::Object{{"attachmentId", json::Value(bare)}}))),
        resolved("null"));
  }

  // One file, no title, no starting folder, the five filters in order.
  const auto asked = dialogs_->file_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].save);
  FileDialogOptions expected;
  expected.filters = {
      {"Supported Files",
       {"pdf", "png", "jpg", "jpeg", "gif", "webp", "txt", "md", "csv", "json", "docx", "xlsx", "pptx"}},
      {"PDF Documents", {"pdf"}},
      {"Images", {"png", "jpg", "jpeg", "gif", "webp"}},
      {"Text Files", {"txt", "md", "csv", "json"}},
      {"Office Documents", {"docx", "xlsx", "pptx"}},
  };
  EXPECT_EQ(asked[0].options, expected);
}

TEST_F(StreamE2E, SelectAttachmentCancelledOrRefusedStoresNothing) {
  const auto exe = std::filesystem::path(dir_) / "tool.exe";
  std::ofstream(exe) << "x";
  const std::string gone = (std::filesystem::path(dir_) / "gone.txt").string();
  struct Case {
    ShellResult<DialogChoice> answer;
    InvokeResponse expected;
  };
  const std::vector<Case> cases{
      {DialogChoice(), resolved("null")},
      {DialogChoice(std::vector<DialogFile>{}), resolved("null")},
      {std::unexpected(ShellError{"no display available for dialogs"}),
       rejected("File dialog task failed: no display available for dialogs")},
      {DialogChoice(std::vector{DialogFile::url("https://example.com/report.pdf")}),
       rejected("Invalid file path: URL is not a valid path")},
      {testing::chose({exe.string()}), rejected("Could not determine file type. Please select a supported file.")},
      {testing::chose({gone}), rejected("Failed to read file: No such file or directory")},
  };
  for (const auto& c : cases) {
    dialogs_->answer_files(c.answer);
    EXPECT_EQ(await(call(app(), "select_attachment", args("{}"))), c.expected) << c.expected.json;
  }
  const auto folder = *app().app_data_dir() / "attachments";
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder, ec));
  auto conn = pool_->get_connection();
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->db().prepare("SELECT COUNT(*) FROM file_attachments");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().has_value());
  EXPECT_EQ(stmt->column_int64(0).value_or(-1), 0);
}

TEST_F(StreamE2E, LinkingADraftToAnExistingTurnRecordsItOnTheTurn) {
  const auto add_turn = [this](std::string_view type, std::string_view payload) {
    const auto id = support::Uuid::v4();
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->db().exec(fmt::format(
        "INSERT INTO conversation_turns (id, node_type, payload, policy_snapshot, path, depth, status, version) "
        "VALUES ('{0}', '{1}', '{2}', '{{}}', '[\"{0}\"]', 0, 'complete', 4)",
        id.to_string(), type, payload)));
    return id;
  };
  const auto turn_of = [this](const support::Uuid& id) {
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    auto node = store::get_turn(conn->db(), id);
    EXPECT_TRUE(node.has_value()) << node.error().display();
    return *node;
  };
  const auto link = [this](const support::Uuid& attachment, const support::Uuid& turn) {
    return await(call(
        app(), "link_attachment_to_message",
        args(fmt::format(R"({{"attachmentId":"{}","messageId":"{}"}})", attachment.to_string(), turn.to_string()))));
  };
  const auto listed = [this](const support::Uuid& turn) {
    return await(call(app(), "get_attachments_for_message",
                      args(fmt::format(R"({{"messageId":"{}"}})", turn.to_string()))))
        .json;
  };

  const auto first = add_turn("turn", R"({"type":"turn","data":{"user":{"text":"look at this"}}})");
  const auto second = add_turn("turn", R"({"type":"turn","data":{"user":{"text":"and again"}}})");
  const auto system = add_turn("system", R"({"type":"system","data":{"text":"be brief"}})");
  const auto id = add_attachment("notes.txt", "some notes");
  const auto info = fmt::format(
      R"([{{"id":"{}","originalFilename":"notes.txt","mimeType":"text/plain","sizeBytes":10,"fileType":"text"}}])",
      id.to_string());
  EXPECT_EQ(await(call(app(), "cache_provider_ref",
                       args(fmt::format(R"({{"attachmentId":"{}","provider":"gemini","providerRef":"r1"}})",
                                        id.to_string())))),
            resolved("null"));

  // The row moves to the turn, the turn's message names the file, and the
  // cached upload reference goes with the old row.
  EXPECT_EQ(link(id, first), resolved("null"));
  EXPECT_EQ(listed(first), info);
  const store::AttachmentRef ref{id, "notes.txt", "text/plain", 10, std::nullopt};
  auto node = turn_of(first);
  ASSERT_NE(node.payload.turn(), nullptr);
  EXPECT_EQ(node.payload.turn()->user.attachments, std::vector{ref});
  EXPECT_EQ(node.payload.turn()->user.text, "look at this");
  EXPECT_EQ(node.version, 4u);
  EXPECT_EQ(cached_ref(id, "gemini"), std::nullopt);
  EXPECT_EQ(await(call(app(), "delete_draft_attachment",
                       json::Value(json::Object{{"attachmentId", json::Value(id.to_string())}}))),
            rejected("Cannot delete attachment that is linked to a turn"));

  // Again to the same turn: still one reference and one row.
  EXPECT_EQ(link(id, first), resolved("null"));
  EXPECT_EQ(turn_of(first).payload.turn()->user.attachments, std::vector{ref});
  EXPECT_EQ(listed(first), info);

  // To another turn: the row follows, the first turn keeps its reference.
  EXPECT_EQ(link(id, second), resolved("null"));
  EXPECT_EQ(listed(first), "[]");
  EXPECT_EQ(listed(second), info);
  EXPECT_EQ(turn_of(second).payload.turn()->user.attachments, std::vector{ref});
  EXPECT_EQ(turn_of(first).payload.turn()->user.attachments, std::vector{ref});

  // A system turn owns the row, but its payload has no message to extend.
  const auto before = turn_of(system).payload;
  EXPECT_EQ(link(id, system), resolved("null"));
  EXPECT_EQ(listed(system), info);
  EXPECT_EQ(turn_of(system).payload, before);

  // Many turns in one call, as a conversation is opened: one list per turn,
  // in the order asked, each as the single-turn command lists it.
  const auto plan = add_attachment("plan.md", "# plan");
  EXPECT_EQ(link(plan, second), resolved("null"));
  const auto listed_together = [this](const std::vector<std::string>& ids) {
    json::Array list;
    for (const auto& turn : ids) list.emplace_back(turn);
    return await(
        call(app(), "get_attachments_for_messages", json::Value(json::Object{{"messageIds", json::Value(list)}})));
  };
  const std::vector<std::string> asked{second.to_string(), first.to_string(), system.to_string(), second.to_string()};
  EXPECT_EQ(listed_together(asked),
            resolved(fmt::format("[{0},{1},{2},{0}]", listed(second), listed(first), listed(system))));
  EXPECT_EQ(
      listed(second),
      fmt::format(
          R"([{{"id":"{}","originalFilename":"plan.md","mimeType":"text/plain","sizeBytes":6,"fileType":"text"}}])",
          plan.to_string()));
  EXPECT_EQ(listed_together({}), resolved("[]"));
  const auto malformed = listed_together({first.to_string(), "not-a-turn"});
  EXPECT_FALSE(malformed.ok);
  EXPECT_TRUE(malformed.json.starts_with("\"Invalid turn ID: ")) << malformed.json;
}

}  // namespace
}  // namespace kestrin::stream_e2e
