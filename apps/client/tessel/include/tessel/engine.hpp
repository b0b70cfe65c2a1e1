// The retrieval engine as one object: its configuration and every component
// that indexing, queries, calibration and maintenance work on, shared by the
// service's routes behind the engine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/bm25_stats.hpp"
#include "tessel/config.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/error.hpp"
#include "tessel/neural.hpp"
#include "tessel/onnx.hpp"
#include "tessel/poison_lock.hpp"
#include "tessel/tokenizer.hpp"

namespace tessel {

// The sentence model: one inference session, used by one run at a time, and
// its tokenizer.
struct Embedder {
  mutable PoisonMutex<std::unique_ptr<onnx::Session>> session;
  Tokenizer tokenizer;
  std::size_t max_tokens = 256;

  Embedder(std::unique_ptr<onnx::Session> s, Tokenizer t) : session(std::move(s)), tokenizer(std::move(t)) {}
};

inline constexpr int kIntraOpThreads = 4;
inline constexpr std::size_t kTokenLimit = 256;
inline constexpr std::size_t kModelWidth = 768;

// Loads the runtime library, creates the session (4 intra-operation
// threads) and reads tokenizer.json with the engine's padding and
// truncation. Failures: ModelError with the runtime's message,
// TokenizerError with the tokenizer's.
Result<std::shared_ptr<Embedder>> load_embedder(const std::filesystem::path& runtime_library,
                                                const std::filesystem::path& model,
                                                const std::filesystem::path& tokenizer);

struct AdamState {
  std::vector<float> m;
  std::vector<float> v;
  std::uint64_t t = 0;
};

using IndexLock = PoisonLock<std::shared_ptr<DiskManager>>;

struct TesselClient {
  EngineConfig config;
  std::filesystem::path index_root;
  std::optional<Bm25Stats> bm25;
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<const Projector> projector;
  std::shared_ptr<const Sequencer> sequencer;
  // Internally locked: changed through their locks under a shared engine.
  mutable PoisonLock<std::shared_ptr<Adapter>> adapter;
  mutable PoisonLock<std::map<std::string, AdamState>> adam_states;
  mutable IndexLock episodic_index;
  mutable IndexLock directives_index;
  bool bicameral_mode = true;

  // Saves run one after another.
  mutable std::mutex save_mutex;
  // The first checkpoint file (0 config.json, 1 projector, 2 adapter) that
  // failed to load; it and the files after it are never written over an
  // existing copy, so a bad start cannot destroy a good checkpoint.
  std::optional<int> checkpoint_failed_at;
};

// The engine lock around the whole engine, held through a shared handle.
using SharedEngine = std::shared_ptr<PoisonLock<std::unique_ptr<TesselClient>>>;

// Assembly before the checkpoint is read: built-in configuration, a random
// projector, the sequencer, a fresh adapter, both indices opened under the
// root and the BM25 statistics (absent when they cannot be made).
Result<std::unique_ptr<TesselClient>> assemble_engine(const std::filesystem::path& index_root,
                                                      std::shared_ptr<Embedder> embedder);

// Reads config.json, projector.safetensors and adapter.safetensors from the
// index root, each optional, replacing what they hold. A failure is logged
// once and remembered (see checkpoint_failed_at).
Result<void> load_checkpoint(TesselClient& engine);

// Writes the three files, each through a durable replace. The caller holds
// the engine lock.
Result<void> save_checkpoint(const TesselClient& engine);
// Takes the engine lock for reading around save_checkpoint.
Result<void> save_engine(const SharedEngine& engine);

// ---- embedding ------------------------------------------------------------------

// Per text, one 768-wide vector per token position (padding positions
// included), all texts of a call padded to the same number of positions.
using TokenBatch = std::vector<std::vector<std::vector<float>>>;

Result<TokenBatch> embed_texts(const Embedder& embedder, std::span<const std::string> texts);
Result<TokenBatch> embed_texts(const TesselClient& engine, std::span<const std::string> texts);

// One hypervector per entry of `tokens`; texts[i] belongs to tokens[i] (a
// missing text counts as empty).
Result<std::vector<std::vector<float>>> sequence_tokens(const TesselClient& engine, const TokenBatch& tokens,
                                                        std::span<const std::string> texts);

}  // namespace tessel
