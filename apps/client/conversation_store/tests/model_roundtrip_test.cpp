// Generated documents of every record type: what is written reads back as
// an equal record from text, from the written value and from a buffered
// copy, and the value writer builds exactly what the text writer's output
// parses to. The row road of a node (payload text, then value, then the
// node object) keeps every node whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "model_test_support.hpp"

namespace {

namespace json = support::json;
using namespace store;

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  std::size_t count(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng_); }
  std::uint64_t u64() {
    switch (count(3)) {
      case 0: return 0;
      case 1: return UINT64_MAX;
      default: return rng_();
    }
  }
  std::uint32_t u32() { return coin() ? UINT32_MAX : static_cast<std::uint32_t>(rng_()); }
  std::int64_t i64() { return coin() ? INT64_MIN : static_cast<std::int64_t>(rng_()) - (1ll << 40); }
  // Finite single-precision values, including whole, tiny and huge ones.
  float f32() {
    switch (count(4)) {
      case 0: return 0.0f;
      case 1: return static_cast<float>(count(100));
      case 2: return std::uniform_real_distribution<float>(-1e-7f, 1e-7f)(rng_);
      case 3: return static_cast<float>(std::uniform_real_distribution<double>(-3e38, 3e38)(rng_));
      default: return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_);
    }
  }
  std::string text() {
    static const std::vector<std::string> pieces = {
        "a",    "Q3", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80",
        "\x7f", ""};
    std::string s;
    for (std::size_t k = count(6); k > 0; --k) s += pieces[count(pieces.size() - 1)];
    return s;
  }
  template <class T, class F>
  std::optional<T> maybe(F make) {
    if (coin()) return std::nullopt;
    return make();
  }
  template <class T, class F>
  std::vector<T> list(std::size_t max, F make) {
    std::vector<T> out;
    for (std::size_t k = count(max); k > 0; --k) out.push_back(make());
    return out;
  }

  Uuid uuid() { return Uuid::v4(); }
  UtcTime time() {
    return UtcTime::from_unix(static_cast<std::int64_t>(rng_() % 4'000'000'000ull) - 1'000'000'000,
                              coin() ? 0 : static_cast<std::uint32_t>(rng_() % 1'000'000'000));
  }
  json::Value value(int depth = 0) {
    switch (count(depth > 3 ? 5 : 7)) {
      case 0: return json::Value();
      case 1: return json::Value(coin());
      case 2: return json::Value(static_cast<unsigned long long>(u64()));
      case 3: return json::Value(static_cast<long long>(i64()));
      case 4: return json::Value(std::uniform_real_distribution<double>(-1e20, 1e20)(rng_) * (coin() ? 1e-25 : 1));
      case 5: return json::Value(text());
      case 6: {
        json::Array a;
        for (std::size_t k = count(3); k > 0; --k) a.push_back(value(depth + 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        for (std::size_t k = count(3); k > 0; --k) o.insert_or_assign(text(), value(depth + 1));
        return json::Value(std::move(o));
      }
    }
  }
  std::optional<json::Value> any() {
    if (coin()) return std::nullopt;
    json::Value v = value();
    if (v.is_null()) v = json::Value("not null");  // null reads as none
    return v;
  }

  InclusionMeta inclusion() {
    return InclusionMeta{
        u32(), u32(), maybe<std::uint32_t>([&] { return u32(); }), maybe<float>([&] { return f32(); }), coin(), coin()};
  }
  ContextRef context_ref() {
    return ContextRef{uuid(), maybe<Uuid>([&] { return uuid(); }), maybe<InclusionMeta>([&] { return inclusion(); })};
  }
  RulesetRef ruleset_ref() {
    return RulesetRef{uuid(), uuid(), coin(), maybe<std::uint32_t>([&] { return u32(); })};
  }
  AttachmentRef attachment_ref() {
    return AttachmentRef{uuid(), text(), text(), maybe<std::uint64_t>([&] { return u64(); }),
                         maybe<InclusionMeta>([&] { return inclusion(); })};
  }
  ContextChunkRef chunk() {
    return ContextChunkRef{uuid(),
                           maybe<Uuid>([&] { return uuid(); }),
                           maybe<float>([&] { return f32(); }),
                           maybe<SourceRange>([&] {
                             return SourceRange{u64(), u64()};
                           }),
                           maybe<InclusionMeta>([&] { return inclusion(); }),
                           maybe<std::string>([&] { return text(); }),
                           maybe<std::string>([&] { return text(); }),
                           maybe<std::string>([&] { return text(); }),
                           maybe<std::string>([&] { return text(); })};
  }
  ContentAnnotations annotations() {
    return ContentAnnotations{
        maybe<std::vector<std::string>>([&] { return list<std::string>(3, [&] { return text(); }); }),
        maybe<float>([&] { return f32(); }), maybe<std::string>([&] { return text(); })};
  }
  std::optional<ContentAnnotations> maybe_annotations() {
    return maybe<ContentAnnotations>([&] { return annotations(); });
  }
  ImageContent image() { return ImageContent{text(), text(), maybe_annotations()}; }
  AudioContent audio() { return AudioContent{text(), text(), maybe_annotations()}; }
  ResourceLink link() {
    return ResourceLink{text(),
                        text(),
                        maybe<std::string>([&] { return text(); }),
                        maybe<std::string>([&] { return text(); }),
                        maybe<std::string>([&] { return text(); }),
                        maybe<std::uint64_t>([&] { return u64(); })};
  }
  L3Node l3_node() {
    return L3Node{text(),
                  static_cast<L3NodeType>(count(15)),
                  any(),
                  maybe<std::string>([&] { return text(); }),
                  maybe<std::int64_t>([&] { return i64(); }),
                  maybe<std::int64_t>([&] { return i64(); })};
  }
  L3Document l3() {
    return L3Document{u32(), list<L3Node>(4, [&] { return l3_node(); })};
  }
  ResourceContent resource() {
    if (coin())
      return ResourceContent{ResourceContent::Text{text(), text(), maybe<std::string>([&] { return text(); })}};
    return ResourceContent{ResourceContent::Blob{text(), text(), maybe<std::string>([&] { return text(); })}};
  }
  ContentBlock block() {
    switch (count(4)) {
      case 0: return ContentBlock{ContentBlock::Text{text(), maybe_annotations()}};
      case 1: return ContentBlock{ContentBlock::Image{image()}};
      case 2: return ContentBlock{ContentBlock::Audio{audio()}};
      case 3: return ContentBlock{ContentBlock::ResourceLink{link()}};
      default: return ContentBlock{ContentBlock::EmbeddedResource{text(), resource(), maybe_annotations()}};
    }
  }
  ToolOperation tool_operation() {
    return ToolOperation{uuid(),
                         text(),
                         static_cast<ToolStatus>(count(4)),
                         any(),
                         maybe<ToolResult>([&] {
                           return ToolResult{list<ContentBlock>(5, [&] { return block(); }), any(), coin()};
                         }),
                         maybe<std::string>([&] { return text(); }),
                         time(),
                         maybe<UtcTime>([&] { return time(); }),
                         maybe<ToolProgress>([&] {
                           return ToolProgress{u64(), maybe<std::uint64_t>([&] { return u64(); }),
                                               maybe<std::string>([&] { return text(); })};
                         })};
  }
  UserContent user() {
    return UserContent{
        maybe<std::string>([&] { return text(); }),        list<AttachmentRef>(2, [&] { return attachment_ref(); }),
        list<ContextChunkRef>(3, [&] { return chunk(); }), list<RulesetRef>(2, [&] { return ruleset_ref(); }),
        list<ImageContent>(2, [&] { return image(); }),    list<AudioContent>(2, [&] { return audio(); })};
  }
  AssistantContent assistant() {
    return AssistantContent{maybe<std::string>([&] { return text(); }),
                            maybe<L3Document>([&] { return l3(); }),
                            list<AttachmentRef>(2, [&] { return attachment_ref(); }),
                            list<ImageContent>(2, [&] { return image(); }),
                            list<AudioContent>(2, [&] { return audio(); }),
                            list<ResourceLink>(2, [&] { return link(); })};
  }
  NodePayload payload() {
    if (count(4) == 0) return NodePayload(SystemPayload{text(), any()});
    return NodePayload(TurnPayload{user(), maybe<AssistantContent>([&] { return assistant(); }),
                                   list<ToolOperation>(3, [&] { return tool_operation(); }),
                                   maybe<std::string>([&] { return text(); })});
  }
  PolicySnapshot snapshot() {
    PolicySnapshot s;
    s.turn = u32();
    s.active_rules = list<Uuid>(3, [&] { return uuid(); });
    for (std::size_t k = count(2); k > 0; --k) s.sticky_context[uuid()] = inclusion();
    for (std::size_t k = count(2); k > 0; --k) s.starred_messages.insert(uuid());
    for (std::size_t k = count(2); k > 0; --k) s.active_attachments[uuid()] = inclusion();
    s.token_count = u64();
    s.dynamic_threshold = maybe<float>([&] { return f32(); });
    for (std::size_t k = count(2); k > 0; --k) s.computed[text()] = value();
    return s;
  }
  CNode node() {
    CNode n;
    n.id = uuid();
    n.parent_id = maybe<Uuid>([&] { return uuid(); });
    n.payload = payload();
    n.node_type = n.payload.type();
    n.policy_snapshot = snapshot();
    n.path = list<Uuid>(11, [&] { return uuid(); });
    n.root_id = maybe<Uuid>([&] { return uuid(); });
    n.depth = u32();
    n.created_at = time();
    n.status = static_cast<NodeStatus>(count(4));
    n.version = u64();
    n.schema_version = u32();
    n.context_refs = list<ContextRef>(2, [&] { return context_ref(); });
    n.ruleset_refs = list<RulesetRef>(2, [&] { return ruleset_ref(); });
    n.attachment_refs = list<AttachmentRef>(2, [&] { return attachment_ref(); });
    n.is_important = coin();
    return n;
  }

 private:
  std::mt19937_64 rng_;
};

constexpr int kRounds = 200;

TEST(GeneratedDocuments, EveryRecordTypeRoundTrips) {
  Gen g(20240501);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    mt::expect_round_trip(g.inclusion());
    mt::expect_round_trip(g.context_ref());
    mt::expect_round_trip(g.ruleset_ref());
    mt::expect_round_trip(g.attachment_ref());
    mt::expect_round_trip(g.chunk());
    mt::expect_round_trip(g.l3());
    mt::expect_round_trip(g.annotations());
    mt::expect_round_trip(g.image());
    mt::expect_round_trip(g.audio());
    mt::expect_round_trip(g.link());
    mt::expect_round_trip(g.resource());
    mt::expect_round_trip(g.block());
    mt::expect_round_trip(g.tool_operation());
    mt::expect_round_trip(g.user());
    mt::expect_round_trip(g.assistant());
    mt::expect_round_trip(g.payload());
    mt::expect_round_trip(g.snapshot());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(GeneratedDocuments, NodesSurviveTheRowRoad) {
  Gen g(7);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const CNode n = g.node();
    // Each JSON column as the store writes it, read back as the row mapper
    // does, then the node object assembled from the values.
    std::string payload_text;
    write_node_payload_json(n.payload, payload_text);
    auto payload = node_payload_from_str(payload_text);
    ASSERT_TRUE(payload.has_value()) << payload.error().display();
    auto snapshot = policy_snapshot_from_str(write_policy_snapshot_json(n.policy_snapshot));
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    auto path = node_path_from_str(write_node_path_json(n.path));
    auto context_refs = context_refs_from_str(write_context_refs_json(n.context_refs));
    auto ruleset_refs = ruleset_refs_from_str(write_ruleset_refs_json(n.ruleset_refs));
    auto attachment_refs = attachment_refs_from_str(write_attachment_refs_json(n.attachment_refs));
    ASSERT_TRUE(path && context_refs && ruleset_refs && attachment_refs);

    json::Object o;
    o["id"] = n.id.to_string();
    if (n.parent_id) o["parent_id"] = n.parent_id->to_string();
    o["node_type"] = std::string(json_text(n.node_type));
    o["payload"] = node_payload_to_value(*payload);
    o["policy_snapshot"] = policy_snapshot_to_value(*snapshot);
    o["path"] = json::write_to_value(*path);
    if (n.root_id) o["root_id"] = n.root_id->to_string();
    o["depth"] = n.depth;
    o["created_at"] = support::format_rfc3339(n.created_at);
    o["status"] = std::string(json_text(n.status));
    o["version"] = static_cast<unsigned long long>(n.version);
    o["schema_version"] = n.schema_version;
    o["context_refs"] = context_refs_to_value(*context_refs);
    o["ruleset_refs"] = ruleset_refs_to_value(*ruleset_refs);
    o["attachment_refs"] = attachment_refs_to_value(*attachment_refs);
    o["is_important"] = n.is_important;
    auto read = map_cnode_parse_error(cnode_from_value(json::Value(std::move(o))));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, n);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
