// The routes that neither search nor calibrate: liveness and statistics,
// saving, clearing, the adapter reset and the stop; content, text, file and
// directory ingestion; directives; and the captured documents by id.

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "sidecar/routes.hpp"
#include "support/debug_quote.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "tessel/content_db.hpp"
#include "tessel/directive.hpp"
#include "tessel/indexing.hpp"
#include "tessel/log.hpp"
#include "tessel/maintenance.hpp"
#include "tessel/neural.hpp"

namespace sidecar {

namespace http = support::http;
namespace json = support::json;
namespace log = support::log;
namespace fs = std::filesystem;
using tessel::EngineError;

namespace {

// A file of a walked directory is read up to this size; a larger one is
// passed over with its warning line.
constexpr std::uint64_t kDirectoryFileLimit = 64ull * 1024 * 1024;

void out(std::string_view text) {
  log::write(tessel::channel::service_out, text);
}

EngineError lock_error(std::string_view what, const std::string& reason) {
  return EngineError::validation(fmt::format("Failed to acquire {}: {}", what, reason));
}

http::Response ok_json(std::string body) {
  return http::Response::json(200, std::move(body));
}

template <class F>
http::Response object(F&& members) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  members(w);
  w.end_object();
  return ok_json(std::move(body));
}

std::string some(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

const char* status_name(tessel::IngestStatus s) {
  switch (s) {
    case tessel::IngestStatus::Created: return "Created";
    case tessel::IngestStatus::Updated: return "Updated";
    case tessel::IngestStatus::Skipped: return "Skipped";
    case tessel::IngestStatus::Error: return "Error";
  }
  return "Error";
}

http::Response file_response(std::string doc_id, std::uint64_t chunks) {
  return json_reply(IngestFileResponse{std::move(doc_id), chunks});
}

}  // namespace

// ---- liveness, statistics, save, clear, reset, stop ------------------------------------

RouteResult handle_health() {
  return json_reply(HealthResponse{"ok"});
}

RouteResult handle_status(const ServiceState& state) {
  // The status answers on the serving threads, so it must not wait at an
  // index: a capture being stored holds or awaits the index's lock, and
  // waits itself for the queries under way. Then the figures are the last
  // ones read (without that capture); the first status waits once.
  auto now_free = tessel::index_stats_if_free(state.engine);
  if (!now_free) return std::unexpected(ErrorReply::engine(now_free.error()));
  std::optional<tessel::IndexStats> stats = *now_free;
  {
    std::lock_guard lock(state.last_status.mutex);
    if (stats) state.last_status.stats = stats;
    else stats = state.last_status.stats;
  }
  if (!stats) {
    auto waited = tessel::index_stats(state.engine);
    if (!waited) return std::unexpected(ErrorReply::engine(waited.error()));
    stats = *waited;
  }
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t uptime =
      now > state.start
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - state.start).count())
          : 0;
  return json_reply(StatusResponse{"ok", uptime, stats->episodic.chunk_count, stats->directives.chunk_count,
                                   state.stand_in_model ? "stand-in" : "sentence"});
}

RouteResult handle_stats(const ServiceState& state) {
  auto stats = tessel::index_stats(state.engine);
  if (!stats) return std::unexpected(ErrorReply::engine(stats.error()));
  out(fmt::format("Stats request - episodic: {} chunks ({:.2f} MB), directives: {} chunks ({:.2f} MB)",
                  stats->episodic.chunk_count, stats->episodic.size_mb, stats->directives.chunk_count,
                  stats->directives.size_mb));
  return object([&](json::Writer& w) {
    for (const auto& [name, summary] :
         {std::pair<const char*, const tessel::IndexSummary&>{"episodic", stats->episodic},
          std::pair<const char*, const tessel::IndexSummary&>{"directives", stats->directives}}) {
      w.key(name);
      w.begin_object();
      w.key("chunk_count");
      w.u64(summary.chunk_count);
      w.key("size_mb");
      w.f64(summary.size_mb);
      w.end_object();
    }
  });
}

RouteResult handle_save(const ServiceState& state) {
  if (auto saved = tessel::save_engine(state.engine); !saved) return std::unexpected(ErrorReply::engine(saved.error()));
  return object([](json::Writer& w) {
    w.key("saved");
    w.boolean(true);
  });
}

namespace {

http::Response cleared(std::string_view index) {
  return object([&](json::Writer& w) {
    w.key("cleared");
    w.boolean(true);
    w.key("index");
    w.string(index);
  });
}

}  // namespace

