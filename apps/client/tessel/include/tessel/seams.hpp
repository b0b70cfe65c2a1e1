// Process-wide seams for tests: failing a file write or a SQLite statement on
// purpose, and shortening the retry sleeps and the busy timeout. With nothing
// installed every seam is a no-op and the shipped values apply.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "support/sqlite.hpp"

namespace tessel::seams {

// The file-system mutations of the engine that a test can make fail.
// Sync: the data of a file flushed to the disk (fdatasync) before anything
// that refers to it is committed.
// SyncFolder: the flush of the folder that makes a rename durable (the target
// is the renamed file).
enum class FileOp { Write, Rename, Truncate, Remove, Sync, SyncFolder };

// Called before each mutation with its kind and target; a non-zero return is
// taken as the errno with which the operation fails.
using FileHook = std::function<int(FileOp op, const std::filesystem::path& target)>;

// Called before each statement step, with the name of the retried operation it
// belongs to ("" outside one); an error returned fails that step.
using StepHook = std::function<std::optional<support::sqlite::Error>(std::string_view operation)>;

// Replaces the retry policy's sleeps and those of the read-ahead while
// queries walk the postings (given the requested delay).
using SleepHook = std::function<void(std::chrono::duration<double> delay)>;

// When the inverted index folds the postings of new vectors (held in memory
// as its tail) into its four files: `immediate` after every batch, on the
// caller's thread (the files then always cover every vector), else once the
// tail holds max(min_tail, files' documents / base_divisor) documents, on a
// thread of its own when `background`.
struct MergeSettings {
  bool immediate = false;
  std::size_t min_tail = 4096;
  std::size_t base_divisor = 8;
  bool background = true;
};
void set_merge_settings(MergeSettings settings);
MergeSettings merge_settings();

void set_file_hook(FileHook hook);
void set_step_hook(StepHook hook);
void set_sleep_hook(SleepHook hook);
// Busy timeout of every engine connection; the shipped value is 5000 ms.
void set_busy_timeout_ms(int milliseconds);
// Back to the shipped behaviour (the merge settings stay; set them back
// with set_merge_settings({})).
void reset();

// Used by the engine itself.
int check_file(FileOp op, const std::filesystem::path& target);
std::optional<support::sqlite::Error> check_step(std::string_view operation);
void sleep_for(std::chrono::duration<double> delay);
int busy_timeout_ms();

}  // namespace tessel::seams
