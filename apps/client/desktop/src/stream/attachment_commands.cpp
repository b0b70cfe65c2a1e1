#include "kestrin/stream/attachment_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "kestrin/plugins/dialog.hpp"
#include "kestrin/runtime/url.hpp"
#include "kestrin/stream/attachments.hpp"
#include "store/db/node_repo.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "store/db/sidecar_repo.hpp"
#include "store/db/unit_of_work.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace kestrin {

namespace json = support::json;

namespace {

// The largest file taken as an attachment.
constexpr std::uint64_t kMaxAttachmentBytes = 10'485'760;

constexpr std::string_view kAccepted[] = {"application/pdf",
                                          "image/png",
                                          "image/jpeg",
                                          "image/gif",
                                          "image/webp",
                                          "text/plain",
                                          "text/markdown",
                                          "text/csv",
                                          "application/json",
                                          "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                          "application/vnd.openxmlformats-officedocument.presentationml.presentation"};

std::string mime_of(const store::Attachment& a) {
  return a.file_metadata ? a.file_metadata->mime : std::string("application/octet-stream");
}
std::uint64_t size_of(const store::Attachment& a) {
  return a.file_metadata ? a.file_metadata->size : 0;
}

std::expected<support::Uuid, StreamError> attachment_uuid(const std::string& text) {
  auto id = support::Uuid::parse(text);
  if (!id) return std::unexpected(StreamError::invalid_id("Invalid attachment ID", id.error().message()));
  return *id;
}

std::expected<std::filesystem::path, StreamError> data_dir(const AppHandle& app) {
  auto d = app.app_data_dir();
  if (!d) return std::unexpected(StreamError::file("Failed to get app data dir", d.error().display()));
  return *d;
}

std::expected<store::Attachment, StreamError> fetch(const store::DatabasePool& pool, const support::Uuid& id) {
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
  auto row = store::get_attachment(conn->db(), id);
  if (!row) return std::unexpected(StreamError::of_store(row.error()));
  return *row;
}

std::expected<void, StreamError> delete_row(support::sqlite::Database& db, const support::Uuid& id) {
  if (auto r = store::delete_attachment(db, id); !r) return std::unexpected(StreamError::of_store(r.error()));
  return {};
}

// --- the commands -----------------------------------------------------------------

std::expected<std::vector<AttachmentUploadInfo>, StreamError> get_attachment_upload_info(
    const store::DatabasePool& pool, const std::vector<std::string>& ids, const std::string& provider) {
  std::vector<AttachmentUploadInfo> out;
  for (const auto& text : ids) {
    auto id = support::Uuid::parse(text);
    if (!id)
      return std::unexpected(
          StreamError::invalid_id(fmt::format("Invalid attachment ID {}", text), id.error().message()));
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
    auto row = store::get_attachment(conn->db(), *id);
    if (!row) return std::unexpected(StreamError::of_store(row.error()));
    auto cached = store::get_upload_cache_entry(conn->db(), *id, provider);
    if (!cached) return std::unexpected(StreamError::of_store(cached.error()));
    out.push_back(AttachmentUploadInfo{text, split_storage_path(row->storage_path).second, mime_of(*row), size_of(*row),
                                       std::move(*cached)});
  }
  return out;
}

std::expected<void, StreamError> cache_provider_ref(const store::DatabasePool& pool, const std::string& attachment_id,
                                                    const std::string& provider, const std::string& provider_ref,
                                                    const std::optional<std::string>& expires_at) {
  auto id = attachment_uuid(attachment_id);
  if (!id) return std::unexpected(id.error());
  std::optional<support::UtcTime> expiry;
  if (expires_at)
    if (auto t = support::parse_rfc3339(*expires_at)) expiry = *t;
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
  auto saved = store::upsert_upload_cache_entry(
      conn->db(),
      store::UploadCacheEntry{support::Uuid::v4(), *id, provider, provider_ref, expiry, support::system_clock().now()});
  if (!saved) return std::unexpected(StreamError::of_store(saved.error()));
  return {};
}

std::expected<AttachmentContent, StreamError> get_attachment_content(const store::DatabasePool& pool,
                                                                     const std::filesystem::path& data,
                                                                     const std::string& text) {
  auto id = attachment_uuid(text);
  if (!id) return std::unexpected(id.error());
  auto row = fetch(pool, *id);
  if (!row) return std::unexpected(row.error());
  auto [stored, original] = split_storage_path(row->storage_path);
  auto folder = attachments_dir(data);
  if (!folder) return std::unexpected(folder.error());
  auto bytes = support::read_file(*folder / std::filesystem::path(stored).filename());
  if (!bytes) return std::unexpected(StreamError::file("Failed to read attachment file", bytes.error().message()));
  return AttachmentContent{to_attachment_info(*row, original), support::base64_encode(std::string_view(*bytes))};
}

std::expected<std::vector<AttachmentInfo>, StreamError> get_attachments_for_message(const store::DatabasePool& pool,
                                                                                    const std::string& text) {
  auto turn = support::Uuid::parse(text);
  if (!turn) return std::unexpected(StreamError::invalid_id("Invalid turn ID", turn.error().message()));
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
  auto rows = store::list_turn_attachments(conn->db(), *turn);
  if (!rows) return std::unexpected(StreamError::of_store(rows.error()));
  std::vector<AttachmentInfo> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(to_attachment_info(row, split_storage_path(row.storage_path).second));
  return out;
}

// The attachments of many turns at once (a stored conversation's, when it is
// opened): one list per id, in the order given, all read together.
std::expected<std::vector<std::vector<AttachmentInfo>>, StreamError> get_attachments_for_messages(
    const store::DatabasePool& pool, const std::vector<std::string>& texts) {
  std::vector<support::Uuid> turns;
  turns.reserve(texts.size());
  for (const auto& text : texts) {
    auto turn = support::Uuid::parse(text);
    if (!turn) return std::unexpected(StreamError::invalid_id("Invalid turn ID", turn.error().message()));
    turns.push_back(*turn);
  }
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
  auto lists = store::list_attachments_of_turns(conn->db(), turns);
  if (!lists) return std::unexpected(StreamError::of_store(lists.error()));
  std::vector<std::vector<AttachmentInfo>> out(lists->size());
  for (std::size_t i = 0; i < lists->size(); ++i) {
    out[i].reserve((*lists)[i].size());
    for (const auto& row : (*lists)[i])
      out[i].push_back(to_attachment_info(row, split_storage_path(row.storage_path).second));
  }
  return out;
}

std::expected<void, StreamError> link_attachment_to_message(const store::DatabasePool& pool,
                                                            const std::string& attachment_text,
                                                            const std::string& message_text) {
  auto id = attachment_uuid(attachment_text);
  if (!id) return std::unexpected(id.error());
  auto turn_id = support::Uuid::parse(message_text);
  if (!turn_id) return std::unexpected(StreamError::invalid_id("Invalid turn ID", turn_id.error().message()));
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
  auto& db = conn->db();
  // The new owner, the row and the turn's payload change together or not at
  // all: a failure part-way must not leave the attachment without its row,
  // and a turn that does not exist is refused before anything changes.
  auto work = store::UnitOfWork::begin(db, store::UnitOfWork::Lock::Immediate);
  if (!work) return std::unexpected(StreamError::of_store(work.error()));
  auto row = store::get_attachment(db, *id);
  if (!row) return std::unexpected(StreamError::of_store(row.error()));
  auto node = store::get_turn(db, *turn_id);
  if (!node) return std::unexpected(StreamError::of_store(node.error()));
  const std::string original = split_storage_path(row->storage_path).second;
  if (auto d = delete_row(db, *id); !d) return std::unexpected(d.error());
  store::Attachment moved = *row;
  moved.owner_id = *turn_id;
  if (auto ins = store::insert_attachment(db, moved); !ins) return std::unexpected(StreamError::of_store(ins.error()));
  if (auto* payload = node->payload.turn()) {
    auto& refs = payload->user.attachments;
    const bool present = std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.id == *id; });
    if (!present) refs.push_back(store::AttachmentRef{*id, original, mime_of(*row), size_of(*row), std::nullopt});
  }
  if (auto up = store::update_turn(db, *node); !up) return std::unexpected(StreamError::of_store(up.error()));
  if (auto c = work->commit(); !c) return std::unexpected(StreamError::of_store(c.error()));
  return {};
}

