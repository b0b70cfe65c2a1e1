// Attachments sent with a request end to end: uploaded once and cached,
// retried after invalid references, references given beforehand and inline
// data, a missing attachment refused before anything is sent.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace kestrin::stream_e2e {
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
                           id.to_string()) +
               "\n"}),
       chunks({R"({"type":"content","text":"ok"})"
               "\n"})}));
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
  EXPECT_EQ(
      sent_body(0),
      fmt::format(
          R"({{"prompt":"a","provider":"claude","context":{{"snapshot":1}},"attachments":[)"
          R"({{"id":"{}","filename":"a.txt","mimeType":"text/plain","data":"{}","providerRef":null,"needsUpload":true}},)"
          R"({{"id":"{}","filename":"b.txt","mimeType":"text/plain","data":null,"providerRef":"pre-ref","needsUpload":false}}]}})",
          inline_id.to_string(), support::base64_encode(std::string_view("inline bytes")), ref_id.to_string()));
  EXPECT_EQ(cached_ref(ref_id, "claude"), "pre-ref");
  EXPECT_EQ(cached_ref(inline_id, "claude"), std::nullopt);
}

TEST_F(StreamE2E, AMissingAttachmentFailsBeforeAnythingIsSent) {
  const auto missing = support::Uuid::v4().to_string();
  const auto r =
      await(stream(R"({"prompt":"a","context":{"snapshot":1}})", fmt::format(R"("attachmentIds":["{}"])", missing)));
  const std::string cause = fmt::format("Failed to fetch attachment {0}: Not found: Attachment {0}", missing);
  EXPECT_EQ(r, rejected(cause));
  EXPECT_EQ(
      events(),
      std::vector<std::string>{fmt::format(
          R"({{"type":"error","message":"Failed to prepare attachments: {}","context":"attachments","recoverable":false}})",
          cause)});
  EXPECT_TRUE(standin().requests().empty());
}

}  // namespace
}  // namespace kestrin::stream_e2e
