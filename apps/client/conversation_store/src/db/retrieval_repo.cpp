#include "store/db/retrieval_repo.hpp"

#include "store/db/unit_of_work.hpp"
#include "support/json.hpp"

namespace store {

StoreResult<void> insert_turn_context_refs(db::Database& conn, const support::Uuid& turn_id, std::string_view query,
                                           std::span<const TurnContextRef> refs, const support::Clock& clock) {
  auto work = UnitOfWork::begin(conn, UnitOfWork::Lock::Deferred);
  if (!work) return std::unexpected(std::move(work.error()));
  const std::string now = db::now_text(clock);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const TurnContextRef& ref = refs[i];
    auto inserted = db::execute(
        work->db(),
        "INSERT INTO turn_context_refs (id, turn_id, chunk_id, source_id, relevance_score, retrieval_query, "
        "retrieval_timestamp, position, token_count, source_system, chunk_status, content_snapshot) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(turn_id, chunk_id) DO NOTHING",
        {db::sql_uuid(support::Uuid::v4()), db::sql_uuid(turn_id), db::sql_text(ref.chunk_id),
         db::sql_optional_uuid(ref.source_id), db::SqlValue(ref.relevance_score), db::sql_text(query),
         db::sql_text(now), db::sql_int(static_cast<std::int64_t>(i)), db::sql_int(ref.token_count),
         db::sql_text(ref.source_system), db::sql_text("valid"), db::SqlValue(nullptr)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return work->commit();
}

StoreResult<void> insert_retrieval_session(db::Database& conn, const RetrievalSession& s,
                                           std::span<const std::string_view> systems_queried,
                                           const support::Clock& clock) {
  std::string systems;
  {
    support::json::Writer w(systems);
    w.begin_array();
    for (std::string_view name : systems_queried) w.string(name);
    w.end_array();
  }
  auto r = db::execute(
      conn,
      "INSERT INTO retrieval_sessions (id, conversation_id, turn_id, query_text, query_hash, top_k, threshold, "
      "source_filter, chunks_returned, chunks_used, total_tokens, embedding_latency_ms, search_latency_ms, "
      "total_latency_ms, systems_queried, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      {db::sql_uuid(s.id), db::sql_optional_uuid(s.conversation_id), db::sql_optional_uuid(s.turn_id),
       db::sql_text(s.query_text), db::sql_text(s.query_hash), db::sql_int(s.top_k), db::sql_optional_f64(s.threshold),
       db::SqlValue(nullptr), db::sql_int(s.chunks_returned), db::sql_int(s.chunks_used), db::sql_int(s.total_tokens),
       db::SqlValue(nullptr), db::sql_int(s.search_latency_ms), db::sql_int(s.total_latency_ms), db::sql_text(systems),
       db::sql_text(db::now_text(clock))});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace store
