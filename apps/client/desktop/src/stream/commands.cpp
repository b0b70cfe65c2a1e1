#include "kestrin/stream/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "kestrin/plugins/dialog.hpp"
#include "kestrin/runtime/url.hpp"
#include "kestrin/stream/own_thread.hpp"
#include "store/db/node_repo.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "store/db/sidecar_repo.hpp"
#include "store/db/unit_of_work.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {

namespace {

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
    out.push_back(AttachmentUploadInfo{text, split_storage_path(row->storage_path).second, attachment_mime(*row),
                                       attachment_size(*row), std::move(*cached)});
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
    if (!present)
      refs.push_back(store::AttachmentRef{*id, original, attachment_mime(*row), attachment_size(*row), std::nullopt});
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

Task<std::expected<void, StreamError>> cancel_stream(std::shared_ptr<StreamState> state) {
  auto guard = co_await state->cancel.lock();
  if (*guard) (*guard)->cancel();
  co_return std::expected<void, StreamError>{};
}

void register_stream_commands(CommandRegistry& registry, StreamTimeouts timeouts) {
  registry.add(command(
      "stream_prompt",
      [timeouts](std::shared_ptr<StreamState> state, std::shared_ptr<store::DatabasePool> db, QuorvelRequest request,
                 std::string quorvel_url, std::optional<std::vector<std::string>> attachment_ids,
                 std::optional<std::string> provider, std::optional<std::string> auth_token,
                 std::optional<PreUploadedRefs> pre_uploaded_refs,
                 AppHandle app) -> Task<std::expected<void, StreamError>> {
        // The transfer blocks for as long as the answer lasts: off the runtime.
        auto work = [app, state, db, timeouts,
                     inputs = StreamInputs{std::move(request), std::move(quorvel_url), std::move(attachment_ids),
                                           std::move(provider), std::move(auth_token),
                                           std::move(pre_uploaded_refs)}](std::stop_token stop) mutable {
          return run_stream_request(app, *state, *db, std::move(inputs), timeouts, std::move(stop));
        };
        auto outcome = co_await run_on_own_thread<std::expected<void, StreamError>>(work);
        co_return outcome;
      },
      state<StreamState>("state"), state<store::DatabasePool>("db"), arg<QuorvelRequest>("request"),
      arg<std::string>("quorvelUrl"), arg<std::optional<std::vector<std::string>>>("attachmentIds"),
      arg<std::optional<std::string>>("provider"), arg<std::optional<std::string>>("authToken"),
      arg<std::optional<PreUploadedRefs>>("preUploadedRefs"), app_param()));
  registry.add(command("cancel_stream", &cancel_stream, state<StreamState>("state")));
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
