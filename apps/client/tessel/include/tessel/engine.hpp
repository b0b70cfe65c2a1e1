// The retrieval engine as one object: its configuration and every component
// that indexing, queries, calibration and maintenance work on, shared by the
// service's routes behind the engine lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Captures' stores wait for the queries already reading, never for the ones
// that come after them.
using IndexLock = PoisonLock<std::shared_ptr<DiskManager>, WriterFirstMutex>;

// Batches of vectors waiting to be stored in one index. Writers that arrive
// while another one is storing hand their batches over and wait: a store
// takes everything waiting once it holds the index for writing, so one write
// of the vectors, one flush to the disk and one transaction of rows serve
// them all, those that arrived while it waited for the index among them.
// Each waiter learns the outcome of the store that held its batch.
struct CommitQueue {
  struct Batch;
  std::mutex mutex;
  std::condition_variable done;
  bool storing = false;
  std::vector<std::shared_ptr<Batch>> waiting;
};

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
  mutable CommitQueue episodic_commits;
  mutable CommitQueue directives_commits;
  bool bicameral_mode = true;

  // Bumped after every change of the adapter (a calibration step, a
  // reset), so that a save knows whether adapter.safetensors is behind.
  mutable std::atomic<std::uint64_t> adapter_changes{0};

  // What of the running engine is on disk. Saves run one after another
  // under save_mutex, which also guards `saved`.
  struct SavedState {
    bool config = false;
    bool projector = false;
    // The adapter_changes value that adapter.safetensors holds.
    std::optional<std::uint64_t> adapter;
    // Why an adapter.safetensors that is there was not loaded; the file is
    // kept until the running adapter changes.
    std::optional<std::string> adapter_kept;
  };
  mutable std::mutex save_mutex;
  mutable SavedState saved;
  // config.json and projector.safetensors are on disk (and the first
  // adapter, unless one is kept): vectors may be stored.
  mutable std::atomic<bool> vectors_may_be_stored{false};
};

// The engine lock around the whole engine, held through a shared handle.
using SharedEngine = std::shared_ptr<PoisonLock<std::unique_ptr<TesselClient>>>;

// Called by assemble_engine once both indices are open and before the rest
// is made (the random projector takes longest), so work that needs only the
// indices can start beside it. The engine is unfinished: what the callee
// keeps must not be the engine itself (see open_indices).
using IndicesOpened = std::function<void(const TesselClient& engine)>;

// Assembly before the rest of the checkpoint is read: the configuration
// (config.json when it loads, else the built-in one), and to its sizes both
// indices opened under the root, a random projector, the sequencer and a
// fresh adapter; the BM25 statistics (absent when they cannot be made).
Result<std::unique_ptr<TesselClient>> assemble_engine(const std::filesystem::path& index_root,
                                                      std::shared_ptr<Embedder> embedder,
                                                      const IndicesOpened& indices_opened = {});

// Reads config.json, projector.safetensors and adapter.safetensors from the
// index root, each optional, replacing what they hold; the first failure
// ends the reading. Without projector.safetensors, a configuration whose
// sizes or sparsity differ from the start-up projector gets a fresh one
// drawn to match it.
Result<void> load_checkpoint(TesselClient& engine);

// load_checkpoint as the service's start runs it: a failure is logged and
// the engine runs with what loaded, except when vectors are stored and the
// projector that made them did not load. A new projector would make every
// stored vector unfindable, so the start is refused with the reason.
Result<void> load_checkpoint_for_start(TesselClient& engine);

// Writes what the disk does not hold yet: config.json and
// projector.safetensors once (neither changes while the engine runs), and
// adapter.safetensors when it was never written or the adapter changed
// since. Each file goes through a durable replace. An error names every
// file that was not written; an adapter.safetensors kept because it did not
// load (and the adapter has not changed since) is reported too. The caller
// holds the engine lock.
Result<void> save_checkpoint(const TesselClient& engine);
// Takes the engine lock for reading around save_checkpoint.
Result<void> save_engine(const SharedEngine& engine);

// What must be on disk before the first vector is stored: config.json,
// projector.safetensors and, when none is there, the first
// adapter.safetensors. Cheap once done. The caller holds the engine lock.
Result<void> save_before_vectors(const TesselClient& engine);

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
