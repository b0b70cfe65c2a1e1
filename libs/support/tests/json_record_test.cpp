// Record mapping: member kinds, errors and positions, the three sources, and
// round trips over generated documents.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <variant>

#include "json_test_records.hpp"
#include "support/json.hpp"
#include "support/json/tagged.hpp"

namespace {

namespace json = support::json;
using json::Buffered;
using json::Position;
using json::Value;
using jt::Annotations;
using jt::Image;
using jt::Note;
using jt::Operation;
using jt::Progress;
using jt::Resource;
using jt::Status;

struct One {
  std::uint64_t n = 0;
  static constexpr std::string_view json_name = "One";
  static constexpr auto json_fields() { return std::tuple{json::field("n", &One::n)}; }
  friend bool operator==(const One&, const One&) = default;
};

// Reads one document from all three sources.
template <class T>
struct ThreeWays {
  json::Result<T> text;
  json::Result<T> value;
  json::Result<T> buffered;
};

template <class T>
ThreeWays<T> read_three(const std::string& text) {
  ThreeWays<T> out{json::read_from_text<T>(text), std::unexpected(json::JsonReadError("unparsed")),
                   std::unexpected(json::JsonReadError("unparsed"))};
  if (auto v = json::parse(text)) out.value = json::read_from_value<T>(*v);
  if (auto b = json::parse_buffered(text)) out.buffered = json::read_from_buffered<T>(*b);
  return out;
}

struct DataErrorCase {
  std::string text;
  std::string message;
  std::size_t column;  // position in the text form (line 1)
};

template <class T>
void expect_data_errors(const std::vector<DataErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = read_three<T>(c.text);
    ASSERT_FALSE(r.text.has_value()) << c.text;
    EXPECT_EQ(r.text.error().message(), c.message) << c.text;
    EXPECT_EQ(r.text.error().position(), (Position{1, c.column})) << c.text;
    // The tree sources give the same message, without a position.
    ASSERT_FALSE(r.value.has_value()) << c.text;
    EXPECT_EQ(r.value.error(), json::JsonReadError(c.message)) << c.text;
    ASSERT_FALSE(r.buffered.has_value()) << c.text;
    EXPECT_EQ(r.buffered.error(), json::JsonReadError(c.message)) << c.text;
  }
}

