#include "tessel/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstring>
#include <variant>
#include <vector>

#include "io/files.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "tessel/log.hpp"

namespace tessel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 3> kCheckpointFiles = {"config.json", "projector.safetensors", "adapter.safetensors"};

// Whether the file system gives any information on the path (a missing file
// and a failed query both count as "nothing there").
bool has_status(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file; a folder in its place fails on the read.
Result<std::string> read_whole(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text) return std::unexpected(from_os_error(text.error().code.value()));
  return std::move(*text);
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

EngineError model_error(std::string text) {
  return errors::ModelError{std::move(text)};
}

Result<void> load_config_file(TesselClient& engine) {
  const fs::path path = engine.index_root / "config.json";
  if (!has_status(path)) return {};
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(*bytes);
  if (!support::utf8::is_valid(text)) return std::unexpected(io_error("stream did not contain valid UTF-8"));
  auto saved = parse_saved_config(text);
  if (!saved) return std::unexpected(saved.error());
  engine.config = static_cast<const EngineConfig&>(*saved);
  engine.saved.config = true;
  return {};
}

Result<void> load_projector_file(TesselClient& engine) {
  const fs::path path = engine.index_root / "projector.safetensors";
  const float sparsity = engine.config.sparsity;
  if (!has_status(path)) {
    // Drawn to the configuration as it now stands: the projector written
    // before the first vector is the one every later start reads back, with
    // its winner count taken from this same sparsity.
    const EngineConfig& c = engine.config;
    const Projector& current = *engine.projector;
    if (current.input_dim != c.input_dim || current.hyper_dim != c.hyper_dim ||
        current.k != winner_count(sparsity, c.hyper_dim)) {
      auto drawn = new_random_projector(c.input_dim, c.hyper_dim, sparsity);
      if (!drawn) return std::unexpected(drawn.error());
      engine.projector = std::make_shared<const Projector>(std::move(*drawn));
    }
    return {};
  }
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = safetensors::File::parse(std::as_bytes(std::span<const char>(*bytes)));
  if (!file) return std::unexpected(model_error(fmt::format("Failed to deserialize safetensors: {}", file.error())));
  const char* name = file->find("expander.weight")   ? "expander.weight"
                     : file->find("expander_weight") ? "expander_weight"
                                                     : nullptr;
  if (name == nullptr) return std::unexpected(model_error("Safetensors file missing expander weight tensor"));
  const safetensors::TensorInfo& info = *file->find(name);
  if (info.shape.size() != 2) {
    return std::unexpected(model_error(fmt::format("Expected 2D weight tensor, got {}D", info.shape.size())));
  }
  const std::size_t rows = info.shape[0];
  const std::size_t cols = info.shape[1];
  auto weight = load_named_tensor(*file, name);
  if (!weight) return std::unexpected(weight.error());
  // Vectors stored under one projector only match queries projected by the
  // same one, and a matrix of other sizes cannot serve the configured
  // dimensions: refuse it rather than run with it.
  if (rows != engine.config.hyper_dim || cols != engine.config.input_dim) {
    return std::unexpected(
        model_error(fmt::format("Projector weight has shape [{}, {}] but the configuration needs [{}, {}]", rows, cols,
                                engine.config.hyper_dim, engine.config.input_dim)));
  }
  engine.projector =
      std::make_shared<const Projector>(make_projector(std::move(*weight), winner_count(sparsity, rows)));
  engine.saved.projector = true;
  return {};
}

Result<void> load_adapter_file(TesselClient& engine) {
  const fs::path path = engine.index_root / "adapter.safetensors";
  if (!has_status(path)) return {};
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = safetensors::File::parse(std::as_bytes(std::span<const char>(*bytes)));
  if (!file) return std::unexpected(model_error(fmt::format("Failed to deserialize safetensors: {}", file.error())));
  std::array<Tensor, 11> t;
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto loaded = load_named_tensor(*file, kAdapterTensorNames[i]);
    if (!loaded) return std::unexpected(loaded.error());
    t[i] = std::move(*loaded);
  }
  // 0 w_content, 1 w_time, 2 w_type, 3 bypass_strength, 4 retrieval_mask,
  // 5 gate_linear1_weight, 6 gate_linear1_bias, 7 gate_ln_weight,
  // 8 gate_ln_bias, 9 gate_linear2_weight, 10 gate_linear2_bias.
  if (t[5].rank() == 0 || t[4].rank() == 0) {
    return std::unexpected(model_error("Adapter tensors gate_linear1_weight and retrieval_mask need a dimension"));
  }
  const std::size_t d = t[5].dim(0);
  const std::size_t h = t[4].dim(0);
  using Shape = std::vector<std::size_t>;
  const std::array<Shape, 11> want = {Shape{1}, Shape{1}, Shape{1}, Shape{1},    Shape{h}, Shape{d, d},
                                      Shape{d}, Shape{d}, Shape{d}, Shape{h, d}, Shape{h}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].shape != want[i]) {
      return std::unexpected(
          model_error(fmt::format("Adapter tensor '{}' has shape {}, expected {}", kAdapterTensorNames[i],
                                  shape_text(t[i].shape), shape_text(want[i]))));
    }
  }
  auto adapter = std::make_shared<Adapter>();
  adapter->w_content = std::move(t[0]);
  adapter->w_time = std::move(t[1]);
  adapter->w_type = std::move(t[2]);
  adapter->bypass_strength = std::move(t[3]);
  **adapter->retrieval_mask->write() = std::move(t[4]);
  adapter->gate_linear1_weight = std::move(t[5]);
  adapter->gate_linear1_bias = std::move(t[6]);
  adapter->gate_ln_weight = std::move(t[7]);
  adapter->gate_ln_bias = std::move(t[8]);
  adapter->gate_linear2_weight = std::move(t[9]);
  adapter->gate_linear2_bias = std::move(t[10]);
  adapter->input_dim = d;
  adapter->hyper_dim = h;
  auto guard = engine.adapter.write();
  if (!guard) {
    return std::unexpected(
        EngineError::validation(fmt::format("Failed to acquire adapter write lock: {}", guard.error())));
  }
  **guard = std::move(adapter);
  engine.saved.adapter = engine.adapter_changes.load();
  return {};
}