// Captures are paused across both clears of the episodic side (the index,
// then content.db): a capture stored between them would keep rows whose
// vectors are gone, or vectors whose rows are gone.
RouteResult handle_clear_episodic(const ServiceState& state) {
  const auto paused = state.ingestion->pause();
  {
    auto guard = state.engine->read();
    if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
    if (auto r = tessel::clear_episodic(***guard); !r) return std::unexpected(ErrorReply::engine(r.error()));
  }
  if (auto r = tessel::clear_content_db(*state.ingestion, paused); !r) {
    return std::unexpected(ErrorReply::engine(r.error()));
  }
  return cleared("episodic");
}

RouteResult handle_clear_directives(const ServiceState& state) {
  auto guard = state.engine->read();
  if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
  if (auto r = tessel::clear_directives(***guard); !r) return std::unexpected(ErrorReply::engine(r.error()));
  return cleared("directives");
}

RouteResult handle_clear_all(const ServiceState& state) {
  const auto paused = state.ingestion->pause();
  {
    auto guard = state.engine->read();
    if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
    if (auto r = tessel::clear_episodic(***guard); !r) return std::unexpected(ErrorReply::engine(r.error()));
    if (auto r = tessel::clear_directives(***guard); !r) return std::unexpected(ErrorReply::engine(r.error()));
  }
  if (auto r = tessel::clear_content_db(*state.ingestion, paused); !r) {
    return std::unexpected(ErrorReply::engine(r.error()));
  }
  return cleared("all");
}

RouteResult handle_reset_adapter(const ServiceState& state) {
  out("POST /adapter/reset");
  auto fail = [](const EngineError& e) -> RouteResult {
    out(fmt::format("Reset adapter error: {}", e.display()));
    return std::unexpected(ErrorReply::engine(e));
  };
  {
    auto guard = state.engine->read();
    if (!guard) return fail(lock_error("read lock", guard.error()));
    const tessel::TesselClient& engine = ***guard;
    // The sizes of the running configuration, as the projector in front of
    // the adapter has them.
    auto fresh = tessel::init_adapter(engine.config.input_dim, engine.config.hyper_dim);
    if (!fresh) return fail(fresh.error());
    {
      auto adapter = engine.adapter.write();
      if (!adapter) return fail(lock_error("adapter write lock", adapter.error()));
      **adapter = std::move(*fresh);
      engine.adapter_changes.fetch_add(1);
    }
    {
      auto adam = engine.adam_states.write();
      if (!adam) return fail(lock_error("adam_states write lock", adam.error()));
      (*adam)->clear();
    }
    if (auto saved = tessel::save_checkpoint(engine); !saved) return fail(saved.error());
  }
  out("Adapter reset to initial state");
  return object([](json::Writer& w) {
    w.key("message");
    w.string("Adapter reset to initial state");
    w.key("success");
    w.boolean(true);
  });
}

RouteResult handle_stop(const ServiceState& state) {
  state.exit_after(std::chrono::milliseconds(100));
  return object([](json::Writer& w) {
    w.key("stopping");
    w.boolean(true);
  });
}

// ---- content ingestion ----------------------------------------------------------------

RouteResult handle_ingest_content(const ServiceState& state, IngestPayload body) {
  out(fmt::format("POST /ingest/content - source='{}', url='{}', content_len={}", body.source, body.url,
                  body.content.size()));
  auto outcome = tessel::ingest_captured_content(*state.ingestion, body);
  if (!outcome) return std::unexpected(ErrorReply::engine(outcome.error()));
  out(fmt::format("Ingest result: status={}, tessel_doc_id={}, chunks={}, vectors_created={}",
                  status_name(outcome->status),
                  outcome->tessel_doc_id ? "Some(" + support::debug_quote(*outcome->tessel_doc_id) + ")" : "None",
                  some(outcome->chunk_count), some(outcome->vectors_created)));
  // Nothing to save here: the projector the new vectors need was on disk
  // before they were stored, and ingestion changes no other checkpoint file.
  IngestContentResponse reply;
  reply.status = tessel::ingest_status_text(outcome->status);
  reply.tessel_doc_id = std::move(outcome->tessel_doc_id);
  reply.chunk_count = outcome->chunk_count;
  reply.vectors_created = outcome->vectors_created;
  reply.vectors_deleted = outcome->vectors_deleted;
  reply.message = std::move(outcome->message);
  reply.latency_ms = outcome->latency_ms;
  return json_reply(reply);
}

