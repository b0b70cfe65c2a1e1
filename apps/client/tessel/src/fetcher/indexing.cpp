#include "tessel/indexing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "support/json/record.hpp"
#include "support/json/writer.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/log.hpp"
#include "tessel/metadata.hpp"

namespace tessel {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Words of a text: maximal runs between Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
    U8_NEXT(s, i, n, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

std::string join(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

bool blank(std::string_view text) {
  return split_words(text).empty();
}

std::uint64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t clamp_winners(std::uint64_t k, std::uint64_t dim) {
  return std::min(std::max<std::uint64_t>(k, 1), dim);
}

}  // namespace

struct CommitQueue::Batch {
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  std::vector<std::string> metas;
  bool done = false;
  Result<void> outcome;
};

namespace {

// Stores the batches in one go in the index held for writing: vectors, rows
// and postings as one batch, then the BM25 counts of all their texts.
Result<void> store_batches(const TesselClient& engine, DiskManager& manager, bool episodic,
                           std::span<const std::shared_ptr<CommitQueue::Batch>> batches) {
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  std::vector<std::string> metas;
  std::span<const std::vector<float>> all_vectors;
  std::span<const std::string> all_texts;
  std::span<const std::string> all_metas;
  if (batches.size() == 1) {
    all_vectors = batches[0]->vectors;
    all_texts = batches[0]->texts;
    all_metas = batches[0]->metas;
  } else {
    for (const auto& b : batches) {
      vectors.insert(vectors.end(), b->vectors.begin(), b->vectors.end());
      texts.insert(texts.end(), b->texts.begin(), b->texts.end());
      metas.insert(metas.end(), b->metas.begin(), b->metas.end());
    }
    all_vectors = vectors;
    all_texts = texts;
    all_metas = metas;
  }
  auto added = add_batch(manager, all_vectors, all_texts, all_metas);
  if (!added) return std::unexpected(added.error());
  if (episodic && engine.bm25) {
    // The chunks are stored either way; statistics catch up with the next
    // batch's counts only, which the ranking tolerates.
    (void)update_bm25_terms(*engine.bm25, all_texts);
  }
  return {};
}

// Hands `batch` to the queue and returns once a store that held it ended.
// The first writer to find no store running takes the index for writing and
// only then takes every batch waiting, its own among them: the batches that
// arrived while it waited for the queries reading the index go in with it,
// rather than waiting for those queries again in a store of their own.
template <typename Store>
Result<void> store_together(CommitQueue& queue, IndexLock& lock, const std::shared_ptr<CommitQueue::Batch>& batch,
                            Store store) {
  {
    std::unique_lock hold(queue.mutex);
    queue.waiting.push_back(batch);
    queue.done.wait(hold, [&] { return batch->done || !queue.storing; });
    if (batch->done) return std::move(batch->outcome);
    queue.storing = true;
  }
  // Whatever way the store ends, the batches it took (or, when it ended
  // before taking any, every batch waiting) learn it and the next writer may
  // store.
  struct Finish {
    CommitQueue& queue;
    std::vector<std::shared_ptr<CommitQueue::Batch>> taken;
    bool took = false;
    Result<void> outcome = std::unexpected(EngineError::validation("The batch was not stored"));
    void take() {
      std::lock_guard hold(queue.mutex);
      taken.swap(queue.waiting);
      took = true;
    }
    ~Finish() {
      {
        std::lock_guard hold(queue.mutex);
        if (!took) taken.swap(queue.waiting);
        for (const auto& b : taken) {
          b->outcome = outcome;
          b->done = true;
        }
        queue.storing = false;
      }
      queue.done.notify_all();
    }
  } finish{queue, {}};
  auto guard = lock.write();
  finish.take();
  if (!guard) {
    finish.outcome = std::unexpected(
        EngineError::validation(fmt::format("Failed to acquire disk manager write lock: {}", guard.error())));
    return finish.outcome;
  }
  finish.outcome = store(***guard, std::span<const std::shared_ptr<CommitQueue::Batch>>(finish.taken));
  return finish.outcome;
}

}  // namespace

Result<std::vector<float>> encode_source_vector(const TesselClient& engine, std::string_view text) {
  const auto h = static_cast<std::size_t>(engine.config.hyper_dim);
  if (blank(text)) return std::vector<float>(h, 0.0f);
  const std::vector<std::string> texts{std::string(text)};
  auto tokens = embed_texts(engine, texts);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty() || (*tokens)[0].empty()) return std::vector<float>(h, 0.0f);
  const auto& positions = (*tokens)[0];
  const std::size_t d = positions[0].size();
  std::vector<float> mean(d, 0.0f);
  for (const auto& p : positions)
    for (std::size_t i = 0; i < d && i < p.size(); ++i) mean[i] += p[i];
  for (float& v : mean) v /= static_cast<float>(positions.size());

  const Projector& projector = *engine.projector;
  if (d != projector.input_dim) return std::unexpected(errors::DimensionMismatch{projector.input_dim, d});
  std::vector<float> projected(projector.hyper_dim);
  project_rows(projector, mean, 1, projected);
  const std::uint64_t k =
      clamp_winners(winner_count(engine.config.source_sparsity, engine.config.hyper_dim), engine.config.hyper_dim);
  return binarize_top_k(projected, k);
}

namespace {

// The stored vectors of chunk texts: embedded, sequenced and, with a source
// vector, blended with it.
Result<std::vector<std::vector<float>>> make_vectors(const TesselClient& engine, std::span<const std::string> texts,
                                                     const std::optional<std::vector<float>>& source_vec) {
  auto tokens = embed_texts(engine, texts);
  if (!tokens) return std::unexpected(tokens.error());
  auto vectors = sequence_tokens(engine, *tokens, texts);
  if (!vectors) return std::unexpected(vectors.error());
  const std::uint64_t hyper_dim = engine.config.hyper_dim;
  if (source_vec) {
    if (source_vec->size() != hyper_dim) {
      return std::unexpected(EngineError::validation(
          fmt::format("source_vec.len() ({}) != hyper_dim ({})", source_vec->size(), hyper_dim)));
    }
    const std::uint64_t k = clamp_winners(winner_count(engine.config.sparsity, hyper_dim), hyper_dim);
    const float weight = engine.config.source_weight;
    for (auto& chunk : *vectors) {
      std::vector<float> blended(chunk.size());
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        blended[i] = 0.8f * chunk[i] + weight * (i < source_vec->size() ? (*source_vec)[i] : 0.0f);
      }
      chunk = binarize_top_k(blended, k);
    }
  }