std::expected<void, StreamError> delete_draft_attachment(const store::DatabasePool& pool,
                                                         const std::filesystem::path& data, const std::string& text) {
  auto id = attachment_uuid(text);
  if (!id) return std::unexpected(id.error());
  auto row = fetch(pool, *id);
  if (!row) return std::unexpected(row.error());
  if (row->owner_id != support::Uuid())
    return std::unexpected(StreamError::refused("Cannot delete attachment that is linked to a turn"));
  auto folder = attachments_dir(data);
  if (!folder) return std::unexpected(folder.error());
  const auto file = *folder / std::filesystem::path(split_storage_path(row->storage_path).first).filename();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(StreamError::file("Failed to delete attachment file", ec.message()));
  }
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
  return delete_row(conn->db(), *id);
}

std::expected<std::uint32_t, StreamError> cleanup_orphan_attachments(const store::DatabasePool& pool,
                                                                     const std::filesystem::path& data) {
  const auto now = support::system_clock().now();
  const auto cutoff = support::UtcTime::from_unix(now.unix_seconds() - 86'400, now.nanos());
  std::vector<store::Attachment> orphans;
  {
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(StreamError::of_store(conn.error()));
    auto drafts = store::list_draft_attachments_before(conn->db(), cutoff);
    if (!drafts) return std::unexpected(StreamError::of_store(drafts.error()));
    orphans = std::move(*drafts);
  }
  if (orphans.empty()) return 0u;
  auto folder = attachments_dir(data);
  if (!folder) return std::unexpected(folder.error());
  for (const auto& o : orphans) {
    std::error_code ec;
    std::filesystem::remove(*folder / std::filesystem::path(split_storage_path(o.storage_path).first).filename(), ec);
  }
  std::uint32_t removed = 0;
  auto conn = pool.get_connection();
  if (!conn) return 0u;
  for (const auto& o : orphans)
    if (delete_row(conn->db(), o.id)) ++removed;
  return removed;
}

std::expected<AttachmentInfo, StreamError> add_attachment_from_path(const store::DatabasePool& pool,
                                                                    const std::filesystem::path& data,
                                                                    const std::string& file_path) {
  std::error_code ec;
  (void)std::filesystem::status(file_path, ec);
  if (ec || !std::filesystem::exists(file_path, ec))
    return std::unexpected(StreamError::file("File not found", file_path));
  auto mime = mime_type_from_extension(file_path);
  if (!mime)
    return std::unexpected(StreamError::refused("Could not determine file type. Please drop a supported file."));
  return store_attachment_copy(pool, data, file_path, *mime);
}

template <class E>
Task<E> ready(E v) {
  co_return v;
}

// The choices of the attachment dialog, in the order it lists them.
FileDialogOptions attachment_dialog() {
  FileDialogOptions o;
  o.filters = {
      {"Supported Files",
       {"pdf", "png", "jpg", "jpeg", "gif", "webp", "txt", "md", "csv", "json", "docx", "xlsx", "pptx"}},
      {"PDF Documents", {"pdf"}},
      {"Images", {"png", "jpg", "jpeg", "gif", "webp"}},
      {"Text Files", {"txt", "md", "csv", "json"}},
      {"Office Documents", {"docx", "xlsx", "pptx"}},
  };
  return o;
}

Task<std::expected<std::optional<AttachmentInfo>, StreamError>> select_attachment(
    std::shared_ptr<store::DatabasePool> db, AppHandle app) {
  using Out = std::expected<std::optional<AttachmentInfo>, StreamError>;
  auto dialogs = app.state<DialogService>();
  if (!dialogs)
    co_return Out(std::unexpect,
                  StreamError{StreamError::Kind::Dialog, "File dialog task failed", "no dialog service is running"});
  auto chosen = co_await dialogs->open(attachment_dialog());
  if (!chosen)
    co_return Out(std::unexpect,
                  StreamError{StreamError::Kind::Dialog, "File dialog task failed", chosen.error().display()});
  if (!*chosen || (*chosen)->empty()) co_return Out(std::in_place);
  const DialogFile& file = (*chosen)->front();
  std::filesystem::path path = file.value;
  if (file.kind == DialogFile::Kind::Url) {
    auto local = file_url_to_path(file.value);
    if (!local) co_return Out(std::unexpect, StreamError::refused("Invalid file path: URL is not a valid path"));
    path = std::move(*local);
  }
  auto mime = mime_type_from_extension(path);
  if (!mime)
    co_return Out(std::unexpect,
                  StreamError::refused("Could not determine file type. Please select a supported file."));
  auto data = data_dir(app);
  if (!data) co_return Out(std::unexpect, data.error());
  auto info = store_attachment_copy(*db, *data, path, *mime);
  if (!info) co_return Out(std::unexpect, info.error());
  co_return Out(std::in_place, std::move(*info));
}

}  // namespace