// ---- text, file and directory ingestion ---------------------------------------------------

namespace {

RouteResult ingest_one(const ServiceState& state, const std::string& source, const std::string& text) {
  auto guard = state.engine->read();
  if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
  auto n = tessel::ingest_with_metadata(***guard, source, text);
  if (!n) return std::unexpected(ErrorReply::engine(n.error()));
  return file_response(source, *n);
}

}  // namespace

RouteResult handle_ingest_text(const ServiceState& state, const IngestTextRequest& body) {
  return ingest_one(state, body.source, body.text);
}

RouteResult handle_ingest_file(const ServiceState& state, const IngestFileRequest& body) {
  return ingest_one(state, body.path, body.content);
}

RouteResult handle_ingest_directory(const ServiceState& state, const IngestDirectoryRequest& body) {
  auto guard = state.engine->read();
  if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
  const tessel::TesselClient& engine = ***guard;
  std::error_code ec;
  const auto status = fs::status(body.path, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(
        ErrorReply::engine(EngineError::validation(fmt::format("Directory does not exist: {}", body.path))));
  }
  if (!fs::is_directory(status)) {
    return std::unexpected(
        ErrorReply::engine(EngineError::validation(fmt::format("Path is not a directory: {}", body.path))));
  }
  std::vector<std::string> extensions;
  for (const std::string& e : body.extensions) extensions.push_back(support::unicode::lower(e));
  std::vector<std::string> files;
  if (auto walked = tessel::walk_directory(body.path, extensions, files); !walked) {
    return std::unexpected(ErrorReply::engine(walked.error()));
  }
  std::uint64_t total = 0;
  for (const std::string& file : files) {
    auto bytes = support::read_regular_file(file, kDirectoryFileLimit);
    if (!bytes) {
      const std::string reason = bytes.error().kind == support::FileReadError::Kind::TooLarge ? "file too large"
                                 : bytes.error().kind == support::FileReadError::Kind::NotRegular
                                     ? "not a regular file"
                                     : bytes.error().reason;
      log::write_line(log::Stream::err, fmt::format("Warning: Failed to read file {}: {}", file, reason));
      continue;
    }
    const std::string text =
        support::utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    auto n = tessel::ingest_with_metadata(engine, file, text);
    if (!n) {
      log::write_line(log::Stream::err,
                      fmt::format("Warning: Failed to ingest file {}: {}", file, n.error().display()));
      continue;
    }
    total += *n;
  }
  return file_response(body.path, total);
}

// ---- directives --------------------------------------------------------------------------------

RouteResult handle_ingest_directive(const ServiceState& state, const DirectiveRequest& body) {
  out(fmt::format("Ingesting directive: id='{}', title='{}', content_len={}", body.id, body.title,
                  body.content.size()));
  auto stored = tessel::ingest_directive(state.engine, body.id, body.title, body.content);
  if (!stored) {
    out(fmt::format("Ingest directive error: {}", stored.error().display()));
    return std::unexpected(ErrorReply::engine(stored.error()));
  }
  out(fmt::format("Ingested directive '{}': {} chunks stored", body.title, stored->chunks));
  if (auto saved = tessel::save_engine(state.engine); saved) {
    out("Saved index to disk after ingestion");
  } else {
    out(fmt::format("Warning: Failed to save after ingestion: {}", saved.error().display()));
  }
  if (auto stats = tessel::index_stats(state.engine)) {
    out(fmt::format("After ingestion - episodic: {} chunks, directives: {} chunks", stats->episodic.chunk_count,
                    stats->directives.chunk_count));
  }
  // The id stored: the request's, or the one made for an empty id.
  return file_response(stored->id, stored->chunks);
}

RouteResult handle_list_directives(const ServiceState& state) {
  out("Listing directives...");
  tessel::Result<std::vector<tessel::DirectiveSummary>> listed =
      [&]() -> tessel::Result<std::vector<tessel::DirectiveSummary>> {
    auto guard = state.engine->read();
    if (!guard) return std::unexpected(lock_error("read lock", guard.error()));
    return tessel::list_directive_docs(***guard);
  }();
  if (!listed) {
    out(fmt::format("List directives error: {}", listed.error().display()));
    return std::unexpected(ErrorReply::engine(listed.error()));
  }
  out(fmt::format("Found {} directives", listed->size()));
  std::vector<DirectiveInfoDto> directives;
  directives.reserve(listed->size());
  for (const tessel::DirectiveSummary& d : *listed) {
    const auto chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(d.chunk_count, 0));
    out(fmt::format("  - {}: '{}' ({} chunks)", d.directive_id, d.title, chunks));
    directives.push_back(DirectiveInfoDto{d.directive_id, d.title, chunks});
  }
  return json_reply(directives);
}