  return vectors;
}

}  // namespace

Result<void> add_to_index(const TesselClient& engine, std::span<const std::string> texts,
                          std::span<const std::string> metas, const std::optional<std::vector<float>>& source_vec,
                          std::string_view index_name) {
  if (texts.empty()) return {};
  if (texts.size() != metas.size()) {
    return std::unexpected(
        EngineError::validation(fmt::format("texts.len() ({}) != metas.len() ({})", texts.size(), metas.size())));
  }
  // The projector these vectors are made with reaches the disk before any of
  // them: a stored vector is only findable through the same projector.
  if (auto saved = save_before_vectors(engine); !saved) return saved;
  auto vectors = make_vectors(engine, texts, source_vec);
  if (!vectors) return std::unexpected(vectors.error());

  IndexLock* lock = nullptr;
  CommitQueue* queue = nullptr;
  if (index_name == "episodic") {
    lock = &engine.episodic_index;
    queue = &engine.episodic_commits;
  } else if (index_name == "directives") {
    lock = &engine.directives_index;
    queue = &engine.directives_commits;
  } else {
    return std::unexpected(EngineError::validation(
        fmt::format("Invalid index type: {}. Expected 'episodic' or 'directives'", index_name)));
  }
  auto batch = std::make_shared<CommitQueue::Batch>();
  batch->vectors = std::move(*vectors);
  batch->texts.assign(texts.begin(), texts.end());
  batch->metas.assign(metas.begin(), metas.end());
  const bool episodic = lock == &engine.episodic_index;
  return store_together(*queue, *lock, batch,
                        [&](DiskManager& manager, std::span<const std::shared_ptr<CommitQueue::Batch>> together) {
                          return store_batches(engine, manager, episodic, together);
                        });
}

