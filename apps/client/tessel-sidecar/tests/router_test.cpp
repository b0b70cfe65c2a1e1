// Which threads each route runs on: cheap answers on the serving threads,
// captures on the priority lane, everything else that may block on the work
// pool (where queries queue). Only the plans are looked at; no handler runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sidecar/service.hpp"

namespace {

namespace http = support::http;

enum class Lane { serving, work, priority };

TEST(Router, CheapRequestsNeverQueueBehindQueriesAndCapturesKeepTheirLane) {
  const http::Router router = sidecar::make_router(std::make_shared<sidecar::ServiceState>());
  struct Case {
    const char* method;
    const char* target;
    Lane lane;
  };
  const Case cases[] = {
      {"GET", "/health", Lane::serving},           {"GET", "/status", Lane::serving},
      {"GET", "/status?verbose=1", Lane::serving}, {"POST", "/ingest/content", Lane::priority},
      {"POST", "/ingest/text", Lane::priority},    {"POST", "/query", Lane::work},
      {"POST", "/query/episodic", Lane::work},     {"POST", "/ingest/file", Lane::work},
      {"POST", "/ingest/directory", Lane::work},   {"GET", "/stats", Lane::work},
      {"GET", "/content/abc", Lane::work},         {"POST", "/clear/all", Lane::work},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::RequestHead head;
    head.method = c.method;
    head.target = c.target;
    head.headers.push_back({"content-type", "application/json"});
    const http::Plan plan = router(head);
    ASSERT_FALSE(plan.answer) << plan.answer->status;
    ASSERT_TRUE(plan.handle);
    const Lane lane = !plan.blocking ? Lane::serving : plan.priority ? Lane::priority : Lane::work;
    EXPECT_EQ(lane, c.lane);
  }
}

}  // namespace
