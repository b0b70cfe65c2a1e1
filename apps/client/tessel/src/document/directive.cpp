#include "tessel/directive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "tessel/database.hpp"
#include "tessel/disk_manager.hpp"

namespace tessel {

std::optional<RulesetMetadata> parse_ruleset_metadata(std::string_view meta) {
  // The record reader would also take the twelve values as an array; a meta
  // text is only ever an object, so anything else is turned away first.
  support::json::TextSource source(meta);
  auto kind = source.peek_kind();
  if (!kind || *kind != support::json::Kind::Map) return std::nullopt;
  auto record = support::json::read<RulesetMetadata>(source);
  if (!record || !source.finish()) return std::nullopt;
  return std::move(*record);
}

bool is_uuid(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto hyphenated = [&](std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? t[i] != '-' : !hex(t[i])) return false;
    }
    return true;
  };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() == 36) return hyphenated(text);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
  if (text.size() == 45) return text.substr(0, 9) == "urn:uuid:" && hyphenated(text.substr(9));
  return false;
}

namespace {

struct Chunk {
  std::string text;
  RulesetMetadata meta;
};

// Describes the first invalid UTF-8 sequence, or nothing when valid.
std::optional<std::string> utf8_problem(const std::vector<char>& bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char next = b(i + k);
      const bool ok = k == 1 ? (next >= lo && next <= hi) : (next & 0xC0) == 0x80;
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// A directive is a user's rule document; nothing near this size is real.
constexpr std::uint64_t kMaxDocumentLength = std::uint64_t{1} << 30;

// The live rows of the newest version, in sequence order. Rows whose meta is
// not JSON are never handed to json_extract (it would abort the statement
// for every directive); they are simply not part of any version.
constexpr const char* kChunksSql =
    "SELECT text, meta FROM chunks "
    "WHERE is_deleted = 0 "
    "AND (CASE WHEN json_valid(meta) THEN json_extract(meta, '$.id') END) = ?1 "
    "AND (CASE WHEN json_valid(meta) THEN json_extract(meta, '$.last_modified') END) = ("
    "SELECT MAX(CASE WHEN json_valid(meta) THEN json_extract(meta, '$.last_modified') END) FROM chunks "
    "WHERE is_deleted = 0 AND (CASE WHEN json_valid(meta) THEN json_extract(meta, '$.id') END) = ?2) "
    "ORDER BY (CASE WHEN json_valid(meta) THEN json_extract(meta, '$.sequence_index') END) ASC";

}  // namespace

Result<std::optional<std::string>> get_full_document(const DiskManager& manager, std::string_view id) {
  {
    std::shared_lock holder(manager.cache.mutex);
    if (manager.cache.value) {
      if (auto hit = directive_cache_lookup(*manager.cache.value, id)) return hit;
    }
  }
  if (!io::exists(manager.metadata_path())) return std::optional<std::string>{};
  auto db = open_database_connection(manager.metadata_path(), manager.retry());
  if (!db) return std::unexpected(db.error());

  using Row = std::pair<std::string, std::string>;
  auto rows = execute_with_retry(manager.retry(), "get_full_document_chunks", [&]() -> Result<std::vector<Row>> {
    auto stmt = db::prepare(*db, kChunksSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = db::check(stmt->bind_text(1, id)); !r) return std::unexpected(r.error());
    if (auto r = db::check(stmt->bind_text(2, id)); !r) return std::unexpected(r.error());
    std::vector<Row> out;
    while (true) {
      auto row = db::step(*stmt);
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      auto text = db::check(stmt->column_text(0));
      if (!text) return std::unexpected(text.error());
      auto meta = db::check(stmt->column_text(1));
      if (!meta) return std::unexpected(meta.error());
      out.emplace_back(std::move(*text), std::move(*meta));
    }
  });
  if (!rows) return std::unexpected(rows.error());

  std::vector<Chunk> chunks;
  for (auto& [text, meta] : *rows) {
    if (auto parsed = parse_ruleset_metadata(meta)) chunks.push_back({std::move(text), std::move(*parsed)});
  }
  if (chunks.empty()) return std::optional<std::string>{};
  const std::string title = chunks.front().meta.title;

  const RulesetMetadata& first = chunks.front().meta;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const RulesetMetadata& m = chunks[k].meta;
    auto invalid = [](std::string message) { return std::unexpected(EngineError::validation(std::move(message))); };
    if (!is_uuid(m.id)) return invalid(fmt::format("Invalid UUID format for id: {}", m.id));
    if (m.total_chunks == 0) return invalid("total_chunks must be greater than 0");
    if (m.sequence_index >= m.total_chunks) {
      return invalid(
          fmt::format("sequence_index ({}) must be less than total_chunks ({})", m.sequence_index, m.total_chunks));
    }
    if (m.title.empty()) return invalid("title must be non-empty");
    if (m.chunk_end <= m.chunk_start) {
      return invalid(fmt::format("chunk_end ({}) must be greater than chunk_start ({})", m.chunk_end, m.chunk_start));
    }
    if (m.chunk_end > m.document_length) {
      return invalid(
          fmt::format("chunk_end ({}) must not exceed document_length ({})", m.chunk_end, m.document_length));
    }
    if (m.id != first.id) {
      return invalid(fmt::format("Chunk {} has inconsistent id: expected {}, got {}", k, first.id, m.id));
    }
    if (m.total_chunks != first.total_chunks) {
      return invalid(fmt::format("Chunk {} has inconsistent total_chunks: expected {}, got {}", k, first.total_chunks,
                                 m.total_chunks));
    }
  }