namespace {

// How a stored chunk was first embedded, read back from its meta: the
// document it belongs to, its place in it and the descriptive text its
// source vector was made from (rule documents by id and title, texts and
// files by path and first words; captured content has none).
struct StoredChunk {
  std::string document;
  std::optional<std::uint64_t> place;
  std::optional<std::string> source;
  bool file = false;
};

StoredChunk stored_chunk(std::string_view meta) {
  StoredChunk out;
  auto parsed = support::json::parse(meta);
  if (!parsed || !parsed->is_object()) return out;
  auto text = [&](std::string_view key) -> const std::string* {
    const auto* v = parsed->find(key);
    return v ? v->if_string() : nullptr;
  };
  auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto* v = parsed->find(key);
    if (v == nullptr || v->if_u64() == nullptr) return std::nullopt;
    return *v->if_u64();
  };
  const std::string* app = text("source_app");
  const std::string* id = text("id");
  const std::string* title = text("title");
  const std::string* path = text("path");
  const std::string* header = text("header");
  if (app && *app == "DirectivesAPI" && id && title) {
    out.document = fmt::format("d\x1f{}\x1f{}", *id, number("last_modified").value_or(0));
    out.place = number("sequence_index");
    out.source = fmt::format("directive:{} {}", *id, *title);
  } else if (path && header) {
    out.document = fmt::format("f\x1f{}\x1f{}", *path, *header);
    out.place = number("chunk_idx");
    out.source = fmt::format("{} {}", *path, *header);
    out.file = true;
  } else if (const std::string* doc = text("tessel_doc_id")) {
    out.document = "c\x1f" + *doc;
    out.place = number("chunk_idx");
  }
  return out;
}

