#pragma once
// The stream's commands. `stream_prompt` carries one chat request from start
// to end (`run_stream_request`); `cancel_stream` sets the token of the
// running stream. The attachment commands add, show, link and remove the
// stored attachments and report and record provider upload references.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/attachments.hpp"
#include "kestrin/stream/client.hpp"
#include "kestrin/stream/request.hpp"
#include "kestrin/stream/stream_error.hpp"
#include "kestrin/stream/stream_state.hpp"
#include "support/json.hpp"

namespace kestrin {

template <>
struct ArgType<QuorvelRequest> {
  static std::string name() { return "object"; }
  static support::json::Result<QuorvelRequest> read(const support::json::Value& v) { return read_quorvel_request(v); }
};

template <>
struct ArgType<PreUploadedRefs> {
  static std::string name() { return "object"; }
  static support::json::Result<PreUploadedRefs> read(const support::json::Value& v) {
    return read_pre_uploaded_refs(v);
  }
};

// Sets the token in the slot, if any; never fails.
Task<std::expected<void, StreamError>> cancel_stream(std::shared_ptr<StreamState> state);

// Registers `stream_prompt` and `cancel_stream`. The body of `stream_prompt`
// runs on a thread of its own that its task awaits, so that a slow service
// never holds a runtime worker that `cancel_stream` and the other commands
// need.
void register_stream_commands(CommandRegistry& registry, StreamTimeouts timeouts = {});

struct AttachmentUploadInfo {
  std::string id;
  std::string originalFilename;
  std::string mimeType;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> cachedProviderRef;
  static constexpr std::string_view json_name = "AttachmentUploadInfo";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{
        field("id", &AttachmentUploadInfo::id), field("originalFilename", &AttachmentUploadInfo::originalFilename),
        field("mimeType", &AttachmentUploadInfo::mimeType), field("sizeBytes", &AttachmentUploadInfo::sizeBytes),
        field("cachedProviderRef", &AttachmentUploadInfo::cachedProviderRef, support::json::flags::write_always)};
  }
};

struct AttachmentContent {
  AttachmentInfo meta;
  std::string data;  // standard Base64
  static constexpr std::string_view json_name = "AttachmentContent";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("meta", &AttachmentContent::meta), field("data", &AttachmentContent::data)};
  }
};

// Registers the upload-reference and attachment commands. The file dialog
// of `select_attachment` is the managed DialogService's.
void register_attachment_commands(CommandRegistry& registry);

}  // namespace kestrin
