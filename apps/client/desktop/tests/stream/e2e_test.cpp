// The stream and service-API commands end to end: called through the shell's
// dispatcher, talking to the cloud stand-in started here as a child process
// on a loopback port.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cloud_standin.hpp"
#include "dialog_fake.hpp"
#include "kestrin/aws/aws_client.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/attachment_commands.hpp"
#include "kestrin/stream/attachments.hpp"
#include "kestrin/stream/client.hpp"
#include "kestrin/stream/upload.hpp"
#include "kestrin/plugins/dialog.hpp"
#include "store/db/node_repo.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "store/db/sidecar_repo.hpp"
#include "support/crypto.hpp"
#include "support/time.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace json = support::json;
using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::StandinSuite;

// Scenarios: {"chunks": [...], ...} per request.
json::Value scenarios(std::initializer_list<json::Value> list) {
  return json::Value(json::Object{{"streamScenarios", json::Value(json::Array(list))}});
}
json::Value chunks(std::vector<std::string> parts, json::Object extra = {}) {
  json::Array a;
  for (auto& p : parts) a.emplace_back(std::move(p));
  extra.emplace("chunks", json::Value(std::move(a)));
  return json::Value(std::move(extra));
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

class StreamE2E : public StandinSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(standin().url().empty()) << "the stand-in did not start";
    char tmpl[] = "/tmp/kestrin-stream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    auto pool = store::DatabasePool::build(std::filesystem::path(dir_) / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    standin().reset();
    start(standin().url());
  }
  void TearDown() override {
    app_.reset();
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void start(const std::string& api_base, StreamTimeouts timeouts = {}) {
    app_.reset();
    auto registry = std::make_shared<CommandRegistry>();
    timeouts.idle = idle_;
    register_stream_commands(*registry, timeouts);
    register_aws_commands(*registry, api_base);
    register_attachment_commands(*registry);
    Builder builder;
    builder.manage(std::make_shared<StreamState>())
        .manage(pool_)
        .manage(std::make_shared<AwsState>())
        .manage(std::make_shared<DialogService>(dialogs_))
        .runtime_threads(4)
        .invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    app_->handle().events().listen(std::string(kQuorvelStreamEvent), [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.payload);
    });
  }

  AppHandle app() const { return app_->handle(); }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::future<InvokeResponse> stream(std::string request = R"({"prompt":"Hi","sessionId":"c1","context":{"snapshot":null}})",
                                     std::string extra = R"("authToken":"tok")") {
    std::string text = fmt::format(R"({{"request":{},"quorvelUrl":"{}/"{}}})", request, standin().url(),
                                   extra.empty() ? "" : "," + extra);
    return call(app(), "stream_prompt", args(text));
  }

  // Waits (bounded) until `n` events have arrived.
  bool wait_events(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::chrono::milliseconds idle_{120'000};
  std::shared_ptr<testing::ScriptedDialogs> dialogs_ = std::make_shared<testing::ScriptedDialogs>();
  std::string dir_;
  std::shared_ptr<store::DatabasePool> pool_;

  // A draft attachment row and its file in the attachments folder.
  support::Uuid add_attachment(const std::string& original, const std::string& content) {
    const auto id = support::Uuid::v4();
    auto data_dir = app().app_data_dir();
    EXPECT_TRUE(data_dir.has_value());
    const auto folder = *data_dir / "attachments";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (id.to_string() + ".txt"), std::ios::binary) << content;
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    store::Attachment a{id, store::AttachmentOwnerType::Turn, support::Uuid(), id.to_string() + ".txt|" + original,
                        store::FileMetadata{content.size(), "text/plain"}, support::system_clock().now()};
    auto inserted = store::insert_attachment(conn->db(), a);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().display();
    return id;
  }
  std::optional<std::string> cached_ref(const support::Uuid& id, const std::string& provider) {
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    auto r = store::get_upload_cache_entry(conn->db(), id, provider);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // The JSON body of the logged request `index`, in the order it was sent.
  std::string sent_body(std::size_t index) {
    const auto raw = standin().raw_requests();
    const auto& entry = std::get<json::Buffered::Elements>(raw.storage()).at(index);
    for (const auto& [key, value] : std::get<json::Buffered::Members>(entry.storage()))
      if (key == "body") return json::to_string(value);
    return {};
  }

 private:
  std::optional<App> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

const std::string kNoResponse =
    R"({"type":"error","message":"No response received from the server. Please try again.","context":"stream","recoverable":false})";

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
      {R"({"type":"section_complete","index":0,"components":[]})", R"({"type":"section_complete","index":0,"components":[]})"},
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
        {"chunksHex", json::Value(json::Array{json::Value(hex(reply.substr(0, cut))), json::Value(hex(reply.substr(cut)))})},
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
  for (int i = 0; i < 500 && standin().requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
                              chunks({"{\"type\":\"thought\",\"text\":\"b\"}\n{\"type\":\"cont"}, {{"drop", json::Value(true)}, {"delayMs", json::Value(100)}})}));
  const std::string stalled = "Stream error: no data from the service for 300 ms";
  EXPECT_EQ(await(stream()), rejected(stalled));
  EXPECT_EQ(events(), (std::vector<std::string>{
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
  standin().script(scenarios({json::Value(json::Object{{"status", json::Value(401)}, {"body", json::Value("expired")}}),
                              chunks({})}));
  const std::string unauthorized = "Stream error: HTTP 401 Unauthorized: expired";
  EXPECT_EQ(await(stream()), rejected(unauthorized));
  EXPECT_EQ(events(), std::vector<std::string>{fmt::format(
                          R"({{"type":"error","message":"{}","context":"stream","recoverable":false}})", unauthorized)});

  clear_events();
  EXPECT_EQ(await(stream()), resolved("null"));
  EXPECT_EQ(events(), std::vector<std::string>{kNoResponse});

  clear_events();
  auto plain = call(app(), "stream_prompt",
                    args(R"({"request":{"prompt":"a","context":{"snapshot":1}},"quorvelUrl":"http://service.example"})"));
  EXPECT_EQ(await(std::move(plain)),
            rejected("Stream error: plain HTTP is allowed only to a loopback host: http://service.example"));
}

TEST_F(StreamE2E, InvalidReferencesAreRetriedOnce) {
  const std::string recoverable = R"({"type":"error","message":"bad","context":"ref_invalid:abc","recoverable":true})";
  const std::string fatal =
      R"j({"type":"error","message":"gone (attachment_id=xyz, provider=p)","context":"ref_invalid","recoverable":false})j";
  standin().script(scenarios({chunks({recoverable + "\n", R"({"type":"thought","text":"never"})" "\n"}),
                              chunks({R"({"type":"content","text":"ok"})" "\n"})}));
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
  EXPECT_EQ(events(), (std::vector<std::string>{
                          fatal,
                          R"({"type":"error","message":"Cached file references are invalid and retry limit reached","context":"ref_invalid","recoverable":false})"}));

  // No id to collect: reading stops, and there is nothing to retry.
  standin().reset();
  clear_events();
  standin().script(scenarios({chunks({R"({"type":"error","message":"m","context":"ref_invalid","recoverable":true})" "\n"})}));
  EXPECT_EQ(await(stream()), resolved("null"));
  EXPECT_EQ(standin().requests().size(), 1u);
}

TEST_F(StreamE2E, ArgumentErrorsSendNothing) {
  EXPECT_EQ(await(call(app(), "stream_prompt", args(fmt::format(R"({{"request":{{"prompt":"a"}},"quorvelUrl":"{}"}})",
                                                                     standin().url())))),
            rejected("invalid args `request` for command `stream_prompt`: missing field `context`"));
  const auto missing_url = await(call(app(), "stream_prompt", args(R"({"request":{"prompt":"a","context":{"snapshot":1}}})")));
  EXPECT_FALSE(missing_url.ok);
  EXPECT_TRUE(missing_url.json.starts_with("\"invalid args `quorvelUrl` for command `stream_prompt`")) << missing_url.json;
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
  const HealthCase cases[] = {{200, " OK\n", true}, {200, "oK", true},    {200, "okay", false},
                              {200, "ok!", false},  {200, "", false},     {503, "ok", false}};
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
  standin().script(json::Value(json::Object{
      {"hello", json::Value(json::Object{{"status", json::Value(204)}, {"text", json::Value("")}})}}));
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
}  // namespace kestrin

namespace kestrin {
namespace {

TEST_F(StreamE2E, UploadSendsAMultipartBodyTheServiceAccepts) {
  const std::string name = R"(re"port\ 1;type=x.txt)";
  auto r = upload_attachment_file("hello\nworld", standin().url() + "//", name, "text/plain", "gemini;filename=evil",
                                  std::string("tok"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (UploadResult{"files/" + name, "2030-01-01T00:00:00Z"}));

  const auto log = standin().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(*log[0].find("path")->if_string(), "/upload");
  EXPECT_EQ(*log[0].find("headers")->find("authorization")->if_string(), "Bearer tok");
  const auto* upload = log[0].find("upload");
  ASSERT_NE(upload, nullptr) << "the stand-in refused the body";
  EXPECT_EQ(*upload->find("filename")->if_string(), name);
  EXPECT_EQ(*upload->find("type")->if_string(), "text/plain");
  EXPECT_EQ(*upload->find("content")->if_string(), "hello\nworld");
  EXPECT_EQ(*upload->find("provider")->if_string(), "gemini;filename=evil");
}

TEST_F(StreamE2E, UploadFailuresNameTheirCause) {
  auto unauthorized = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::nullopt);
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error(), R"(Upload failed with HTTP 401: {"error":"missing bearer token"})");

  standin().script(json::Value(json::Object{
      {"upload", json::Value(json::Object{{"json", json::Value(json::Object{{"providerRef", json::Value()},
                                                                             {"id", json::Value("x")}})}})}}));
  auto missing = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), R"(Upload response missing providerRef/uploadId/id: {"id":"x","providerRef":null})");

  standin().script(json::Value(json::Object{
      {"upload", json::Value(json::Object{{"json", json::Value(json::Object{{"uploadId", json::Value("u1")},
                                                                             {"expiresAt", json::Value(5)}})}})}}));
  auto only_upload_id = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_TRUE(only_upload_id.has_value()) << only_upload_id.error();
  EXPECT_EQ(*only_upload_id, (UploadResult{"u1", std::nullopt}));

  standin().script(json::Value(json::Object{
      {"upload", json::Value(json::Object{{"status", json::Value(200)}, {"text", json::Value("not json")}})}}));
  auto not_json = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().starts_with("Failed to parse upload response: ")) << not_json.error();
  EXPECT_TRUE(not_json.error().ends_with(" (body: not json)")) << not_json.error();
}

TEST(UploadCommandLine, StatusAndFileField) {
  struct Case {
    const char* text;
    unsigned status;
  };
  for (const auto& c : {Case{"201", 201}, Case{"+201", 201}, Case{"abc", 0}, Case{"", 0}, Case{"70000", 0},
                        Case{"-1", 0}, Case{"2 0", 0}}) {
    EXPECT_EQ(parse_upload_status(c.text), c.status) << c.text;
  }
  EXPECT_EQ(upload_file_field("/tmp/upload_x", "image/png", R"(a"b\c.png)"),
            R"(file=@/tmp/upload_x;type=image/png;filename="a\"b\\c.png")");
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

TEST_F(StreamE2E, AttachmentsAreUploadedOnceCachedAndRetriedAfterInvalidReferences) {
  const auto id = add_attachment("notes.txt", "some notes");
  const std::string ids = fmt::format(R"("authToken":"tok","attachmentIds":["{}"])", id.to_string());
  const std::string complete = fmt::format(
      R"({{"type":"complete","stats":{{"totalSections":0,"totalComponents":0,"durationMs":1}},)"
      R"("uploadedRefs":[{{"attachmentId":"{}","provider":"claude","providerRef":"c-ref","expiresAt":"2031-01-01T00:00:00Z"}}]}})",
      id.to_string());
  standin().script(scenarios({chunks({complete + "\n"})}));

  // No reference anywhere: the program uploads the file itself and caches it.
  EXPECT_EQ(await(stream(R"({"prompt":"a","context":{"snapshot":1}})", ids)), resolved("null"));
  auto log = standin().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*log[0].find("path")->if_string(), "/upload");
  EXPECT_EQ(*log[0].find("upload")->find("content")->if_string(), "some notes");
  EXPECT_EQ(sent_body(1), fmt::format(R"({{"prompt":"a","provider":"gemini","context":{{"snapshot":1}},"attachments":[)"
                                      R"({{"id":"{}","filename":"notes.txt","mimeType":"text/plain","data":null,)"
                                      R"("providerRef":"files/notes.txt","needsUpload":false}}]}})",
                                      id.to_string()));
  EXPECT_EQ(cached_ref(id, "gemini"), "files/notes.txt");
  // The service's own upload, reported in its Complete event, is saved too.
  EXPECT_EQ(cached_ref(id, "claude"), "c-ref");

  // The service calls the cached reference invalid: it is dropped, the file
  // uploaded again and the request sent a second time.
  standin().reset();
  clear_events();
  standin().script(scenarios(
      {chunks({fmt::format(R"({{"type":"error","message":"gone","context":"ref_invalid:{}","recoverable":true}})",
                           id.to_string()) + "\n"}),
       chunks({R"({"type":"content","text":"ok"})" "\n"})}));
  EXPECT_EQ(await(stream(R"({"prompt":"a","context":{"snapshot":1}})", ids)), resolved("null"));
  log = standin().requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(*log[0].find("path")->if_string(), "/stream");  // the cached reference was used first
  EXPECT_EQ(*log[1].find("path")->if_string(), "/upload");
  EXPECT_EQ(*log[2].find("path")->if_string(), "/stream");
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"content","text":"ok"})"});
  EXPECT_EQ(cached_ref(id, "claude"), std::nullopt);
  EXPECT_EQ(cached_ref(id, "gemini"), "files/notes.txt");
}

