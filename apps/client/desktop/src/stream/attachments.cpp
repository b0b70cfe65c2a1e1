#include "kestrin/stream/attachments.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrin/runtime/log.hpp"
#include "kestrin/stream/upload.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "store/db/sidecar_repo.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace kestrin {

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

namespace log = support::log;

std::optional<support::UtcTime> expiry(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = support::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

store::StoreResult<void> cache_ref(const store::DatabasePool& pool, const support::Uuid& attachment,
                                   const std::string& provider, const std::string& ref,
                                   const std::optional<std::string>& expires_at) {
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(conn.error());
  store::UploadCacheEntry entry{support::Uuid::v4(),          attachment, provider, ref, expiry(expires_at),
                                support::system_clock().now()};
  return store::upsert_upload_cache_entry(conn->db(), entry);
}

std::expected<std::string, StreamError> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return std::unexpected(StreamError::file("Attachment file not found", path.string()));
  auto bytes = support::read_file(path);
  if (!bytes)
    return std::unexpected(StreamError::file(fmt::format("Failed to read attachment file '{}'", path.string()),
                                             bytes.error().opened ? "read error" : "cannot open"));
  return std::move(*bytes);
}

}  // namespace

std::pair<std::string, std::string> split_storage_path(const std::string& storage_path) {
  const auto bar = storage_path.find('|');
  if (bar == std::string::npos) return {storage_path, storage_path};
  const auto second_end = storage_path.find('|', bar + 1);
  return {storage_path.substr(0, bar),
          storage_path.substr(bar + 1, second_end == std::string::npos ? std::string::npos : second_end - bar - 1)};
}

std::expected<HistoryLookup, StreamError> lookup_cached_provider_refs(
    const store::DatabasePool& pool, const std::optional<std::vector<ChatMessage>>& history,
    const std::string& provider) {
  HistoryLookup out;
  if (!history) return out;
  out.history.emplace();
  for (const auto& message : *history) {
    if (message.role != "user" || !message.attachments) {
      out.history->push_back(message);
      continue;
    }
    ChatMessage rebuilt{message.role, message.content, std::nullopt};
    std::vector<HistoryAttachment> list;
    for (const auto& a : *message.attachments) {
      auto id = support::Uuid::parse(a.id);
      if (!id) return std::unexpected(StreamError::invalid_id("Invalid attachment ID", id.error().message()));
      auto conn = pool.get_connection();
      if (!conn) return std::unexpected(StreamError::of_store(conn.error(), "Failed to check provider ref"));
      auto cached = store::get_upload_cache_entry(conn->db(), *id, provider);
      if (!cached) return std::unexpected(StreamError::of_store(cached.error(), "Failed to check provider ref"));
      HistoryAttachment copy = a;
      copy.providerRef = *cached;
      if (!*cached) out.uncached_ids.push_back(a.id);
      list.push_back(std::move(copy));
    }
    if (!list.empty()) rebuilt.attachments = std::move(list);
    out.history->push_back(std::move(rebuilt));
  }
  return out;
}

