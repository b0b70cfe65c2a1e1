// The score trace log, tessel-query-scores.log: one line per message of the
// query pipelines (and of the service's own score lines), "[<unix seconds>]
// <message>", appended with a fresh open per line. The file holds queries and
// the starts of the texts they found, so it is private (0600), credentials
// are redacted before a line is written, and it is capped: a full file
// becomes tessel-query-scores.log.1 (the one older file kept) and a new one
// starts. It never fails its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

inline constexpr const char* kScoreLogName = "tessel-query-scores.log";
// The largest the file grows before it is moved aside.
inline constexpr std::uint64_t kScoreLogLimit = 10u << 20;

// The folder the log goes to when neither TESSEL_INDEX_PATH nor HOME names
// one, asked each time a line is written; absent when none can be had. The
// program sets it at start (the service: the user's private runtime folder);
// until then there is no such folder.
using ScoreLogFolder = std::function<std::optional<std::filesystem::path>()>;
void set_score_log_fallback(ScoreLogFolder folder);

// Where the next line goes, resolved from the environment of the moment:
// beside the folder named by TESSEL_INDEX_PATH (its parent, "." when it has
// none), else in HOME, else in the fallback folder. Absent when no folder can
// be had.
std::optional<std::filesystem::path> score_log_path();

// The line written for a message: "[<seconds>] <message>\n" with the
// message's credentials redacted, its ill-formed UTF-8 replaced, its control
// bytes written as "\xNN", and cut to fit the file's limit.
std::string score_log_line(std::int64_t seconds, std::string_view message);

// Appends the message's line. The file is kept 0600 and never opened
// through a symbolic link; every failure drops the line silently.
void append_score_log(std::string_view message);

}  // namespace tessel