TEST_F(StreamE2E, PreUploadedReferencesAndInlineData) {
  const auto inline_id = add_attachment("a.txt", "inline bytes");
  const auto ref_id = add_attachment("b.txt", "unused");
  const std::string extra = fmt::format(
      R"("provider":"claude","attachmentIds":["{0}","{1}"],"preUploadedRefs":{{"{0}":{{"providerRef":"__inline__"}},)"
      R"("{1}":{{"providerRef":"pre-ref","expiresAt":"2031-01-01T00:00:00Z"}}}})",
      inline_id.to_string(), ref_id.to_string());
  EXPECT_EQ(await(stream(R"({"prompt":"a","provider":"ignored","context":{"snapshot":1}})", extra)), resolved("null"));
  const auto log = standin().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(sent_body(0),
            fmt::format(R"({{"prompt":"a","provider":"claude","context":{{"snapshot":1}},"attachments":[)"
                        R"({{"id":"{}","filename":"a.txt","mimeType":"text/plain","data":"{}","providerRef":null,"needsUpload":true}},)"
                        R"({{"id":"{}","filename":"b.txt","mimeType":"text/plain","data":null,"providerRef":"pre-ref","needsUpload":false}}]}})",
                        inline_id.to_string(), support::base64_encode(std::string_view("inline bytes")),
                        ref_id.to_string()));
  EXPECT_EQ(cached_ref(ref_id, "claude"), "pre-ref");
  EXPECT_EQ(cached_ref(inline_id, "claude"), std::nullopt);
}

