// The engine checkpoint in the index root: what a save writes, what a start
// loads back, what is written when, and how a bad file is kept rather than
// overwritten.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "tessel/engine.hpp"
#include "tessel/seams.hpp"
#include "test_support.hpp"

#ifndef TESSEL_TEST_TOOLS
#error "TESSEL_TEST_TOOLS must name the folder of the test tools"
#endif

namespace {

using namespace tessel;
using tessel_test::read_file;
using tessel_test::write_file;
namespace fs = std::filesystem;

std::string summary(const fs::path& file) {
  return tessel_test::run_output("/usr/bin/python3 " + std::string(TESSEL_TEST_TOOLS) + "/safetensors_summary.py '" +
                                 file.string() + "' 2>&1");
}

std::string tensor_file(std::vector<safetensors::NamedTensor> tensors) {
  auto bytes = safetensors::encode_f32(tensors);
  EXPECT_TRUE(bytes);
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A valid projector file of the given shape whose first value marks it.
std::string projector_file(const char* name, std::size_t rows, std::size_t cols, float mark,
                           std::vector<std::size_t> shape = {}) {
  std::vector<float> values(rows * cols, 0.25f);
  values[0] = mark;
  if (shape.empty()) shape = {rows, cols};
  return tensor_file({{name, shape, values}});
}

class Checkpoint : public tessel_test::TempDirTest {
 protected:
  std::unique_ptr<TesselClient> engine(const fs::path& root) {
    auto e = assemble_engine(root, nullptr);
    EXPECT_TRUE(e) << (e ? "" : e.error().display());
    return std::move(*e);
  }
  fs::path root() const { return dir_ / "index"; }
};

TEST_F(Checkpoint, SaveCreatesTheRootAndWritesFilesAnIndependentReaderAccepts) {
  const fs::path deep = dir_ / "a" / "b" / "index";
  auto e = engine(deep);
  ASSERT_TRUE(save_checkpoint(*e));

  const std::string config = read_file(deep / "config.json");
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 49) << "50 lines, no final line break";
  EXPECT_NE(config.find("\n  \"sparsity\": 0.05,\n"), std::string::npos);
  EXPECT_NE(config.find("\n  \"model_version\": \"11.0\",\n"), std::string::npos);
  EXPECT_NE(config.find("\n  \"backbone\": \"sentence-transformers/all-mpnet-base-v2\",\n"), std::string::npos);

  EXPECT_EQ(summary(deep / "projector.safetensors"),
            "header-order expander.weight\n"
            "expander.weight F32 [8192, 768] 25165824\n");
  EXPECT_EQ(summary(deep / "adapter.safetensors"),
            "header-order bypass_strength,gate_linear1_bias,gate_linear1_weight,gate_linear2_bias,"
            "gate_linear2_weight,gate_ln_bias,gate_ln_weight,retrieval_mask,w_content,w_time,w_type\n"
            "bypass_strength F32 [1] 4\n"
            "gate_linear1_bias F32 [768] 3072\n"
            "gate_linear1_weight F32 [768, 768] 2359296\n"
            "gate_linear2_bias F32 [8192] 32768\n"
            "gate_linear2_weight F32 [8192, 768] 25165824\n"
            "gate_ln_bias F32 [768] 3072\n"
            "gate_ln_weight F32 [768] 3072\n"
            "retrieval_mask F32 [8192] 32768\n"
            "w_content F32 [1] 4\n"
            "w_time F32 [1] 4\n"
            "w_type F32 [1] 4\n");
  // Nothing but the three files and the two index folders; files private.
  EXPECT_EQ(tessel_test::file_names(deep), (std::vector<std::string>{"adapter.safetensors", "config.json", "directives",
                                                                     "episodic", "projector.safetensors"}));
  EXPECT_EQ(tessel_test::file_mode(deep / "config.json"), 0600u);
}

TEST_F(Checkpoint, ASavedEngineLoadsBackWhole) {
  auto first = engine(root());
  {
    auto a = first->adapter.read();
    (**(**a)->retrieval_mask->write()).data[7] = 0.125f;
  }
  ASSERT_TRUE(save_checkpoint(*first));

  auto second = engine(root());
  ASSERT_NE(second->projector->weight.data, first->projector->weight.data);
  ASSERT_TRUE(load_checkpoint(*second));
  EXPECT_EQ(second->config, first->config);
  EXPECT_EQ(second->projector->weight, first->projector->weight);
  EXPECT_EQ(second->projector->k, 409u);
  const Adapter& a1 = ***first->adapter.read();
  const Adapter& a2 = ***second->adapter.read();
  EXPECT_EQ(a2.gate_linear2_weight, a1.gate_linear2_weight);
  EXPECT_EQ(a2.input_dim, 768u);
  EXPECT_EQ(a2.hyper_dim, 8192u);
  EXPECT_EQ((**a2.retrieval_mask->read()).data[7], 0.125f);
  EXPECT_TRUE(second->bicameral_mode);
}

TEST_F(Checkpoint, LoadOutcomes) {
  const std::string good_config = [] {
    SavedConfig s;
    s.sparsity = 0.1f;
    s.backbone = s.model_id;
    return render_saved_config(s);
  }();
  std::string no_timestamp = good_config;
  no_timestamp.erase(no_timestamp.find(",\n  \"saved_timestamp\""),
                     no_timestamp.rfind('\n') - no_timestamp.find(",\n  \"saved_timestamp\""));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string error;  // "" for success; else the start of the display text
    bool config_loaded;
    std::optional<float> projector_mark;  // the loaded projector's first value
    std::uint64_t k;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, "", false, std::nullopt, 409},
      {"config.json a folder",
       [&](const fs::path& r) {
         fs::create_directories(r / "config.json");
         write_file(r / "projector.safetensors", projector_file("expander.weight", 8192, 768, 7.0f));
       },
       "Memory mapping failed: ", false, std::nullopt, 409},
      {"config.json not UTF-8", [&](const fs::path& r) { write_file(r / "config.json", "{\"\xff\"}"); },
       "Memory mapping failed: ", false, std::nullopt, 409},
      {"config.json without saved_timestamp",
       [&](const fs::path& r) {
         write_file(r / "config.json", no_timestamp);
         write_file(r / "projector.safetensors", projector_file("expander.weight", 8192, 768, 7.0f));
       },
       "Configuration error: Failed to parse config.json: missing field `saved_timestamp`", false, std::nullopt, 409},
      {"config sparsity rescales a loaded projector",
       [&](const fs::path& r) {
         write_file(r / "config.json", good_config);
         write_file(r / "projector.safetensors", projector_file("expander.weight", 8192, 768, 7.0f));
       },
       "", true, 7.0f, 819},
      {"older tensor name",
       [&](const fs::path& r) {
         write_file(r / "projector.safetensors", projector_file("expander_weight", 8192, 768, 3.0f));
       },
       "", false, 3.0f, 409},
      {"both names: the dotted one wins",
       [&](const fs::path& r) {
         std::vector<float> a(8192 * 768, 1.0f), b(8192 * 768, 2.0f);
         const std::vector<std::size_t> shape{8192, 768};
         write_file(r / "projector.safetensors",
                    tensor_file({{"expander_weight", shape, a}, {"expander.weight", shape, b}}));
       },
       "", false, 2.0f, 409},
      {"three-dimensional weight",
       [&](const fs::path& r) {
         write_file(r / "projector.safetensors", projector_file("expander.weight", 8192, 768, 1.0f, {8192, 768, 1}));
       },
       "Model error: Expected 2D weight tensor, got 3D", false, std::nullopt, 409},
      {"not a safetensors file", [&](const fs::path& r) { write_file(r / "projector.safetensors", "garbage!"); },
       "Model error: Failed to deserialize safetensors: ", false, std::nullopt, 409},
      {"no weight tensor",
       [&](const fs::path& r) { write_file(r / "projector.safetensors", projector_file("other", 2, 2, 1.0f)); },
       "Model error: Safetensors file missing expander weight tensor", false, std::nullopt, 409},
      {"projector of the wrong size",
       [&](const fs::path& r) {
         write_file(r / "projector.safetensors", projector_file("expander.weight", 4096, 768, 5.0f));
       },
       "Model error: Projector weight has shape [4096, 768] but the configuration needs [8192, 768]", false,
       std::nullopt, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path r = dir_ / c.name;
    fs::create_directories(r);
    c.prepare(r);
    auto e = engine(r);
    const Projector* before = e->projector.get();
    auto loaded = load_checkpoint(*e);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().display();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().display().rfind(c.error, 0), 0u) << loaded.error().display();
    }
    EXPECT_EQ(e->config.sparsity, c.config_loaded ? 0.1f : 0.05f);
    if (c.projector_mark) {
      EXPECT_EQ(e->projector->weight.data[0], *c.projector_mark);
    } else {
      EXPECT_EQ(e->projector.get(), before);
    }
    EXPECT_EQ(e->projector->k, c.k);
  }
}

