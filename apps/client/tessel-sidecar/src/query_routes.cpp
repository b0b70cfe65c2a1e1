// The three query routes with their score-log trace, and the calibration
// route that teaches the adapter from the user's feedback.
//
// Query texts are what the user typed: the standard output (copied into the
// main program's log) carries only their length. The score log, a private
// file beside the index, keeps the texts for inspecting a ranking.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "sidecar/routes.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "tessel/calibration.hpp"
#include "tessel/log.hpp"
#include "tessel/maintenance.hpp"
#include "tessel/query.hpp"
#include "tessel/score_log.hpp"

namespace sidecar {

namespace http = support::http;
namespace json = support::json;
namespace log = support::log;
using Clock = std::chrono::steady_clock;
using tessel::EngineError;

namespace {

constexpr std::uint64_t kDefaultTopK = 10;
constexpr float kLargestScore = std::numeric_limits<float>::max();

void out(std::string_view text) {
  log::write(tessel::channel::service_out, text);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string s(text);
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// One reply item, whatever route shaped it.
using Item = SearchResultDto;

http::Response query_response(std::vector<Item> items, double latency_ms) {
  const std::uint64_t count = items.size();
  return json_reply(QueryResponse{std::move(items), count, latency_ms});
}

void log_query_line(const QueryRequest& body, std::uint64_t top_k) {
  out(fmt::format("Query: {} bytes (top_k: {}, min_score: {})", body.query.size(), top_k,
                  optional_float_debug(body.min_score)));
}

std::string title_or_dash(const std::optional<std::string>& title) {
  return title ? *title : std::string("-");
}

}  // namespace

std::string score_log_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 80;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (c == '\n') out.push_back(' ');
    else out.append(text.substr(i, len));
    i += len;
    ++chars;
  }
  return out + "...";
}

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s;
  json::append_f32(s, value);
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string optional_float_debug(const std::optional<float>& value) {
  if (!value) return "None";
  std::string s = float_text(*value);
  if (std::isfinite(*value) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return "Some(" + s + ")";
}

void run_query(const ServiceState& state, const std::function<void()>& work) {
  struct Running {
    const ServiceState& state;
    int others;
    explicit Running(const ServiceState& s) : state(s), others(s.queries_running.fetch_add(1)) {}
    ~Running() { state.queries_running.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(state);
  if (running.others == 0) {
    work();
    return;
  }
  // One slot, kept for this thread: no worker joins its loops.
  tbb::task_arena alone(1, 1);
  alone.execute(work);
}

RouteResult handle_query(const ServiceState& state, const QueryRequest& body) {
  const auto start = Clock::now();
  const std::uint64_t top_k = body.top_k.value_or(kDefaultTopK);
  out("========== QUERY START ==========");
  log_query_line(body, top_k);
  if (auto stats = tessel::index_stats(state.engine)) {
    out(fmt::format("Index stats - episodic: {} chunks, directives: {} chunks", stats->episodic.chunk_count,
                    stats->directives.chunk_count));
    out(fmt::format("Config - hyper_dim: {}, input_dim: {}, bicameral: {}, sparsity: {:.3f}", stats->hyper_dim,
                    stats->input_dim, stats->bicameral_mode, stats->sparsity));
  }
  out("Calling query_with_options...");
  tessel::QueryOptions options;
  options.top_k = top_k;
  options.min_score = 0.0f;
  options.max_score = kLargestScore;
  options.parse_metadata = true;
  tessel::Result<tessel::QueryOutcome> outcome = std::unexpected(EngineError::validation("The query did not run"));
  run_query(state, [&] { outcome = tessel::query_with_options(state.engine, body.query, options); });
  if (!outcome) {
    out(fmt::format("Query error: {}", outcome.error().display()));
    return std::unexpected(ErrorReply::engine(outcome.error()));
  }
  const std::size_t total = outcome->results.size();
  out(fmt::format("Query returned {} total results (latency: {:.2f}ms)", total, outcome->latency_ms));

  const float min_score = body.min_score.value_or(0.0f);
  tessel::append_score_log(fmt::format("========== QUERY: '{}' (top_k={}, min_score={}) ==========", body.query, top_k,
                                       float_text(min_score)));
  tessel::append_score_log(fmt::format("Returned {} results (latency: {:.2f}ms)", total, outcome->latency_ms));
  for (std::size_t i = 0; i < total; ++i) {
    const tessel::QueryHit& h = outcome->results[i];
    tessel::append_score_log(
        fmt::format("  [{}] score={:.6f} type={} source={} title={} idx={} text=\"{}\"", i, h.score,
                    pad(h.kind == tessel::IndexKind::Directive ? "directive" : "episodic", 10), pad(h.source, 40),
                    pad(title_or_dash(h.title), 30), h.index, score_log_text(h.text)));
  }
  tessel::append_score_log(fmt::format("========== END QUERY ({} chunks) ==========", total));

  std::vector<Item> items;
  for (tessel::QueryHit& h : outcome->results) {
    // A score that is not a number never passes the caller's minimum.
    if (!(h.score >= min_score)) continue;
    items.push_back(Item{std::move(h.text), h.score, h.kind == tessel::IndexKind::Directive ? "directive" : "episodic",
                         std::move(h.source), std::move(h.title), std::move(h.app_name), h.index});
  }
  out(fmt::format("========== QUERY END (returning {} of {} results, {:.2f}ms) ==========", items.size(), total,
                  ms_since(start)));
  return query_response(std::move(items), ms_since(start));
}

RouteResult handle_query_episodic(const ServiceState& state, const QueryRequest& body) {
  const auto start = Clock::now();
  const std::uint64_t top_k = body.top_k.value_or(kDefaultTopK);
  out("========== EPISODIC QUERY START ==========");
  log_query_line(body, top_k);
  tessel::Result<std::vector<Item>> hits = [&]() -> tessel::Result<std::vector<Item>> {
    auto guard = state.engine->read();
    if (!guard)
      return std::unexpected(EngineError::validation(fmt::format("Failed to acquire read lock: {}", guard.error())));
    tessel::Result<std::vector<tessel::RetrievalHit>> found =
        std::unexpected(EngineError::validation("The query did not run"));
    run_query(state, [&] { found = tessel::dispatch_query(***guard, body.query, top_k); });
    if (!found) return std::unexpected(found.error());
    // Ranked by position only: the engine's own scores and labels stay inside.
    std::vector<Item> items;
    for (std::size_t i = 0; i < found->size(); ++i) {
      const float score = 1.0f + static_cast<float>(i) * -0.05f;
      items.push_back(Item{std::move((*found)[i].text), score, "episodic", "unknown", std::nullopt, std::nullopt, i});
    }
    return items;
  }();
  if (!hits) {
    out(fmt::format("Episodic query error: {}", hits.error().display()));
    return std::unexpected(ErrorReply::engine(hits.error()));
  }
  out(fmt::format("Episodic query returned {} results", hits->size()));
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const Item& h = (*hits)[i];
    out(fmt::format("  [{}] score={:.6f} source={} title={} idx={}", i, h.score, h.source, title_or_dash(h.title),
                    h.index));
  }
  tessel::append_score_log(fmt::format("========== EPISODIC QUERY: '{}' (top_k={}, min_score={}) ==========",
                                       body.query, top_k, optional_float_debug(body.min_score)));
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const Item& h = (*hits)[i];
    tessel::append_score_log(fmt::format("  [{}] score={:.6f} source={} idx={} text=\"{}\"", i, h.score,
                                         pad(h.source, 40), h.index, score_log_text(h.text)));
  }
  tessel::append_score_log(fmt::format("========== END EPISODIC QUERY ({} chunks) ==========", hits->size()));
  out(fmt::format("========== EPISODIC QUERY END ({} results, {:.2f}ms) ==========", hits->size(), ms_since(start)));
  return query_response(std::move(*hits), ms_since(start));
}

RouteResult handle_query_directives(const ServiceState& state, const QueryRequest& body) {
  const auto start = Clock::now();
  const std::uint64_t top_k = body.top_k.value_or(kDefaultTopK);
  out("========== DIRECTIVES QUERY START ==========");
  log_query_line(body, top_k);
  tessel::QueryOptions options;
  options.top_k = top_k;
  options.min_score = std::clamp(body.min_score.value_or(0.0f), 0.0f, 1.0f);
  options.max_score = body.max_score.value_or(kLargestScore);
  options.parse_metadata = true;
  out("Calling query_directives_with_options...");
  tessel::Result<tessel::QueryOutcome> outcome = std::unexpected(EngineError::validation("The query did not run"));
  run_query(state, [&] { outcome = tessel::query_with_options(state.engine, body.query, options); });
  if (!outcome) {
    out(fmt::format("Query directives error: {}", outcome.error().display()));
    return std::unexpected(ErrorReply::engine(outcome.error()));
  }
  std::vector<Item> items;
  for (tessel::QueryHit& h : outcome->results) {
    if (h.kind != tessel::IndexKind::Directive) continue;
    items.push_back(Item{std::move(h.text), h.score, "directive", std::move(h.source), std::move(h.title),
                         std::move(h.app_name), h.index});
  }
  tessel::append_score_log(fmt::format("========== DIRECTIVES QUERY: '{}' (top_k={}, min_score={}) ==========",
                                       body.query, top_k, optional_float_debug(body.min_score)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& h = items[i];
    tessel::append_score_log(fmt::format("  [{}] score={:.6f} source={} title={} idx={} text=\"{}\"", i, h.score,
                                         pad(h.source, 40), pad(title_or_dash(h.title), 30), h.index,
                                         score_log_text(h.text)));
  }
  tessel::append_score_log(fmt::format("========== END DIRECTIVES QUERY ({} chunks) ==========", items.size()));
  out(fmt::format("========== DIRECTIVES QUERY END ({} results, {:.2f}ms) ==========", items.size(), ms_since(start)));
  return query_response(std::move(items), ms_since(start));
}

RouteResult handle_calibrate(const ServiceState& state, const CalibrateRequest& body) {
  const auto start = Clock::now();
  const float learning_rate = body.learning_rate.value_or(tessel::kDefaultLearningRate);
  const std::uint64_t iterations = body.iterations.value_or(10);
  out(fmt::format("POST /calibrate - {} feedback items, lr={}, iterations={}", body.feedback.size(),
                  float_text(learning_rate), iterations));
  auto fail = [](const EngineError& e) -> RouteResult {
    out(fmt::format("Calibrate error: {}", e.display()));
    return std::unexpected(ErrorReply::engine(e));
  };

  std::uint64_t items_processed = 0;
  float final_loss = 0.0f;
  float loss_improvement = 0.0f;
  {
    auto guard = state.engine->read();
    if (!guard)
      return fail(EngineError::validation(fmt::format("Failed to acquire fetcher read lock: {}", guard.error())));
    const tessel::TesselClient& engine = ***guard;

    // Items of one query text, relevant and irrelevant, in request order;
    // groups in the order their query first appears.
    struct Group {
      std::vector<const CalibrationFeedback*> relevant, irrelevant;
    };
    std::vector<std::pair<std::string, Group>> groups;
    std::map<std::string, std::size_t, std::less<>> group_of;
    for (const CalibrationFeedback& item : body.feedback) {
      auto [it, added] = group_of.try_emplace(item.query, groups.size());
      if (added) groups.emplace_back(item.query, Group{});
      Group& g = groups[it->second].second;
      (item.is_positive ? g.relevant : g.irrelevant).push_back(&item);
    }
    auto resolve = [&](const CalibrationFeedback& item) -> std::optional<std::uint64_t> {
      if (item.index) return item.index;
      auto found = tessel::prepare_calibration(engine, item.selected_text);
      if (!found) return std::nullopt;  // this pairing is dropped
      return *found;
    };
    struct Pair {
      const std::string* query;
      std::uint64_t relevant, irrelevant;
    };
    std::vector<Pair> pairs;
    for (const auto& [query, g] : groups) {
      for (const auto* r : g.relevant) {
        for (const auto* n : g.irrelevant) {
          const auto ri = resolve(*r);
          const auto ni = resolve(*n);
          if (ri && ni) pairs.push_back(Pair{&query, *ri, *ni});
        }
      }
    }
    if (!pairs.empty() && iterations > 0) {
      float first_mean = 0.0f;
      float last_mean = 0.0f;
      for (std::uint64_t pass = 0; pass < iterations; ++pass) {
        float sum = 0.0f;
        for (const Pair& p : pairs) {
          auto loss = tessel::train_adapter(engine, *p.query, p.relevant, p.irrelevant, learning_rate);
          if (!loss) return fail(loss.error());
          sum += *loss;
          ++items_processed;
        }
        const float mean = sum / static_cast<float>(pairs.size());
        if (pass == 0) first_mean = mean;
        last_mean = mean;
      }
      final_loss = last_mean;
      loss_improvement = iterations > 1 ? first_mean - last_mean : 0.0f;
    }
  }
  out(fmt::format("Calibration complete: {} items processed, loss={:.6f}, improvement={:.6f}, {:.2f}ms",
                  items_processed, final_loss, loss_improvement, ms_since(start)));
  if (auto saved = tessel::save_engine(state.engine); !saved) {
    out(fmt::format("Warning: Failed to save after calibration: {}", saved.error().display()));
  }
  return json_reply(CalibrateResponse{items_processed, iterations, final_loss, loss_improvement, ms_since(start)});
}

}  // namespace sidecar
