#pragma once
// The queue of captured content drained into the retrieval service: when a
// flush is worth starting the service for, which rows are due, one request
// per row, and how each row is settled by the answer (confirmed rows leave
// the queue and their source keeps the service's document id; failed rows
// are retried after 30, 60, 120 and 240 s and given up on the fifth failure).
// A service that cannot be reached is no failure of the rows: the batch
// stops and leaves them as they were.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "store/db/pending_content_repo.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

struct IngestionConfig {
  std::uint64_t pending_count_threshold = 10;
  std::int64_t pending_bytes_threshold = 1'048'576;
  std::uint32_t batch_size = 10;
};

// At most one batch of due rows; never starts the service ("Tessel sidecar
// is not running" when it does not run).
Task<std::expected<store::IngestionStats, std::string>> process_pending_batch(std::shared_ptr<store::DatabasePool> pool,
                                                                              std::shared_ptr<TesselSidecarState> state,
                                                                              IngestionConfig config);

// True when a batch ran, false when there was nothing to do.
Task<std::expected<bool, std::string>> check_pending_and_flush(AppHandle app, std::shared_ptr<store::DatabasePool> pool,
                                                               std::shared_ptr<TesselSidecarState> state,
                                                               IngestionConfig config, bool focus_flush);

// One tick of the ingestion loop; logs its outcome and never fails.
Task<void> process_pending_tick(AppHandle app, bool focus_flush);

}  // namespace kestrin
