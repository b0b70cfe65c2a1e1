// The score trace log, tessel-query-scores.log: one line per message of the
// query pipelines (and of the service's own score lines), "[<unix seconds>]
// <message>", appended with a fresh open per line so that concurrent queries
// never need a lock. It never fails its caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessel {

inline constexpr const char* kScoreLogName = "tessel-query-scores.log";

// Where the next line goes, resolved from the environment of the moment:
// beside the folder named by TESSEL_INDEX_PATH (its parent, "." when it has
// none), else in HOME, else in the user's private runtime folder (mode 0700,
// made when missing). Absent when no folder can be had.
std::optional<std::filesystem::path> score_log_path();

// Appends "[<seconds>] <message>\n". The file is created 0600 and never
// opened through a symbolic link; every failure drops the line silently.
void append_score_log(std::string_view message);

}  // namespace tessel
