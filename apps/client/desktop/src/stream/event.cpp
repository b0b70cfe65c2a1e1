#include "kestrin/stream/event.hpp"

#include "kestrin/runtime/app.hpp"
#include "stream/json_read.hpp"
#include "support/unicode.hpp"

namespace kestrin {

namespace json = support::json;
using namespace stream_json;

namespace {

enum class FieldType { String, U32, Bool, Object, Components, Stats, UploadedRefs, Arguments };

struct FieldDef {
  std::string_view key;
  std::string_view alt;
  FieldType type;
};

struct KindDef {
  std::vector<FieldDef> fields;
};

const std::array<KindDef, 14>& kinds() {
  using T = FieldType;
  static const std::array<KindDef, 14> table{{
      {{{"text", {}, T::String}}},
      {{{"text", {}, T::String}}},
      {{{"index", {}, T::U32}}},
      {{{"index", {}, T::U32}, {"componentType", "component_type", T::String}}},
      {{{"index", {}, T::U32}, {"props", {}, T::Object}}},
      {{{"index", {}, T::U32}, {"componentType", "component_type", T::String}, {"props", {}, T::Object}}},
      {{{"index", {}, T::U32}, {"chunk", {}, T::String}, {"totalLength", "total_length", T::U32}}},
      {{{"index", {}, T::U32}, {"content", {}, T::String}}},
      {{{"index", {}, T::U32}, {"components", {}, T::Components}}},
      {{{"stats", {}, T::Stats}, {"uploadedRefs", "uploaded_refs", T::UploadedRefs}}},
      {{{"message", {}, T::String}, {"context", {}, T::String}, {"recoverable", {}, T::Bool}}},
      {{{"title", {}, T::String}}},
      {{{"toolName", "tool_name", T::String},
        {"toolCallId", "tool_call_id", T::String},
        {"arguments", {}, T::Arguments}}},
      {{{"toolCallId", "tool_call_id", T::String}, {"success", {}, T::Bool}, {"content", {}, T::String}}},
  }};
  return table;
}

Result<ParsedComponent> parsed_component(const Buffered& b) {
  ParsedComponent c;
  std::vector<FieldSpec> f{
      {"componentType", "component_type", true, into(c.componentType, read_string)},
      {"props", {}, true, into(c.props, read_object_value)},
      {"content", {}, true, into(c.content, read_string)},
  };
  if (auto r = read_record(b, "struct ParsedComponent", f); !r) return std::unexpected(r.error());
  return c;
}

Result<StreamStats> stream_stats(const Buffered& b) {
  StreamStats s;
  std::vector<FieldSpec> f{
      {"totalSections", "total_sections", true, into(s.totalSections, read_u32)},
      {"totalComponents", "total_components", true, into(s.totalComponents, read_u32)},
      {"durationMs", "duration_ms", true, into(s.durationMs, read_u32)},
  };
  if (auto r = read_record(b, "struct StreamStats", f); !r) return std::unexpected(r.error());
  return s;
}

Result<UploadedRef> uploaded_ref(const Buffered& b) {
  UploadedRef u;
  std::vector<FieldSpec> f{
      {"attachmentId", {}, true, into(u.attachmentId, read_string)},
      {"provider", {}, true, into(u.provider, read_string)},
      {"providerRef", {}, true, into(u.providerRef, read_string)},
      {"expiresAt", {}, false, into(u.expiresAt, read_string)},
  };
  if (auto r = read_record(b, "struct UploadedRef", f); !r) return std::unexpected(r.error());
  return u;
}

Result<StreamField> read_field(FieldType type, const Buffered& b) {
  auto wrap = [](auto r) -> Result<StreamField> {
    if (!r) return std::unexpected(r.error());
    return StreamField(std::move(*r));
  };
  switch (type) {
    case FieldType::String: return wrap(read_string(b));
    case FieldType::U32: return wrap(read_u32(b));
    case FieldType::Bool: return wrap(read_bool(b));
    case FieldType::Object:
    case FieldType::Arguments: return wrap(read_object_value(b));
    case FieldType::Components: return wrap(read_list<ParsedComponent>(b, parsed_component));
    case FieldType::Stats: return wrap(stream_stats(b));
    case FieldType::UploadedRefs: {
      auto r = read_list<UploadedRef>(b, uploaded_ref);
      if (!r) return std::unexpected(r.error());
      return StreamField(std::optional<std::vector<UploadedRef>>(std::move(*r)));
    }
  }
  return std::unexpected(JsonReadError("unreachable"));
}

AppError serialization(const JsonReadError& e) {
  return AppError::from_json_error(e);
}

void write_object(json::Writer& w, const json::Object& o) {
  w.value(json::Value(o));
}

void write_field(json::Writer& w, const StreamField& f) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) w.string(v);
        else if constexpr (std::is_same_v<V, std::uint32_t>) w.u64(v);
        else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
        else if constexpr (std::is_same_v<V, json::Object>) write_object(w, v);
        else if constexpr (std::is_same_v<V, std::vector<ParsedComponent>>) {
          w.begin_array();
          for (const auto& c : v) {
            w.begin_object();
            w.key("componentType");
            w.string(c.componentType);
            w.key("props");
            write_object(w, c.props);
            w.key("content");
            w.string(c.content);
            w.end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<V, StreamStats>) {
          w.begin_object();
          w.key("totalSections");
          w.u64(v.totalSections);
          w.key("totalComponents");
          w.u64(v.totalComponents);
          w.key("durationMs");
          w.u64(v.durationMs);
          w.end_object();
        } else {
          w.begin_array();
          for (const auto& u : *v) {
            w.begin_object();
            w.key("attachmentId");
            w.string(u.attachmentId);
            w.key("provider");
            w.string(u.provider);
            w.key("providerRef");
            w.string(u.providerRef);
            w.key("expiresAt");
            if (u.expiresAt) w.string(*u.expiresAt);
            else w.null();
            w.end_object();
          }
          w.end_array();
        }
      },
      f);
}

}  // namespace