Result<void> write_checkpoint_file(const TesselClient& engine, int which, std::span<const std::byte> bytes) {
  const fs::path path = engine.index_root / kCheckpointFiles[static_cast<std::size_t>(which)];
  const std::span<const std::byte> pieces[] = {bytes};
  return io::replace_file(path, pieces);
}

// The error with a note on the files it left unwritten, in the same kind.
EngineError not_written(const EngineError& error, const std::vector<const char*>& files) {
  std::string list;
  for (const char* f : files) list += (list.empty() ? "" : ", ") + std::string(f);
  const std::string note = fmt::format(" (checkpoint files not written: {})", list);
  EngineError::Payload payload = error.payload();
  const bool added = std::visit(
      [&](auto& p) {
        if constexpr (requires {
                        { p.message } -> std::same_as<std::string&>;
                      }) {
          p.message += note;
          return true;
        } else {
          return false;
        }
      },
      payload);
  return added ? EngineError(std::move(payload)) : EngineError::validation(error.display() + note);
}

// Checkpoint files staged by a save that a crash cut short
// (".projector.safetensors.XXXXXX"): only a save writes them, and none runs
// before the engine is assembled.
void remove_staged_checkpoint_files(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* file : kCheckpointFiles) {
      const std::string prefix = std::string(".") + file + ".";
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && it->is_regular_file(ec)) {
        std::error_code removed;
        if (fs::remove(it->path(), removed)) {
          support::log::writef(tessel::channel::service_err,
                               "Removed a checkpoint file left by an interrupted save: {}", it->path().string());
        }
        break;
      }
    }
  }
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

Result<std::unique_ptr<TesselClient>> assemble_engine(const fs::path& index_root, std::shared_ptr<Embedder> embedder,
                                                      const IndicesOpened& indices_opened) {
  auto engine = std::make_unique<TesselClient>();
  engine->embedder = std::move(embedder);
  engine->index_root = index_root;
  // Every size comes from the configuration: the saved one when it loads,
  // else the built-in values (load_checkpoint reads it again and reports
  // why it did not load). Built to other sizes, the adapter and the indices
  // would not fit the projector drawn to the configuration.
  (void)load_config_file(*engine);
  const EngineConfig& c = engine->config;
  // The indices first: opening them is quick, and what is read ahead of
  // them is then read while the projector is drawn.
  auto episodic = open_index_dir(index_root / "episodic", c.hyper_dim);
  if (!episodic) return std::unexpected(episodic.error());
  **engine->episodic_index.write() = std::shared_ptr<DiskManager>(std::move(*episodic));
  auto directives = open_index_dir(index_root / "directives", c.hyper_dim, DirectiveCacheSettings{100, 3600});
  if (!directives) return std::unexpected(directives.error());
  **engine->directives_index.write() = std::shared_ptr<DiskManager>(std::move(*directives));
  if (indices_opened) indices_opened(*engine);
  auto projector = new_random_projector(c.input_dim, c.hyper_dim, c.sparsity);
  if (!projector) return std::unexpected(projector.error());
  engine->projector = std::make_shared<const Projector>(std::move(*projector));
  engine->sequencer = std::make_shared<const Sequencer>(Sequencer{c.hyper_dim, 0.05f, 0.08f});
  auto adapter = init_adapter(c.input_dim, c.hyper_dim);
  if (!adapter) return std::unexpected(adapter.error());
  **engine->adapter.write() = std::move(*adapter);
  engine->bicameral_mode = true;
  remove_staged_checkpoint_files(index_root);
  if (auto bm25 = bm25_ensure_schema(index_root / "episodic", 1.2f, 0.75f)) engine->bm25 = std::move(*bm25);
  return engine;
}