RouteResult handle_get_directive(const ServiceState& state, const std::string& id) {
  auto guard = state.engine->read();
  if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
  const tessel::TesselClient& engine = ***guard;
  tessel::Result<std::optional<std::string>> content = std::optional<std::string>();
  {
    auto index = engine.directives_index.read();
    if (!index) return std::unexpected(ErrorReply::engine(lock_error("directives index read lock", index.error())));
    if (**index) content = tessel::get_full_document(***index, id);
  }
  if (!content) return std::unexpected(ErrorReply::engine(content.error()));
  if (!*content)
    return std::unexpected(ErrorReply{ErrorReply::Kind::NotFound, fmt::format("Directive '{}' not found", id)});
  auto listed = tessel::list_directive_docs(engine);
  if (!listed) return std::unexpected(ErrorReply::engine(listed.error()));
  std::string title = "Unknown";
  for (const tessel::DirectiveSummary& d : *listed) {
    if (d.directive_id == id) {
      title = d.title;
      break;
    }
  }
  return object([&](json::Writer& w) {
    w.key("id");
    w.string(id);
    w.key("title");
    w.string(title);
    w.key("content");
    w.string(**content);
  });
}

RouteResult handle_update_directive(const ServiceState& state, const std::string& id, const DirectiveRequest& body) {
  if (id != body.id)
    return std::unexpected(ErrorReply{ErrorReply::Kind::BadRequest, "Path ID does not match request ID"});
  // The new version is stored before the earlier ones are retired, so a
  // failed replacement leaves the directive as it was and says why.
  auto stored = tessel::ingest_directive(state.engine, body.id, body.title, body.content);
  if (!stored) return std::unexpected(ErrorReply::engine(stored.error()));
  return file_response(stored->id, stored->chunks);
}

RouteResult handle_delete_directive(const ServiceState& state, const std::string& id) {
  if (auto removed = tessel::remove_directive_chunks(state.engine, id); !removed) {
    return std::unexpected(ErrorReply::engine(removed.error()));
  }
  return object([&](json::Writer& w) {
    w.key("deleted");
    w.boolean(true);
    w.key("id");
    w.string(id);
  });
}

// ---- captured documents by id ------------------------------------------------------------------

RouteResult handle_get_content(const ServiceState& state, const std::string& id) {
  auto row = state.ingestion->content_db->find_content_source_by_id(id);
  if (!row) return std::unexpected(ErrorReply::engine(row.error()));
  if (!*row) return std::unexpected(ErrorReply{ErrorReply::Kind::NotFound, fmt::format("Content '{}' not found", id)});
  const tessel::ContentSourceRow& r = **row;
  return object([&](json::Writer& w) {
    w.key("tessel_doc_id");
    w.string(r.tessel_doc_id);
    w.key("source_type");
    w.string(r.source_type);
    w.key("source_path");
    w.string(r.source_path);
    w.key("title");
    if (r.title) w.string(*r.title);
    else w.null();
    w.key("chunk_count");
    w.i64(r.chunk_count);
    w.key("created_at");
    w.string(r.created_at);
    w.key("updated_at");
    w.string(r.updated_at);
  });
}

RouteResult handle_delete_content(const ServiceState& state, const std::string& id) {
  out(fmt::format("DELETE /content/{}", id));
  auto chunks = state.ingestion->content_db->soft_delete_content_chunks(id);
  if (!chunks) return std::unexpected(ErrorReply::engine(chunks.error()));
  std::size_t vectors = 0;
  {
    auto guard = state.engine->read();
    if (!guard) return std::unexpected(ErrorReply::engine(lock_error("read lock", guard.error())));
    // A document whose vectors stay searchable is not deleted: the caller
    // must keep its own record and may try again.
    auto removed = tessel::remove_document_vectors(***guard, id);
    if (!removed) return std::unexpected(ErrorReply::engine(removed.error()));
    vectors = *removed;
  }
  // A deletion changes no checkpoint file: nothing to save.
  out(fmt::format("Deleted content '{}': {} vectors, {} chunks removed", id, vectors, *chunks));
  return json_reply(DeleteContentResponse{true, vectors, static_cast<std::uint64_t>(*chunks)});
}

}  // namespace sidecar