const std::vector<UploadedRef>* QuorvelStreamEvent::uploaded_refs() const {
  if (kind != StreamEventKind::Complete || fields.size() < 2) return nullptr;
  const auto& refs = std::get<std::optional<std::vector<UploadedRef>>>(fields[1]);
  return refs ? &*refs : nullptr;
}
const std::string& QuorvelStreamEvent::error_message() const {
  return std::get<std::string>(fields.at(0));
}
const std::string& QuorvelStreamEvent::error_context() const {
  return std::get<std::string>(fields.at(1));
}
bool QuorvelStreamEvent::error_recoverable() const {
  return std::get<bool>(fields.at(2));
}

QuorvelStreamEvent QuorvelStreamEvent::own_error(std::string message, std::string context) {
  return {StreamEventKind::Error, {std::move(message), std::move(context), false}};
}

std::expected<std::optional<QuorvelStreamEvent>, AppError> parse_quorvel_stream_event(std::string_view line) {
  const auto text = support::unicode::trim(line);
  if (text.empty()) return std::optional<QuorvelStreamEvent>{};
  auto parsed = json::parse_buffered(text);
  if (!parsed) return std::unexpected(serialization(parsed.error()));
  const auto* members = std::get_if<Buffered::Members>(&parsed->storage());
  if (members == nullptr)
    return std::unexpected(serialization(type_error(*parsed, "internally tagged enum QuorvelStreamEvent")));

  const Buffered* tag = nullptr;
  for (const auto& [key, value] : *members) {
    if (key != "type") continue;
    if (tag != nullptr) return std::unexpected(serialization(JsonReadError(json::messages::duplicate_field("type"))));
    tag = &value;
  }
  if (tag == nullptr) return std::unexpected(serialization(JsonReadError(json::messages::missing_field("type"))));
  const auto* name = std::get_if<std::string>(&tag->storage());
  if (name == nullptr) return std::unexpected(serialization(type_error(*tag, "variant identifier")));
  std::size_t kind_index = kStreamEventNames.size();
  for (std::size_t i = 0; i < kStreamEventNames.size(); ++i)
    if (kStreamEventNames[i] == *name) kind_index = i;
  if (kind_index == kStreamEventNames.size())
    return std::unexpected(serialization(JsonReadError(json::messages::unknown_variant(*name, kStreamEventNames))));

  const auto& def = kinds()[kind_index];
  std::vector<std::optional<StreamField>> slots(def.fields.size());
  std::vector<bool> filled(def.fields.size(), false);
  for (const auto& [key, value] : *members) {
    if (key == "type") continue;
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      const auto& f = def.fields[i];
      if (key != f.key && (f.alt.empty() || key != f.alt)) continue;
      if (filled[i]) return std::unexpected(serialization(JsonReadError(json::messages::duplicate_field(f.key))));
      filled[i] = true;
      if (f.type == FieldType::UploadedRefs && is_null(value)) {
        slots[i] = StreamField(std::optional<std::vector<UploadedRef>>{});
        break;
      }
      auto r = read_field(f.type, value);
      if (!r) return std::unexpected(serialization(r.error()));
      slots[i] = std::move(*r);
      break;
    }
  }
  QuorvelStreamEvent event;
  event.kind = static_cast<StreamEventKind>(kind_index);
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (!slots[i]) {
      const auto type = def.fields[i].type;
      if (type == FieldType::UploadedRefs) slots[i] = StreamField(std::optional<std::vector<UploadedRef>>{});
      else if (type == FieldType::Arguments) slots[i] = StreamField(json::Object{});
      else return std::unexpected(serialization(JsonReadError(json::messages::missing_field(def.fields[i].key))));
    }
    event.fields.push_back(std::move(*slots[i]));
  }
  return std::optional<QuorvelStreamEvent>(std::move(event));
}

std::string write_quorvel_stream_event(const QuorvelStreamEvent& event) {
  std::string out;
  json::Writer w(out);
  const auto index = static_cast<std::size_t>(event.kind);
  const auto& def = kinds()[index];
  w.begin_object();
  w.key("type");
  w.string(kStreamEventNames[index]);
  for (std::size_t i = 0; i < def.fields.size() && i < event.fields.size(); ++i) {
    if (def.fields[i].type == FieldType::UploadedRefs &&
        !std::get<std::optional<std::vector<UploadedRef>>>(event.fields[i]))
      continue;
    w.key(def.fields[i].key);
    write_field(w, event.fields[i]);
  }
  w.end_object();
  return out;
}

void emit_quorvel_stream_event(const AppHandle& app, const QuorvelStreamEvent& event) {
  app.emit(kQuorvelStreamEvent, write_quorvel_stream_event(event));
}

}  // namespace kestrin