TEST_F(StreamE2E, AMissingAttachmentFailsBeforeAnythingIsSent) {
  const auto missing = support::Uuid::v4().to_string();
  const auto r = await(stream(R"({"prompt":"a","context":{"snapshot":1}})",
                              fmt::format(R"("attachmentIds":["{}"])", missing)));
  const std::string cause = fmt::format("Failed to fetch attachment {0}: Not found: Attachment {0}", missing);
  EXPECT_EQ(r, rejected(cause));
  EXPECT_EQ(events(), std::vector<std::string>{fmt::format(
                          R"({{"type":"error","message":"Failed to prepare attachments: {}","context":"attachments","recoverable":false}})",
                          cause)});
  EXPECT_TRUE(standin().requests().empty());
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

json::Value answer_value(const InvokeResponse& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v.has_value()) << r.json;
  return v ? std::move(*v) : json::Value();
}

TEST_F(StreamE2E, AttachmentCommandsStoreShowAndRemoveDrafts) {
  const auto source = std::filesystem::path(dir_) / "Notes.MARKDOWN";
  std::ofstream(source, std::ios::binary) << "# hi\n";
  const auto added_reply = await(call(app(), "add_attachment_from_path",
                                      json::Value(json::Object{{"filePath", json::Value(source.string())}})));
  auto added = answer_value(added_reply);
  const std::string id = *added.find("id")->if_string();
  EXPECT_EQ(added_reply.json,
            fmt::format(R"({{"id":"{}","originalFilename":"Notes.MARKDOWN","mimeType":"text/markdown","sizeBytes":5,"fileType":"text"}})", id));
  const auto folder = *app().app_data_dir() / "attachments";
  EXPECT_TRUE(std::filesystem::exists(folder / (id + ".md")));

  const std::string missing = (std::filesystem::path(dir_) / "nope.txt").string();
  EXPECT_EQ(await(call(app(), "add_attachment_from_path", json::Value(json::Object{{"filePath", json::Value(missing)}}))),
            rejected("File not found: " + missing));
  const auto exe = std::filesystem::path(dir_) / "tool.exe";
  std::ofstream(exe) << "x";
  EXPECT_EQ(await(call(app(), "add_attachment_from_path", json::Value(json::Object{{"filePath", json::Value(exe.string())}}))),
            rejected("Could not determine file type. Please drop a supported file."));

  const json::Value by_id(json::Object{{"attachmentId", json::Value(id)}});
  EXPECT_EQ(await(call(app(), "get_attachment_content", by_id)),
            resolved(fmt::format(R"({{"meta":{},"data":"{}"}})", added_reply.json,
                                 support::base64_encode(std::string_view("# hi\n")))));

  // Upload references: the page records one, with an expiry that does not read.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(await(call(app(), "cache_provider_ref",
                       args(fmt::format(R"({{"attachmentId":"{}","provider":"gemini","providerRef":"r1","expiresAt":"soon"}})", id)))),
            resolved("null"));
  EXPECT_EQ(await(call(app(), "get_attachment_upload_info",
                       args(fmt::format(R"({{"attachmentIds":["{}"],"provider":"gemini"}})", upper)))),
            resolved(fmt::format(R"([{{"id":"{}","originalFilename":"Notes.MARKDOWN","mimeType":"text/markdown","sizeBytes":5,"cachedProviderRef":"r1"}}])",
                                 upper)));
  EXPECT_EQ(await(call(app(), "get_attachment_upload_info", args(R"({"attachmentIds":[],"provider":"gemini"})"))),
            resolved("[]"));
  const auto unknown = support::Uuid::v4().to_string();
  EXPECT_EQ(await(call(app(), "get_attachment_upload_info",
                       args(fmt::format(R"({{"attachmentIds":["{}"],"provider":"gemini"}})", unknown)))),
            rejected(fmt::format("Not found: Attachment {}", unknown)));
  const auto bad = await(call(app(), "cache_provider_ref", args(R"({"attachmentId":"x","provider":"p","providerRef":"r"})")));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"Invalid attachment ID: ")) << bad.json;

  // Linking to a turn that does not exist changes nothing.
  const auto no_turn = support::Uuid::v4().to_string();
  EXPECT_EQ(await(call(app(), "link_attachment_to_message",
                       args(fmt::format(R"({{"attachmentId":"{}","messageId":"{}"}})", id, no_turn)))),
            rejected(fmt::format("Not found: Turn {}", no_turn)));
  EXPECT_EQ(cached_ref(*support::Uuid::parse(id), "gemini"), "r1");
  EXPECT_EQ(await(call(app(), "get_attachments_for_message", args(fmt::format(R"({{"messageId":"{}"}})", no_turn)))),
            resolved("[]"));

  // A fresh draft is no orphan; one a day and a second old is.
  EXPECT_EQ(await(call(app(), "cleanup_orphan_attachments", args("{}"))), resolved("0"));
  EXPECT_EQ(await(call(app(), "delete_draft_attachment", by_id)), resolved("null"));
  EXPECT_FALSE(std::filesystem::exists(folder / (id + ".md")));
  EXPECT_EQ(await(call(app(), "get_attachment_content", by_id)), rejected(fmt::format("Not found: Attachment {}", id)));

  const auto old_id = add_attachment("old.txt", "old");
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    const auto then = support::UtcTime::from_unix(support::system_clock().now().unix_seconds() - 86'401);
    ASSERT_TRUE(conn->db().exec(fmt::format("UPDATE file_attachments SET created_at = '{}' WHERE id = '{}'",
                                            support::format_rfc3339(then), old_id.to_string())));
  }
  EXPECT_EQ(await(call(app(), "cleanup_orphan_attachments", args("{}"))), resolved("1"));
  EXPECT_FALSE(std::filesystem::exists(folder / (old_id.to_string() + ".txt")));
}