  // Every sequence index exactly once: duplicates are reported first, then
  // the smallest missing index (found within chunks.size() + 1 steps).
  const std::uint64_t total = first.total_chunks;
  std::unordered_set<std::uint64_t> present;
  for (const auto& c : chunks) {
    if (!present.insert(c.meta.sequence_index).second) {
      return std::unexpected(
          EngineError::validation(fmt::format("Duplicate chunk with sequence_index {}", c.meta.sequence_index)));
    }
  }
  for (std::uint64_t i = 0; i < total; ++i) {
    if (!present.contains(i)) {
      return std::unexpected(EngineError::validation(fmt::format("Missing chunk with sequence_index {}", i)));
    }
  }

  std::vector<const Chunk*> ordered;
  ordered.reserve(chunks.size());
  for (const auto& c : chunks) ordered.push_back(&c);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Chunk* a, const Chunk* b) { return a->meta.sequence_index < b->meta.sequence_index; });

  // The buffer is as long as chunk 0 says the document is; no chunk may make
  // it longer. A position keeps the byte of the lowest sequence index that
  // covers it.
  const std::uint64_t length = ordered.front()->meta.document_length;
  if (length > kMaxDocumentLength) {
    // A corrupt row must not make us allocate without bound.
    return std::unexpected(EngineError::validation(
        fmt::format("document_length ({}) exceeds the limit of {} bytes", length, kMaxDocumentLength)));
  }
  std::vector<char> document(static_cast<std::size_t>(length), '\0');
  std::vector<bool> written(static_cast<std::size_t>(length), false);
  for (const Chunk* c : ordered) {
    for (std::size_t j = 0; j < c->text.size(); ++j) {
      const std::uint64_t p = c->meta.chunk_start + j;
      if (p < c->meta.chunk_start || p >= length) break;  // past the end (or overflow)
      if (written[static_cast<std::size_t>(p)]) continue;
      document[static_cast<std::size_t>(p)] = c->text[j];
      written[static_cast<std::size_t>(p)] = true;
    }
  }
  if (auto problem = utf8_problem(document)) {
    return std::unexpected(EngineError::validation(fmt::format("Failed to reconstruct UTF-8 string: {}", *problem)));
  }
  std::string content(document.begin(), document.end());

  {
    std::shared_lock holder(manager.cache.mutex);
    if (manager.cache.value) directive_cache_put(*manager.cache.value, id, content, title, chunks.size());
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace tessel