std::string adapter_file_without(const std::string& skip) {
  std::vector<std::vector<float>> store;
  std::vector<std::vector<std::size_t>> shapes;
  std::vector<safetensors::NamedTensor> named;
  const std::size_t d = 768, h = 8192;
  const std::vector<std::vector<std::size_t>> want = {{1}, {1}, {1}, {1}, {h}, {d, d}, {d}, {d}, {d}, {h, d}, {h}};
  store.reserve(11);
  shapes.reserve(11);
  for (std::size_t i = 0; i < 11; ++i) {
    if (kAdapterTensorNames[i] == skip) continue;
    shapes.push_back(want[i]);
    std::size_t n = 1;
    for (auto x : want[i]) n *= x;
    store.emplace_back(n, 0.5f);
    named.push_back({std::string(kAdapterTensorNames[i]), shapes.back(), store.back()});
  }
  return tensor_file(named);
}

TEST_F(Checkpoint, AMissingAdapterTensorKeepsWhatLoadedBefore) {
  fs::create_directories(root());
  SavedConfig s;
  s.hop_weight = 0.5f;
  s.backbone = s.model_id;
  write_file(root() / "config.json", render_saved_config(s));
  write_file(root() / "projector.safetensors", projector_file("expander.weight", 8192, 768, 9.0f));
  write_file(root() / "adapter.safetensors", adapter_file_without("gate_ln_bias"));
  auto e = engine(root());
  auto r = load_checkpoint(*e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("Model error: Missing tensor 'gate_ln_bias': ", 0), 0u) << r.error().display();
  EXPECT_EQ(e->config.hop_weight, 0.5f);
  EXPECT_EQ(e->projector->weight.data[0], 9.0f);
  EXPECT_EQ((**(***e->adapter.read()).retrieval_mask->read()).data[0], 0.9f) << "start-up adapter stays";

  // A complete file loads; the adapter then takes its sizes from the file.
  write_file(root() / "adapter.safetensors", adapter_file_without(""));
  auto again = engine(root());
  ASSERT_TRUE(load_checkpoint(*again));
  EXPECT_EQ((**(***again->adapter.read()).retrieval_mask->read()).data[0], 0.5f);
}

