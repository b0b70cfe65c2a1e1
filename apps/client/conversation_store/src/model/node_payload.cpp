#include "store/model/node_payload.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace store {
namespace {

namespace json = support::json;

constexpr std::string_view kExpectedPayload = "adjacently tagged enum NodePayload";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kDataKey = "data";

json::Result<NodeType> read_payload_tag(json::Source& s) {
  const auto& names = json::EnumNames<NodeType>::names;
  auto name = s.read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == *name) return static_cast<NodeType>(k);
  return std::unexpected(s.data_error(json::messages::unknown_variant(*name, names)));
}

json::Result<NodePayload> read_data(json::Source& s, NodeType type) {
  if (type == NodeType::turn) {
    auto turn = json::Codec<TurnPayload>::read(s);
    if (!turn) return std::unexpected(turn.error());
    return NodePayload(std::move(*turn));
  }
  auto system = json::Codec<SystemPayload>::read(s);
  if (!system) return std::unexpected(system.error());
  return NodePayload(std::move(*system));
}

// "data" met before "type" was held back as a buffered value; read it now
// that the variant is known. A text reader adds the position it reached.
json::Result<NodePayload> read_held(json::Source& s, const json::Buffered& held, NodeType type) {
  json::BufferedSource source(held);
  auto out = read_data(source, type);
  if (!out) return std::unexpected(s.data_error(out.error().message()));
  return out;
}

json::Result<NodePayload> read_array_form(json::Source& s) {
  auto more = s.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) {
    s.close_quietly(json::StructForm::Seq);
    return std::unexpected(s.data_error(json::messages::invalid_length(0, kExpectedPayload)));
  }
  auto tag = read_payload_tag(s);
  if (!tag) return std::unexpected(tag.error());
  more = s.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) {
    s.close_quietly(json::StructForm::Seq);
    return std::unexpected(s.data_error(json::messages::invalid_length(1, kExpectedPayload)));
  }
  auto data = read_data(s, *tag);
  if (!data) return data;
  if (auto r = s.end_struct_array(2); !r) return std::unexpected(r.error());
  return data;
}

json::Result<NodePayload> read_object_form(json::Source& s) {
  std::optional<NodeType> tag;
  std::optional<NodePayload> data;
  std::optional<json::Buffered> held;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == kTypeKey) {
      if (tag) return std::unexpected(s.data_error(json::messages::duplicate_field(kTypeKey)));
      if (auto r = s.begin_member_value(); !r) return std::unexpected(r.error());
      auto t = read_payload_tag(s);
      if (!t) return std::unexpected(t.error());
      tag = *t;
      if (held) {
        auto d = read_held(s, *held, *tag);
        if (!d) return d;
        data = std::move(*d);
        held.reset();
      }
    } else if (**key == kDataKey) {
      if (data || held) return std::unexpected(s.data_error(json::messages::duplicate_field(kDataKey)));
      if (auto r = s.begin_member_value(); !r) return std::unexpected(r.error());
      if (tag) {
        auto d = read_data(s, *tag);
        if (!d) return d;
        data = std::move(*d);
      } else {
        auto b = s.read_buffered();
        if (!b) return std::unexpected(b.error());
        held = std::move(*b);
      }
    } else {
      if (auto r = s.skip_member_value(); !r) return std::unexpected(r.error());
    }
  }
  if (auto r = s.end_object(); !r) return std::unexpected(r.error());
  if (!tag) return std::unexpected(s.data_error(json::messages::missing_field(kTypeKey)));
  if (!data) return std::unexpected(s.data_error(json::messages::missing_field(kDataKey)));
  return std::move(*data);
}

}  // namespace

json::Result<NodePayload> node_payload_from_str(std::string_view text) {
  return json::read_from_text<NodePayload>(text);
}

json::Result<NodePayload> node_payload_from_value(const json::Value& value) {
  return json::read_from_value<NodePayload>(value);
}

json::Result<NodePayload> payload_data_from_str(json::TextSource& source, NodeType type) {
  return read_data(source, type);
}

json::Result<NodePayload> payload_data_from_value(const json::Value& value, NodeType type) {
  json::ValueSource source(value);
  return read_data(source, type);
}

json::Result<NodePayload> payload_data_from_content(const json::Buffered& content, NodeType type) {
  json::BufferedSource source(content);
  return read_data(source, type);
}

void write_node_payload_json(const NodePayload& payload, std::string& out) {
  json::write_to_text(out, payload);
}

json::Value node_payload_to_value(const NodePayload& payload) {
  return json::write_to_value(payload);
}

json::Value turn_payload_to_value(const TurnPayload& turn) {
  return json::write_to_value(turn);
}

std::expected<NodePayload, ColumnConversionError> map_payload_parse_error(json::Result<NodePayload> read) {
  if (!read) return std::unexpected(ColumnConversionError{0, "Text", std::move(read.error())});
  return std::move(*read);
}

}  // namespace store

namespace support::json {

Result<store::NodePayload> Codec<store::NodePayload>::read(Source& s) {
  auto form = s.begin_struct(store::kExpectedPayload);
  if (!form) return std::unexpected(form.error());
  return *form == StructForm::Seq ? store::read_array_form(s) : store::read_object_form(s);
}

namespace {

// A moved-from turn payload holds no record; it reads as an empty turn.
const store::TurnPayload& turn_or_empty(const store::NodePayload& p) {
  static const store::TurnPayload kEmpty{};
  const auto* turn = p.turn();
  return turn ? *turn : kEmpty;
}

}  // namespace

void Codec<store::NodePayload>::write(Writer& w, const store::NodePayload& p) {
  w.begin_object();
  w.key("type");
  w.string(store::json_text(p.type()));
  w.key("data");
  if (const auto* system = p.system()) {
    Codec<store::SystemPayload>::write(w, *system);
  } else {
    Codec<store::TurnPayload>::write(w, turn_or_empty(p));
  }
  w.end_object();
}

Value Codec<store::NodePayload>::to_value(const store::NodePayload& p) {
  Object o;
  o.emplace("type", Value(store::json_text(p.type())));
  if (const auto* system = p.system()) {
    o.emplace("data", Codec<store::SystemPayload>::to_value(*system));
  } else {
    o.emplace("data", Codec<store::TurnPayload>::to_value(turn_or_empty(p)));
  }
  return Value(std::move(o));
}

}  // namespace support::json