// Files a user names are checked on the opened file before anything is read:
// a pipe (which would block the command for ever), a link and a file above
// the size limit are refused and nothing is copied; a file at the limit is
// taken, as a private copy in a private folder.
TEST_F(StreamE2E, AttachmentsFromHostileFilesAreRefusedBeforeAnyRead) {
  const std::filesystem::path dir(dir_);
  const auto fifo = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = dir / "real.txt";
  std::ofstream(target) << "real";
  const auto link = dir / "link.txt";
  std::filesystem::create_symlink(target, link);
  const auto zero_link = dir / "zero.txt";
  std::filesystem::create_symlink("/dev/zero", zero_link);
  auto sized = [&](const char* name, std::uintmax_t size) {
    const auto p = dir / name;
    std::ofstream(p).put('x');
    std::filesystem::resize_file(p, size);
    return p;
  };
  const auto over = sized("big.pdf", 10'485'761);
  const auto at_limit = sized("limit.pdf", 10'485'760);
  // Whatever happens, nothing stays blocked on the pipe once the test ends.
  struct Unblock {
    std::filesystem::path fifo;
    ~Unblock() {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  } unblock{fifo};

  const std::string not_regular = "Failed to read file: not a regular file";
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {fifo, not_regular},
      {link, not_regular},
      {zero_link, not_regular},
      {over, "Attachment too large: 10485761 bytes exceeds maximum of 10485760 bytes"},
  };
  for (const auto& [path, text] : refused) {
    EXPECT_EQ(await(call(app(), "add_attachment_from_path", json::Value(json::Object{{"filePath", json::Value(path.string())}}))),
              rejected(text))
        << path;
    dialogs_->answer_files(testing::chose({path.string()}));
    EXPECT_EQ(await(call(app(), "select_attachment", args("{}"))), rejected(text)) << path;
  }
  const auto folder = *app().app_data_dir() / "attachments";
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->db().prepare("SELECT COUNT(*) FROM file_attachments");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().has_value());
    EXPECT_EQ(stmt->column_int64(0).value_or(-1), 0);
  }
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder, ec));

  const auto added = answer_value(await(call(app(), "add_attachment_from_path",
                                             json::Value(json::Object{{"filePath", json::Value(at_limit.string())}}))));
  ASSERT_NE(added.find("sizeBytes"), nullptr);
  EXPECT_EQ(*added.find("sizeBytes"), json::Value(10'485'760));
  const auto copy = folder / (*added.find("id")->if_string() + ".pdf");
  EXPECT_EQ(std::filesystem::file_size(copy), 10'485'760u);
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // Only the copy itself: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(AttachmentTables, MimeTypesExtensionsAndKinds) {
  EXPECT_EQ(mime_type_from_extension("Report.PDF"), "application/pdf");
  EXPECT_EQ(mime_type_from_extension("a.markdown"), "text/markdown");
  EXPECT_EQ(mime_type_from_extension(".md"), std::nullopt);
  EXPECT_EQ(mime_type_from_extension("a.exe"), std::nullopt);
  EXPECT_EQ(extension_for_mime_type("image/jpeg"), "jpg");
  EXPECT_EQ(extension_for_mime_type("text/markdown"), "md");
  EXPECT_EQ(extension_for_mime_type("application/x-thing"), "bin");
  EXPECT_EQ(file_type_for_mime_type("image/svg+xml"), "image");
  EXPECT_EQ(file_type_for_mime_type("application/msword"), "unknown");
  EXPECT_EQ(file_type_for_mime_type("application/json"), "code");
  EXPECT_EQ(split_storage_path("a.txt|b|c"), (std::pair<std::string, std::string>{"a.txt", "b"}));
  EXPECT_EQ(split_storage_path("plain"), (std::pair<std::string, std::string>{"plain", "plain"}));
}

