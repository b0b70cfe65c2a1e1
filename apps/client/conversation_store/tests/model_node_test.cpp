// The policy snapshot and the conversation node record, read from the
// object the turns repository assembles from a row, and the path column.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_test_support.hpp"

namespace {

using mt::Also;
using mt::uuid;
using store::CNode;
using store::InclusionMeta;
using store::NodeStatus;
using store::NodeType;
using store::PolicySnapshot;
namespace json = support::json;

constexpr const char* kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// --- policy snapshot ----------------------------------------------------------------------------

TEST(PolicySnapshot, Rewrites) {
  const std::string a = std::string("\"") + kA + "\"";
  const std::string upper = "\"3F2504E0-4F89-41D3-9A0C-0305E82C3301\"";
  const std::string meta =
      R"({"first_included_turn":1,"consecutive_inclusions":2,"user_approved":false,"starred":false})";
  mt::expect_rewrites<PolicySnapshot>({
      {"{}", R"({"turn":0,"token_count":0})"},
      {R"({"turn":3,"active_rules":[]})", R"({"turn":3,"token_count":0})"},
      {R"({"dynamic_threshold":0.35})", R"({"turn":0,"token_count":0,"dynamic_threshold":0.35})"},
      {R"({"dynamic_threshold":null})", R"({"turn":0,"token_count":0})"},
      {R"({"dynamic_threshold":1e39})", R"({"turn":0,"token_count":0,"dynamic_threshold":null})"},
      {R"({"policy":{"x":1},"token_count":18446744073709551615,"turn":4294967295})",
       R"({"turn":4294967295,"token_count":18446744073709551615})"},
      {"{\"sticky_context\":{" + upper + ":[1,2]}}",
       "{\"turn\":0,\"sticky_context\":{" + a + ":" + meta + "},\"token_count\":0}"},
      {"{\"active_attachments\":{" + upper + ":{\"first_included_turn\":9,\"consecutive_inclusions\":9}," + a +
           ":[1,2]}}",
       "{\"turn\":0,\"active_attachments\":{" + a + ":" + meta + "},\"token_count\":0}"},
      {"{\"starred_messages\":[" + a + "," + upper + "]}",
       "{\"turn\":0,\"starred_messages\":[" + a + "],\"token_count\":0}"},
      {"{\"active_rules\":[" + a + "," + upper + "]}",
       "{\"turn\":0,\"active_rules\":[" + a + "," + a + "],\"token_count\":0}"},
      {R"({"computed":{"k":{"b":1,"a":[2.5,null]}}})",
       R"({"turn":0,"token_count":0,"computed":{"k":{"a":[2.5,null],"b":1}}})"},
      {R"({"computed":{"k":1,"k":2}})", R"({"turn":0,"token_count":0,"computed":{"k":2}})"},
      {"[7]", R"({"turn":7,"token_count":0})"},
      {"[1,[],{},[],{},5,0.5,{}]", R"({"turn":1,"token_count":5,"dynamic_threshold":0.5})"},
  });
}

TEST(PolicySnapshot, Errors) {
  mt::expect_errors<PolicySnapshot>({
      {R"({"turn":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"turn":null})", "invalid type: null, expected u32"},
      {R"({"token_count":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"starred_messages":null})", "invalid type: null, expected a sequence"},
      {R"({"starred_messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"sticky_context":[]})", "invalid type: sequence, expected a map"},
      {R"({"sticky_context":null})", "invalid type: null, expected a map"},
      {R"({"computed":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"sticky_context":{"not-a-uuid":[1,2]}})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {std::string(R"({"sticky_context":{")") + kA + R"(":{}}})", "missing field `first_included_turn`"},
      {R"({"dynamic_threshold":"0.3"})", "invalid type: string \"0.3\", expected f32"},
      {R"({"turn":1,"turn":1})", "duplicate field `turn`", Also::buffered_only},
      {"null", "invalid type: null, expected struct PolicySnapshot"},
  });
  auto nine = mt::read_three<PolicySnapshot>("[0,[],{},[],{},0,null,{},1]");
  EXPECT_EQ(nine.text.error().message(), "trailing characters");
  EXPECT_EQ(nine.value->error().message(), "invalid length 9, expected fewer elements in array");
}