std::optional<std::string> mime_type_from_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = support::ascii::lower(std::string_view(name).substr(dot + 1));
  if (!support::utf8::is_valid(ext)) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"pdf", "application/pdf"},    {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"}, {"txt", "text/plain"},        {"md", "text/markdown"},
      {"markdown", "text/markdown"}, {"csv", "text/csv"},    {"json", "application/json"}, {"docx", kAccepted[9]},
      {"xlsx", kAccepted[10]},       {"pptx", kAccepted[11]}};
  for (const auto& [e, m] : table)
    if (ext == e) return std::string(m);
  return std::nullopt;
}

std::string_view extension_for_mime_type(std::string_view mime) {
  if (mime == "text/csv") return "csv";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "text/plain") return "txt";
  if (mime == "text/markdown") return "md";
  if (mime == "application/pdf") return "pdf";
  if (mime == "application/json") return "json";
  if (mime.find("wordprocessingml") != std::string_view::npos) return "docx";
  if (mime.find("spreadsheetml") != std::string_view::npos) return "xlsx";
  if (mime.find("presentationml") != std::string_view::npos) return "pptx";
  return "bin";
}

std::string_view file_type_for_mime_type(std::string_view mime) {
  if (mime == "application/pdf") return "pdf";
  if (mime.starts_with("image/")) return "image";
  if (mime == "text/csv" || mime == "text/plain" || mime == "text/markdown") return "text";
  if (mime == "application/json") return "code";
  if (mime.find("wordprocessingml") != std::string_view::npos) return "word";
  if (mime.find("spreadsheetml") != std::string_view::npos) return "excel";
  if (mime.find("presentationml") != std::string_view::npos) return "powerpoint";
  return "unknown";
}