// Makes the vectors of one folder's chunks that have none again from their
// stored texts, each in the batch it was first embedded with (the texts of
// one call are padded together, so a vector depends on its batch-mates),
// a window at a time, each window durable before the next.
Result<std::size_t> restore_folder(const TesselClient& engine, IndexLock& lock) {
  auto guard = lock.write();
  if (!guard) {
    return std::unexpected(
        EngineError::validation(fmt::format("Failed to acquire disk manager write lock: {}", guard.error())));
  }
  if (!**guard) return std::size_t{0};
  DiskManager& m = ***guard;
  if (m.vectors_missing == 0) return std::size_t{0};
  if (auto saved = save_before_vectors(engine); !saved) return std::unexpected(saved.error());
  auto db = open_database_connection(m.metadata_path(), m.retry());
  if (!db) return std::unexpected(db.error());
  const std::size_t batch_size = std::max<std::size_t>(static_cast<std::size_t>(engine.config.batch_size), 1);
  std::size_t window = 64;
  std::size_t done = 0;
  while (m.vectors_missing > 0) {
    const auto store = m.store.load();
    if (!store) return std::unexpected(EngineError::validation("Vector store not initialized"));
    const std::size_t first = store->count();
    const std::size_t n = std::min(window, m.vectors_missing);
    auto rows = rows_in_range(*db, m.retry(), first, n);
    if (!rows) return std::unexpected(rows.error());
    std::vector<const MetadataRow*> at(n, nullptr);
    std::vector<StoredChunk> chunks(n);
    for (const auto& row : *rows) {
      const std::size_t k = row.vector_index - first;
      if (at[k]) continue;
      at[k] = &row;
      chunks[k] = stored_chunk(row.meta);
    }
    // Batches: a chunk continues the one before it when it belongs to the
    // same document at the next place (a text's batches restart every
    // batch_size chunks).
    std::vector<std::pair<std::size_t, std::size_t>> batches;
    for (std::size_t k = 0; k < n;) {
      std::size_t end = k + 1;
      if (at[k] && !chunks[k].document.empty() && chunks[k].place) {
        while (end < n && at[end] && chunks[end].document == chunks[k].document && chunks[end].place &&
               *chunks[end].place == *chunks[end - 1].place + 1 &&
               !(chunks[end].file && *chunks[end].place % batch_size == 0)) {
          ++end;
        }
      }
      batches.emplace_back(k, end);
      k = end;
    }
    // The last batch may go on past the window: it waits for the next one,
    // which starts with it (a window holding one batch only grows).
    std::size_t usable = n;
    if (n < m.vectors_missing && batches.back().second == n) {
      if (batches.size() == 1) {
        window *= 2;
        continue;
      }
      usable = batches.back().first;
      batches.pop_back();
    }
    // The first batch may have begun before the first missing vector (the
    // file cut inside it): its earlier chunks, whose vectors are kept, are
    // embedded with it again, so its missing ones come out as they were.
    std::vector<MetadataRow> lead;
    if (at[0] && chunks[0].place && *chunks[0].place > 0) {
      const std::uint64_t place = *chunks[0].place;
      const std::uint64_t back = chunks[0].file ? place % batch_size : place;
      if (back > 0 && back <= first) {
        auto earlier = rows_in_range(*db, m.retry(), first - back, back);
        if (!earlier) return std::unexpected(earlier.error());
        bool same_batch = earlier->size() == back;
        for (std::size_t j = 0; same_batch && j < earlier->size(); ++j) {
          const StoredChunk c = stored_chunk((*earlier)[j].meta);
          same_batch = (*earlier)[j].vector_index == first - back + j && c.document == chunks[0].document &&
                       c.place == place - back + j;
        }
        if (same_batch) lead = std::move(*earlier);
      }
    }
    // A position without a row (none is written that way) keeps an empty
    // vector, so every later row stays on its own position.
    std::vector<std::vector<float>> vectors(usable, std::vector<float>(m.dim(), 0.0f));
    for (const auto& [begin, end] : batches) {
      if (!at[begin]) continue;
      std::optional<std::vector<float>> source_vec;
      if (chunks[begin].source) {
        auto made = encode_source_vector(engine, *chunks[begin].source);
        if (!made) return std::unexpected(made.error());
        source_vec = std::move(*made);
      }
      std::vector<std::string> texts;
      const std::size_t skip = begin == 0 ? lead.size() : 0;
      for (std::size_t j = 0; j < skip; ++j) texts.push_back(lead[j].text);
      for (std::size_t j = begin; j < end; ++j) texts.push_back(at[j]->text);
      auto made = make_vectors(engine, texts, source_vec);
      if (!made) return std::unexpected(made.error());
      for (std::size_t j = begin; j < end; ++j) vectors[j] = std::move((*made)[skip + j - begin]);
    }
    if (auto restored = restore_vectors(m, vectors); !restored) return std::unexpected(restored.error());
    done += usable;
  }
  support::log::writef(channel::engine, "{}: made the vectors of {} stored chunks again from their texts",
                       m.folder().c_str(), done);
  return done;
}

}  // namespace

Result<std::size_t> restore_missing_vectors(const TesselClient& engine) {
  auto episodic = restore_folder(engine, engine.episodic_index);
  if (!episodic) return episodic;
  auto directives = restore_folder(engine, engine.directives_index);
  if (!directives) return directives;
  return *episodic + *directives;
}