TEST(PolicySnapshot, UnreadableColumnGivesTheDefault) {
  for (const char* text : {"null", "", "{} {}", R"({"turn":-1})", R"({"sticky_context":{"x":[1,2]}})"}) {
    auto read = store::policy_snapshot_from_str(text);
    EXPECT_FALSE(read.has_value()) << text;
    EXPECT_EQ(store::policy_snapshot_or_default(std::move(read)), PolicySnapshot{}) << text;
  }
  auto good = store::policy_snapshot_from_str(R"( {"turn":2} )");
  EXPECT_EQ(store::policy_snapshot_or_default(good).turn, 2u);
}

TEST(PolicySnapshot, NestingLimitCountsTheSnapshotAndComputedObjects) {
  auto computed = [](std::size_t depth) { return R"({"computed":{"deep":)" + mt::nested_arrays(depth) + "}}"; };
  EXPECT_TRUE(store::policy_snapshot_from_str(computed(125)).has_value());
  auto deep = store::policy_snapshot_from_str(computed(126));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(PolicySnapshot, FullSnapshotRoundTrips) {
  PolicySnapshot s;
  s.turn = 12;
  s.active_rules = {uuid(kA), uuid(kB), uuid(kA)};
  s.sticky_context[uuid(kA)] = InclusionMeta{1, 3, 4, 0.25f, true, false};
  s.sticky_context[uuid(kB)] = InclusionMeta{2, 1, std::nullopt, std::nullopt, false, true};
  s.starred_messages = {uuid(kA), uuid(kB)};
  s.active_attachments[uuid(kB)] = InclusionMeta{5, 1, std::nullopt, 1.0f, false, false};
  s.token_count = 1u << 20;
  s.dynamic_threshold = 0.35f;
  s.computed["ratio"] = 0.125;
  s.computed["labels"] = json::Value(json::Array{"a", json::Value(json::Object{{"z", 1}, {"y", -2}})});
  mt::expect_round_trip(s);
  EXPECT_EQ(store::policy_snapshot_from_str(store::write_policy_snapshot_json(s)).value(), s);
  EXPECT_EQ(store::policy_snapshot_from_value(store::policy_snapshot_to_value(s)).value(), s);
}

// --- node kinds -------------------------------------------------------------------------------------

TEST(NodeKinds, TextsAndDisplayNames) {
  EXPECT_EQ(store::json_text(NodeType::turn), "turn");
  EXPECT_EQ(store::display_name(NodeType::system), "System");
  const std::vector<std::pair<std::string, std::string>> statuses = {{"complete", "Complete"},
                                                                     {"awaiting_response", "AwaitingResponse"},
                                                                     {"streaming", "Streaming"},
                                                                     {"incomplete", "Incomplete"},
                                                                     {"failed", "Failed"}};
  for (std::size_t k = 0; k < statuses.size(); ++k) {
    const auto status = static_cast<NodeStatus>(k);
    EXPECT_EQ(store::json_text(status), statuses[k].first);
    EXPECT_EQ(store::display_name(status), statuses[k].second);
    EXPECT_EQ(store::node_status_from_value(json::Value(statuses[k].first)).value(), status);
  }
}

TEST(NodeKinds, ValueReaderMessages) {
  struct Case {
    json::Value value;
    std::string message;
  };
  const std::string statuses = "one of `complete`, `awaiting_response`, `streaming`, `incomplete`, `failed`";
  for (const auto& c : std::vector<Case>{
           {json::Value("Turn"), "unknown variant `Turn`, expected `turn` or `system`"},
           {json::Value(json::Object{{"bogus", 1}}), "unknown variant `bogus`, expected `turn` or `system`"},
           {json::Value(json::Object{{"turn", 1}}), "invalid type: integer `1`, expected unit"},
           {json::Value(json::Object{{"turn", nullptr}, {"system", nullptr}}),
            "invalid value: map, expected map with a single key"},
           {json::Value(json::Object{}), "invalid value: map, expected map with a single key"},
           {json::Value(5), "invalid type: integer `5`, expected string or map"},
           {json::Value(json::Array{}), "invalid type: sequence, expected string or map"},
       }) {
    auto r = store::node_type_from_value(c.value);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(store::node_type_from_value(json::Value(json::Object{{"system", nullptr}})).value(), NodeType::system);
  EXPECT_EQ(store::node_status_from_value(json::Value(json::Object{{"bogus", 1}})).error().message(),
            "unknown variant `bogus`, expected " + statuses);
  EXPECT_EQ(store::node_status_from_value(json::Value("Complete")).error().message(),
            "unknown variant `Complete`, expected " + statuses);
}

// --- the node record ------------------------------------------------------------------------------

// The object the turns repository assembles from a row.
json::Object row_object(const CNode& n) {
  json::Object o;
  o["id"] = n.id.to_string();
  o["parent_id"] = n.parent_id ? json::Value(n.parent_id->to_string()) : json::Value();
  o["node_type"] = std::string(store::json_text(n.node_type));
  o["payload"] = store::node_payload_to_value(n.payload);
  o["policy_snapshot"] = store::policy_snapshot_to_value(n.policy_snapshot);
  o["path"] = *json::parse(store::write_node_path_json(n.path));
  o["root_id"] = n.root_id ? json::Value(n.root_id->to_string()) : json::Value();
  o["depth"] = n.depth;
  o["created_at"] = support::format_rfc3339(n.created_at);
  o["status"] = std::string(store::json_text(n.status));
  o["version"] = static_cast<unsigned long long>(n.version);
  o["schema_version"] = n.schema_version;
  o["context_refs"] = store::context_refs_to_value(n.context_refs);
  o["ruleset_refs"] = store::ruleset_refs_to_value(n.ruleset_refs);
  o["attachment_refs"] = store::attachment_refs_to_value(n.attachment_refs);
  o["is_important"] = n.is_important;
  return o;
}

CNode sample_node() {
  CNode n;
  n.id = uuid(kA);
  n.parent_id = uuid(kB);
  n.node_type = NodeType::turn;
  store::TurnPayload turn;
  turn.user.text = "hello";
  turn.assistant = store::AssistantContent{};
  turn.assistant->text = "hi";
  turn.assistant->l3_content = store::L3Document{
      1, {store::L3Node{"node-0", store::L3NodeType::smart_text, std::nullopt, "hi", std::nullopt, std::nullopt}}};
  turn.user.context_chunks.push_back(store::ContextChunkRef{uuid(kB), std::nullopt, 0.3f, store::SourceRange{1, 2},
                                                            std::nullopt, "t", std::nullopt, std::nullopt, "document"});
  n.payload = turn;
  n.policy_snapshot.turn = 3;
  n.policy_snapshot.dynamic_threshold = 0.35f;
  n.policy_snapshot.sticky_context[uuid(kB)] = InclusionMeta{1, 1, std::nullopt, 0.9f, true, false};
  n.path = {uuid(kB), uuid(kA)};
  n.root_id = uuid(kB);
  n.depth = 7;
  n.created_at = mt::utc("2024-05-01T10:00:00.123Z");
  n.status = NodeStatus::streaming;
  n.version = 9007199254740993ull;
  n.schema_version = 3;
  n.context_refs = {
      store::ContextRef{uuid(kA), uuid(kB), InclusionMeta{1, 2, std::nullopt, std::nullopt, false, false}}};
  n.ruleset_refs = {store::RulesetRef{uuid(kA), uuid(kB), true, 2}};
  n.attachment_refs = {store::AttachmentRef{uuid(kB), "f.txt", "text/plain", 12, std::nullopt}};
  n.is_important = true;
  return n;
}

TEST(CNode, AllSixteenMembersReadBackUnchanged) {
  const CNode n = sample_node();
  auto read = store::cnode_from_value(json::Value(row_object(n)));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, n);
  EXPECT_EQ(read->version, 9007199254740993ull);
  // The same object from text and from a buffered copy reads the same.
  mt::read_ok<CNode>(json::to_text(json::Value(row_object(n))));
}

TEST(CNode, MissingMembersTakeTheirDefaults) {
  json::Object o = row_object(sample_node());
  for (const char* key : {"status", "schema_version", "depth", "version", "is_important", "parent_id", "root_id",
                          "context_refs", "ruleset_refs", "attachment_refs"})
    o.erase(key);
  o["extra"] = json::Array{1};
  auto read = store::cnode_from_value(json::Value(o));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->status, NodeStatus::complete);
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->depth, 0u);
  EXPECT_EQ(read->version, 0u);
  EXPECT_FALSE(read->is_important);
  EXPECT_FALSE(read->parent_id.has_value());
  EXPECT_FALSE(read->root_id.has_value());
  EXPECT_TRUE(read->context_refs.empty() && read->ruleset_refs.empty() && read->attachment_refs.empty());
}

