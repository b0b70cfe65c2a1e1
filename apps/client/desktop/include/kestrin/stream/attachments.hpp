#pragma once
// The attachments that travel with a prompt: cached provider references for
// the history, and one payload per attachment id (a cached reference, a
// reference the page obtained, inline Base64, or the program's own upload).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/stream/event.hpp"
#include "kestrin/stream/request.hpp"
#include "kestrin/stream/stream_error.hpp"
#include "kestrin/stream/upload.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

struct HistoryLookup {
  std::optional<std::vector<ChatMessage>> history;
  std::vector<std::string> uncached_ids;
};

std::expected<HistoryLookup, StreamError> lookup_cached_provider_refs(
    const store::DatabasePool& pool, const std::optional<std::vector<ChatMessage>>& history,
    const std::string& provider);

// Files lie in `attachments_dir` (created when missing). `stop` ends an
// upload of the program's own that is under way (see upload_attachment_file).
std::expected<std::vector<AttachmentPayload>, StreamError> build_attachment_payloads(
    const std::filesystem::path& attachments_dir, const store::DatabasePool& pool, const std::vector<std::string>& ids,
    const std::string& provider, const std::string& base, const std::optional<PreUploadedRefs>& pre_uploaded,
    const std::optional<std::string>& auth_token, const UploadStop& stop = {});

// Saves references the service reported in its Complete event; failures
// are logged, never returned.
void save_uploaded_refs(const store::DatabasePool& pool, const std::vector<UploadedRef>& refs);
// Drops every cached reference of the attachment; failures are logged.
void forget_cached_refs(const store::DatabasePool& pool, const std::string& attachment_id);

// "stored|original[|...]": the stored file name and the original one; a
// path without "|" is both.
std::pair<std::string, std::string> split_storage_path(const std::string& storage_path);

}  // namespace kestrin