std::optional<std::string> path_extension(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view rest = path;
  std::string_view last;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last != ".") break;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    last = {};
  }
  if (last.empty() || last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

Result<std::size_t> ingest_with_metadata(const TesselClient& engine, std::string_view path, std::string_view text) {
  const EngineConfig& c = engine.config;
  if (c.batch_size == 0) return std::unexpected(EngineError::validation("batch_size must be at least 1"));
  const std::vector<std::string_view> words = split_words(text);
  if (words.empty()) return std::size_t{0};

  const std::optional<std::string> ext = path_extension(path);
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> file_modified;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) {
    file_size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) file_modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  }

  const std::size_t n = words.size();
  const std::size_t header_words = std::min<std::size_t>(static_cast<std::size_t>(c.source_header_tokens), n);
  const std::string header = join(std::span(words).first(header_words));
  auto source = encode_source_vector(engine, fmt::format("{} {}", path, header));
  if (!source) return std::unexpected(source.error());

  const auto window = static_cast<std::size_t>(c.max_sequence);
  const std::size_t stride = window > 64 ? window - 64 : 1;
  std::vector<std::string> chunks;
  for (std::size_t start = 0; start < n; start += stride) {
    const std::size_t end = std::min(start + window, n);
    std::string piece = join(std::span(words).subspan(start, end > start ? end - start : 0));
    if (piece.size() < 20) continue;
    chunks.push_back(std::move(piece));
    if (start + window >= n) break;
  }
  if (chunks.empty()) chunks.emplace_back(text);

  const std::size_t total = chunks.size();
  const auto batch = static_cast<std::size_t>(c.batch_size);
  for (std::size_t first = 0; first < total; first += batch) {
    const std::size_t last = std::min(first + batch, total);
    std::vector<std::string> metas;
    for (std::size_t i = first; i < last; ++i) {
      std::string meta;
      json::Writer w(meta);
      w.begin_object();
      w.key("id");
      w.string(support::Uuid::v4().to_string());
      w.key("source");
      w.string("device");
      w.key("timestamp");
      w.u64(now_seconds());
      w.key("header");
      w.string(header);
      w.key("chunk_idx");
      w.u64(i);
      w.key("total_chunks");
      w.u64(total);
      w.key("path");
      w.string(path);
      if (ext) {
        w.key("ext");
        w.string(*ext);
      }
      if (file_size) {
        w.key("file_size");
        w.u64(*file_size);
      }
      if (file_modified) {
        w.key("file_modified");
        w.u64(*file_modified);
      }
      w.end_object();
      metas.push_back(std::move(meta));
    }
    const std::span<const std::string> group(chunks.data() + first, last - first);
    if (auto r = add_to_index(engine, group, metas, *source, "episodic"); !r) return std::unexpected(r.error());
  }
  return total;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string os_text(int error_number) {
  return fmt::format("{} (os error {})", std::error_code(error_number, std::generic_category()).message(),
                     error_number);
}

Result<void> walk(const fs::path& directory, std::span<const std::string> extensions, std::vector<std::string>& out,
                  std::set<std::pair<dev_t, ino_t>>& visited) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) {
    return std::unexpected(
        EngineError::validation(fmt::format("Failed to read directory {}: {}", directory.string(), os_text(errno))));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(
            EngineError::validation(fmt::format("Failed to read directory entry: {}", os_text(errno))));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = directory / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name.starts_with('.')) continue;
      // A folder reached again through a link (a cycle, or two links to one
      // place) is walked once.
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      if (auto r = walk(path, extensions, out, visited); !r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto ext = path_extension(path.string());
    if (!ext) continue;
    const std::string lower = support::unicode::lower(*ext);
    if (std::find(extensions.begin(), extensions.end(), lower) != extensions.end()) out.push_back(path.string());
  }
  return {};
}

}  // namespace

Result<void> walk_directory(const fs::path& directory, std::span<const std::string> extensions,
                            std::vector<std::string>& out) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  return walk(directory, extensions, out, visited);
}

}  // namespace tessel
