// The retrieval service's client against scripted services on real unix
// sockets: what each method sends, how replies and failures come back, and
// a listener of another user refused before anything is sent.

#include "kestrin/tessel_sidecar/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/unix_address.hpp"
#include "tessel_sidecar/scripted_service.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using testing::http_reply;
using testing::ScriptedService;
using testing::SeenRequest;
using testing::TempDir;

class SidecarSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TESSEL_SOCKET")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) setenv("TESSEL_SOCKET", saved_->c_str(), 1);
    else unsetenv("TESSEL_SOCKET");
  }
  std::optional<std::string> saved_;
};

TEST_F(SidecarSocketTest, PathComesFromTheEnvironmentWhenItIsText) {
  unsetenv("TESSEL_SOCKET");
  EXPECT_EQ(sidecar_socket_path(), "/tmp/tessel-v13.sock");
  setenv("TESSEL_SOCKET", "/run/user/1000/tessel.sock", 1);
  EXPECT_EQ(sidecar_socket_path(), "/run/user/1000/tessel.sock");
  setenv("TESSEL_SOCKET", "/tmp/bad-\xff-name", 1);
  EXPECT_EQ(sidecar_socket_path(), "/tmp/tessel-v13.sock");
  // The client keeps what it was given; a later change of the variable does not reach it.
  setenv("TESSEL_SOCKET", "/tmp/first.sock", 1);
  TesselSidecarClient client(sidecar_socket_path());
  setenv("TESSEL_SOCKET", "/tmp/second.sock", 1);
  EXPECT_EQ(client.socket_path(), "/tmp/first.sock");
  EXPECT_EQ(client.timeout(), std::chrono::seconds(30));
}

TEST(TesselClient, ErrorTextsAreTheirDisplayForms) {
  using K = TesselClientError::Kind;
  TesselClientError e;
  e.kind = K::Http;
  e.status = 404;
  e.message = "Directive not found: x";
  EXPECT_EQ(e.display(), "HTTP error: 404 - Directive not found: x");
  e = {};
  e.kind = K::Timeout;
  e.timeout = std::chrono::seconds(30);
  EXPECT_EQ(e.display(), "Request timed out after 30s");
  e = {};
  e.kind = K::Unavailable;
  EXPECT_EQ(e.display(), "Sidecar unavailable");
  e.kind = K::ReadFailed;
  e.message = "Missing HTTP status line";
  EXPECT_EQ(e.display(), "Read failed: Missing HTTP status line");
}

TEST(TesselClient, WithNoServiceEveryMethodIsUnavailable) {
  TempDir dir;
  TesselSidecarClient client((dir.path() / "none.sock").string());
  auto health = client.check_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, TesselClientError::Kind::Unavailable);
  auto ingest = client.post_ingest_content({"chrome", "https://a", "text"});
  ASSERT_FALSE(ingest);
  EXPECT_EQ(ingest.error().display(), "Sidecar unavailable");

  // A socket file that nobody listens on.
  const fs::path dead = dir.path() / "dead.sock";
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = support::unix_address(dead.c_str()).value();
  ASSERT_EQ(::bind(fd.get(), support::as_sockaddr(addr), sizeof addr), 0);
  auto refused = TesselSidecarClient(dead.string()).get_status();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TesselClientError::Kind::Unavailable);
}

TEST(TesselClient, FailedStatusesCarryTheServicesMessage) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {404, R"({"error":"Directive not found: 7"})", "Directive not found: 7"},
      {500, "engine exploded", "engine exploded"},
      {503, "", "HTTP 503 error"},
      {400, R"({"error":42})", R"({"error":42})"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path socket = dir.path() / ("s" + std::to_string(n++) + ".sock");
    ScriptedService service(socket, [&](const SeenRequest&) { return http_reply(c.status, c.body); });
    ASSERT_TRUE(service.ok());
    auto reply = TesselSidecarClient(socket.string()).delete_directive_request("7");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, TesselClientError::Kind::Http);
    EXPECT_EQ(reply.error().status, c.status);
    EXPECT_EQ(reply.error().message, c.message);
  }
}

TEST(TesselClient, AnEmptySuccessIsAnEmptyObject) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedService service(socket, [](const SeenRequest&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  TesselSidecarClient client(socket.string());
  auto any = client.reset_adapter();
  ASSERT_TRUE(any) << any.error().display();
  ASSERT_NE(any->if_object(), nullptr);
  EXPECT_TRUE(any->if_object()->empty());
  auto health = client.check_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, TesselClientError::Kind::Deserialization);
  EXPECT_EQ(service.requests().at(0).body, "null");
  EXPECT_EQ(service.requests().at(0).path, "/adapter/reset");
}

