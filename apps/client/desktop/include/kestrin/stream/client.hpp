#pragma once
// The stream commands: `stream_prompt` carries one chat request from start
// to end (its attempt, and one retry after the service reports invalid
// provider references); `cancel_stream` sets the token of the running stream.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/attempt.hpp"
#include "kestrin/stream/request.hpp"
#include "kestrin/stream/stream_error.hpp"
#include "kestrin/stream/stream_state.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

template <>
struct ArgType<QuorvelRequest> {
  static std::string name() { return "object"; }
  static support::json::Result<QuorvelRequest> read(const support::json::Value& v) { return read_quorvel_request(v); }
};

template <>
struct ArgType<PreUploadedRefs> {
  static std::string name() { return "object"; }
  static support::json::Result<PreUploadedRefs> read(const support::json::Value& v) {
    return read_pre_uploaded_refs(v);
  }
};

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

// Sets the token in the slot, if any; never fails.
Task<std::expected<void, StreamError>> cancel_stream(std::shared_ptr<StreamState> state);

// Registers `stream_prompt` and `cancel_stream`. The body of `stream_prompt`
// runs on a thread of its own that its task awaits, so that a slow service
// never holds a runtime worker that `cancel_stream` and the other commands
// need.
void register_stream_commands(CommandRegistry& registry, StreamTimeouts timeouts = {});

}  // namespace kestrin