Result<void> load_checkpoint(TesselClient& engine) {
  using Step = Result<void> (*)(TesselClient&);
  constexpr std::array<Step, 3> steps = {load_config_file, load_projector_file, load_adapter_file};
  for (int i = 0; i < 3; ++i) {
    if (auto r = steps[static_cast<std::size_t>(i)](engine); !r) {
      // An adapter file left unread stays as it is until the running
      // adapter changes; the other files are only written when the start
      // goes on without stored vectors (load_checkpoint_for_start).
      const fs::path adapter_path = engine.index_root / "adapter.safetensors";
      if (has_status(adapter_path)) {
        engine.saved.adapter_kept =
            i == 2 ? r.error().display()
                   : fmt::format("not read after {} failed to load", kCheckpointFiles[static_cast<std::size_t>(i)]);
      }
      support::log::writef(tessel::channel::service_err, "Checkpoint not loaded: {} ({})", r.error().display(),
                           kCheckpointFiles[static_cast<std::size_t>(i)]);
      return r;
    }
  }
  return {};
}

namespace {

std::size_t stored_vectors(const IndexLock& lock) {
  auto guard = lock.read();
  if (!guard || !**guard) return 0;
  const auto store = (**guard)->store.load();
  return store ? store->count() : 0;
}

}  // namespace

Result<void> load_checkpoint_for_start(TesselClient& engine) {
  auto loaded = load_checkpoint(engine);
  if (engine.saved.projector) return {};
  const std::size_t vectors = stored_vectors(engine.episodic_index) + stored_vectors(engine.directives_index);
  if (vectors == 0) return {};
  const std::string reason = loaded
                                 ? fmt::format("{} is missing", (engine.index_root / "projector.safetensors").string())
                                 : loaded.error().display();
  return std::unexpected(errors::ConfigError{fmt::format(
      "{} stored vectors need the projector they were made with, and it did not load: {}. A new projector would "
      "leave all of them unfindable, so the service does not start. Restore config.json and projector.safetensors "
      "in {}, or move that folder away to start with an empty index",
      vectors, reason, engine.index_root.string())});
}