// The file dialog's answers as select_attachment takes them.
TEST_F(StreamE2E, SelectAttachmentStoresTheChosenFileAsADraft) {
  const auto folder = *app().app_data_dir() / "attachments";
  const auto pdf = std::filesystem::path(dir_) / "Report.PDF";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4 x";
  const auto notes = std::filesystem::path(dir_) / "my notes.md";
  std::ofstream(notes, std::ios::binary) << "# n";

  // A path, then a file address naming a local file.
  dialogs_->answer_files(testing::chose({pdf.string()}));
  dialogs_->answer_files(DialogChoice(std::vector{DialogFile::url("file://" + (std::filesystem::path(dir_) / "my%20notes.md").string())}));
  struct Stored {
    std::string name, mime, type, extension;
    std::int64_t size;
  };
  for (const auto& want : {Stored{"Report.PDF", "application/pdf", "pdf", ".pdf", 10},
                           Stored{"my notes.md", "text/markdown", "text", ".md", 3}}) {
    const auto reply = await(call(app(), "select_attachment", args("{}")));
    const auto info = answer_value(reply);
    const std::string id = json::to_string(*info.find("id"));
    EXPECT_EQ(reply.json, fmt::format(R"({{"id":{},"originalFilename":"{}","mimeType":"{}","sizeBytes":{},"fileType":"{}"}})",
                                      id, want.name, want.mime, want.size, want.type));
    const std::string bare = *info.find("id")->if_string();
    EXPECT_TRUE(std::filesystem::exists(folder / (bare + want.extension))) << bare;
    // A draft: no turn owns it, so it may be deleted.
    EXPECT_EQ(await(call(app(), "delete_draft_attachment", json::Value(json::Object{{"attachmentId", json::Value(bare)}}))),
              resolved("null"));
  }

  // One file, no title, no starting folder, the five filters in order.
  const auto asked = dialogs_->file_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].save);
  FileDialogOptions expected;
  expected.filters = {
      {"Supported Files", {"pdf", "png", "jpg", "jpeg", "gif", "webp", "txt", "md", "csv", "json", "docx", "xlsx", "pptx"}},
      {"PDF Documents", {"pdf"}},
      {"Images", {"png", "jpg", "jpeg", "gif", "webp"}},
      {"Text Files", {"txt", "md", "csv", "json"}},
      {"Office Documents", {"docx", "xlsx", "pptx"}},
  };
  EXPECT_EQ(asked[0].options, expected);
}

