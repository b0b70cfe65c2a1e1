// The stream's trace lines as the program's log readers take them: each
// with its bracketed prefix, on standard output, and the failures that are
// only reported on standard error.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrin/stream/attachments.hpp"
#include "store/db/pool.hpp"
#include "support/log.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/uuid.hpp"

namespace kestrin {
namespace {

namespace log = support::log;

TEST(StreamTraceLines, KeepTheirPrefixesAndStreams) {
  support::testing::TempDir dir("stream-trace");
  auto pool = store::DatabasePool::build(dir.path() / "conversations.db");
  ASSERT_TRUE(pool.has_value());
  auto out = std::make_shared<log::MemorySink>();
  auto err = std::make_shared<log::MemorySink>();
  {
    log::ScopedSink keep_out(log::Stream::out, out);
    log::ScopedSink keep_err(log::Stream::err, err);
    auto payloads = build_attachment_payloads(dir.path() / "attachments", *pool, {}, "gemini", "http://127.0.0.1:9",
                                              std::nullopt, std::nullopt);
    ASSERT_TRUE(payloads.has_value());
    save_uploaded_refs(*pool, {UploadedRef{"nope", "gemini", "files/1", std::nullopt}});
  }
  const std::string folder = (dir.path() / "attachments").string();
  const std::vector<std::string> want_out = {
      "[streamer:attachments] Building payloads for 0 attachment(s), provider=gemini",
      "[streamer:attachments] pre_uploaded_refs count: 0",
      "[streamer:attachments] Attachments dir: " + folder,
      "[streamer:attachments] Built 0 payloads: 0 with refs, 0 needing upload",
      "[streamer] Stream completed with 1 uploaded refs to cache",
      "[streamer]   - Saving ref: attachment_id=nope, provider=gemini, expires_at=None",
  };
  const std::vector<std::string> want_err = {
      "[streamer]     Invalid attachment ID nope: " + support::Uuid::parse("nope").error().message(),
  };
  EXPECT_EQ(out->lines(), want_out);
  EXPECT_EQ(err->lines(), want_err);
}

}  // namespace
}  // namespace kestrin