std::expected<std::vector<AttachmentPayload>, StreamError> build_attachment_payloads(
    const std::filesystem::path& attachments_dir, const store::DatabasePool& pool, const std::vector<std::string>& ids,
    const std::string& provider, const std::string& base, const std::optional<PreUploadedRefs>& pre_uploaded,
    const std::optional<std::string>& auth_token, const UploadStop& stop) {
  log::writef(channel::streamer_attachments, "Building payloads for {} attachment(s), provider={}", ids.size(),
              provider);
  log::writef(channel::streamer_attachments, "pre_uploaded_refs count: {}", pre_uploaded ? pre_uploaded->size() : 0);
  std::error_code ec;
  std::filesystem::create_directories(attachments_dir, ec);
  if (ec) return std::unexpected(StreamError::file("Failed to create attachments directory", ec.message()));
  log::writef(channel::streamer_attachments, "Attachments dir: {}", attachments_dir.string());

  std::vector<AttachmentPayload> payloads;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const std::string& id_text = ids[n];
    log::writef(channel::streamer_attachments, "[{}/{}] Processing attachment: {}", n + 1, ids.size(), id_text);
    auto id = support::Uuid::parse(id_text);
    if (!id)
      return std::unexpected(
          StreamError::invalid_id(fmt::format("Invalid attachment ID {}", id_text), id.error().message()));
    std::optional<std::string> cached;
    store::Attachment record;
    {
      auto conn = pool.get_connection();
      const std::string lead = fmt::format("Failed to fetch attachment {}", id_text);
      if (!conn) return std::unexpected(StreamError::of_store(conn.error(), lead));
      auto row = store::get_attachment(conn->db(), *id);
      if (!row) return std::unexpected(StreamError::of_store(row.error(), lead));
      auto c = store::get_upload_cache_entry(conn->db(), *id, provider);
      if (!c) return std::unexpected(StreamError::of_store(c.error(), lead));
      record = std::move(*row);
      cached = std::move(*c);
    }
    log::writef(channel::streamer_attachments, "  DB record: storage_path='{}', has_metadata={}", record.storage_path,
                record.file_metadata.has_value());
    log::writef(channel::streamer_attachments, "  Cached provider ref: {}",
                cached ? fmt::format("Some(\"{}\")", *cached) : "None");
    auto [stored, original] = split_storage_path(record.storage_path);
    const std::string mime = record.file_metadata ? record.file_metadata->mime : "application/octet-stream";
    log::writef(channel::streamer_attachments, "  stored_filename='{}', original_filename='{}'", stored, original);
    log::writef(channel::streamer_attachments, "  mime_type='{}'", mime);
    AttachmentPayload p{id_text, original, mime, std::nullopt, std::nullopt, false};

    const PreUploadedRef* pre = nullptr;
    if (pre_uploaded)
      if (auto it = pre_uploaded->find(id_text); it != pre_uploaded->end()) pre = &it->second;
    // The stored name comes from the store; it must not lead out of the folder.
    const std::filesystem::path file = attachments_dir / std::filesystem::path(stored).filename();

    if (cached) {
      log::writef(channel::streamer_attachments, "  -> Using cached ref: {}", *cached);
      p.providerRef = *cached;
    } else if (pre != nullptr && pre->providerRef == "__inline__") {
      log::writef(channel::streamer_attachments,
                  "  -> Provider doesn't support upload for this MIME type, sending as base64 inline");
      auto bytes = read_file(file);
      if (!bytes) return std::unexpected(bytes.error());
      p.data = support::base64_encode(std::string_view(*bytes));
      p.needsUpload = true;
      log::writef(channel::streamer_attachments, "  -> Inline base64: {} bytes -> {} chars", bytes->size(),
                  p.data->size());
    } else if (pre != nullptr) {
      log::writef(channel::streamer_attachments, "  -> Using pre-uploaded ref from frontend: {}", pre->providerRef);
      if (auto saved = cache_ref(pool, *id, provider, pre->providerRef, pre->expiresAt); !saved)
        log::writef(channel::streamer_attachments_err, "  Warning: Failed to cache provider ref: {}",
                    saved.error().display());
      else log::writef(channel::streamer_attachments, "  -> Cached pre-uploaded ref for future use");
      p.providerRef = pre->providerRef;
    } else {
      log::writef(channel::streamer_attachments, "  -> No cached or pre-uploaded ref, uploading the file ourselves: {}",
                  file.string());
      auto bytes = read_file(file);
      if (!bytes) return std::unexpected(bytes.error());
      log::writef(channel::streamer_attachments, "  -> File size: {} bytes, uploading via /upload endpoint...",
                  bytes->size());
      auto uploaded = upload_attachment_file(*bytes, base, original, mime, provider, auth_token, stop);
      if (!uploaded) return std::unexpected(uploaded.error());
      if (auto saved = cache_ref(pool, *id, provider, uploaded->provider_ref, uploaded->expires_at); !saved)
        log::writef(channel::streamer_attachments_err, "  Warning: Failed to cache provider ref: {}",
                    saved.error().display());
      else log::writef(channel::streamer_attachments, "  -> Cached provider ref for future use");
      p.providerRef = uploaded->provider_ref;
    }
    payloads.push_back(std::move(p));
  }
  std::size_t with_refs = 0;
  std::size_t inline_count = 0;
  for (const auto& p : payloads) {
    with_refs += p.providerRef ? 1 : 0;
    inline_count += p.needsUpload ? 1 : 0;
  }
  log::writef(channel::streamer_attachments, "Built {} payloads: {} with refs, {} needing upload", payloads.size(),
              with_refs, inline_count);
  return payloads;
}

void save_uploaded_refs(const store::DatabasePool& pool, const std::vector<UploadedRef>& refs) {
  log::writef(channel::streamer, "Stream completed with {} uploaded refs to cache", refs.size());
  for (const auto& ref : refs) {
    log::writef(channel::streamer, "  - Saving ref: attachment_id={}, provider={}, expires_at={}", ref.attachmentId,
                ref.provider, ref.expiresAt ? fmt::format("Some(\"{}\")", *ref.expiresAt) : "None");
    auto id = support::Uuid::parse(ref.attachmentId);
    if (!id) {
      log::writef(channel::streamer_err, "    Invalid attachment ID {}: {}", ref.attachmentId, id.error().message());
      continue;
    }
    auto conn = pool.get_connection();
    const auto entry_id = support::Uuid::v4();
    const auto expires = expiry(ref.expiresAt);
    store::StoreResult<void> saved =
        conn ? store::upsert_upload_cache_entry(
                   conn->db(), store::UploadCacheEntry{entry_id, *id, ref.provider, ref.providerRef, expires,
                                                       support::system_clock().now()})
             : std::unexpected(conn.error());
    if (!saved) {
      log::writef(channel::streamer_err, "    Failed to save provider ref for attachment {}: {}", ref.attachmentId,
                  saved.error().display());
      continue;
    }
    log::writef(channel::streamer, "    Saved provider ref: id={}, expires_at={}", entry_id.to_string(),
                expires ? fmt::format("Some({})", support::format_rfc3339(*expires)) : "None");
  }
}

void forget_cached_refs(const store::DatabasePool& pool, const std::string& attachment_id) {
  log::writef(channel::streamer, "  - Deleting invalid ref for attachment: {}", attachment_id);
  auto id = support::Uuid::parse(attachment_id);
  if (!id) return;
  auto conn = pool.get_connection();
  if (!conn) {
    log::writef(channel::streamer_err, "    Failed to delete provider ref: {}", conn.error().display());
    return;
  }
  if (auto r = store::delete_upload_cache_entries(conn->db(), *id); !r)
    log::writef(channel::streamer_err, "    Failed to delete provider ref: {}", r.error().display());
}

std::string attachment_mime(const store::Attachment& a) {
  return a.file_metadata ? a.file_metadata->mime : std::string("application/octet-stream");
}
std::uint64_t attachment_size(const store::Attachment& a) {
  return a.file_metadata ? a.file_metadata->size : 0;
}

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
  const std::string mime = attachment_mime(a);
  return AttachmentInfo{a.id.to_string(), std::move(original_filename), mime,
                        static_cast<std::int64_t>(attachment_size(a)), std::string(file_type_for_mime_type(mime))};
}

std::expected<std::filesystem::path, StreamError> attachments_dir(const std::filesystem::path& data) {
  auto dir = data / "attachments";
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

}  // namespace kestrin
