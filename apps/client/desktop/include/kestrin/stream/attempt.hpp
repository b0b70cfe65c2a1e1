#pragma once
// One attempt of a chat request: the POST to "{base}/stream", the reading of
// its newline-delimited reply, and the relaying of every event as it
// completes. A stalled service cannot hold the attempt: connecting and every
// wait for data are bounded, and a cancel is noticed within a few tens of
// milliseconds, whether data is flowing or not.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/stream/event.hpp"
#include "kestrin/stream/request.hpp"
#include "kestrin/stream/stream_error.hpp"
#include "kestrin/stream/stream_state.hpp"

namespace kestrin {

class AppHandle;

struct StreamTimeouts {
  std::chrono::milliseconds connect{10'000};
  // Longest silence of the service, before the status line or between two
  // chunks of the reply.
  std::chrono::milliseconds idle{120'000};
  // How often a waiting attempt looks at its cancel token.
  std::chrono::milliseconds cancel_poll{25};
};

// Built once per chat request and kept for its retry.
struct StreamClient {
  std::string base;  // without trailing "/"
  std::optional<std::string> bearer;
  StreamTimeouts timeouts;
};

StreamClient make_stream_client(std::string_view quorvel_url, std::optional<std::string> auth_token,
                                StreamTimeouts timeouts = {});

struct AttemptOutcome {
  std::optional<std::vector<UploadedRef>> uploaded_refs;
  std::optional<std::vector<std::string>> invalid_ids;
};

// Runs the attempt on the calling thread, which it holds until the reply has
// ended. A request on `closing` (the application closing) ends it as a cancel
// does. The failure is a Service error (displayed "Stream error: …"); its
// own Error event has already been emitted.
std::expected<AttemptOutcome, StreamError> run_stream_attempt(const AppHandle& app, const StreamClient& client,
                                                              const QuorvelRequest& request, const CancelToken& cancel,
                                                              std::stop_token closing = {});

// The attachment ids a ref_invalid error names (context "ref_invalid:ID",
// "attachment_id=ID" in the message, or else every attachment of the
// request sent by reference).
std::vector<std::string> collect_invalid_ids(const QuorvelStreamEvent& error, const QuorvelRequest& request);

}  // namespace kestrin
