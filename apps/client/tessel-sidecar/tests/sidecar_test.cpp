// The retrieval service as a user's machine runs it: the real program, the
// real runtime library and a generated model, driven over its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "h2_client.hpp"
#include "sidecar_harness.hpp"
#include "support/json.hpp"
#include "support/unix_address.hpp"
#include "unix_client.hpp"

namespace {

using namespace sidecar_test;
namespace json = support::json;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string text_of(const json::Value& v, const char* key) {
  const auto* o = v.if_object();
  if (o == nullptr) return {};
  auto it = o->find(key);
  if (it == o->end() || it->second.if_string() == nullptr) return {};
  return *it->second.if_string();
}

std::uint64_t count_of(const json::Value& v, const char* key) {
  const auto* o = v.if_object();
  if (o == nullptr) return ~0ull;
  auto it = o->find(key);
  if (it == o->end() || it->second.if_u64() == nullptr) return ~0ull;
  return *it->second.if_u64();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const std::string kDocument =
    "The quarterly planning meeting moved to Thursday afternoon. Marta will bring the revised budget "
    "figures for the northern warehouse, and the team agreed to review the shipping contracts before "
    "the end of the month. Questions about the new scheduling tool go to the operations channel.";

// One service for the suite, on a socket path of exactly 103 bytes (the
// longest that binds), over an index root whose socket path held a stale
// socket file before the start.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempRoot();
    const std::string base = (root_->path() / "s").string();
    socket_ = base + std::string(103 - base.size() - 5, 'x') + ".sock";
    ASSERT_EQ(socket_.native().size(), 103u);
    // A socket file left by an earlier run.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = support::unix_address(socket_.c_str()).value();
    ASSERT_EQ(::bind(fd, support::as_sockaddr(addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(socket_));

    service_ = new Sidecar(Sidecar::standard_env(root_->path(), socket_));
    ASSERT_TRUE(service_->wait_ready()) << "not ready";
  }
  static void TearDownTestSuite() {
    delete service_;
    delete root_;
  }
  static TempRoot* root_;
  static fs::path socket_;
  static Sidecar* service_;
};
TempRoot* ServiceTest::root_ = nullptr;
fs::path ServiceTest::socket_;
Sidecar* ServiceTest::service_ = nullptr;

TEST_F(ServiceTest, StartsWithItsReadinessLinesOnAPrivateSocketAfterRemovingTheStaleOne) {
  const auto out = service_->out_lines();
  const std::vector<std::string> expected_tail = {
      "[tessel-sidecar] Initial index stats - episodic: 0 chunks, directives: 0 chunks",
      "[tessel-sidecar] Content DB path: " + (root_->path() / "index").string() + "/content.db",
      "[tessel-sidecar] IngestionEngine initialized",
      "[tessel-sidecar] Binding to Unix Domain Socket...",
      "[tessel-sidecar] Listening on " + socket_.string(),
      "[tessel-sidecar] Ready to accept connections"};
  ASSERT_GE(out.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 6), expected_tail);
  // Lines on stderr are read apart from stdout's, so they may come in after
  // the ready line was seen.
  EXPECT_TRUE(service_->wait_for(false, "[tessel-sidecar] Removing stale socket file..."));
  EXPECT_TRUE(service_->wait_for(false, "[tessel-sidecar] \xe2\x9c\x85 ONNX Runtime initialized in "));
  EXPECT_TRUE(service_->wait_for(false, "[tessel-sidecar]   ORT_DYLIB_PATH=" + runtime_library().string()));
  // The sentence model's first run and the count of live chunks are done in
  // the background at the start, not by the first query.
  EXPECT_TRUE(service_->wait_for(false, "[tessel-sidecar] Sentence model warmed up in "));
  EXPECT_TRUE(service_->wait_for(false, "[tessel-sidecar] Live chunks counted (0) in "));
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, AnswersOverHttp1AndHttp2OnTheSameSocket) {
  for (bool h2 : {false, true}) {
    const Reply health = curl(socket_, "GET", "/health", {}, h2);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(health.version, h2 ? "2" : "1.1");
    const Reply status = curl(socket_, "GET", "/status", {}, h2);
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(std::regex_match(
        status.body,
        std::regex(
            R"(\{"status":"ok","uptime_seconds":\d+,"episodic_chunks":\d+,"directive_chunks":\d+,"model":"stand-in"\})")))
        << status.body;
    const Reply stats = curl(socket_, "GET", "/stats", {}, h2);
    EXPECT_TRUE(std::regex_match(
        stats.body,
        std::regex(
            R"(\{"episodic":\{"chunk_count":\d+,"size_mb":[0-9.e+-]+\},"directives":\{"chunk_count":\d+,"size_mb":[0-9.e+-]+\}\})")))
        << stats.body;
  }
}

TEST_F(ServiceTest, CapturedContentIsStoredOnceReadByIdAndWithdrawn) {
  const std::string payload = R"({"source":"browser","url":"https://intranet.example/planning","content":")" +
                              kDocument +
                              R"(","title":"Planning","app_name":"Browser","timestamp":"2026-01-01T00:00:00Z"})";
  const Reply first = post_json(socket_, "/ingest/content", payload);
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value created = parse(first.body);
  EXPECT_EQ(text_of(created, "status"), "created");
  const std::string id = text_of(created, "tessel_doc_id");
  ASSERT_FALSE(id.empty());
  EXPECT_GE(count_of(created, "vectors_created"), 1u);
  EXPECT_EQ(first.body.find("null"), std::string::npos);

  // The same capture again (the router and the main program both post it).
  const Reply second = post_json(socket_, "/ingest/content", payload, true);
  const json::Value skipped = parse(second.body);
  EXPECT_EQ(text_of(skipped, "status"), "skipped");
  EXPECT_EQ(text_of(skipped, "tessel_doc_id"), id);
  EXPECT_EQ(second.body.find("null"), std::string::npos);
  EXPECT_TRUE(
      service_->has(true, "[tessel-sidecar] Ingest result: status=Created, tessel_doc_id=Some(\"" + id + "\")"));

  const Reply row = curl(socket_, "GET", "/content/" + id);
  ASSERT_EQ(row.status, 200);
  EXPECT_TRUE(std::regex_match(
      row.body,
      std::regex(
          R"(\{"tessel_doc_id":"[-0-9a-f]+","source_type":"[a-z_]+","source_path":"[^"]+","title":"Planning","chunk_count":1,"created_at":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","updated_at":"[-0-9 :]+"\})")))
      << row.body;

  const Reply removed = curl(socket_, "DELETE", "/content/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"success":true,"vectors_removed":1,"chunks_removed":1})");
  const Reply again = curl(socket_, "DELETE", "/content/" + id, {}, true);
  EXPECT_EQ(again.body, R"({"success":true,"vectors_removed":0,"chunks_removed":0})");
  EXPECT_EQ(curl(socket_, "GET", "/content/" + id).status, 200);  // the record stays

  const Reply unknown = curl(socket_, "GET", "/content/no-such-id");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Content 'no-such-id' not found"})");
}

