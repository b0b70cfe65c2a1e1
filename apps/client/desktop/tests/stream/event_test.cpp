// Events of the streamed answer: one line in, one normalised event out.
#include <gtest/gtest.h>

#include "kestrin/stream/event.hpp"

namespace kestrin {
namespace {

// The normalised text of a line, "" for a blank one, "ERR ..." for a failure.
std::string relay(std::string_view line) {
  auto r = parse_quorvel_stream_event(line);
  if (!r) return "ERR " + r.error().display();
  if (!*r) return "";
  return write_quorvel_stream_event(**r);
}

TEST(StreamEvent, NormalisesEveryKind) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"text":"a","type":"thought"})", R"({"type":"thought","text":"a"})"},
      {R"({"type":"content","text":"h\u00e9\n"})", "{\"type\":\"content\",\"text\":\"h\xC3\xA9\\n\"}"},
      {R"({"type":"section_start","index":4294967295})", R"({"type":"section_start","index":4294967295})"},
      {R"({"type":"component_start","component_type":"card","index":1})",
       R"({"type":"component_start","index":1,"componentType":"card"})"},
      {R"({"type":"props_ready","index":1,"props":{"b":1,"a":{"y":2,"x":3,"x":4}}})",
       R"({"type":"props_ready","index":1,"props":{"a":{"x":4,"y":2},"b":1}})"},
      {R"({"type":"content_start","index":0,"componentType":"t","props":{"n":1e2}})",
       R"({"type":"content_start","index":0,"componentType":"t","props":{"n":100.0}})"},
      {R"({"type":"content_chunk","total_length":12,"index":0,"chunk":"Hel","extra":true})",
       R"({"type":"content_chunk","index":0,"chunk":"Hel","totalLength":12})"},
      {R"({"type":"content_end","index":2,"content":"c"})", R"({"type":"content_end","index":2,"content":"c"})"},
      {R"({"type":"section_complete","index":0,"components":[{"content":"x","props":{},"component_type":"k"}]})",
       R"({"type":"section_complete","index":0,"components":[{"componentType":"k","props":{},"content":"x"}]})"},
      {R"({"type":"complete","stats":{"total_sections":2,"totalComponents":5,"duration_ms":1830},"uploadedRefs":null})",
       R"({"type":"complete","stats":{"totalSections":2,"totalComponents":5,"durationMs":1830}})"},
      {R"({"type":"complete","stats":{"totalSections":0,"totalComponents":0,"durationMs":0},)"
       R"("uploaded_refs":[{"attachmentId":"a","provider":"p","providerRef":"r","attachment_id":"z"}]})",
       R"({"type":"complete","stats":{"totalSections":0,"totalComponents":0,"durationMs":0},)"
       R"("uploadedRefs":[{"attachmentId":"a","provider":"p","providerRef":"r","expiresAt":null}]})"},
      {R"({"type":"error","recoverable":true,"context":"c","message":"m"})",
       R"({"type":"error","message":"m","context":"c","recoverable":true})"},
      {R"({"type":"title_generated","title":"T"})", R"({"type":"title_generated","title":"T"})"},
      {R"({"type":"tool_call_start","toolName":"search","tool_call_id":"c1"})",
       R"({"type":"tool_call_start","toolName":"search","toolCallId":"c1","arguments":{}})"},
      {R"({"type":"tool_result","toolCallId":"c1","success":false,"content":"x","junk":{"deep":[1]}})",
       R"({"type":"tool_result","toolCallId":"c1","success":false,"content":"x"})"},
      {"  \t\r", ""},
      {"\xC2\xA0{\"type\":\"thought\",\"text\":\"a\"}\r", R"({"type":"thought","text":"a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay(c.in), c.out) << c.in;
}

TEST(StreamEvent, RejectsMalformedLinesWithTheReadersMessages) {
  struct Case {
    const char* in;
    const char* starts_with;
  };
  const Case cases[] = {
      {R"({"type":"Thought","text":"a"})",
       "Serialization error: unknown variant `Thought`, expected one of `thought`, `content`"},
      {R"({"type":"thought"})", "Serialization error: missing field `text`"},
      {R"({"text":"a"})", "Serialization error: missing field `type`"},
      {R"({"type":"thought","type":"thought","text":"a"})", "Serialization error: duplicate field `type`"},
      {R"({"type":"thought","text":"a","text":"b"})", "Serialization error: duplicate field `text`"},
      {R"({"type":"component_start","index":0,"componentType":"a","component_type":"b"})",
       "Serialization error: duplicate field `componentType`"},
      {R"({"type":"section_start","index":4294967296})", "Serialization error: invalid value"},
      {R"({"type":"section_start","index":-1})", "Serialization error: invalid value"},
      {R"({"type":"section_start","index":2.0})", "Serialization error: invalid type"},
      {R"({"type":"section_start","index":"2"})", "Serialization error: invalid type"},
      {R"({"type":"error","message":"m","context":"c"})", "Serialization error: missing field `recoverable`"},
      {R"({"type":"tool_call_start","toolName":"s","toolCallId":"c","arguments":null})",
       "Serialization error: invalid type"},
      {R"({"type":"complete","stats":{"totalSections":0,"totalComponents":0,"durationMs":0},)"
       R"("uploadedRefs":[{"attachmentId":"a","provider":"p","provider_ref":"r"}]})",
       "Serialization error: missing field `providerRef`"},
      {R"({"type":"thought","text":"a"} x)", "Serialization error: trailing characters"},
      {R"({"type":"thought","text":"a"}{"type":"thought","text":"a"})", "Serialization error: trailing characters"},
      {R"(data: {"type":"thought","text":"a"})", "Serialization error: "},
      {R"([1])", "Serialization error: invalid type"},
      {R"({"type":5})", "Serialization error: invalid type"},
  };
  for (const auto& c : cases) {
    const auto got = relay(c.in);
    EXPECT_TRUE(got.starts_with(std::string("ERR ") + c.starts_with)) << c.in << " -> " << got;
  }
}

TEST(StreamEvent, ReadingTheEmittedTextGivesTheSameEvent) {
  const char* line =
      R"({"type":"section_complete","index":3,"components":[{"componentType":"k","props":{"a":[1,-1,0.5,null,true]},"content":"c"}]})";
  auto first = parse_quorvel_stream_event(line);
  ASSERT_TRUE(first && *first);
  auto again = parse_quorvel_stream_event(write_quorvel_stream_event(**first));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(write_quorvel_stream_event(QuorvelStreamEvent::own_error("m", "stream")),
            R"({"type":"error","message":"m","context":"stream","recoverable":false})");
}

}  // namespace
}  // namespace kestrin