TEST_F(StreamE2E, SelectAttachmentCancelledOrRefusedStoresNothing) {
  const auto exe = std::filesystem::path(dir_) / "tool.exe";
  std::ofstream(exe) << "x";
  const std::string gone = (std::filesystem::path(dir_) / "gone.txt").string();
  struct Case {
    ShellResult<DialogChoice> answer;
    InvokeResponse expected;
  };
  const std::vector<Case> cases{
      {DialogChoice(), resolved("null")},
      {DialogChoice(std::vector<DialogFile>{}), resolved("null")},
      {std::unexpected(ShellError{"no display available for dialogs"}),
       rejected("File dialog task failed: no display available for dialogs")},
      {DialogChoice(std::vector{DialogFile::url("https://example.com/report.pdf")}),
       rejected("Invalid file path: URL is not a valid path")},
      {testing::chose({exe.string()}), rejected("Could not determine file type. Please select a supported file.")},
      {testing::chose({gone}), rejected("Failed to read file: No such file or directory")},
  };
  for (const auto& c : cases) {
    dialogs_->answer_files(c.answer);
    EXPECT_EQ(await(call(app(), "select_attachment", args("{}"))), c.expected) << c.expected.json;
  }
  const auto folder = *app().app_data_dir() / "attachments";
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder, ec));
  auto conn = pool_->get_connection();
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->db().prepare("SELECT COUNT(*) FROM file_attachments");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().has_value());
  EXPECT_EQ(stmt->column_int64(0).value_or(-1), 0);
}