AttachmentInfo to_attachment_info(const store::Attachment& a, std::string original_filename) {
  const std::string mime = mime_of(a);
  return AttachmentInfo{a.id.to_string(), std::move(original_filename), mime, static_cast<std::int64_t>(size_of(a)),
                        std::string(file_type_for_mime_type(mime))};
}

std::expected<std::filesystem::path, StreamError> attachments_dir(const std::filesystem::path& data) {
  const auto dir = data / "attachments";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(data, ec);
    if (ec) return std::unexpected(StreamError::file("Failed to create attachments directory", ec.message()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(StreamError::file("Failed to create attachments directory", std::strerror(errno)));
  }
  // The user's files: readable by the user alone, also in a folder made
  // before this held.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return dir;
}

std::expected<AttachmentInfo, StreamError> store_attachment_copy(const store::DatabasePool& pool,
                                                                 const std::filesystem::path& data,
                                                                 const std::filesystem::path& source,
                                                                 const std::string& mime) {
  if (std::find(std::begin(kAccepted), std::end(kAccepted), mime) == std::end(kAccepted))
    return std::unexpected(StreamError{StreamError::Kind::Refused, "Unsupported file type", mime, std::nullopt});
  // The user named this file: a pipe, a device or a link is refused and the
  // size is checked on the opened file before anything is read.
  auto bytes = support::read_regular_file(source.string(), kMaxAttachmentBytes, support::Links::refuse);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.kind) {
      case support::FileReadError::Kind::TooLarge: {
        // The size as found (a file that grew while read is over the limit).
        struct stat st {};
        std::uint64_t size = kMaxAttachmentBytes + 1;
        if (::lstat(source.c_str(), &st) == 0)
          size = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), size);
        return std::unexpected(
            StreamError::of_store(store::StoreError::attachment_too_large(size, kMaxAttachmentBytes)));
      }
      case support::FileReadError::Kind::NotRegular:
        return std::unexpected(StreamError::file("Failed to read file", "not a regular file"));
      case support::FileReadError::Kind::Unreadable: break;
    }
    return std::unexpected(StreamError::file("Failed to read file", e.reason));
  }
  std::string original = source.filename().string();
  if (original.empty() || !support::utf8::is_valid(original)) original = "unknown";
  const auto id = support::Uuid::v4();
  const std::string stored = fmt::format("{}.{}", id.to_string(), extension_for_mime_type(mime));
  auto folder = attachments_dir(data);
  if (!folder) return std::unexpected(folder.error());
  const auto target = *folder / stored;
  // A private copy (0600), whole or not at all.
  if (auto written = support::replace_file(target, std::span<const std::uint8_t>(*bytes)); !written)
    return std::unexpected(StreamError::file("Failed to copy file to storage", written.error().message()));
  store::Attachment record{id,
                           store::AttachmentOwnerType::Turn,
                           support::Uuid(),
                           stored + "|" + original,
                           store::FileMetadata{bytes->size(), mime},
                           support::system_clock().now()};
  auto conn = pool.get_connection();
  auto inserted =
      conn ? store::insert_attachment(conn->db(), record) : store::StoreResult<void>(std::unexpected(conn.error()));
  if (!inserted) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    return std::unexpected(StreamError::of_store(inserted.error()));
  }
  return to_attachment_info(record, original);
}

