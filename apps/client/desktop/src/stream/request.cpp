#include "kestrin/stream/request.hpp"

#include "stream/json_read.hpp"

namespace kestrin {

namespace json = support::json;
using namespace stream_json;

namespace {

Result<HistoryAttachment> history_attachment(const Buffered& b) {
  HistoryAttachment a;
  std::vector<FieldSpec> f{
      {"id", {}, true, into(a.id, read_string)},
      {"originalFilename", {}, false, into(a.originalFilename, read_string)},
      {"mimeType", {}, true, into(a.mimeType, read_string)},
      {"providerRef", {}, false, into(a.providerRef, read_string)},
      {"sizeBytes", {}, false, into(a.sizeBytes, read_i64)},
      {"fileType", {}, false, into(a.fileType, read_string)},
  };
  if (auto r = read_record(b, "struct HistoryAttachment", f); !r) return std::unexpected(r.error());
  return a;
}

Result<ChatMessage> chat_message(const Buffered& b) {
  ChatMessage m;
  std::vector<FieldSpec> f{
      {"role", {}, true, into(m.role, read_string)},
      {"content", {}, true, into(m.content, read_string)},
      {"attachments",
       {},
       false,
       into(m.attachments, [](const Buffered& x) { return read_list<HistoryAttachment>(x, history_attachment); })},
  };
  if (auto r = read_record(b, "struct ChatMessage", f); !r) return std::unexpected(r.error());
  return m;
}

Result<QuorvelContext> quorvel_context(const Buffered& b) {
  QuorvelContext c;
  std::vector<FieldSpec> f{
      {"snapshot",
       {},
       true,
       into(c.snapshot, [](const Buffered& x) -> Result<json::Value> { return json::to_value(x); })},
      {"history",
       {},
       false,
       into(c.history, [](const Buffered& x) { return read_list<ChatMessage>(x, chat_message); })},
      {"external", {}, false, into(c.external, read_string)},
  };
  if (auto r = read_record(b, "struct QuorvelContext", f); !r) return std::unexpected(r.error());
  return c;
}

Result<QuorvelOptions> quorvel_options(const Buffered& b) {
  QuorvelOptions o;
  std::vector<FieldSpec> f{
      {"maxConcurrentL2", {}, false, into(o.maxConcurrentL2, read_u32)},
      {"l2TimeoutMs", {}, false, into(o.l2TimeoutMs, read_u32)},
  };
  if (auto r = read_record(b, "struct QuorvelOptions", f); !r) return std::unexpected(r.error());
  return o;
}

Result<AttachmentPayload> attachment_payload(const Buffered& b) {
  AttachmentPayload p;
  std::vector<FieldSpec> f{
      {"id", {}, true, into(p.id, read_string)},
      {"filename", {}, true, into(p.filename, read_string)},
      {"mimeType", {}, true, into(p.mimeType, read_string)},
      {"data", {}, false, into(p.data, read_string)},
      {"providerRef", {}, false, into(p.providerRef, read_string)},
      {"needsUpload", {}, true, into(p.needsUpload, read_bool)},
  };
  if (auto r = read_record(b, "struct AttachmentPayload", f); !r) return std::unexpected(r.error());
  return p;
}

Result<WebContext> web_context(const Buffered& b) {
  WebContext w;
  std::vector<FieldSpec> f{
      {"enabled", {}, true, into(w.enabled, read_bool)},
      {"urls", {}, false, into(w.urls, [](const Buffered& x) { return read_list<std::string>(x, read_string); })},
      {"searchQuery", {}, false, into(w.searchQuery, read_string)},
      {"maxPages", {}, false, into(w.maxPages, read_u32)},
  };
  if (auto r = read_record(b, "struct WebContext", f); !r) return std::unexpected(r.error());
  return w;
}

Result<QuorvelRequest> quorvel_request(const Buffered& b) {
  QuorvelRequest q;
  std::vector<FieldSpec> f{
      {"prompt", {}, true, into(q.prompt, read_string)},
      {"chatId", "sessionId", false, into(q.chatId, read_string)},
      {"provider", {}, false, into(q.provider, read_string)},
      {"l1Model", "model", false, into(q.l1Model, read_string)},
      {"context", {}, true, into(q.context, quorvel_context)},
      {"options", {}, false, into(q.options, quorvel_options)},
      {"attachments",
       {},
       false,
       into(q.attachments, [](const Buffered& x) { return read_list<AttachmentPayload>(x, attachment_payload); })},
      {"isNewChat", {}, false, into(q.isNewChat, read_bool)},
      {"webContext", {}, false, into(q.webContext, web_context)},
      {"mcp", {}, false, into(q.mcp, read_bool)},
  };
  if (auto r = read_record(b, "struct QuorvelRequest", f); !r) return std::unexpected(r.error());
  return q;
}

Result<PreUploadedRef> pre_uploaded_ref(const Buffered& b) {
  PreUploadedRef p;
  std::vector<FieldSpec> f{
      {"providerRef", {}, true, into(p.providerRef, read_string)},
      {"expiresAt", {}, false, into(p.expiresAt, read_string)},
  };
  if (auto r = read_record(b, "struct PreUploadedRef", f); !r) return std::unexpected(r.error());
  return p;
}

void opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

void history_attachment(json::Writer& w, const HistoryAttachment& a) {
  w.begin_object();
  w.key("id");
  w.string(a.id);
  opt_string(w, "originalFilename", a.originalFilename);
  w.key("mimeType");
  w.string(a.mimeType);
  opt_string(w, "providerRef", a.providerRef);
  if (a.sizeBytes) {
    w.key("sizeBytes");
    w.i64(*a.sizeBytes);
  }
  opt_string(w, "fileType", a.fileType);
  w.end_object();
}

void nullable_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

Result<QuorvelRequest> read_quorvel_request(const json::Value& v) {
  return quorvel_request(json::to_buffered(v));
}
Result<ChatMessage> read_chat_message(const json::Value& v) {
  return chat_message(json::to_buffered(v));
}
Result<PreUploadedRef> read_pre_uploaded_ref(const json::Value& v) {
  return pre_uploaded_ref(json::to_buffered(v));
}

Result<PreUploadedRefs> read_pre_uploaded_refs(const json::Value& v) {
  const auto* o = v.if_object();
  if (o == nullptr)
    return std::unexpected(JsonReadError(json::messages::invalid_type(json::messages::describe(v), "a map")));
  PreUploadedRefs out;
  for (const auto& [id, value] : *o) {
    auto r = read_pre_uploaded_ref(value);
    if (!r) return std::unexpected(r.error());
    out.emplace(id, std::move(*r));
  }
  return out;
}

void write_chat_message(json::Writer& w, const ChatMessage& m) {
  w.begin_object();
  w.key("role");
  w.string(m.role);
  w.key("content");
  w.string(m.content);
  if (m.attachments) {
    w.key("attachments");
    w.begin_array();
    for (const auto& a : *m.attachments) history_attachment(w, a);
    w.end_array();
  }
  w.end_object();
}

void write_quorvel_request(json::Writer& w, const QuorvelRequest& q) {
  w.begin_object();
  w.key("prompt");
  w.string(q.prompt);
  opt_string(w, "chatId", q.chatId);
  opt_string(w, "provider", q.provider);
  opt_string(w, "l1Model", q.l1Model);
  w.key("context");
  w.begin_object();
  w.key("snapshot");
  w.value(q.context.snapshot);
  if (q.context.history) {
    w.key("history");
    w.begin_array();
    for (const auto& m : *q.context.history) write_chat_message(w, m);
    w.end_array();
  }
  opt_string(w, "external", q.context.external);
  w.end_object();
  if (q.options) {
    w.key("options");
    w.begin_object();
    if (q.options->maxConcurrentL2) {
      w.key("maxConcurrentL2");
      w.u64(*q.options->maxConcurrentL2);
    }
    if (q.options->l2TimeoutMs) {
      w.key("l2TimeoutMs");
      w.u64(*q.options->l2TimeoutMs);
    }
    w.end_object();
  }
  if (q.attachments) {
    w.key("attachments");
    w.begin_array();
    for (const auto& p : *q.attachments) {
      w.begin_object();
      w.key("id");
      w.string(p.id);
      w.key("filename");
      w.string(p.filename);
      w.key("mimeType");
      w.string(p.mimeType);
      nullable_string(w, "data", p.data);
      nullable_string(w, "providerRef", p.providerRef);
      w.key("needsUpload");
      w.boolean(p.needsUpload);
      w.end_object();
    }
    w.end_array();
  }
  if (q.isNewChat) {
    w.key("isNewChat");
    w.boolean(*q.isNewChat);
  }
  if (q.webContext) {
    w.key("webContext");
    w.begin_object();
    w.key("enabled");
    w.boolean(q.webContext->enabled);
    if (q.webContext->urls) {
      w.key("urls");
      w.begin_array();
      for (const auto& u : *q.webContext->urls) w.string(u);
      w.end_array();
    }
    opt_string(w, "searchQuery", q.webContext->searchQuery);
    if (q.webContext->maxPages) {
      w.key("maxPages");
      w.u64(*q.webContext->maxPages);
    }
    w.end_object();
  }
  if (q.mcp) {
    w.key("mcp");
    w.begin_object();
    w.key("enabled");
    w.boolean(*q.mcp);
    w.end_object();
  }
  w.end_object();
}

std::string write_quorvel_request(const QuorvelRequest& q) {
  std::string out;
  json::Writer w(out);
  write_quorvel_request(w, q);
  return out;
}

std::vector<ChatMessage> clone_chat_history(const std::vector<ChatMessage>& history) {
  return history;
}

}  // namespace kestrin