TEST(JsonRecord, MemberErrorsAreTheSameFromEverySource) {
  expect_data_errors<Image>({
      {"{}", "missing field `data`", 2},
      {R"({"mime_type":"m"})", "missing field `data`", 17},
      {R"({"data":"d"})", "missing field `mime_type`", 12},
      {R"({"data":null,"mime_type":"m"})", "invalid type: null, expected a string", 12},
      {R"({"data":5,"mime_type":"m"})", "invalid type: integer `5`, expected a string", 9},
      {R"({"data":-5,"mime_type":"m"})", "invalid type: integer `-5`, expected a string", 10},
      {R"({"data":2.5e3,"mime_type":"m"})", "invalid type: floating point `2500.0`, expected a string", 13},
      {R"({"data":true,"mime_type":"m"})", "invalid type: boolean `true`, expected a string", 12},
      {R"({"data":[1],"mime_type":"m"})", "invalid type: sequence, expected a string", 8},
      {R"({"data":{},"mime_type":"m"})", "invalid type: map, expected a string", 8},
      {R"({"data":"d","mime_type":"m","annotations":"a\"\\\t\u0001"})",
       R"(invalid type: string "a\"\\\t\u{1}", expected struct ContentAnnotations)", 57},
      {R"({"data":"d","mime_type":"m","annotations":{"priority":"high"}})",
       R"(invalid type: string "high", expected f32)", 60},
      {R"({"data":"d","mime_type":"m","annotations":{"audience":[1]}})", "invalid type: integer `1`, expected a string",
       56},
      {R"("img")", R"(invalid type: string "img", expected struct ImageContent)", 5},
      {"null", "invalid type: null, expected struct ImageContent", 4},
      {R"(["d"])", "invalid length 1, expected struct ImageContent with 3 elements", 5},
      {"[]", "invalid length 0, expected struct ImageContent with 3 elements", 2},
  });
  expect_data_errors<Note>({
      {R"({"images":null})", "invalid type: null, expected a sequence", 14},
      {R"({"images":{}})", "invalid type: map, expected a sequence", 10},
      {R"({"images":[{"data":"d"}]})", "missing field `mime_type`", 23},
      {R"({"size":-2})", "invalid value: integer `-2`, expected u64", 10},
      {R"({"size":1.5})", "invalid type: floating point `1.5`, expected u64", 11},
      {R"({"size":1.0})", "invalid type: floating point `1.0`, expected u64", 11},
      {R"({"size":1e20})", "invalid type: floating point `1e20`, expected u64", 12},
      {R"({"size":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64", 28},
      {R"({"score":"x"})", R"(invalid type: string "x", expected f32)", 12},
      {R"({"score":[]})", "invalid type: sequence, expected f32", 9},
  });
  expect_data_errors<Progress>({
      {"[]", "invalid length 0, expected struct ToolProgress with 3 elements", 2},
      {R"({"total":10})", "missing field `progress`", 12},
  });
  expect_data_errors<Resource>({
      {R"(["u"])", "invalid length 1, expected struct TextResourceContents with 3 elements", 5},
      {R"(["u",null])", "invalid length 2, expected struct TextResourceContents with 3 elements", 10},
  });
  expect_data_errors<Operation>({
      {R"({"tool_name":"t","status":"Completed","started_at":"s"})",
       "unknown variant `Completed`, expected one of `planned`, `calling`, `completed`, `failed`, `cancelled`", 37},
      {R"({"tool_name":"t","status":{"failed":1},"started_at":"s"})", "invalid type: integer `1`, expected unit", 37},
      {R"({"tool_name":"t","status":{"nope":null},"started_at":"s"})",
       "unknown variant `nope`, expected one of `planned`, `calling`, `completed`, `failed`, `cancelled`", 33},
      {R"({"tool_name":"t","status":"failed","started_at":"s","is_error":null})",
       "invalid type: null, expected a boolean", 67},
      {R"({"tool_name":"t","started_at":"s"})", "missing field `status`", 34},
  });
}

TEST(JsonRecord, EnumerationShapesDifferOnlyWhereTheSourcesDiffer) {
  const std::string head = R"({"tool_name":"t","started_at":"s","status":)";
  struct Case {
    std::string status;
    std::string text_message;  // empty: reads as failed
    std::string tree_message;
  };
  const std::vector<Case> cases = {
      {R"("failed")", "", ""},
      {R"({"failed":null})", "", ""},
      {R"({ "failed" : null })", "", ""},
      {"{}", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"failed":null,"planned":null})", "expected value", "invalid value: map, expected map with a single key"},
      {"5", "expected value", "invalid type: integer `5`, expected string or map"},
      {"null", "expected value", "invalid type: null, expected string or map"},
      {"[\"failed\"]", "expected value", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_three<Operation>(head + c.status + "}");
    if (c.text_message.empty()) {
      ASSERT_TRUE(r.text) << c.status << ": " << r.text.error().display();
      ASSERT_TRUE(r.value) << c.status;
      ASSERT_TRUE(r.buffered) << c.status;
      EXPECT_EQ(r.text->status, Status::Failed);
      EXPECT_EQ(r.value->status, Status::Failed);
      EXPECT_EQ(r.buffered->status, Status::Failed);
      continue;
    }
    ASSERT_FALSE(r.text) << c.status;
    EXPECT_EQ(r.text.error().message(), c.text_message) << c.status;
    ASSERT_FALSE(r.value) << c.status;
    EXPECT_EQ(r.value.error().message(), c.tree_message) << c.status;
    ASSERT_FALSE(r.buffered) << c.status;
    EXPECT_EQ(r.buffered.error().message(), c.tree_message) << c.status;
  }
  // A buffered map may repeat its single key; a parsed value cannot.
  auto twice = json::parse_buffered(head + R"({"failed":null,"failed":null}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(json::read_from_buffered<Operation>(*twice).error().message(),
            "invalid value: map, expected map with a single key");
}

