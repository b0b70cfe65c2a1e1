// The stream and service-API commands end to end: every event kind in order,
// replies split anywhere, cancelling, stalled and broken replies, HTTP errors,
// retried references, argument errors, hello and health.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace kestrin::stream_e2e {
namespace {

TEST_F(StreamE2E, EveryKindReachesTheBusInOrderAndTheRequestIsSentAsTheServiceExpects) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"type":"thought","text":"a"})", R"({"type":"thought","text":"a"})"},
      {R"({"type":"content","text":"b"})", R"({"type":"content","text":"b"})"},
      {R"({"type":"section_start","index":0})", R"({"type":"section_start","index":0})"},
      {R"({"type":"component_start","index":0,"component_type":"card"})",
       R"({"type":"component_start","index":0,"componentType":"card"})"},
      {R"({"type":"props_ready","index":0,"props":{"k":1}})", R"({"type":"props_ready","index":0,"props":{"k":1}})"},
      {R"({"type":"content_start","index":0,"componentType":"card","props":{}})",
       R"({"type":"content_start","index":0,"componentType":"card","props":{}})"},
      {R"({"type":"content_chunk","index":0,"chunk":"Hel","total_length":3})",
       R"({"type":"content_chunk","index":0,"chunk":"Hel","totalLength":3})"},
      {R"({"type":"content_end","index":0,"content":"Hel"})", R"({"type":"content_end","index":0,"content":"Hel"})"},
      {R"({"type":"section_complete","index":0,"components":[]})",
       R"({"type":"section_complete","index":0,"components":[]})"},
      {R"({"type":"title_generated","title":"T"})", R"({"type":"title_generated","title":"T"})"},
      {R"({"type":"tool_call_start","toolName":"s","toolCallId":"c"})",
       R"({"type":"tool_call_start","toolName":"s","toolCallId":"c","arguments":{}})"},
      {R"({"type":"tool_result","toolCallId":"c","success":true,"content":"r"})",
       R"({"type":"tool_result","toolCallId":"c","success":true,"content":"r"})"},
      {R"({"type":"error","message":"m","context":"c","recoverable":true})",
       R"({"type":"error","message":"m","context":"c","recoverable":true})"},
      {R"({"type":"complete","stats":{"totalSections":1,"totalComponents":1,"durationMs":5}})",
       R"({"type":"complete","stats":{"totalSections":1,"totalComponents":1,"durationMs":5}})"},
  };
  std::vector<std::string> parts;
  std::vector<std::string> expected;
  for (const auto& [in, out] : lines) {
    parts.push_back(in + "\r\n\n");
    expected.push_back(out);
  }
  parts.push_back("{\"type\":\"nonsense\"}\n");  // logged and skipped
  standin().script(scenarios({chunks(parts)}));

  EXPECT_EQ(await(stream()), resolved("null"));
  EXPECT_EQ(events(), expected);

  const auto log = standin().requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& entry = *log[0].if_object();
  EXPECT_EQ(*entry.at("path").if_string(), "/stream");
  EXPECT_EQ(*entry.at("method").if_string(), "POST");
  EXPECT_EQ(*entry.at("headers").find("authorization")->if_string(), "Bearer tok");
  EXPECT_EQ(*entry.at("headers").find("content-type")->if_string(), "application/json");
  EXPECT_EQ(sent_body(0), R"({"prompt":"Hi","chatId":"c1","context":{"snapshot":null}})");
}

TEST_F(StreamE2E, AReplySplitAtEveryByteBoundaryGivesTheSameEvents) {
  const std::string reply =
      "{\"type\":\"content\",\"text\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\r\n"
      "{\"type\":\"section_start\",\"index\":7}\n\n"
      "{\"type\":\"title_generated\",\"title\":\"\xE2\x82\xAC\"}";  // last line without a line feed
  const std::vector<std::string> expected = {
      "{\"type\":\"content\",\"text\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}",
      R"({"type":"section_start","index":7})",
      "{\"type\":\"title_generated\",\"title\":\"\xE2\x82\xAC\"}",
  };
  json::Array list;
  for (std::size_t cut = 1; cut < reply.size(); ++cut)
    list.push_back(json::Value(json::Object{
        {"chunksHex",
         json::Value(json::Array{json::Value(hex(reply.substr(0, cut))), json::Value(hex(reply.substr(cut)))})},
        {"delayMs", json::Value(3)}}));
  standin().script(json::Value(json::Object{{"streamScenarios", json::Value(list)}}));
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    clear_events();
    ASSERT_EQ(await(stream()), resolved("null")) << "cut at " << cut;
    ASSERT_EQ(events(), expected) << "cut at " << cut;
  }
}