TEST(TesselClient, RequestBodiesAndPathsAreWrittenAsTheServiceReadsThem) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedService service(socket, [](const SeenRequest& r) -> std::string {
    if (r.path == "/ingest/content")
      return http_reply(200, R"({"status":"created","tessel_doc_id":"d1","chunk_count":2})");
    if (r.path == "/query")
      return http_reply(
          200,
          R"({"results":[{"text":"t","score":0.5,"source_type":"Episodic","source":"s","index":3,"app_name":null}],"count":1,"latency_ms":1.5})");
    if (r.path == "/calibrate")
      return http_reply(
          200, R"({"items_processed":1,"iterations":3,"final_loss":0.25,"loss_improvement":0.0,"latency_ms":2})");
    if (r.method == "DELETE") return http_reply(200, R"({"success":true,"vectors_removed":4,"chunks_removed":2})");
    return http_reply(200, R"([{"id":"a","title":"T","chunk_count":1}])");
  });
  TesselSidecarClient client(socket.string());

  IngestPayload ingest{"chrome", "https://a", "text"};
  ingest.bundle_id = "org.chromium.Chromium";
  ingest.title = "Title";
  auto created = client.post_ingest_content(ingest);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->status, "created");
  EXPECT_EQ(created->tessel_doc_id, "d1");
  EXPECT_EQ(created->chunk_count, 2u);
  EXPECT_FALSE(created->message.has_value());

  QueryRequest query{"what", 5};
  query.min_score = 0.25f;
  auto hits = client.query(query);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->results.size(), 1u);
  EXPECT_EQ(hits->results[0].index, 3u);
  EXPECT_FALSE(hits->results[0].app_name.has_value());
  EXPECT_FALSE(hits->results[0].title.has_value());

  CalibrateRequest calibrate;
  calibrate.feedback.push_back({"q", "sel", true, std::nullopt, 7});
  calibrate.learning_rate = 0.5f;
  calibrate.iterations = 3;
  ASSERT_TRUE(client.calibrate(calibrate));

  // An id can never step out of its one path segment.
  auto removed = client.delete_content_request("../stop?x=1");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(removed->vectors_removed, 4u);
  auto directives = client.list_directives();
  ASSERT_TRUE(directives) << directives.error().display();
  EXPECT_EQ(directives->at(0).title, "T");

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(
      seen[0].body,
      R"({"source":"chrome","url":"https://a","content":"text","title":"Title","bundle_id":"org.chromium.Chromium"})");
  EXPECT_EQ(seen[1].body, R"({"query":"what","top_k":5,"min_score":0.25})");
  EXPECT_EQ(
      seen[2].body,
      R"({"feedback":[{"query":"q","selected_text":"sel","is_positive":true,"index":7}],"learning_rate":0.5,"iterations":3})");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].path, "/content/..%2Fstop%3Fx%3D1");
  EXPECT_EQ(seen[4].path, "/directives");
}

// Options the caller leaves unset are left out of the body, so the service's
// own defaults apply (a learning rate or iteration count of 0 would train
// nothing).
TEST(TesselClient, UnsetOptionsAreLeftToTheService) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedService service(socket, [](const SeenRequest& r) -> std::string {
    if (r.path == "/query") return http_reply(200, R"({"results":[],"count":0,"latency_ms":1})");
    return http_reply(
        200, R"({"items_processed":2,"iterations":10,"final_loss":0.5,"loss_improvement":0.1,"latency_ms":2})");
  });
  TesselSidecarClient client(socket.string());

  CalibrateRequest calibrate;
  calibrate.feedback.push_back({"q", "good", true, std::nullopt, std::nullopt});
  calibrate.feedback.push_back({"q", "bad", false, std::nullopt, std::nullopt});
  auto trained = client.calibrate(calibrate);
  ASSERT_TRUE(trained) << trained.error().display();
  EXPECT_EQ(trained->iterations, 10u);
  ASSERT_TRUE(client.query(QueryRequest{"what"}));

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"feedback":[{"query":"q","selected_text":"good","is_positive":true},)"
                          R"({"query":"q","selected_text":"bad","is_positive":false}]})");
  EXPECT_EQ(seen[1].body, R"({"query":"what"})");
}

TEST(TesselClient, RepliesMissingRequiredKeysFailToDecode) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedService service(socket, [](const SeenRequest& r) -> std::string {
    if (r.path == "/query")
      return http_reply(
          200, R"({"results":[{"text":"t","score":0.5,"source_type":"E","source":"s"}],"count":1,"latency_ms":1})");
    if (r.path == "/status")
      return http_reply(200, R"({"status":"ok","uptime_seconds":1.5,"episodic_chunks":1,"directive_chunks":0})");
    if (r.path == "/ingest/content") return http_reply(200, R"({"tessel_doc_id":"x"})");
    return http_reply(200, R"({"status":"ok"} trailing)");
  });
  TesselSidecarClient client(socket.string());
  for (auto failed : {client.query({"q"}).error(), client.get_status().error(),
                      client.post_ingest_content({"a", "b", "c"}).error(), client.check_health().error()}) {
    EXPECT_EQ(failed.kind, TesselClientError::Kind::Deserialization) << failed.display();
  }
}

// Another user may bind the fixed socket path in /tmp before the service
// does; captured text must not reach them.
TEST(TesselClient, AListenerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path socket = dir.path() / "other.sock";
  const fs::path received = dir.path() / "received";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = support::unix_address(socket.c_str()).value();
    if (::bind(fd, support::as_sockaddr(addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    (void)!::write(ready[1], "x", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    const ssize_t n = ::read(conn, buf, sizeof buf);
    ::_exit(n > 0 ? 10 : 0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto reply = TesselSidecarClient(socket.string()).post_ingest_content({"chrome", "https://bank", "secret text"});
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, TesselClientError::Kind::ConnectionFailed);
  EXPECT_NE(reply.error().display().find("another user"), std::string::npos) << reply.error().display();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's listener received bytes";
}

}  // namespace
}  // namespace kestrin