TEST(JsonRecord, ArrayFormTooLongHasOneMessagePerSource) {
  auto r = read_three<Image>(R"(["a","b",null,"d"])");
  ASSERT_FALSE(r.text);
  EXPECT_EQ(r.text.error().display(), "trailing characters at line 1 column 15");
  EXPECT_EQ(r.value.error().display(), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(r.buffered.error().display(), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(json::read_from_text<Image>(R"(["a","b",null,])").error().display(), "trailing comma at line 1 column 15");
  auto one = json::parse_buffered(R"([1,2])");
  EXPECT_EQ(json::read_from_buffered<One>(*one).error().display(), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(json::read_from_text<One>("[]").error().message(), "invalid length 0, expected struct One with 1 element");
}

TEST(JsonRecord, DuplicateAndUndeclaredKeys) {
  auto dup = json::read_from_text<Image>(R"({"data":"x","data":"x","mime_type":"m"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate field `data` at line 1 column 18");
  auto bufdup = json::parse_buffered(R"({"data":"x","data":"x","mime_type":"m"})");
  EXPECT_EQ(json::read_from_buffered<Image>(*bufdup).error().display(), "duplicate field `data`");

  auto extra = read_three<Image>(R"({"x":1,"data":"d","x":{"deep":[1,{"y":null}]},"mime_type":"m","Data":2})");
  for (const auto* r : {&extra.text, &extra.value, &extra.buffered}) {
    ASSERT_TRUE(*r) << r->error().display();
    EXPECT_EQ(**r, (Image{"d", "m", std::nullopt}));
  }
}

TEST(JsonRecord, NullAbsentAndEmptyMembers) {
  auto r = json::read_from_text<Note>(R"({"text":null,"size":null,"score":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Note{});
  EXPECT_EQ(json::to_text(*r), "{}");

  auto empty_text = json::read_from_text<Note>(R"({"text":"","images":[]})");
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(json::to_text(*empty_text), R"({"text":""})");

  auto ann = json::read_from_text<Annotations>(R"({"audience":[],"last_modified":null})");
  ASSERT_TRUE(ann);
  EXPECT_EQ(json::to_text(*ann), R"({"audience":[]})");
  EXPECT_EQ(json::to_text(*json::read_from_text<Annotations>(R"({"audience":null})")), "{}");

  // An array holding all required members and none of the optional ones.
  auto arr = read_three<Image>(R"(["d","m"])");
  ASSERT_TRUE(arr.text);
  EXPECT_EQ(*arr.text, (Image{"d", "m", std::nullopt}));
  EXPECT_EQ(*arr.value, *arr.text);
  EXPECT_EQ(*arr.buffered, *arr.text);

  // A member written as null when absent, and read back.
  Resource res{"u", std::nullopt, "t"};
  EXPECT_EQ(json::to_text(res), R"({"uri":"u","mime_type":null,"text":"t"})");
  EXPECT_EQ(json::write_to_value(res), *json::parse(R"({"uri":"u","mime_type":null,"text":"t"})"));
  EXPECT_EQ(*json::read_from_text<Resource>(R"({"uri":"u","text":"t"})"), res);

  // A defaulted member may be absent but is always written.
  auto op = json::read_from_text<Operation>(R"({"tool_name":"t","status":"calling","started_at":"s"})");
  ASSERT_TRUE(op);
  EXPECT_EQ(json::to_text(*op), R"({"tool_name":"t","status":"calling","started_at":"s","is_error":false})");
}

TEST(JsonRecord, RequiredListsMustBeGivenAndAreAlwaysWritten) {
  expect_data_errors<jt::Document>({{R"({"version":1})", "missing field `nodes`", 13},
                                    {R"([1])", "invalid length 1, expected struct L3Document with 2 elements", 3}});
  auto empty = json::read_from_text<jt::Document>(R"({"version":1,"nodes":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_text(*empty), R"({"version":1,"nodes":[]})");
  EXPECT_EQ(json::write_to_value(*empty), *json::parse(R"({"nodes":[],"version":1})"));
}

TEST(JsonRecord, MembersCanBeWrittenAfterATag) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("image");
  json::Codec<Image>::write_members(w, Image{"d", "m", Annotations{}});
  w.end_object();
  EXPECT_EQ(out, R"({"type":"image","data":"d","mime_type":"m","annotations":{}})");
}

TEST(JsonRecord, SourcesSayWhichTheyAre) {
  const Value v;
  const Buffered b;
  EXPECT_EQ(json::TextSource("1").source_kind(), json::SourceKind::Text);
  EXPECT_EQ(json::ValueSource(v).source_kind(), json::SourceKind::Value);
  EXPECT_EQ(json::BufferedSource(b).source_kind(), json::SourceKind::Buffered);
}

TEST(JsonRecord, WrittenFormIsCompactAndInDeclarationOrder) {
  const std::string input = R"( { "score" : 0.1 , "images" : [ { "mime_type" : "image/png",
      "annotations" : { "priority" : 2, "audience" : [ "user" ] }, "data" : "AA==" } ],
      "text" : "hi\t\u0001/", "size" : 7, "unknown" : [1, 2] } )";
  auto r = json::read_from_text<Note>(input);
  ASSERT_TRUE(r) << r.error().display();
  const std::string expected =
      R"({"text":"hi\t\u0001/","images":[{"data":"AA==","mime_type":"image/png","annotations":{"audience":["user"],"priority":2.0}}],"size":7,"score":0.1})";
  EXPECT_EQ(json::to_text(*r), expected);
  EXPECT_EQ(json::to_text(*r, json::Style::Pretty), R"({
  "text": "hi\t\u0001/",
  "images": [
    {
      "data": "AA==",
      "mime_type": "image/png",
      "annotations": {
        "audience": [
          "user"
        ],
        "priority": 2.0
      }
    }
  ],
  "size": 7,
  "score": 0.1
})");
  // The value form holds the same members; single precision is widened.
  const Value v = json::write_to_value(*r);
  EXPECT_EQ(*v.find("score"), Value(static_cast<double>(0.1f)));
  EXPECT_EQ(*json::read_from_value<Note>(v), *r);
}

