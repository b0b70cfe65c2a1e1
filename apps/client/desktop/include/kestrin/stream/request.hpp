#pragma once
// The body of one streamed chat request and its parts. Readers accept what
// the page sends ("sessionId" for chatId, "model" for l1Model, a bare boolean
// for mcp); the writer produces what the service receives, keys in a fixed
// order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kestrin {

struct HistoryAttachment {
  std::string id;
  std::optional<std::string> originalFilename;
  std::string mimeType;
  std::optional<std::string> providerRef;
  std::optional<std::int64_t> sizeBytes;
  std::optional<std::string> fileType;
  friend bool operator==(const HistoryAttachment&, const HistoryAttachment&) = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<HistoryAttachment>> attachments;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct QuorvelContext {
  support::json::Value snapshot;
  std::optional<std::vector<ChatMessage>> history;
  std::optional<std::string> external;
  friend bool operator==(const QuorvelContext&, const QuorvelContext&) = default;
};

struct QuorvelOptions {
  std::optional<std::uint32_t> maxConcurrentL2;
  std::optional<std::uint32_t> l2TimeoutMs;
  friend bool operator==(const QuorvelOptions&, const QuorvelOptions&) = default;
};

struct AttachmentPayload {
  std::string id;
  std::string filename;
  std::string mimeType;
  std::optional<std::string> data;  // standard Base64 of the file
  std::optional<std::string> providerRef;
  bool needsUpload = false;
  friend bool operator==(const AttachmentPayload&, const AttachmentPayload&) = default;
};

struct WebContext {
  bool enabled = false;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::string> searchQuery;
  std::optional<std::uint32_t> maxPages;
  friend bool operator==(const WebContext&, const WebContext&) = default;
};

struct QuorvelRequest {
  std::string prompt;
  std::optional<std::string> chatId;
  std::optional<std::string> provider;
  std::optional<std::string> l1Model;
  QuorvelContext context;
  std::optional<QuorvelOptions> options;
  std::optional<std::vector<AttachmentPayload>> attachments;
  std::optional<bool> isNewChat;
  std::optional<WebContext> webContext;
  std::optional<bool> mcp;
  friend bool operator==(const QuorvelRequest&, const QuorvelRequest&) = default;
};

// A reference the page obtained by uploading a file itself; providerRef may
// be the marker "__inline__", which asks for inline data instead.
struct PreUploadedRef {
  std::string providerRef;
  std::optional<std::string> expiresAt;
  friend bool operator==(const PreUploadedRef&, const PreUploadedRef&) = default;
};

using PreUploadedRefs = std::map<std::string, PreUploadedRef, std::less<>>;

// Readers of the records from a parsed JSON value. Errors carry the reader's
// message ("missing field `context`", "duplicate field `chatId`", ...).
support::json::Result<QuorvelRequest> read_quorvel_request(const support::json::Value& v);
support::json::Result<ChatMessage> read_chat_message(const support::json::Value& v);
support::json::Result<PreUploadedRef> read_pre_uploaded_ref(const support::json::Value& v);
support::json::Result<PreUploadedRefs> read_pre_uploaded_refs(const support::json::Value& v);

// The compact JSON body sent to the service.
std::string write_quorvel_request(const QuorvelRequest& request);
// The same, indented, for nothing but diagnostics.
void write_quorvel_request(support::json::Writer& w, const QuorvelRequest& request);
void write_chat_message(support::json::Writer& w, const ChatMessage& message);

// A deep copy of a history list.
std::vector<ChatMessage> clone_chat_history(const std::vector<ChatMessage>& history);

}  // namespace kestrin
