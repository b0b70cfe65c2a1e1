#pragma once
// One chat request carried from start to end: its attachments prepared, its
// attempt, and one retry after the service reports invalid provider
// references (the body of `stream_prompt`, `kestrin/stream/commands.hpp`).

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrin/runtime/app.hpp"
#include "kestrin/stream/attempt.hpp"
#include "kestrin/stream/request.hpp"
#include "kestrin/stream/stream_error.hpp"
#include "kestrin/stream/stream_state.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

struct StreamInputs {
  QuorvelRequest request;
  std::string quorvel_url;
  std::optional<std::vector<std::string>> attachment_ids;
  std::optional<std::string> provider;
  std::optional<std::string> auth_token;
  std::optional<PreUploadedRefs> pre_uploaded_refs;
};

// The body of `stream_prompt`: blocks the calling thread until the stream
// and its retry have ended. Success, or the error text the command fails
// with. A request on `stop` (the application closing) ends the running
// attempt as a cancel does and starts no retry.
std::expected<void, StreamError> run_stream_request(const AppHandle& app, StreamState& state,
                                                    const store::DatabasePool& pool, StreamInputs inputs,
                                                    StreamTimeouts timeouts = {}, std::stop_token stop = {});

}  // namespace kestrin