TEST(JsonRecord, SinglePrecisionNumbersNarrowFromDouble) {
  auto r = json::read_from_text<Note>(R"({"score":1e39})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isinf(*r->score));
  EXPECT_EQ(json::to_text(*r), R"({"score":null})");
  EXPECT_EQ(json::write_to_value(*r), *json::parse(R"({"score":null})"));
  EXPECT_EQ(*json::read_from_text<Note>(R"({"score":16777217})")->score, 16777216.0f);
  EXPECT_EQ(*json::read_from_text<Note>(R"({"score":-3})")->score, -3.0f);
}

// --- generated documents ---------------------------------------------------------

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string text() {
    static const std::vector<std::string> pool = {"", "a", "hé€😀", "tab\tnl\nq\"b\\", "\x01\x1f", "/", "\x7f"};
    return pool[pick(pool.size())] + std::to_string(pick(1000));
  }
  float number() {
    switch (pick(5)) {
      case 0: return 0.0f;
      case 1: return std::uniform_real_distribution<float>(-1e-7f, 1e-7f)(rng_);
      case 2: return std::uniform_real_distribution<float>(-1e20f, 1e20f)(rng_);
      case 3: return static_cast<float>(pick(100000));
      default: return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng_);
    }
  }
  Annotations annotations() {
    Annotations a;
    if (pick(2)) {
      a.audience.emplace();
      for (std::size_t k = pick(3); k > 0; --k) a.audience->push_back(text());
    }
    if (pick(2)) a.priority = number();
    if (pick(2)) a.last_modified = text();
    return a;
  }
  Note note() {
    Note n;
    if (pick(2)) n.text = text();
    for (std::size_t k = pick(3); k > 0; --k) {
      Image img{text(), text(), std::nullopt};
      if (pick(2)) img.annotations = annotations();
      n.images.push_back(img);
    }
    if (pick(2)) n.size = pick(2) ? rng_() : UINT64_MAX;
    if (pick(2)) n.score = number();
    return n;
  }
  Value any(int depth = 0) {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return Value();
      case 1: return Value(pick(2) == 1);
      case 2: return Value(static_cast<unsigned long long>(rng_()));
      case 3: return Value(-static_cast<long long>(pick(1u << 30)) - 1);
      case 4: return Value(std::uniform_real_distribution<double>(-1e300, 1e300)(rng_));
      case 5: return Value(text());
      case 6: {
        json::Array a;
        for (std::size_t k = pick(4); k > 0; --k) a.push_back(any(depth + 1));
        return Value(std::move(a));
      }
      default: {
        json::Object o;
        for (std::size_t k = pick(4); k > 0; --k) o.insert_or_assign(text(), any(depth + 1));
        return Value(std::move(o));
      }
    }
  }
  Operation operation() {
    Operation op;
    op.tool_name = text();
    op.status = static_cast<Status>(pick(5));
    if (pick(2)) op.arguments = any();
    if (op.arguments && op.arguments->is_null()) op.arguments.reset();
    if (pick(2)) op.plan_reason = text();
    op.started_at = text();
    op.is_error = pick(2) == 1;
    if (pick(2))
      op.progress = Progress{rng_(), pick(2) ? std::optional<std::uint64_t>(rng_()) : std::nullopt,
                             pick(2) ? std::optional<std::string>(text()) : std::nullopt};
    return op;
  }
  // Re-spaces written JSON and adds undeclared members to every object.
  std::string decorate(const std::string& compact, bool add_members) {
    std::string out;
    bool in_string = false;
    for (std::size_t k = 0; k < compact.size(); ++k) {
      const char c = compact[k];
      out.push_back(c);
      if (in_string) {
        if (c == '\\') out.push_back(compact[++k]);
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{' && add_members && pick(2))
        out += R"( "zz_extra" : {"n":[1,{"x":null}]} , )" +
               std::string(k + 1 < compact.size() && compact[k + 1] == '}' ? "\"zz_pad\":0" : "");
      else if (c == ',' || c == ':' || c == '[') out.append(pick(3), ' ');
    }
    return out;
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

template <class T>
void expect_round_trips(const T& rec, Generator& gen, bool add_members) {
  const std::string text = json::to_text(rec);
  auto from_text = json::read_from_text<T>(text);
  ASSERT_TRUE(from_text) << text << "\n" << from_text.error().display();
  EXPECT_EQ(*from_text, rec) << text;
  EXPECT_EQ(json::to_text(*from_text), text);

  const Value value = json::write_to_value(rec);
  auto from_value = json::read_from_value<T>(value);
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, rec);
  auto from_buffered = json::read_from_buffered<T>(json::to_buffered(value));
  ASSERT_TRUE(from_buffered) << from_buffered.error().display();
  EXPECT_EQ(*from_buffered, rec);

  // Undeclared members and white space leave no trace.
  const std::string decorated = gen.decorate(text, add_members);
  auto three = read_three<T>(decorated);
  ASSERT_TRUE(three.text) << decorated << "\n" << three.text.error().display();
  EXPECT_EQ(*three.text, rec) << decorated;
  ASSERT_TRUE(three.value) << decorated;
  EXPECT_EQ(*three.value, rec);
  ASSERT_TRUE(three.buffered) << decorated;
  EXPECT_EQ(*three.buffered, rec);
}

TEST(JsonRecord, GeneratedRecordsRoundTripThroughEverySource) {
  Generator gen(20261216);
  for (int k = 0; k < 300; ++k) {
    expect_round_trips(gen.note(), gen, true);
    // Arguments hold any JSON: extra members there would be data, not noise.
    expect_round_trips(gen.operation(), gen, false);
  }
}

TEST(JsonRecord, AnyValueMembersAreNormalised) {
  auto op = json::read_from_text<Operation>(
      R"({"tool_name":"t","status":"planned","started_at":"s","arguments":{"b":1,"a":2,"a":[1.0,1e16,-0.0,1.5e-7,0.00001]}})");
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(
      json::to_text(*op),
      R"({"tool_name":"t","status":"planned","arguments":{"a":[1.0,1e+16,-0.0,1.5e-7,0.00001],"b":1},"started_at":"s","is_error":false})");
  auto nulls = json::read_from_text<Operation>(
      R"({"tool_name":"t","status":"planned","started_at":"s","arguments":null,"plan_reason":null,"progress":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(json::to_text(*nulls), R"({"tool_name":"t","status":"planned","started_at":"s","is_error":false})");
}

// Internally tagged unions: the tag anywhere among the members or first in
// the array form; written tag first; an error in the chosen record's members
// carries the reader's position only when the form asks for it.
TEST(TaggedUnion, ReadsTheTagAnywhereAndWritesItFirst) {
  using Either = std::variant<One, Progress>;
  static constexpr std::array<std::string_view, 2> names = {"one", "progress"};
  static constexpr json::TaggedForm form{"internally tagged enum Either", "kind", names};
  static constexpr json::TaggedForm unpositioned{"internally tagged enum Either", "kind", names, false};
  auto read = [](std::string_view text, const json::TaggedForm& f) {
    json::TextSource s(text);
    return json::read_internally_tagged<Either>(s, f);
  };

  const std::pair<const char*, Either> good[] = {
      {R"({"kind":"one","n":3})", One{3}},
      {R"({"n":3,"extra":[1,{}],"kind":"one"})", One{3}},
      {R"(["progress",4,null,"m"])", Progress{4, std::nullopt, "m"}},
  };
  for (const auto& [text, want] : good) {
    auto got = read(text, form);
    ASSERT_TRUE(got) << text << ": " << got.error().display();
    EXPECT_EQ(*got, want) << text;
  }
  std::string out;
  json::Writer w(out);
  json::write_internally_tagged(w, Either(Progress{4, 5, std::nullopt}), form);
  EXPECT_EQ(out, R"({"kind":"progress","progress":4,"total":5})");
  EXPECT_EQ(json::to_text(json::internally_tagged_to_value(Either(One{3}), form)), R"({"kind":"one","n":3})");

  const std::tuple<const char*, const json::TaggedForm*, const char*> bad[] = {
      {R"({"n":3})", &form, "missing field `kind` at line 1 column 7"},
      {R"({"kind":"one","kind":"one"})", &form, "duplicate field `kind` at line 1 column 20"},
      {R"({"kind":"two"})", &form, "unknown variant `two`, expected `one` or `progress` at line 1 column 13"},
      {R"({"kind":"one"})", &form, "missing field `n` at line 1 column 14"},
      {R"({"kind":"one"})", &unpositioned, "missing field `n`"},
      {"[]", &form, "missing field `kind` at line 1 column 2"},
  };
  for (const auto& [text, f, error] : bad) {
    auto got = read(text, *f);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().display(), error) << text;
  }
}

}  // namespace