void register_attachment_commands(CommandRegistry& registry) {
  using Pool = std::shared_ptr<store::DatabasePool>;
  registry.add(command(
      "get_attachment_upload_info",
      [](Pool db, std::vector<std::string> ids, std::string provider) {
        return ready(get_attachment_upload_info(*db, ids, provider));
      },
      state<store::DatabasePool>("db"), arg<std::vector<std::string>>("attachmentIds"), arg<std::string>("provider")));
  registry.add(command(
      "cache_provider_ref",
      [](Pool db, std::string id, std::string provider, std::string ref, std::optional<std::string> expires) {
        return ready(cache_provider_ref(*db, id, provider, ref, expires));
      },
      state<store::DatabasePool>("db"), arg<std::string>("attachmentId"), arg<std::string>("provider"),
      arg<std::string>("providerRef"), arg<std::optional<std::string>>("expiresAt")));
  registry.add(command("select_attachment", select_attachment, state<store::DatabasePool>("db"), app_param()));
  registry.add(command(
      "add_attachment_from_path",
      [](Pool db, std::string path, AppHandle app) -> Task<std::expected<AttachmentInfo, StreamError>> {
        auto data = data_dir(app);
        if (!data) co_return std::unexpected(data.error());
        co_return add_attachment_from_path(*db, *data, path);
      },
      state<store::DatabasePool>("db"), arg<std::string>("filePath"), app_param()));
  registry.add(command(
      "get_attachment_content",
      [](Pool db, std::string id, AppHandle app) -> Task<std::expected<AttachmentContent, StreamError>> {
        auto data = data_dir(app);
        if (!data) co_return std::unexpected(data.error());
        co_return get_attachment_content(*db, *data, id);
      },
      state<store::DatabasePool>("db"), arg<std::string>("attachmentId"), app_param()));
  registry.add(command(
      "get_attachments_for_message",
      // Answered inside the call, on the caller's thread.
      [](Pool db, std::string id) { return get_attachments_for_message(*db, id); }, state<store::DatabasePool>("db"),
      arg<std::string>("messageId")));
  registry.add(command(
      "get_attachments_for_messages",
      // On the shared runtime, like the turn list it goes with: a long
      // conversation's answer is not read on the caller's thread.
      [](Pool db,
         std::vector<std::string> ids) -> Task<std::expected<std::vector<std::vector<AttachmentInfo>>, StreamError>> {
        co_return get_attachments_for_messages(*db, ids);
      },
      state<store::DatabasePool>("db"), arg<std::vector<std::string>>("messageIds")));
  registry.add(command(
      "link_attachment_to_message",
      [](Pool db, std::string id, std::string message) { return link_attachment_to_message(*db, id, message); },
      state<store::DatabasePool>("db"), arg<std::string>("attachmentId"), arg<std::string>("messageId")));
  registry.add(command(
      "delete_draft_attachment",
      [](Pool db, std::string id, AppHandle app) -> Task<std::expected<void, StreamError>> {
        auto data = data_dir(app);
        if (!data) co_return std::unexpected(data.error());
        co_return delete_draft_attachment(*db, *data, id);
      },
      state<store::DatabasePool>("db"), arg<std::string>("attachmentId"), app_param()));
  registry.add(command(
      "cleanup_orphan_attachments",
      [](Pool db, AppHandle app) -> Task<std::expected<std::uint32_t, StreamError>> {
        auto data = data_dir(app);
        if (!data) co_return std::unexpected(data.error());
        co_return cleanup_orphan_attachments(*db, *data);
      },
      state<store::DatabasePool>("db"), app_param()));
}

}  // namespace kestrin
