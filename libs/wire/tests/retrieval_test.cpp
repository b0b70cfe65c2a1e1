// The retrieval service's bodies as the service writes its replies and the
// client writes its requests: keys, order, and which are left out.
#include "wire/retrieval.hpp"

#include <gtest/gtest.h>

namespace wire {
namespace {

namespace json = support::json;

TEST(RetrievalBodies, RepliesAreWrittenAsThePeersReadThem) {
  const std::pair<std::string, std::string> cases[] = {
      {json::to_text(HealthResponse{"ok"}), R"({"status":"ok"})"},
      {json::to_text(StatusResponse{"ok", 12, 3, 0, "stand-in"}),
       R"({"status":"ok","uptime_seconds":12,"episodic_chunks":3,"directive_chunks":0,"model":"stand-in"})"},
      // A result without title or application has both as null, title first.
      {json::to_text(QueryResponse{{SearchResultDto{"t", 0.5f, "episodic", "s", std::nullopt, std::nullopt, 3},
                                    SearchResultDto{"u", 1.0f, "directive", "d", "T", "App", 0}},
                                   2,
                                   1.5}),
       R"({"results":[{"text":"t","score":0.5,"source_type":"episodic","source":"s","title":null,"app_name":null,)"
       R"("index":3},{"text":"u","score":1.0,"source_type":"directive","source":"d","title":"T","app_name":"App",)"
       R"("index":0}],"count":2,"latency_ms":1.5})"},
      {json::to_text(QueryResponse{{}, 0, 0.25}), R"({"results":[],"count":0,"latency_ms":0.25})"},
      // Only the outcome's known parts.
      {json::to_text(
           IngestContentResponse{"skipped", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unchanged", 0.5}),
       R"({"status":"skipped","message":"unchanged","latency_ms":0.5})"},
      {json::to_text(IngestContentResponse{"created", "d1", 2, 2, 0, std::nullopt, 3.0}),
       R"({"status":"created","tessel_doc_id":"d1","chunk_count":2,"vectors_created":2,"vectors_deleted":0,)"
       R"("latency_ms":3.0})"},
      {json::to_text(IngestFileResponse{"doc", 4}), R"({"doc_id":"doc","chunk_count":4})"},
      {json::to_text(std::vector<DirectiveInfoDto>{{"a", "T", 1}}), R"([{"id":"a","title":"T","chunk_count":1}])"},
      {json::to_text(DeleteContentResponse{true, 4, 2}), R"({"success":true,"vectors_removed":4,"chunks_removed":2})"},
      {json::to_text(CalibrateResponse{2, 10, 0.25f, 0.0f, 2.0}),
       R"({"items_processed":2,"iterations":10,"final_loss":0.25,"loss_improvement":0.0,"latency_ms":2.0})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(RetrievalBodies, RequestsLeaveUnsetOptionsToTheService) {
  IngestPayload capture{"Chrome", "https://a", "text"};
  capture.channel = "general";
  capture.app_name = "Chromium";
  capture.append_mode = false;
  EXPECT_EQ(json::to_text(capture),
            R"({"source":"Chrome","url":"https://a","content":"text","channel":"general","app_name":"Chromium",)"
            R"("append_mode":false})");
  EXPECT_EQ(json::to_text(QueryRequest{"q"}), R"({"query":"q"})");
  EXPECT_EQ(json::to_text(CalibrateRequest{{{"q", "s", false, std::nullopt, std::nullopt}}}),
            R"({"feedback":[{"query":"q","selected_text":"s","is_positive":false}]})");

  // The router's capture record is read as the content body: the keys the
  // body does not name (its timestamp) are skipped.
  auto read = json::read_from_text<IngestPayload>(
      R"({"source":"s","url":"u","content":"c","title":null,"author":null,"channel":null,"timestamp":5,)"
      R"("app_name":"A","bundle_id":null})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (IngestPayload{"s", "u", "c", {}, {}, {}, "A", {}, {}}));
}

}  // namespace
}  // namespace wire
