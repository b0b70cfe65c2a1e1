// Uploads of attachment files to the service end to end: the multipart body
// the service accepts, and failures named by their cause.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace kestrin::stream_e2e {
namespace {

TEST_F(StreamE2E, UploadSendsAMultipartBodyTheServiceAccepts) {
  const std::string name = R"(re"port\ 1;type=x.txt)";
  auto r = upload_attachment_file("hello\nworld", standin().url() + "//", name, "text/plain", "gemini;filename=evil",
                                  std::string("tok"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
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
  EXPECT_EQ(unauthorized.error().display(), R"(Upload failed with HTTP 401: {"error":"missing bearer token"})");
  EXPECT_EQ(unauthorized.error().kind, StreamError::Kind::Upload);

  standin().script(json::Value(json::Object{
      {"upload", json::Value(json::Object{{"json", json::Value(json::Object{{"providerRef", json::Value()},
                                                                            {"id", json::Value("x")}})}})}}));
  auto missing = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            R"(Upload response missing providerRef/uploadId/id: {"id":"x","providerRef":null})");

  standin().script(json::Value(json::Object{
      {"upload", json::Value(json::Object{{"json", json::Value(json::Object{{"uploadId", json::Value("u1")},
                                                                            {"expiresAt", json::Value(5)}})}})}}));
  auto only_upload_id = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_TRUE(only_upload_id.has_value()) << only_upload_id.error().display();
  EXPECT_EQ(*only_upload_id, (UploadResult{"u1", std::nullopt}));

  standin().script(json::Value(json::Object{
      {"upload", json::Value(json::Object{{"status", json::Value(200)}, {"text", json::Value("not json")}})}}));
  auto not_json = upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().display().starts_with("Failed to parse upload response: "))
      << not_json.error().display();
  EXPECT_TRUE(not_json.error().display().ends_with(" (body: not json)")) << not_json.error().display();

  // No answer at all counts as status 0.
  auto unreachable =
      upload_attachment_file("x", "http://127.0.0.1:1", "a.txt", "text/plain", "gemini", std::string("t"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().display(), "Upload failed with HTTP 0: ");
}

}  // namespace
}  // namespace kestrin::stream_e2e
