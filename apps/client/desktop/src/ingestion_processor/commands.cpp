#include "kestrin/ingestion_processor/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/ingestion_processor/processor.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "store/db/access.hpp"
#include "store/db/content_source_repo.hpp"
#include "store/db/pool.hpp"
#include "store/db/row.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {

namespace {

namespace slog = support::log;
namespace db = store::db;

using Pool = std::shared_ptr<store::DatabasePool>;
using State = std::shared_ptr<TesselSidecarState>;
template <class T>
using Out = std::expected<T, std::string>;

struct MemoryItem {
  std::string id;
  std::string sourceType;
  std::optional<std::string> sourcePath;
  std::optional<std::string> tesselDocId;
  std::int64_t chunkCount = 0;
  std::optional<std::int64_t> contentSize;
  std::optional<std::string> mimeType;
  std::optional<std::string> appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> ingestedAt;
  std::string createdAt;
  static constexpr std::string_view json_name = "MemoryItem";
  static constexpr auto json_fields() {
    using support::json::field;
    constexpr unsigned always = support::json::flags::write_always;
    return std::tuple{field("id", &MemoryItem::id),
                      field("sourceType", &MemoryItem::sourceType),
                      field("sourcePath", &MemoryItem::sourcePath, always),
                      field("tesselDocId", &MemoryItem::tesselDocId, always),
                      field("chunkCount", &MemoryItem::chunkCount),
                      field("contentSize", &MemoryItem::contentSize, always),
                      field("mimeType", &MemoryItem::mimeType, always),
                      field("appName", &MemoryItem::appName, always),
                      field("bundleId", &MemoryItem::bundleId, always),
                      field("ingestedAt", &MemoryItem::ingestedAt, always),
                      field("createdAt", &MemoryItem::createdAt)};
  }
};

struct MemoryList {
  std::vector<MemoryItem> memories;
  std::uint64_t totalCount = 0;
  static constexpr std::string_view json_name = "MemoryList";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("memories", &MemoryList::memories, flags::required),
                      field("totalCount", &MemoryList::totalCount)};
  }
};

struct DeleteReply {
  bool success = true;
  std::uint64_t vectorsRemoved = 0;
  std::uint64_t chunksRemoved = 0;
  static constexpr std::string_view json_name = "DeleteMemoryReply";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("success", &DeleteReply::success), field("vectorsRemoved", &DeleteReply::vectorsRemoved),
                      field("chunksRemoved", &DeleteReply::chunksRemoved)};
  }
};

struct WipeReply {
  bool success = true;
  std::int64_t memoriesDeleted = 0;
  static constexpr std::string_view json_name = "WipeMemoriesReply";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("success", &WipeReply::success), field("memoriesDeleted", &WipeReply::memoriesDeleted)};
  }
};

void log_breakdown(const store::DatabasePool& pool) {
  auto conn = pool.get_connection();
  if (!conn) return;
  auto tallies = store::tally_content_sources(conn->db());
  if (!tallies) return;
  std::vector<std::string> parts;
  for (const auto& t : *tallies)
    parts.push_back(fmt::format("(\"{}\", \"{}\", {})", t.ingestion_status, t.source_type, t.count));
  slog::writef(slog::app::list_memories, "content_sources breakdown: [{}]", fmt::join(parts, ", "));
}

Task<Out<MemoryList>> list_memories_command(Pool pool) {
  log_breakdown(*pool);
  auto conn = pool->get_connection();
  if (!conn) co_return std::unexpected("Failed to list memories: " + conn.error().display());
  auto memories = store::list_memories(conn->db());
  if (!memories) co_return std::unexpected("Failed to list memories: " + memories.error().display());
  MemoryList list;
  for (const store::ContentSource& s : *memories) {
    MemoryItem item;
    item.id = s.id.to_string();
    item.sourceType = std::string(store::source_type_text(s.source_type));
    item.sourcePath = s.source_path;
    item.tesselDocId = s.tessel_doc_id;
    item.chunkCount = s.chunk_count;
    item.contentSize = s.content_size;
    item.mimeType = s.mime_type;
    if (s.last_ingested_at) item.ingestedAt = support::format_rfc3339(*s.last_ingested_at);
    item.createdAt = support::format_rfc3339(s.created_at);
    list.memories.push_back(std::move(item));
  }
  slog::writef(slog::app::list_memories, "Returning {} memories", list.memories.size());
  list.totalCount = list.memories.size();
  co_return list;
}