TEST_F(StreamE2E, LinkingADraftToAnExistingTurnRecordsItOnTheTurn) {
  const auto add_turn = [this](std::string_view type, std::string_view payload) {
    const auto id = support::Uuid::v4();
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->db().exec(fmt::format(
        "INSERT INTO conversation_turns (id, node_type, payload, policy_snapshot, path, depth, status, version) "
        "VALUES ('{0}', '{1}', '{2}', '{{}}', '[\"{0}\"]', 0, 'complete', 4)",
        id.to_string(), type, payload)));
    return id;
  };
  const auto turn_of = [this](const support::Uuid& id) {
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    auto node = store::get_turn(conn->db(), id);
    EXPECT_TRUE(node.has_value()) << node.error().display();
    return *node;
  };
  const auto link = [this](const support::Uuid& attachment, const support::Uuid& turn) {
    return await(call(app(), "link_attachment_to_message",
                      args(fmt::format(R"({{"attachmentId":"{}","messageId":"{}"}})", attachment.to_string(),
                                       turn.to_string()))));
  };
  const auto listed = [this](const support::Uuid& turn) {
    return await(call(app(), "get_attachments_for_message", args(fmt::format(R"({{"messageId":"{}"}})", turn.to_string())))).json;
  };

  const auto first = add_turn("turn", R"({"type":"turn","data":{"user":{"text":"look at this"}}})");
  const auto second = add_turn("turn", R"({"type":"turn","data":{"user":{"text":"and again"}}})");
  const auto system = add_turn("system", R"({"type":"system","data":{"text":"be brief"}})");
  const auto id = add_attachment("notes.txt", "some notes");
  const auto info = fmt::format(R"([{{"id":"{}","originalFilename":"notes.txt","mimeType":"text/plain","sizeBytes":10,"fileType":"text"}}])",
                                id.to_string());
  EXPECT_EQ(await(call(app(), "cache_provider_ref",
                       args(fmt::format(R"({{"attachmentId":"{}","provider":"gemini","providerRef":"r1"}})", id.to_string())))),
            resolved("null"));

  // The row moves to the turn, the turn's message names the file, and the
  // cached upload reference goes with the old row.
  EXPECT_EQ(link(id, first), resolved("null"));
  EXPECT_EQ(listed(first), info);
  const store::AttachmentRef ref{id, "notes.txt", "text/plain", 10, std::nullopt};
  auto node = turn_of(first);
  ASSERT_NE(node.payload.turn(), nullptr);
  EXPECT_EQ(node.payload.turn()->user.attachments, std::vector{ref});
  EXPECT_EQ(node.payload.turn()->user.text, "look at this");
  EXPECT_EQ(node.version, 4u);
  EXPECT_EQ(cached_ref(id, "gemini"), std::nullopt);
  EXPECT_EQ(await(call(app(), "delete_draft_attachment", json::Value(json::Object{{"attachmentId", json::Value(id.to_string())}}))),
            rejected("Cannot delete attachment that is linked to a turn"));

  // Again to the same turn: still one reference and one row.
  EXPECT_EQ(link(id, first), resolved("null"));
  EXPECT_EQ(turn_of(first).payload.turn()->user.attachments, std::vector{ref});
  EXPECT_EQ(listed(first), info);

  // To another turn: the row follows, the first turn keeps its reference.
  EXPECT_EQ(link(id, second), resolved("null"));
  EXPECT_EQ(listed(first), "[]");
  EXPECT_EQ(listed(second), info);
  EXPECT_EQ(turn_of(second).payload.turn()->user.attachments, std::vector{ref});
  EXPECT_EQ(turn_of(first).payload.turn()->user.attachments, std::vector{ref});

  // A system turn owns the row, but its payload has no message to extend.
  const auto before = turn_of(system).payload;
  EXPECT_EQ(link(id, system), resolved("null"));
  EXPECT_EQ(listed(system), info);
  EXPECT_EQ(turn_of(system).payload, before);
}

}  // namespace
}  // namespace kestrin