// Stored vectors under the episodic folder of `root`, as batches leave them.
void store_vectors(const fs::path& root, std::size_t n) {
  tessel_test::write_vectors_with_rows(root / "episodic", std::string(n * 1024, '\x01'), 1024);
}

TEST_F(Checkpoint, AStartWithStoredVectorsAndNoLoadableProjectorIsRefused) {
  const std::string bad_config = "{ \"input_dim\": 768 ";  // cut short by a crash
  const std::string projector = projector_file("expander.weight", 8192, 768, 4.0f);
  const std::string small = projector_file("expander.weight", 1024, 768, 4.0f);
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> projector;
    const char* reason;
  };
  const Case cases[] = {
      {"projector missing", std::nullopt, std::nullopt, "projector.safetensors is missing"},
      {"config damaged", bad_config, projector, "Failed to parse config.json"},
      {"projector of other sizes", std::nullopt, small, "Projector weight has shape [1024, 768]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path r = dir_ / c.name;
    fs::create_directories(r);
    if (c.config) write_file(r / "config.json", *c.config);
    if (c.projector) write_file(r / "projector.safetensors", *c.projector);
    store_vectors(r, 3);
    auto e = engine(r);
    auto started = load_checkpoint_for_start(*e);
    ASSERT_FALSE(started);
    ASSERT_TRUE(started.error().is<errors::ConfigError>()) << started.error().display();
    const std::string text = started.error().display();
    EXPECT_NE(text.find("3 stored vectors need the projector they were made with"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(r.string()), std::string::npos) << text;
    // Nothing on disk changed.
    if (c.config) {
      EXPECT_EQ(read_file(r / "config.json"), *c.config);
    }
    if (c.projector) {
      EXPECT_EQ(read_file(r / "projector.safetensors"), *c.projector);
    }
    EXPECT_EQ(fs::file_size(r / "episodic" / "vectors.bin"), 3u * 1024);
  }
  // The same files without stored vectors start, with a fresh projector.
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  write_file(empty / "config.json", bad_config);
  write_file(empty / "projector.safetensors", projector);
  auto e = engine(empty);
  EXPECT_TRUE(load_checkpoint_for_start(*e));
  EXPECT_EQ(e->projector->hyper_dim, 8192u);
  EXPECT_NE(e->projector->weight.data[0], 4.0f);
}

TEST_F(Checkpoint, TheProjectorIsOnDiskBeforeVectorsAndWrittenOnceTheAdapterWhenItChanges) {
  std::map<std::string, int> writes;
  seams::set_file_hook([&](seams::FileOp op, const fs::path& target) {
    if (op == seams::FileOp::Write) ++writes[target.filename().string()];
    return 0;
  });
  auto e = engine(root());
  ASSERT_TRUE(save_before_vectors(*e));
  EXPECT_EQ(writes,
            (std::map<std::string, int>{{"adapter.safetensors", 1}, {"config.json", 1}, {"projector.safetensors", 1}}));
  ASSERT_TRUE(save_before_vectors(*e));
  ASSERT_TRUE(save_checkpoint(*e));
  ASSERT_TRUE(save_checkpoint(*e));
  EXPECT_EQ(writes,
            (std::map<std::string, int>{{"adapter.safetensors", 1}, {"config.json", 1}, {"projector.safetensors", 1}}))
      << "nothing changed, nothing written";
  e->adapter_changes.fetch_add(1);  // as a calibration step does
  ASSERT_TRUE(save_before_vectors(*e));
  EXPECT_EQ(writes["adapter.safetensors"], 1) << "vectors need no newer adapter";
  ASSERT_TRUE(save_checkpoint(*e));
  EXPECT_EQ(writes,
            (std::map<std::string, int>{{"adapter.safetensors", 2}, {"config.json", 1}, {"projector.safetensors", 1}}));

  // A later start that loads the three files has nothing to write.
  writes.clear();
  auto again = engine(root());
  ASSERT_TRUE(load_checkpoint_for_start(*again));
  ASSERT_TRUE(save_before_vectors(*again));
  ASSERT_TRUE(save_checkpoint(*again));
  seams::reset();
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(again->projector->weight, e->projector->weight);
}

TEST_F(Checkpoint, AnAdapterFileThatFailedToLoadIsKeptAndReportedUntilTheAdapterChanges) {
  fs::create_directories(root());
  const std::string bad_adapter = adapter_file_without("gate_ln_bias");
  write_file(root() / "adapter.safetensors", bad_adapter);
  auto e = engine(root());
  ASSERT_TRUE(load_checkpoint_for_start(*e));  // no vectors stored: the start goes on
  // What vectors need is written; the adapter file stays.
  ASSERT_TRUE(save_before_vectors(*e));
  EXPECT_TRUE(fs::exists(root() / "projector.safetensors"));
  EXPECT_EQ(read_file(root() / "adapter.safetensors"), bad_adapter);
  // A full save says it did not write it.
  auto r = save_checkpoint(*e);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Missing tensor 'gate_ln_bias'"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("(checkpoint files not written: adapter.safetensors)"), std::string::npos);
  EXPECT_EQ(read_file(root() / "adapter.safetensors"), bad_adapter);
  // A reset or a calibration replaces it.
  e->adapter_changes.fetch_add(1);
  ASSERT_TRUE(save_checkpoint(*e));
  EXPECT_NE(summary(root() / "adapter.safetensors").find("gate_ln_bias F32 [768]"), std::string::npos);
}

TEST_F(Checkpoint, PoisonedLocksStopTheSaveWhereTheyStand) {
  {
    auto e = engine(root());
    try {
      auto g = e->adapter.write();
      throw std::runtime_error("calibration failed");
    } catch (const std::runtime_error&) {
    }
    auto r = save_checkpoint(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Validation error: Failed to acquire adapter read lock: poisoned lock: another task failed inside "
              "(checkpoint files not written: adapter.safetensors)");
    EXPECT_TRUE(fs::exists(root() / "config.json")) << "files before the adapter are written";
    EXPECT_TRUE(fs::exists(root() / "projector.safetensors"));
    EXPECT_FALSE(fs::exists(root() / "adapter.safetensors"));
  }
  {
    auto e = engine(dir_ / "mask");
    { (***e->adapter.read()).retrieval_mask->write()->poison(); }
    auto r = save_checkpoint(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Validation error: Failed to read retrieval_mask: poisoned lock: another task failed inside "
              "(checkpoint files not written: adapter.safetensors)");
  }
  {
    auto e = engine(dir_ / "load");
    e->adapter.write()->poison();
    write_file(dir_ / "load" / "adapter.safetensors", adapter_file_without(""));
    auto r = load_checkpoint(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Validation error: Failed to acquire adapter write lock: poisoned lock: another task failed inside");
  }
  {
    auto shared = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(engine(dir_ / "shared"));
    shared->write()->poison();
    auto r = save_engine(shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Validation error: Failed to acquire read lock: poisoned lock: another task failed inside");
    EXPECT_FALSE(fs::exists(dir_ / "shared" / "config.json"));
  }
}

TEST_F(Checkpoint, AFailedWriteNamesEveryFileNotWrittenAndLeavesThePreviousFileWhole) {
  auto e = engine(root());
  ASSERT_TRUE(save_checkpoint(*e));
  const std::string adapter_before = read_file(root() / "adapter.safetensors");
  e->adapter_changes.fetch_add(1);
  seams::set_file_hook([&](seams::FileOp op, const fs::path& target) {
    return op == seams::FileOp::Write && target.filename() == "adapter.safetensors" ? ENOSPC : 0;
  });
  auto r = save_checkpoint(*e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::MemoryMappingError>()) << r.error().display();
  EXPECT_NE(r.error().display().find("(checkpoint files not written: adapter.safetensors)"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(read_file(root() / "adapter.safetensors"), adapter_before);

  // A first save that cannot write the projector writes neither it nor the
  // adapter after it, says so, and a later save does both.
  auto f = engine(dir_ / "fresh");
  seams::set_file_hook([&](seams::FileOp op, const fs::path& target) {
    return op == seams::FileOp::Write && target.filename() == "projector.safetensors" ? ENOSPC : 0;
  });
  auto first = save_before_vectors(*f);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().display().find("(checkpoint files not written: projector.safetensors, adapter.safetensors)"),
            std::string::npos)
      << first.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "fresh" / "projector.safetensors"));
  seams::reset();
  ASSERT_TRUE(save_before_vectors(*f));
  EXPECT_EQ(tessel_test::file_names(dir_ / "fresh"),
            (std::vector<std::string>{"adapter.safetensors", "config.json", "directives", "episodic",
                                      "projector.safetensors"}));
  EXPECT_EQ(tessel_test::file_names(root()),
            (std::vector<std::string>{"adapter.safetensors", "config.json", "directives", "episodic",
                                      "projector.safetensors"}));
}

TEST_F(Checkpoint, FilesStagedByAnInterruptedSaveGoAtStart) {
  fs::create_directories(root());
  for (const char* name : {".projector.safetensors.Ab3dE9", ".adapter.safetensors.000000", ".config.json.zZ9yY8"})
    write_file(root() / name, std::string(4096, 'x'));
  // Not staged copies of ours: left alone.
  for (const char* name : {".projector.safetensors.kept-copy", "notes.txt", ".config.json"})
    write_file(root() / name, "mine");
  fs::create_directories(root() / ".adapter.safetensors.dir123");
  auto e = engine(root());
  EXPECT_EQ(tessel_test::file_names(root()),
            (std::vector<std::string>{".adapter.safetensors.dir123", ".config.json", ".projector.safetensors.kept-copy",
                                      "directives", "episodic", "notes.txt"}));
}

}  // namespace