TEST(CNode, MemberErrors) {
  struct Case {
    std::string key;
    json::Value value;  // null-valued entries with `erase` drop the key instead
    bool erase;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"created_at", {}, true, "missing field `created_at`"},
      {"path", {}, true, "missing field `path`"},
      {"payload", {}, true, "missing field `payload`"},
      {"depth", -1, false, "invalid value: integer `-1`, expected u32"},
      {"depth", 4294967296ull, false, "invalid value: integer `4294967296`, expected u32"},
      {"version", -1, false, "invalid value: integer `-1`, expected u64"},
      {"version", 1.5, false, "invalid type: floating point `1.5`, expected u64"},
      {"created_at", "2024-05-01", false, "premature end of input"},
      {"created_at", 1714557600, false,
       "invalid type: integer `1714557600`, expected an RFC 3339 formatted date and time string"},
      {"node_type", "Turn", false, "unknown variant `Turn`, expected `turn` or `system`"},
      {"status", json::Object{{"bogus", 1}}, false,
       "unknown variant `bogus`, expected one of `complete`, `awaiting_response`, `streaming`, `incomplete`, "
       "`failed`"},
      {"status", json::Object{{"complete", nullptr}, {"failed", nullptr}}, false,
       "invalid value: map, expected map with a single key"},
      {"parent_id", "not-a-uuid", false,
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {"path", "x", false, "invalid type: string \"x\", expected a sequence"},
      {"path", json::Array{nullptr}, false, "invalid type: null, expected a formatted UUID string"},
      {"is_important", 1, false, "invalid type: integer `1`, expected a boolean"},
      {"payload", json::Object{}, false, "missing field `type`"},
      {"policy_snapshot", json::Array{-1}, false, "invalid value: integer `-1`, expected u32"},
      {"context_refs", json::Object{}, false, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    json::Object o = row_object(sample_node());
    if (c.erase) o.erase(c.key);
    else o[c.key] = c.value;
    auto read = store::cnode_from_value(json::Value(o));
    ASSERT_FALSE(read.has_value()) << c.key << ": " << c.message;
    EXPECT_EQ(read.error().message(), c.message) << c.key;
  }
  // The first missing member in declaration order is named.
  json::Object o = row_object(sample_node());
  o.erase("id");
  o.erase("node_type");
  EXPECT_EQ(store::cnode_from_value(json::Value(o)).error().message(), "missing field `id`");
  EXPECT_EQ(store::cnode_from_value(json::Value("x")).error().message(),
            "invalid type: string \"x\", expected struct CNode");
}

TEST(CNode, CreatedAtIsConvertedToUtc) {
  for (const char* text : {"2024-05-01T12:00:00+02:00", "2024-05-01 10:00:00Z", "2024-05-01t10:00:00z ",
                           "2024-05-01T10:00:00 UTC", "2024-05-01T10:00:00+00:00"}) {
    json::Object o = row_object(sample_node());
    o["created_at"] = text;
    auto read = store::cnode_from_value(json::Value(o));
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
    EXPECT_EQ(read->created_at, mt::utc("2024-05-01T10:00:00Z")) << text;
  }
}

TEST(CNode, ArrayForm) {
  const CNode n = sample_node();
  const json::Object o = row_object(n);
  json::Array all;
  for (const auto& f : std::apply([](const auto&... fs) { return std::array{fs.name...}; }, CNode::json_fields()))
    all.push_back(o.at(std::string(f)));
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(store::cnode_from_value(json::Value(all)).value(), n);

  json::Array nine(all.begin(), all.begin() + 9);
  nine[1] = nullptr;
  nine[6] = nullptr;
  auto short_form = store::cnode_from_value(json::Value(nine));
  ASSERT_TRUE(short_form.has_value()) << short_form.error().display();
  EXPECT_EQ(short_form->schema_version, 2u);
  EXPECT_FALSE(short_form->parent_id.has_value());

  for (std::size_t size : {0u, 1u, 8u}) {
    json::Array cut(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(store::cnode_from_value(json::Value(cut)).error().message(),
              "invalid length " + std::to_string(size) + ", expected struct CNode with 16 elements");
  }
  json::Array longer = all;
  longer.push_back(true);
  EXPECT_EQ(store::cnode_from_value(json::Value(longer)).error().message(),
            "invalid length 17, expected fewer elements in array");
}

TEST(CNode, UnreadableNodeFailsTheRow) {
  auto bad = store::map_cnode_parse_error(store::cnode_from_value(json::Value(json::Object{})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Conversion error from type Text at index: 0, missing field `id`");
  auto good = store::map_cnode_parse_error(store::cnode_from_value(json::Value(row_object(sample_node()))));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, sample_node());
}

// --- the path column --------------------------------------------------------------------------------

TEST(NodePath, ReadsAnySpellingAndWritesCanonically) {
  auto path = store::node_path_from_str(
      " [\"3F2504E0-4F89-41D3-9A0C-0305E82C3301\",\n\"{7c9e6679-7425-40de-944b-e07fc1f90ae7}\"] ");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(store::write_node_path_json(*path), std::string("[\"") + kA + "\",\"" + kB + "\"]");
  EXPECT_EQ(store::write_node_path_json({}), "[]");

  std::string eleven = "[";
  for (int k = 0; k < 11; ++k) eleven += std::string(k ? "," : "") + "\"" + (k % 2 ? kA : kB) + "\"";
  eleven += "]";
  auto long_path = store::node_path_from_str(eleven);
  ASSERT_TRUE(long_path.has_value());
  EXPECT_EQ(long_path->size(), 11u);
}

TEST(NodePath, UnreadableTextFailsWhole) {
  const std::string a = std::string("\"") + kA + "\"";
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"[" + a + ",null]", "invalid type: null, expected a formatted UUID string"},
           {"[" + a + ",5]", "invalid type: integer `5`, expected a formatted UUID string"},
           {"[" + a + ",[]]", "invalid type: sequence, expected a formatted UUID string"},
           {"[\"abc\"]", "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
           {"null", "invalid type: null, expected a sequence"},
           {"{}", "invalid type: map, expected a sequence"},
           {"true", "invalid type: boolean `true`, expected a sequence"},
           {"[] []", "trailing characters"},
           {"", "EOF while parsing a value"},
           {"  ", "EOF while parsing a value"},
           {"[" + a, "EOF while parsing a list"},
       }) {
    auto r = store::node_path_from_str(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

}  // namespace