TEST_F(StreamE2E, CancelEndsAStalledStreamPromptlyAndReportsNothingFalse) {
  // One event, then a service that goes quiet for a long time.
  standin().script(scenarios({chunks({"{\"type\":\"thought\",\"text\":\"a\"}\n"}, {{"stallMs", json::Value(30000)}}),
                              chunks({}, {{"stallMs", json::Value(30000)}})}));
  auto first = stream();
  ASSERT_TRUE(wait_events(1));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(await(call(app(), "cancel_stream", args("{}"))), resolved("null"));
  EXPECT_EQ(await(call(app(), "cancel_stream", args("{}"))), resolved("null"));
  // Well inside the 30 s stall, with room for a busy machine.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel did not end the stream";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  EXPECT_EQ(first.get(), resolved("null"));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"thought","text":"a"})"});

  // Cancelled before any event: no claim that the server sent nothing.
  clear_events();
  auto second = stream();
  for (int i = 0; i < 500 && standin().requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(await(call(app(), "cancel_stream", args("{}"))), resolved("null"));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.get(), resolved("null"));
  EXPECT_TRUE(events().empty()) << events().front();

  // With no stream running a cancel changes nothing.
  EXPECT_EQ(await(call(app(), "cancel_stream", args("{}"))), resolved("null"));
}

TEST_F(StreamE2E, AStalledOrBrokenReplyIsAStreamError) {
  idle_ = std::chrono::milliseconds(300);
  start(standin().url());
  standin().script(scenarios({chunks({"{\"type\":\"thought\",\"text\":\"a\"}\n"}, {{"stallMs", json::Value(20000)}}),
                              chunks({"{\"type\":\"thought\",\"text\":\"b\"}\n{\"type\":\"cont"},
                                     {{"drop", json::Value(true)}, {"delayMs", json::Value(100)}})}));
  const std::string stalled = "Stream error: no data from the service for 300 ms";
  EXPECT_EQ(await(stream()), rejected(stalled));
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"({"type":"thought","text":"a"})",
                fmt::format(R"({{"type":"error","message":"{}","context":"stream","recoverable":false}})", stalled)}));

  clear_events();
  const auto cut = await(stream());
  EXPECT_FALSE(cut.ok);
  EXPECT_TRUE(cut.json.starts_with("\"Stream error: ")) << cut.json;
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"type":"thought","text":"b"})");
  EXPECT_TRUE(got[1].starts_with(R"({"type":"error","message":"Stream error: )")) << got[1];
}

TEST_F(StreamE2E, HttpErrorsAndEmptyRepliesAndRefusedAddresses) {
  standin().script(scenarios(
      {json::Value(json::Object{{"status", json::Value(401)}, {"body", json::Value("expired")}}), chunks({})}));
  const std::string unauthorized = "Stream error: HTTP 401 Unauthorized: expired";
  EXPECT_EQ(await(stream()), rejected(unauthorized));
  EXPECT_EQ(events(),
            std::vector<std::string>{fmt::format(
                R"({{"type":"error","message":"{}","context":"stream","recoverable":false}})", unauthorized)});

  clear_events();
  EXPECT_EQ(await(stream()), resolved("null"));
  EXPECT_EQ(events(), std::vector<std::string>{kNoResponse});

  clear_events();
  auto plain =
      call(app(), "stream_prompt",
           args(R"({"request":{"prompt":"a","context":{"snapshot":1}},"quorvelUrl":"http://service.example"})"));
  EXPECT_EQ(await(std::move(plain)),
            rejected("Stream error: plain HTTP is allowed only to a loopback host: http://service.example"));
}

TEST_F(StreamE2E, InvalidReferencesAreRetriedOnce) {
  const std::string recoverable = R"({"type":"error","message":"bad","context":"ref_invalid:abc","recoverable":true})";
  const std::string fatal =
      R"j({"type":"error","message":"gone (attachment_id=xyz, provider=p)","context":"ref_invalid","recoverable":false})j";
  standin().script(scenarios({chunks({recoverable + "\n", R"({"type":"thought","text":"never"})"
                                                          "\n"}),
                              chunks({R"({"type":"content","text":"ok"})"
                                      "\n"})}));
  EXPECT_EQ(await(stream()), resolved("null"));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"content","text":"ok"})"});
  const auto log = standin().requests();
  ASSERT_EQ(log.size(), 2u);
  ASSERT_NE(log[1].find("body"), nullptr);
  EXPECT_EQ(json::to_string(*log[1].find("body")), json::to_string(*log[0].find("body")));

  standin().reset();
  clear_events();
  standin().script(scenarios({chunks({recoverable + "\n"}), chunks({fatal + "\n"})}));
  EXPECT_EQ(await(stream()), rejected("ref_invalid error: retry limit reached"));
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          fatal,
          R"({"type":"error","message":"Cached file references are invalid and retry limit reached","context":"ref_invalid","recoverable":false})"}));

  // No id to collect: reading stops, and there is nothing to retry.
  standin().reset();
  clear_events();
  standin().script(scenarios({chunks({R"({"type":"error","message":"m","context":"ref_invalid","recoverable":true})"
                                      "\n"})}));
  EXPECT_EQ(await(stream()), resolved("null"));
  EXPECT_EQ(standin().requests().size(), 1u);
}

