// Lookups of a folder's vectors: best match and single reads.
#include "tessel/disk_manager.hpp"

#include <mutex>

namespace tessel {

namespace {

// Highest score first, the lower index on ties (a stable descending sort
// keeps exactly this element first).
std::vector<std::pair<std::size_t, float>> top_one(const std::vector<float>& scores) {
  if (scores.empty()) return {};
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  return {{best, scores[best]}};
}

}  // namespace

Result<std::vector<std::pair<std::size_t, float>>> best_match_by_scan(const DiskManager& m,
                                                                      std::span<const float> query) {
  std::shared_lock holder(m.store.mutex);
  const auto& store = m.store.value;
  if (!store) return std::unexpected(EngineError::validation("Vector store not initialized"));
  auto packed = pack_bits(query);
  if (!packed) return std::unexpected(packed.error());
  std::vector<float> scores;
  auto scanned = store->with_vectors(
      [&](std::span<const std::byte> vectors, std::size_t count) {
        scores = overlap_scores(*packed, vectors, store->packed_dim(), count);
      },
      /*empty_is_error=*/true);
  if (!scanned) return std::unexpected(scanned.error());
  return top_one(scores);
}

Result<std::vector<std::pair<std::size_t, float>>> best_match(const DiskManager& m, std::span<const float> query) {
  if (m.use_inverted()) {
    std::shared_lock holder(m.inverted.mutex);
    const auto& index = m.inverted.value;
    if (index && index->n_docs() != 0) {
      bool any = false;
      for (const float v : query) any = any || v > 0.5f;
      if (!any) return std::vector<std::pair<std::size_t, float>>{};
      return top_one(intersect_query(*index, query, index->n_docs()));
    }
  }
  return best_match_by_scan(m, query);
}

Result<std::vector<float>> get_vector_locked(const DiskManager& m, std::size_t index) {
  std::shared_lock holder(m.store.mutex);
  if (!m.store.value) return std::unexpected(EngineError::empty_index());
  return get_vector(*m.store.value, index);
}

}  // namespace tessel