// A capture's address keeps its token out of the service's log, and a
// secret typed as a query stays out of the score trace.
TEST_F(ServiceTest, TokensStayOutOfTheLogAndTheScoreTrace) {
  const std::string payload =
      R"({"source":"browser","url":"https://mail.example/inbox?access_token=SECRETTOKEN123&page=2","content":")" +
      kDocument + R"( inbox","title":"Inbox","app_name":"Browser"})";
  ASSERT_EQ(post_json(socket_, "/ingest/content", payload).status, 200);
  EXPECT_TRUE(service_->wait_for(true, "url='https://mail.example/inbox?access_token=[REDACTED]&page=2'"));
  ASSERT_EQ(post_json(socket_, "/query", R"({"query":"inbox password: hunter22 Bearer abcDEF123456789xyz"})").status,
            200);
  const fs::path trace = root_->path() / "tessel-query-scores.log";
  std::string text;
  {
    std::ifstream in(trace, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("password=[REDACTED_PASSWORD]"), std::string::npos);
  EXPECT_NE(text.find("Bearer [REDACTED_KEY]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& lines : {service_->out_lines(), service_->err_lines()}) {
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("SECRETTOKEN123"), std::string::npos) << line;
      EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;
    }
  }
  for (const char* secret : {"SECRETTOKEN123", "hunter22", "abcDEF123456789xyz"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServiceTest, TextFileAndDirectoryIngestion) {
  EXPECT_EQ(post_json(socket_, "/ingest/text", R"({"text":"   ","source":"blank"})").body,
            R"({"doc_id":"blank","chunk_count":0})");
  const Reply text = post_json(socket_, "/ingest/text", R"({"text":")" + kDocument + R"(","source":"notes"})");
  EXPECT_EQ(text.body, R"({"doc_id":"notes","chunk_count":1})");
  // The file route never reads the path; the text comes with the request.
  EXPECT_EQ(post_json(socket_, "/ingest/file", R"({"path":"/no/such/file.md","content":")" + kDocument + R"("})").body,
            R"({"doc_id":"/no/such/file.md","chunk_count":1})");

  const fs::path dir = root_->path() / "docs";
  write_file(dir / "a.txt", kDocument);
  write_file(dir / "b.TXT", kDocument);
  write_file(dir / ".notes.txt", kDocument);
  write_file(dir / ".txt", kDocument);
  write_file(dir / ".hidden" / "c.txt", kDocument);
  write_file(dir / "sub" / "d.txt", "caf\xe9 " + kDocument);  // not UTF-8: read with a replacement
  write_file(dir / "e.md", kDocument);
  const std::string d = dir.string();
  EXPECT_EQ(post_json(socket_, "/ingest/directory", R"({"path":")" + d + R"(","extensions":["TXT"]})").body,
            R"({"doc_id":")" + d + R"(","chunk_count":4})");
  EXPECT_EQ(post_json(socket_, "/ingest/directory", R"({"path":")" + d + R"(","extensions":[".txt"]})").body,
            R"({"doc_id":")" + d + R"(","chunk_count":0})");
  EXPECT_EQ(post_json(socket_, "/ingest/directory", R"({"path":")" + d + R"(","extensions":[]})").body,
            R"({"doc_id":")" + d + R"(","chunk_count":0})");
  const Reply missing = post_json(socket_, "/ingest/directory", R"({"path":")" + d + R"(/nope","extensions":["txt"]})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"Validation error: Directory does not exist: )" + d + R"(/nope"})");
  const Reply file = post_json(socket_, "/ingest/directory", R"({"path":")" + d + R"(/a.txt","extensions":["txt"]})");
  EXPECT_EQ(file.body, R"({"error":"Validation error: Path is not a directory: )" + d + R"(/a.txt"})");
}

TEST_F(ServiceTest, DirectivesAreStoredListedReadReplacedAndRemoved) {
  const std::string id = "6f1c2a4e-8b7d-4c3e-9a1f-0d2e3b4c5a69";
  const Reply stored =
      post_json(socket_, "/ingest/directive",
                R"({"id":")" + id + R"(","title":"Tone","content":"Always answer politely and briefly."})");
  EXPECT_EQ(stored.body, R"({"doc_id":")" + id + R"(","chunk_count":1})");

  // An empty id: the answer names the id the engine made.
  const Reply made =
      post_json(socket_, "/ingest/directive", R"({"id":"","title":"Units","content":"Use metric units."})", true);
  const std::string new_id = text_of(parse(made.body), "doc_id");
  EXPECT_TRUE(std::regex_match(new_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << made.body;

  const Reply listed = curl(socket_, "GET", "/directives");
  EXPECT_NE(listed.body.find(R"({"id":")" + new_id + R"(","title":"Units","chunk_count":1})"), std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find(R"({"id":")" + id + R"(","title":"Tone","chunk_count":1})"), std::string::npos);

  EXPECT_EQ(curl(socket_, "GET", "/directives/" + id).body,
            R"({"id":")" + id + R"(","title":"Tone","content":"Always answer politely and briefly."})");

  const Reply mismatch =
      post_json(socket_, "/directives/" + id, R"({"id":")" + new_id + R"(","title":"x","content":"y"})", false, "PUT");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, R"({"error":"Path ID does not match request ID"})");
  // A failed replacement keeps the directive as it was.
  const Reply blank =
      post_json(socket_, "/directives/" + id, R"({"id":")" + id + R"(","title":"x","content":"  "})", false, "PUT");
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(blank.body, R"({"error":"Validation error: Content cannot be empty"})");
  EXPECT_NE(curl(socket_, "GET", "/directives/" + id).body.find("politely"), std::string::npos);
  const Reply replaced =
      post_json(socket_, "/directives/" + id, R"({"id":")" + id + R"(","title":"Tone","content":"Answer in French."})",
                true, "PUT");
  EXPECT_EQ(replaced.body, R"({"doc_id":")" + id + R"(","chunk_count":1})");
  EXPECT_EQ(curl(socket_, "GET", "/directives/" + id).body,
            R"({"id":")" + id + R"(","title":"Tone","content":"Answer in French."})");

  EXPECT_EQ(curl(socket_, "DELETE", "/directives/" + id).body, R"({"deleted":true,"id":")" + id + R"("})");
  const Reply gone = curl(socket_, "GET", "/directives/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"Directive ')" + id + R"(' not found"})");

  const Reply bad = post_json(socket_, "/ingest/directive", R"({"id":"not-a-uuid","title":"t","content":"c"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"Validation error: Invalid UUID format: not-a-uuid"})");
}

TEST_F(ServiceTest, MaintenanceRoutesIgnoreTheirBody) {
  for (const char* path : {"/save", "/clear/directives", "/adapter/reset"}) {
    const Reply r = curl(socket_, "POST", path, {"-H", "Content-Type: text/plain", "--data-binary", "not json"});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
  }
  EXPECT_EQ(curl(socket_, "POST", "/save").body, R"({"saved":true})");
  EXPECT_EQ(curl(socket_, "POST", "/clear/directives").body, R"({"cleared":true,"index":"directives"})");
  EXPECT_EQ(curl(socket_, "POST", "/adapter/reset", {}, true).body,
            R"({"message":"Adapter reset to initial state","success":true})");
  EXPECT_TRUE(service_->has(true, "[tessel-sidecar] Adapter reset to initial state"));
}

TEST_F(ServiceTest, QueriesAnswerFromBothIndicesAndTraceToTheScoreLog) {
  const std::string note = "Quarterly budget review for the northern warehouse shipping contracts";
  ASSERT_EQ(post_json(socket_, "/ingest/text", R"({"text":")" + note + R"(","source":"budget-notes"})").status, 200);
  const std::string directive = "6f1c2a4e-8b7d-4c3e-9a1f-0d2e3b4c5a70";
  ASSERT_EQ(post_json(socket_, "/ingest/directive",
                      R"({"id":")" + directive + R"(","title":"Budget rule","content":"Budget figures are in euros."})")
                .status,
            200);
  const std::string query = "budget warehouse zebra-marker";
  for (bool h2 : {false, true}) {
    const Reply all =
        post_json(socket_, "/query", R"({"query":")" + query + R"(","source_filter":"x","max_score":0})", h2);
    ASSERT_EQ(all.status, 200) << all.body;
    const json::Value v = parse(all.body);
    const auto* results = v.if_object()->at("results").if_array();
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(count_of(v, "count"), results->size());
    EXPECT_LE(results->size(), 10u);
    EXPECT_FALSE(results->empty());
    bool seen_episodic = false;
    for (const json::Value& item : *results) {
      const std::string kind = text_of(item, "source_type");
      EXPECT_TRUE(kind == "episodic" || kind == "directive") << kind;
      if (kind == "episodic") seen_episodic = true;
      else EXPECT_FALSE(seen_episodic) << "directive hits come first";
    }
    // A minimum above every score leaves nothing, and is no error.
    const Reply none = post_json(socket_, "/query", R"({"query":")" + query + R"(","min_score":1000})", h2);
    EXPECT_TRUE(std::regex_match(none.body, std::regex(R"(\{"results":\[\],"count":0,"latency_ms":[0-9.e+-]+\})")))
        << none.body;
  }
  {
    // A minimum equal to any one hit's score keeps exactly the hits scoring at
    // least that much, in the same order; the hit at the bound stays.
    const json::Value unfiltered = parse(post_json(socket_, "/query", R"({"query":")" + query + R"("})").body);
    const auto* every = unfiltered.if_object()->at("results").if_array();
    ASSERT_NE(every, nullptr);
    auto score_of = [](const json::Value& item) { return static_cast<float>(*item.if_object()->at("score").as_f64()); };
    auto key_of = [](const json::Value& item) {
      return text_of(item, "source") + "#" + std::to_string(count_of(item, "index"));
    };
    std::set<float> distinct;
    for (const json::Value& item : *every) distinct.insert(score_of(item));
    ASSERT_GE(distinct.size(), 2u) << unfiltered.if_object()->at("results").if_array()->size();
    for (const float bound : distinct) {
      std::vector<std::string> want;
      for (const json::Value& item : *every)
        if (score_of(item) >= bound) want.push_back(key_of(item));
      const json::Value kept =
          parse(post_json(socket_, "/query", fmt::format(R"({{"query":"{}","min_score":{:.9g}}})", query, bound)).body);
      std::vector<std::string> got;
      for (const json::Value& item : *kept.if_object()->at("results").if_array()) {
        EXPECT_GE(score_of(item), bound);
        got.push_back(key_of(item));
      }
      EXPECT_EQ(got, want) << "min_score " << bound;
    }
  }
  const Reply blank = post_json(socket_, "/query", R"({"query":"   "})");
  EXPECT_TRUE(std::regex_match(blank.body, std::regex(R"(\{"results":\[\],"count":0,"latency_ms":[0-9.e+-]+\})")));

  const Reply episodic = post_json(socket_, "/query/episodic", R"({"query":")" + query + R"(","top_k":3})");
  const json::Value ev = parse(episodic.body);
  const auto* items = ev.if_object()->at("results").if_array();
  ASSERT_NE(items, nullptr);
  ASSERT_FALSE(items->empty());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const json::Value& item = (*items)[i];
    EXPECT_EQ(text_of(item, "source"), "unknown");
    EXPECT_EQ(text_of(item, "source_type"), "episodic");
    EXPECT_TRUE(item.if_object()->at("title").is_null());
    EXPECT_EQ(count_of(item, "index"), i);
    EXPECT_FLOAT_EQ(static_cast<float>(*item.if_object()->at("score").as_f64()), 1.0f + static_cast<float>(i) * -0.05f);
  }

  const Reply directives = post_json(socket_, "/query/directives", R"({"query":")" + query + R"(","min_score":-1})");
  ASSERT_EQ(directives.status, 200);
  const json::Value dv = parse(directives.body);
  for (const json::Value& item : *dv.if_object()->at("results").if_array()) {
    EXPECT_EQ(text_of(item, "source_type"), "directive");
  }

  // The text stays out of the standard output and goes to the private score log.
  for (const std::string& line : service_->out_lines()) EXPECT_EQ(line.find("zebra-marker"), std::string::npos) << line;
  EXPECT_TRUE(service_->has(
      true, "[tessel-sidecar] Query: " + std::to_string(query.size()) + " bytes (top_k: 10, min_score: None)"));
  const fs::path log = root_->path() / "tessel-query-scores.log";
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("========== QUERY: '" + query + "' (top_k=10, min_score=0) =========="), std::string::npos);
  // A hit's line keeps its columns: kind, source and title each padded to
  // their width in characters.
  EXPECT_NE(text.find("type=directive  source=" + directive + "     title=Budget rule" + std::string(20, ' ') + "idx="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("========== END EPISODIC QUERY ("), std::string::npos);
  EXPECT_NE(text.find("========== DIRECTIVES QUERY: '" + query + "' (top_k=10, min_score=Some(-1.0)) =========="),
            std::string::npos);
}

TEST_F(ServiceTest, CalibrationTrainsOnPairsOfOneQueryAndSavesTheAdapter) {
  const Reply empty = post_json(socket_, "/calibrate", R"({"feedback":[],"iterations":4})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(std::regex_match(
      empty.body,
      std::regex(
          R"(\{"items_processed":0,"iterations":4,"final_loss":0(\.0)?,"loss_improvement":0(\.0)?,"latency_ms":[0-9.e+-]+\})")))
      << empty.body;
  ASSERT_EQ(post_json(socket_, "/ingest/text", R"({"text":"alpha beta gamma delta","source":"cal-a"})").status, 200);
  ASSERT_EQ(post_json(socket_, "/ingest/text", R"({"text":"epsilon zeta eta theta","source":"cal-b"})").status, 200);
  const std::string feedback =
      R"({"feedback":[)"
      R"({"query":"alpha","selected_text":"alpha beta gamma delta","is_positive":true,"relevance":0.9},)"
      R"({"query":"alpha","selected_text":"","is_positive":false,"index":0,"relevance":null},)"
      R"({"query":"other","selected_text":"epsilon zeta eta theta","is_positive":true}],"iterations":3,"learning_rate":0.01})";
  const Reply trained = post_json(socket_, "/calibrate", feedback, true);
  ASSERT_EQ(trained.status, 200) << trained.body;
  EXPECT_EQ(count_of(parse(trained.body), "items_processed"), 3u);  // one pair, three passes
  EXPECT_EQ(count_of(parse(trained.body), "iterations"), 3u);
  const Reply missing = post_json(socket_, "/calibrate", R"({"iterations":3})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `feedback` at line 1 column 16");
}

