// Putting texts into the engine's indices: one document cut into
// overlapping word windows with a source vector for the whole document, any
// list of chunk texts with their metadata, and the listing of a folder tree's
// files by extension.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/engine.hpp"

namespace tessel {

// Embeds, sequences and (with a source vector) blends the chunk texts, then
// stores them in the index named "episodic" or "directives", updating the
// BM25 statistics of the episodic index.
Result<void> add_to_index(const TesselClient& engine, std::span<const std::string> texts,
                          std::span<const std::string> metas, const std::optional<std::vector<float>>& source_vec,
                          std::string_view index_name);

// The source vector of a document from its descriptive text.
Result<std::vector<float>> encode_source_vector(const TesselClient& engine, std::string_view text);

// Cuts one document into windows and stores them in the episodic index;
// returns the number of chunks stored.
Result<std::size_t> ingest_with_metadata(const TesselClient& engine, std::string_view path, std::string_view text);

// Stored chunks whose vectors were lost (vectors.bin cut short, emptied or
// removed) get them again, made from their stored texts and metas the way
// they were first made; returns how many. Run at start, before anything is
// added.
Result<std::size_t> restore_missing_vectors(const TesselClient& engine);

// The extension of a path's last ordinary component (after its last dot,
// when that dot is not its first character), or nothing.
std::optional<std::string> path_extension(std::string_view path);

// Appends the regular files under `directory` (links followed, folders whose
// name starts with "." skipped, each folder walked once however many links
// lead to it) whose lower-cased extension is in `extensions`.
Result<void> walk_directory(const std::filesystem::path& directory, std::span<const std::string> extensions,
                            std::vector<std::string>& out);

}  // namespace tessel