namespace {

// One pass of a save; `files` lists what is still to be written, so a
// failure can name everything it leaves unwritten.
struct SavePlan {
  bool config = false;
  bool projector = false;
  bool adapter = false;
  std::vector<const char*> files() const {
    std::vector<const char*> out;
    if (config) out.push_back(kCheckpointFiles[0]);
    if (projector) out.push_back(kCheckpointFiles[1]);
    if (adapter) out.push_back(kCheckpointFiles[2]);
    return out;
  }
};

Result<void> write_config(const TesselClient& engine) {
  SavedConfig saved;
  static_cast<EngineConfig&>(saved) = engine.config;
  saved.bicameral_mode = engine.bicameral_mode;
  saved.model_version = std::string(kModelVersion);
  saved.backbone = engine.config.model_id;
  saved.saved_timestamp = now_seconds();
  const std::string config_text = render_saved_config(saved);
  return write_checkpoint_file(engine, 0, bytes_of(config_text));
}

Result<void> write_projector(const TesselClient& engine) {
  const Projector& p = *engine.projector;
  const std::size_t dims[2] = {static_cast<std::size_t>(p.hyper_dim), static_cast<std::size_t>(p.input_dim)};
  if (p.weight.data.size() != dims[0] * dims[1]) {
    return std::unexpected(model_error(
        fmt::format("Failed to create tensor view: {} values for shape {}", p.weight.data.size(), shape_text(dims))));
  }
  const safetensors::NamedTensor t[] = {{"expander.weight", dims, p.weight.data}};
  auto encoded = safetensors::encode_f32(t);
  if (!encoded)
    return std::unexpected(model_error(fmt::format("Failed to serialize safetensors: {}", encoded.error())));
  return write_checkpoint_file(engine, 1, *encoded);
}

// Writes the adapter as it stands and returns the change count it holds.
Result<std::uint64_t> write_adapter(const TesselClient& engine) {
  auto adapter_guard = engine.adapter.read();
  if (!adapter_guard) {
    return std::unexpected(
        EngineError::validation(fmt::format("Failed to acquire adapter read lock: {}", adapter_guard.error())));
  }
  const Adapter& a = ***adapter_guard;
  auto mask_guard = a.retrieval_mask->read();
  if (!mask_guard) {
    return std::unexpected(
        EngineError::validation(fmt::format("Failed to read retrieval_mask: {}", mask_guard.error())));
  }
  // Read before the copy: a change that lands during it bumps the count
  // after, and the next save writes again.
  const std::uint64_t changes = engine.adapter_changes.load();
  const Tensor* tensors[11] = {&a.w_content,           &a.w_time,           &a.w_type,
                               &a.bypass_strength,     &**mask_guard,       &a.gate_linear1_weight,
                               &a.gate_linear1_bias,   &a.gate_ln_weight,   &a.gate_ln_bias,
                               &a.gate_linear2_weight, &a.gate_linear2_bias};
  std::vector<safetensors::NamedTensor> named;
  for (std::size_t i = 0; i < 11; ++i) {
    std::size_t n = 0;
    if (!shape_elements(tensors[i]->shape, n) || n != tensors[i]->data.size()) {
      return std::unexpected(
          model_error(fmt::format("Failed to create tensor view for {}: {} values for shape {}", kAdapterTensorNames[i],
                                  tensors[i]->data.size(), shape_text(tensors[i]->shape))));
    }
    named.push_back({std::string(kAdapterTensorNames[i]), tensors[i]->shape, tensors[i]->data});
  }
  auto encoded = safetensors::encode_f32(named);
  if (!encoded)
    return std::unexpected(model_error(fmt::format("Failed to serialize safetensors: {}", encoded.error())));
  if (auto w = write_checkpoint_file(engine, 2, *encoded); !w) return std::unexpected(w.error());
  return changes;
}

// The save under save_mutex. `full`: the adapter too when it changed, and a
// kept adapter file reported; otherwise only what stored vectors need.
Result<void> save_locked(const TesselClient& engine, bool full) {
  TesselClient::SavedState& saved = engine.saved;
  const std::uint64_t changes = engine.adapter_changes.load();
  // A kept file is replaced once the adapter has changed since the start.
  const bool keep_adapter = saved.adapter_kept && changes == 0;
  SavePlan plan;
  plan.config = !saved.config;
  plan.projector = !saved.projector;
  plan.adapter = !keep_adapter && (full ? saved.adapter != changes : !saved.adapter);
  if (plan.config || plan.projector || plan.adapter) {
    if (auto made = io::ensure_folder(engine.index_root); !made)
      return std::unexpected(not_written(made.error(), plan.files()));
  }
  if (plan.config) {
    if (auto w = write_config(engine); !w) return std::unexpected(not_written(w.error(), plan.files()));
    saved.config = true;
    plan.config = false;
  }
  if (plan.projector) {
    if (auto w = write_projector(engine); !w) return std::unexpected(not_written(w.error(), plan.files()));
    saved.projector = true;
    plan.projector = false;
  }
  if (plan.adapter) {
    auto w = write_adapter(engine);
    if (!w) return std::unexpected(not_written(w.error(), plan.files()));
    saved.adapter = *w;
    saved.adapter_kept.reset();
  }
  engine.vectors_may_be_stored.store(true);
  if (full && keep_adapter) {
    return std::unexpected(model_error(fmt::format(
        "adapter.safetensors was kept as found at start ({}); it is replaced once calibration or an adapter reset "
        "changes the adapter (checkpoint files not written: adapter.safetensors)",
        *saved.adapter_kept)));
  }
  return {};
}

}  // namespace

Result<void> save_checkpoint(const TesselClient& engine) {
  std::lock_guard serial(engine.save_mutex);
  return save_locked(engine, true);
}

Result<void> save_before_vectors(const TesselClient& engine) {
  if (engine.vectors_may_be_stored.load()) return {};
  std::lock_guard serial(engine.save_mutex);
  if (engine.vectors_may_be_stored.load()) return {};
  return save_locked(engine, false);
}

Result<void> save_engine(const SharedEngine& engine) {
  auto guard = engine->read();
  if (!guard)
    return std::unexpected(EngineError::validation(fmt::format("Failed to acquire read lock: {}", guard.error())));
  return save_checkpoint(***guard);
}

}  // namespace tessel