// Malformed requests get their rejection and the service goes on serving.
TEST_F(ServiceTest, BadRequestsAreRejectedAndServingGoesOn) {
  struct Case {
    const char* method;
    std::string path;
    const char* content_type;  // null: no header
    std::string body;
    int status;
    std::string expected;  // whole body
  };
  const std::string big(5 * 1024 * 1024, 'a');
  const std::vector<Case> cases = {
      {"POST", "/nowhere", "application/json", "{}", 404, ""},
      {"GET", "/", nullptr, "", 404, ""},
      {"GET", "/ingest/text", nullptr, "", 405, ""},
      {"POST", "/ingest/text", "text/plain", R"({"text":"a","source":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/ingest/text", nullptr, R"({"text":"a","source":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/ingest/text", "application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"POST", "/ingest/text", "application/json", "{\"text\":", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8"},
      {"POST", "/ingest/text", "application/json", R"({"source":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `text` at line 1 column 14"},
      {"POST", "/ingest/text", "application/json", R"({"text":"a","text":"b","source":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `text` at line 1 column 18"},
      {"POST", "/ingest/content", "application/json", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct IngestPayload "
       "with 9 elements at line 1 column 2"},
      {"POST", "/ingest/content", "application/json", R"({"source":1,"url":"u","content":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a string at "
       "line 1 column 11"},
      {"POST", "/ingest/text", "application/json; charset=utf-8", R"({"text":")" + big + R"(","source":"b"})", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"GET", "/content/%FF", nullptr, "", 400, "Invalid URL: Invalid UTF-8 in `tessel_doc_id`"},
      {"DELETE", "/directives/%C3%28", nullptr, "", 400, "Invalid URL: Invalid UTF-8 in `id`"},
  };
  for (bool h2 : {false, true}) {
    for (const Case& c : cases) {
      std::vector<std::string> args;
      if (c.content_type != nullptr) args = {"-H", std::string("Content-Type: ") + c.content_type};
      else args = {"-H", "Content-Type:"};
      if (!c.body.empty() || std::string(c.method) == "POST") {
        args.push_back("--data-binary");
        args.push_back(c.body.size() > 1024 ? "@" + (root_->path() / "big.json").string() : c.body);
        if (c.body.size() > 1024) write_file(root_->path() / "big.json", c.body);
      }
      const Reply r = curl(socket_, c.method, c.path, args, h2);
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " h2=" << h2 << " " << c.body.substr(0, 60);
      EXPECT_EQ(r.body, c.expected) << c.method << " " << c.path << " h2=" << h2;
    }
  }
  EXPECT_EQ(curl(socket_, "GET", "/health").status, 200);
}

// Malformed HTTP/1.1 straight on the socket is answered before the
// connection closes; a target in absolute form is served.
TEST_F(ServiceTest, MalformedHttp1IsAnsweredAndAnAbsoluteTargetServed) {
  using support::http::testing::connect_to;
  using support::http::testing::read_until;
  using support::http::testing::send_all;
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://localhost/health HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 "},
      {"GET /health HTTP/9.9\r\nHost: localhost\r\n\r\n", "HTTP/1.1 505 "},
      {"POST /query HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /health HTTP/1.1\r\nHost localhost\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    const int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    send_all(fd, request);
    const std::string got = read_until(fd, status == "HTTP/1.1 200 " ? R"({"status":"ok"})" : "}");
    EXPECT_TRUE(got.starts_with(status)) << got;
    ::close(fd);
  }
}

// More clients of the same user than the connection bound, each sending a
// header line every 3 s, neither keep a health probe waiting nor hold their
// connections: each is cut off when its head is not whole in time.
TEST_F(ServiceTest, SlowClientsPastTheConnectionBoundLeaveRoomForAHealthProbe) {
  using support::http::testing::connect_to;
  using support::http::testing::send_all;
  constexpr int kSlow = 300;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_to(socket_);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n"));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // At most four minutes of lines; a client the service closed stops.
    std::vector<bool> open(slow.size(), true);
    for (int round = 0; round < 80 && !done.load(); ++round) {
      for (std::size_t i = 0; i < slow.size(); ++i)
        if (open[i]) open[i] = send_all(slow[i], "X-Round-" + std::to_string(round) + ": slow\r\n");
      for (int t = 0; t < 30 && !done.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const Reply health = curl(socket_, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // Every slow client ends closed by the service (408 or closed to make
  // room), long before its lines would stop.
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (const int fd : slow) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)support::http::testing::read_until(fd, "", std::max(left, std::chrono::milliseconds(1)));
    if (support::http::testing::closed_by_peer(fd, std::chrono::milliseconds(1))) ++closed;
  }
  done = true;
  trickle.join();
  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(closed, kSlow);
  EXPECT_TRUE(service_->wait_for(false, "Error serving connection: request head not complete within 10000 ms"));
}

// Run as root, the test makes the socket reachable for everyone and connects
// as the unprivileged user: the server itself must refuse.
TEST_F(ServiceTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(root_->path().c_str(), 0711), 0);
  // The child's exit status says what happened: 0 closed without an answer,
  // 1 answered, 2 could not connect, 3 could not switch users.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = support::unix_address(socket_.c_str()).value();
    if (::connect(fd, support::as_sockaddr(addr), sizeof addr) != 0) ::_exit(2);
    const char request[] = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    // The server may already have closed it: no SIGPIPE for a refused write.
    (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[256];
    ::_exit(::read(fd, buf, sizeof buf) > 0 ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(socket_.c_str(), 0600);
  ::chmod(root_->path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(service_->wait_for(false, "[tessel-sidecar] Refused connection: ", std::chrono::seconds(60)));
  EXPECT_EQ(curl(socket_, "GET", "/health").status, 200);
}

// A request head past the server's limit is answered, not dropped: 414 when
// the target makes it long, 431 when its header fields do; serving goes on.
// Over HTTP/2 the same answers come on the request's stream and the
// connection serves on (sent through nghttp2's client: curl refuses to send
// an HTTP/2 head over 64 KiB itself).
TEST_F(ServiceTest, AnOversizedRequestHeadIsAnsweredBeforeTheConnectionCloses) {
  const std::string big(70 * 1024, 'a');
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 80; ++i) many.emplace_back("x-field-" + std::to_string(i), std::string(1000, 'b'));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"long target", "/health?" + big, {}, 414, R"({"error":"Request target too long"})"},
      {"one large header", "/health", {{"x-filler", big}}, 431, R"({"error":"Request header fields too large"})"},
      {"many headers", "/health", many, 431, R"({"error":"Request header fields too large"})"},
      {"just under the limit", "/health", {{"x-filler", std::string(60 * 1024, 'c')}}, 200, R"({"status":"ok"})"},
  };
  support::http::testing::H2Client h2(socket_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto& [name, value] : c.headers) args.insert(args.end(), {"-H", name + ": " + value});
    const Reply r = curl(socket_, "GET", c.path, args);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, c.error);

    support::http::testing::H2Request request;
    request.path = c.path;
    request.headers = c.headers;
    const auto replies = h2.exchange({request, support::http::testing::H2Request{"GET", "/health"}});
    EXPECT_EQ(replies[0].status, c.status) << "HTTP/2, stream reset " << replies[0].reset;
    EXPECT_EQ(replies[0].body, c.error) << "HTTP/2";
    EXPECT_EQ(replies[1].status, 200) << "HTTP/2: the connection serves on";
  }
  EXPECT_EQ(curl(socket_, "GET", "/health").status, 200);
}