TEST_F(StreamE2E, ArgumentErrorsSendNothing) {
  EXPECT_EQ(await(call(app(), "stream_prompt",
                       args(fmt::format(R"({{"request":{{"prompt":"a"}},"quorvelUrl":"{}"}})", standin().url())))),
            rejected("invalid args `request` for command `stream_prompt`: missing field `context`"));
  const auto missing_url =
      await(call(app(), "stream_prompt", args(R"({"request":{"prompt":"a","context":{"snapshot":1}}})")));
  EXPECT_FALSE(missing_url.ok);
  EXPECT_TRUE(missing_url.json.starts_with("\"invalid args `quorvelUrl` for command `stream_prompt`"))
      << missing_url.json;
  const auto bad_ids = await(stream(R"({"prompt":"a","context":{"snapshot":1}})", R"("attachmentIds":["a",1])"));
  EXPECT_FALSE(bad_ids.ok);
  EXPECT_TRUE(bad_ids.json.starts_with("\"invalid args `attachmentIds` for command `stream_prompt`: invalid type"))
      << bad_ids.json;
  EXPECT_TRUE(standin().requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(StreamE2E, HelloAndHealth) {
  struct HealthCase {
    int status;
    const char* text;
    bool healthy;
  };
  const HealthCase cases[] = {{200, " OK\n", true}, {200, "oK", true}, {200, "okay", false},
                              {200, "ok!", false},  {200, "", false},  {503, "ok", false}};
  for (const auto& c : cases) {
    standin().script(json::Value(json::Object{
        {"health", json::Value(json::Object{{"status", json::Value(c.status)}, {"text", json::Value(c.text)}})}}));
    const auto r = await(call(app(), "aws_health_check", args("{}")));
    ASSERT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    ASSERT_TRUE(v && v->is_object());
    EXPECT_EQ(*v->find("healthy")->if_bool(), c.healthy) << c.text;
    EXPECT_EQ(*v->find("status_code")->if_u64(), static_cast<std::uint64_t>(c.status));
    EXPECT_EQ(*v->find("message")->if_string(), c.text);
    EXPECT_TRUE(r.json.starts_with(R"({"healthy":)")) << r.json;
  }

  standin().script(json::Value(json::Object{{"hello", json::Value(json::Object{{"text", json::Value("hi there")}})}}));
  EXPECT_EQ(await(call(app(), "aws_hello", args("{}"))), resolved(R"("hi there")"));
  standin().script(json::Value(
      json::Object{{"hello", json::Value(json::Object{{"status", json::Value(204)}, {"text", json::Value("")}})}}));
  EXPECT_EQ(await(call(app(), "aws_hello", args("{}"))), resolved(R"("")"));
  standin().script(json::Value(json::Object{{"hello", json::Value(json::Object{{"status", json::Value(404)}})}}));
  EXPECT_EQ(await(call(app(), "aws_hello", args("{}"))),
            rejected("Stream error: Hello endpoint returned error status: 404 Not Found"));
}

TEST_F(StreamE2E, HealthOfAnUnreachableServiceFails) {
  start("http://127.0.0.1:1");
  const auto r = await(call(app(), "aws_health_check", args("{}")));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.json.starts_with("\"Stream error: Health check failed: ")) << r.json;
  start("http://api.example");
  EXPECT_EQ(await(call(app(), "aws_hello", args("{}"))),
            rejected("Stream error: Failed to create HTTP client: plain HTTP is allowed only to a loopback host: "
                     "http://api.example"));
}

}  // namespace
}  // namespace kestrin::stream_e2e