Task<Out<DeleteReply>> delete_memory_command(std::string memory_id, State state, Pool pool, AppHandle app) {
  auto id = support::Uuid::parse(memory_id);
  if (!id) co_return std::unexpected("Invalid memory_id: " + id.error().message());
  std::optional<std::string> doc;
  {
    auto conn = pool->get_connection();
    if (!conn) co_return std::unexpected("Memory not found: " + conn.error().display());
    auto stmt = db::prepare(conn->db(), store::kContentSourceByIdSql);
    if (!stmt) co_return std::unexpected("Memory not found: " + stmt.error().display());
    auto row = store::query_content_source_row(*stmt, id->to_string());
    if (!row) {
      if (db::is_query_returned_no_rows(row.error()))
        co_return std::unexpected("Memory not found: " +
                                  store::StoreError::not_found("ContentSource " + id->to_string()).display());
      co_return std::unexpected("Memory not found: " + row.error().display());
    }
    doc = row->tessel_doc_id;
  }
  DeleteReply reply;
  if (doc) {
    auto up = co_await ensure_running(app, state);
    if (!up) co_return std::unexpected(up.error());
    auto removed = make_sidecar_client(*state).delete_content_request(*doc);
    if (!removed) co_return std::unexpected("Tessel deletion failed: " + removed.error().display());
    reply.vectorsRemoved = removed->vectors_removed;
    reply.chunksRemoved = removed->chunks_removed;
  }
  auto conn = pool->get_connection();
  if (!conn)
    co_return std::unexpected("Partial failure: Tessel content removed but database update failed: " +
                              conn.error().display());
  if (auto deleted = store::delete_content_source(conn->db(), *id); !deleted)
    co_return std::unexpected("Partial failure: Tessel content removed but database update failed: " +
                              deleted.error().display());
  co_return reply;
}

Task<Out<WipeReply>> wipe_memories_command(State state, Pool pool, AppHandle app) {
  auto up = co_await ensure_running(app, state);
  if (!up) co_return std::unexpected(up.error());
  auto cleared = make_sidecar_client(*state).clear_episodic();
  if (!cleared) co_return std::unexpected("Failed to clear episodic index: " + cleared.error().display());
  auto conn = pool->get_connection();
  if (!conn)
    co_return std::unexpected("Partial failure: Tessel cleared but database update failed: " + conn.error().display());
  auto deleted = store::delete_memories(conn->db());
  if (!deleted)
    co_return std::unexpected("Partial failure: Tessel cleared but database update failed: " +
                              deleted.error().display());
  co_return WipeReply{true, *deleted};
}

}  // namespace

void register_memory_commands(CommandRegistry& registry) {
  registry.add(command("list_memories", list_memories_command, state<store::DatabasePool>("db")));
  registry.add(command("delete_memory", delete_memory_command, arg<std::string>("memoryId"),
                       state<TesselSidecarState>("state"), state<store::DatabasePool>("db"), app_param()));
  registry.add(command("wipe_memories", wipe_memories_command, state<TesselSidecarState>("state"),
                       state<store::DatabasePool>("db"), app_param()));
}

namespace {

struct BatchReply {
  std::uint64_t processed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  static constexpr std::string_view json_name = "IngestionStats";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("processed", &BatchReply::processed), field("succeeded", &BatchReply::succeeded),
                      field("skipped", &BatchReply::skipped), field("failed", &BatchReply::failed)};
  }
};

struct PendingStatsReply {
  std::int64_t count = 0;
  std::int64_t total_size = 0;
  std::optional<std::string> oldest_entry;
  static constexpr std::string_view json_name = "PendingStats";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("count", &PendingStatsReply::count), field("total_size", &PendingStatsReply::total_size),
                      field("oldest_entry", &PendingStatsReply::oldest_entry, flags::write_always)};
  }
};

Task<std::expected<BatchReply, std::string>> process_pending_command(Pool pool, State state, AppHandle app) {
  auto up = co_await ensure_running(app, state);
  if (!up) co_return std::unexpected(up.error());
  auto batch = co_await process_pending_batch(pool, state, IngestionConfig{});
  if (!batch) co_return std::unexpected(batch.error());
  co_return BatchReply{batch->processed, batch->succeeded, batch->skipped, batch->failed};
}

std::expected<PendingStatsReply, std::string> stats_command(Pool pool) {
  auto stats = store::pending_stats(*pool);
  if (!stats) return std::unexpected(stats.error());
  PendingStatsReply reply{stats->count, stats->total_size, std::nullopt};
  if (stats->oldest_entry) reply.oldest_entry = support::format_rfc3339(*stats->oldest_entry);
  return reply;
}

std::expected<std::int64_t, std::string> clear_command(Pool pool) {
  auto conn = pool->get_connection();
  if (!conn) return std::unexpected("Database error: " + conn.error().display());
  auto deleted = store::clear_pending_content(conn->db());
  if (!deleted) return std::unexpected("Database error: " + deleted.error().display());
  return *deleted;
}

}  // namespace

void register_ingestion_commands(CommandRegistry& registry) {
  registry.add(command("process_pending", process_pending_command, state<store::DatabasePool>("db"),
                       state<TesselSidecarState>("tesselState"), app_param()));
  registry.add(command("get_ingestion_stats", stats_command, state<store::DatabasePool>("db")));
  registry.add(command("clear_pending_content", clear_command, state<store::DatabasePool>("db")));
}

}  // namespace kestrin