// ---- start-up failures and the stop -------------------------------------------------------

TEST(ServiceStartTest, ExitCodesOfFailedStarts) {
  TempRoot root;
  const fs::path socket = root.path() / "t.sock";
  auto env_with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto env = Sidecar::standard_env(root.path(), socket);
    for (auto& [k, v] : changes) {
      bool found = false;
      for (auto& [ek, ev] : env.set)
        if (ek == k) ev = v, found = true;
      if (!found) env.set.emplace_back(k, v);
    }
    return env;
  };
  {
    Sidecar s(env_with({{"ORT_DYLIB_PATH", (root.path() / "missing.so").string()}}));
    EXPECT_EQ(s.wait_exit().code, 78);
    EXPECT_TRUE(s.has(false, "[tessel-sidecar] \xe2\x9d\x8c ORT dylib path resolution FAILED"));
    EXPECT_TRUE(s.has(false, "[tessel-sidecar]    Exiting cleanly (exit code 78)."));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(root.path() / "index" / "content.db"));
  }
  {
    write_file(root.path() / "bad.so", "not a library");
    Sidecar s(env_with({{"ORT_DYLIB_PATH", (root.path() / "bad.so").string()}}));
    EXPECT_EQ(s.wait_exit().code, 1);
    EXPECT_TRUE(s.has(false, "ONNX Runtime init FAILED after "));
    EXPECT_TRUE(s.has(false, "WARNING: dylib is only 13 bytes"));
    const auto err = s.err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err.back().starts_with("Error: \"Failed to load ONNX Runtime: ")) << err.back();
  }
  {
    Sidecar s(env_with({{"TESSEL_MODEL_PATH", (root.path() / "model.onnx").string()}}));
    EXPECT_EQ(s.wait_exit().code, 1);
    const std::string text = "Model error: ONNX model not found: " + (root.path() / "model.onnx").string();
    EXPECT_TRUE(s.has(false, "[tessel-sidecar] \xe2\x9d\x8c Model file NOT FOUND: "));
    EXPECT_TRUE(s.has(false, "Tessel client initialization FAILED after "));
    EXPECT_TRUE(s.has(false, text));
  }
  {
    // Something that is not a socket at the socket path stays, and the start ends.
    write_file(socket, "keep me");
    Sidecar s(env_with({}));
    EXPECT_EQ(s.wait_exit().code, 1);
    EXPECT_TRUE(s.has(false, "is not a socket"));
    std::ifstream in(socket);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
    fs::remove(socket);
  }
  {
    const std::string base = (root.path() / "l").string();
    const fs::path long_socket = base + std::string(104 - base.size() - 5, 'y') + ".sock";
    ASSERT_EQ(long_socket.native().size(), 104u);
    Sidecar s(env_with({{"TESSEL_SOCKET", long_socket.string()}}));
    EXPECT_EQ(s.wait_exit().code, 1);
    EXPECT_FALSE(fs::exists(long_socket));
    EXPECT_FALSE(s.has(true, "Ready to accept connections"));
    EXPECT_TRUE(s.err_lines().back().starts_with("Error: ")) << s.err_lines().back();
  }
}

