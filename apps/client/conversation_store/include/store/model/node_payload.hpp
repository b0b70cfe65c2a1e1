#pragma once
// What one conversation node says: a turn (the user's message, the
// assistant's answer, the turn's tool operations and why it stopped short)
// or a system text with free-form metadata. Stored as {"type":..,"data":..}.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "store/model/json_kinds.hpp"
#include "store/model/message_content.hpp"
#include "store/model/node_kinds.hpp"
#include "store/model/row_error.hpp"
#include "store/model/tool_operation.hpp"

namespace store {

// An owning pointer with value semantics: copies are deep, comparison
// compares the pointees. Keeps a large record out of a union's inline
// storage. A moved-from box is empty: it may be assigned to, copied,
// compared or destroyed, but not dereferenced.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct TurnPayload {
  UserContent user;
  std::optional<AssistantContent> assistant;
  std::vector<ToolOperation> tool_operations;
  // An empty reason is a reason and is written.
  std::optional<std::string> incomplete_reason;

  static constexpr std::string_view json_name = "TurnPayload";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("user", &TurnPayload::user), field("assistant", &TurnPayload::assistant),
                      field("tool_operations", &TurnPayload::tool_operations),
                      field("incomplete_reason", &TurnPayload::incomplete_reason)};
  }
  friend bool operator==(const TurnPayload&, const TurnPayload&) = default;
};

struct SystemPayload {
  std::string text;
  // Never JSON null: null reads as no metadata.
  std::optional<support::json::Value> metadata;

  static constexpr std::string_view json_name = "SystemPayload";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("text", &SystemPayload::text), field("metadata", &SystemPayload::metadata)};
  }
  friend bool operator==(const SystemPayload&, const SystemPayload&) = default;
};

class NodePayload {
 public:
  // An empty turn.
  NodePayload() = default;
  NodePayload(TurnPayload turn) : content_(Boxed<TurnPayload>(std::move(turn))) {}  // NOLINT
  NodePayload(SystemPayload system) : content_(std::move(system)) {}                // NOLINT

  [[nodiscard]] NodeType type() const { return content_.index() == 0 ? NodeType::turn : NodeType::system; }
  // None for the other variant (and for a moved-from payload).
  [[nodiscard]] TurnPayload* turn() {
    auto* b = std::get_if<0>(&content_);
    return b ? b->operator->() : nullptr;
  }
  [[nodiscard]] const TurnPayload* turn() const {
    const auto* b = std::get_if<0>(&content_);
    return b ? b->operator->() : nullptr;
  }
  [[nodiscard]] SystemPayload* system() { return std::get_if<1>(&content_); }
  [[nodiscard]] const SystemPayload* system() const { return std::get_if<1>(&content_); }

  friend bool operator==(const NodePayload&, const NodePayload&) = default;

 private:
  std::variant<Boxed<TurnPayload>, SystemPayload> content_;
};

// The whole payload text: one value with nothing but white space around it.
support::json::Result<NodePayload> node_payload_from_str(std::string_view text);
support::json::Result<NodePayload> node_payload_from_value(const support::json::Value& value);

// The "data" member of the given variant: from a text reader standing at it,
// from a parsed value, or from a buffered value.
support::json::Result<NodePayload> payload_data_from_str(support::json::TextSource& source, NodeType type);
support::json::Result<NodePayload> payload_data_from_value(const support::json::Value& value, NodeType type);
support::json::Result<NodePayload> payload_data_from_content(const support::json::Buffered& content, NodeType type);

// Appends the compact text form.
void write_node_payload_json(const NodePayload& payload, std::string& out);
support::json::Value node_payload_to_value(const NodePayload& payload);
// The object for the "data" member of a turn.
support::json::Value turn_payload_to_value(const TurnPayload& turn);

// A stored payload that cannot be read fails its row.
std::expected<NodePayload, ColumnConversionError> map_payload_parse_error(support::json::Result<NodePayload> read);

}  // namespace store

template <>
struct support::json::Codec<store::NodePayload> {
  static Result<store::NodePayload> read(Source& s);
  static void write(Writer& w, const store::NodePayload& p);
  static Value to_value(const store::NodePayload& p);
};