// A start with a configuration of other sizes builds everything to them:
// what it stores and saves before any reset, and the adapter a reset makes.
TEST(ServiceAdapterTest, AStartAndAResetBuildToTheConfiguredSizes) {
  const ServiceRoot service_root;
  const fs::path& socket = service_root.socket;
  const fs::path& index = service_root.index;
  const auto& env = service_root.env;
  {
    Sidecar s(env);
    ASSERT_TRUE(s.wait_ready());
    ASSERT_EQ(curl(socket, "POST", "/save").status, 200);
    ASSERT_EQ(curl(socket, "POST", "/stop").status, 200);
    EXPECT_EQ(s.wait_exit().code, 0);
  }
  std::string config;
  {
    std::ifstream in(index / "config.json");
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string from = "\"hyper_dim\": 8192,";
  ASSERT_NE(config.find(from), std::string::npos) << config;
  config.replace(config.find(from), from.size(), "\"hyper_dim\": 4096,");
  write_file(index / "config.json", config);
  fs::remove(index / "projector.safetensors");
  fs::remove(index / "adapter.safetensors");

  Sidecar s(env);
  ASSERT_TRUE(s.wait_ready());
  const auto summary_of = [&](const char* file) {
    platform::ChildOptions o;
    o.program = "/usr/bin/python3";
    o.args = {(fs::path(TESSEL_TEST_TOOLS) / "safetensors_summary.py").string(), (index / file).string()};
    auto summary = platform::run_child(o, platform::RunOptions{.time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(summary);
    return summary ? summary->out : std::string();
  };
  const auto expect_adapter_of_4096 = [](const std::string& summary) {
    EXPECT_NE(summary.find("retrieval_mask F32 [4096]"), std::string::npos) << summary;
    EXPECT_NE(summary.find("gate_linear2_weight F32 [4096, 768]"), std::string::npos) << summary;
    EXPECT_NE(summary.find("gate_linear1_weight F32 [768, 768]"), std::string::npos) << summary;
  };

  // Stored, found and saved at the start's sizes, before any reset.
  const Reply stored = post_json(socket, "/ingest/text", R"({"text":")" + kDocument + R"(","source":"notes"})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Reply found = post_json(socket, "/query/episodic", R"({"query":"warehouse budget figures"})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("The quarterly planning meeting moved to Thursday"), std::string::npos) << found.body;
  ASSERT_EQ(curl(socket, "POST", "/save").status, 200);
  EXPECT_NE(summary_of("projector.safetensors").find("[4096, 768]"), std::string::npos);
  expect_adapter_of_4096(summary_of("adapter.safetensors"));

  const Reply reset = curl(socket, "POST", "/adapter/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  expect_adapter_of_4096(summary_of("adapter.safetensors"));
}

// The service names the model it loaded and reports whether it is one of
// the generated stand-ins, in its log and in /status.
TEST(ServiceStartTest, SaysWhichModelItLoaded) {
  TempRoot root;
  const fs::path socket = root.path() / "m.sock";
  // The same network under another graph name stands for a sentence model.
  std::ifstream in(test_model(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = bytes.find("tessel_test_model");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 17, "other_graph_model");
  const fs::path other = root.path() / "other.onnx";
  write_file(other, bytes);
  struct Case {
    fs::path model;
    fs::path tokenizer;
    std::string log_line;
    std::string status;
  };
  const fs::path lexicon = TESSEL_LEXICON_MODEL_DIR;
  const std::vector<Case> cases = {
      {lexicon / "model.onnx", lexicon / "tokenizer.json",
       "generated stand-in built from the WordNet lexicon: memories are ranked by their words and the words' "
       "dictionary senses, not by a trained sentence model",
       R"("model":"stand-in")"},
      {test_model(), test_tokenizer(), "generated stand-in with random weights", R"("model":"stand-in")"},
      {other, test_tokenizer(), "sentence model", R"("model":"sentence")"}};
  for (const Case& c : cases) {
    auto env = Sidecar::standard_env(root.path(), socket);
    for (auto& [k, v] : env.set) {
      if (k == "TESSEL_MODEL_PATH") v = c.model.string();
      if (k == "TESSEL_TOKENIZER_PATH") v = c.tokenizer.string();
    }
    Sidecar s(env);
    ASSERT_TRUE(s.wait_ready()) << c.model;
    // The model line goes to stderr, the ready line to stdout: two pipes read
    // apart, so the ready line can be seen first.
    EXPECT_TRUE(
        s.wait_for(false, "[tessel-sidecar] Embedding model: " + c.model.string() + " \xe2\x80\x94 " + c.log_line))
        << c.model;
    const Reply status = curl(socket, "GET", "/status");
    EXPECT_NE(status.body.find(c.status), std::string::npos) << status.body;
    EXPECT_EQ(curl(socket, "POST", "/stop", {"--data-binary", "x"}).status, 200);
    EXPECT_EQ(s.wait_exit().code, 0);
  }
}

TEST(ServiceStopTest, StopAnswersThenEndsTheProcessWithStatusZero) {
  TempRoot root;
  const fs::path socket = root.path() / "stop.sock";
  Sidecar s(Sidecar::standard_env(root.path(), socket));
  ASSERT_TRUE(s.wait_ready());
  const Reply r = curl(socket, "POST", "/stop", {"--data-binary", "anything"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"stopping":true})");
  const auto status = s.wait_exit();
  EXPECT_EQ(status.code, 0) << status.describe();
  EXPECT_TRUE(fs::exists(socket));  // removed by the next start
}

}  // namespace
