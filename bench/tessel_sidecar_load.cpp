// Load on the retrieval service: many clients issuing queries, captured
// content and status requests at once over HTTP/1.1 (one kept-alive
// connection each) or HTTP/2 (prior knowledge), for a fixed time. Before the
// loaded rounds one client alone measures ingestion and queries on the idle
// service, so the loaded times are reported as ratios within the same run. Each
// round reports requests/s, p50/p99 as the clients see them and the
// pipeline's own time (the service's latency_ms). Afterwards every
// acknowledged ingest must be readable by its id (nothing lost), and no
// request may have failed.
//
// Beside the clients one more connection asks for /status every
// --status-every milliseconds (as a window showing the service's state
// would), so the status percentiles rest on hundreds of answers rather than
// the few the clients' share gives.
//
//   bench_tessel_sidecar_load [--seconds 30] [--clients 100] [--http 1.1|2|both] [--query-share 0.7]
//                             [--status-share 0.05] [--status-every 50]
//
// The service is the built program, started over a private index root with
// the generated test model (its standard error passes through); with
// SIDECAR_LOAD_SOCKET set, the service already listening there is driven
// instead (for instance a build with sanitizers).
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"

#include <fmt/format.h>

#include "h2_client.hpp"
#include "platform/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace h2t = support::http::testing;

const char* const kWords[] = {"budget",   "meeting", "warehouse", "contract", "shipping", "invoice", "review",
                              "planning", "quarter", "northern",  "schedule", "customer", "release", "design",
                              "report",   "update",  "team",      "project",  "deadline", "summary", "notes",
                              "travel",   "office",  "security",  "backup",   "server",   "account", "policy"};

struct Reply {
  long status = 0;
  std::string body;
  bool ok = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One kept-alive connection: libcurl for HTTP/1.1; for HTTP/2 the small
// nghttp2 client of the server's tests (curl 7.88 cannot reuse an HTTP/2
// connection made with prior knowledge). A lost HTTP/2 connection is made
// again for the next request.
class Client {
 public:
  Client(const std::string& socket, bool http2) : socket_(socket), http2_(http2) {
    if (http2_) {
      h2_ = std::make_unique<h2t::H2Client>(socket_);
      return;
    }
    curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Client() {
    if (curl_ != nullptr) {
      curl_slist_free_all(headers_);
      curl_easy_cleanup(curl_);
    }
  }
  Reply request(const std::string& method, const std::string& path, const std::string* body) {
    if (http2_) return request_h2(method, path, body);
    Reply r;
    const std::string url = "http://localhost" + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    if (body != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    r.ok = curl_easy_perform(curl_) == CURLE_OK;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

 private:
  Reply request_h2(const std::string& method, const std::string& path, const std::string* body) {
    if (!h2_->usable()) h2_ = std::make_unique<h2t::H2Client>(socket_);
    h2t::H2Request req{method, path, body != nullptr ? *body : std::string(),
                       body != nullptr ? "application/json" : ""};
    auto replies = h2_->exchange({req}, std::chrono::seconds(120));
    Reply r;
    r.status = replies[0].status;
    r.ok = r.status != 0;
    r.body = std::move(replies[0].body);
    return r;
  }

  std::string socket_;
  bool http2_ = false;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::unique_ptr<h2t::H2Client> h2_;
};

std::string text_field(const std::string& body, const std::string& key) {
  const std::string lead = "\"" + key + "\":\"";
  const auto at = body.find(lead);
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + lead.size());
  return body.substr(at + lead.size(), end - at - lead.size());
}

// The service's own time for the request ("latency_ms"), or a negative value.
double service_ms(const std::string& body) {
  auto v = support::json::parse(body);
  if (!v || v->if_object() == nullptr) return -1.0;
  const auto it = v->if_object()->find("latency_ms");
  if (it == v->if_object()->end()) return -1.0;
  const auto ms = it->second.as_f64();
  return ms ? *ms : -1.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Totals {
  std::vector<double> query_ms, ingest_ms, status_ms;
  std::vector<double> query_pipeline_ms, ingest_pipeline_ms;
  std::vector<std::string> acknowledged;
  std::size_t errors = 0;
  std::vector<std::string> error_samples;
};

// This run's own mark in every capture: a service driven again (an external
// one) would otherwise find the earlier run's captures stored already and
// answer them as duplicates, without the work of a capture.
const std::string& run_mark() {
  static const std::string mark =
      fmt::format("{}-{}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count());
  return mark;
}

std::string capture_body(bool http2, const std::string& tag, int t, int n, const std::string& text) {
  return fmt::format(
      R"({{"source":"browser","url":"https://bench.example/{}/{}/{}/{}/{}","content":"{} run {} client {} item {}","title":"Bench {}"}})",
      run_mark(), http2 ? "h2" : "h1", tag, t, n, text, run_mark(), t, n, n);
}

std::string words(std::mt19937& rng, int count) {
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(kWords[word(rng)]) + " ";
  return text;
}

std::string load_average() {
  std::string load;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) load = line;
    std::fclose(f);
  }
  if (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

// One client alone on the idle service: the ingest and query times a loaded
// round is compared with (p50 of `count` requests of each, as the client sees
// them and as the service's own pipeline time).
struct Idle {
  double ingest_ms = 0;
  double ingest_pipeline_ms = 0;
  double query_ms = 0;
};

Idle idle_p50(const std::string& socket, int count) {
  Client client(socket, false);
  std::mt19937 rng(4242);
  std::vector<double> ingest, pipeline, query;
  for (int n = 0; n < count; ++n) {
    const std::string body = capture_body(false, "idle", 0, n, words(rng, 80));
    const auto t0 = Clock::now();
    const Reply r = client.request("POST", "/ingest/content", &body);
    if (r.ok && r.status == 200) {
      ingest.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (const double own = service_ms(r.body); own >= 0) pipeline.push_back(own);
    }
  }
  for (int n = 0; n < count; ++n) {
    const std::string body = fmt::format(R"({{"query":"{}","top_k":5}})", words(rng, 4));
    const auto t0 = Clock::now();
    const Reply r = client.request("POST", "/query", &body);
    if (r.ok && r.status == 200) query.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const Idle idle{percentile(ingest, 0.5), percentile(pipeline, 0.5), percentile(query, 0.5)};
  std::printf(
      "idle service, 1 client: %zu ingests, p50 %.1f ms, pipeline p50 %.1f ms; %zu queries, p50 %.1f ms "
      "(load average %s)\n",
      ingest.size(), idle.ingest_ms, idle.ingest_pipeline_ms, query.size(), idle.query_ms, load_average().c_str());
  std::fflush(stdout);
  return idle;
}

// Returns false when an acknowledged ingest is missing afterwards or a
// request failed.
bool run_round(const std::string& socket, bool http2, int clients, int seconds, double query_share, double status_share,
               int status_every_ms, const Idle& idle) {
  Totals totals;
  std::mutex mutex;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  std::vector<double> probe_ms;
  std::size_t probe_errors = 0;
  if (status_every_ms > 0) {
    threads.emplace_back([&] {
      Client client(socket, http2);
      for (auto next = Clock::now(); next < deadline; next += std::chrono::milliseconds(status_every_ms)) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        const Reply r = client.request("GET", "/status", nullptr);
        if (!r.ok || r.status != 200) ++probe_errors;
        else probe_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Client client(socket, http2);
      std::mt19937 rng(static_cast<unsigned>(t * 7919 + (http2 ? 1 : 0)));
      std::uniform_real_distribution<double> coin(0.0, 1.0);
      Totals mine;
      for (int n = 0; Clock::now() < deadline; ++n) {
        const double pick = coin(rng);
        const bool status = pick < status_share;
        const bool query = !status && pick < status_share + query_share;
        std::string body;
        std::string path;
        if (status) {
          path = "/status";
        } else if (query) {
          path = "/query";
          body = fmt::format(R"({{"query":"{}","top_k":5}})", words(rng, 4));
        } else {
          path = "/ingest/content";
          body = capture_body(http2, "load", t, n, words(rng, 80));
        }
        const auto t0 = Clock::now();
        Reply r = status ? client.request("GET", path, nullptr) : client.request("POST", path, &body);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r.ok || r.status != 200) {
          ++mine.errors;
          if (mine.error_samples.size() < 3)
            mine.error_samples.push_back(fmt::format("{} {} {}", path, r.status, r.body.substr(0, 200)));
          continue;
        }
        if (status) {
          mine.status_ms.push_back(ms);
        } else if (query) {
          mine.query_ms.push_back(ms);
          if (const double own = service_ms(r.body); own >= 0) mine.query_pipeline_ms.push_back(own);
        } else {
          mine.ingest_ms.push_back(ms);
          if (const double own = service_ms(r.body); own >= 0) mine.ingest_pipeline_ms.push_back(own);
          const std::string id = text_field(r.body, "tessel_doc_id");
          if (!id.empty()) mine.acknowledged.push_back(id);
        }
      }
      std::lock_guard lock(mutex);
      for (auto [to, from] :
           {std::pair{&totals.query_ms, &mine.query_ms}, std::pair{&totals.ingest_ms, &mine.ingest_ms},
            std::pair{&totals.status_ms, &mine.status_ms},
            std::pair{&totals.query_pipeline_ms, &mine.query_pipeline_ms},
            std::pair{&totals.ingest_pipeline_ms, &mine.ingest_pipeline_ms}})
        to->insert(to->end(), from->begin(), from->end());
      totals.acknowledged.insert(totals.acknowledged.end(), mine.acknowledged.begin(), mine.acknowledged.end());
      totals.errors += mine.errors;
      for (auto& s : mine.error_samples)
        if (totals.error_samples.size() < 5) totals.error_samples.push_back(std::move(s));
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  // Every acknowledged capture must be there afterwards.
  Client check(socket, false);
  std::size_t lost = 0;
  for (const std::string& id : totals.acknowledged) {
    if (check.request("GET", "/content/" + id, nullptr).status != 200) ++lost;
  }
  const std::size_t requests = totals.query_ms.size() + totals.ingest_ms.size() + totals.status_ms.size();
  const double ingest_p50 = percentile(totals.ingest_ms, 0.5);
  std::printf("HTTP/%s, %d clients, %.1f s: %zu requests (%.1f/s), %zu errors, %zu ingests acknowledged, %zu lost\n",
              http2 ? "2" : "1.1", clients, elapsed, requests, static_cast<double>(requests) / elapsed, totals.errors,
              totals.acknowledged.size(), lost);
  std::printf("  query:  %zu, p50 %.1f ms, p99 %.1f ms; pipeline p50 %.1f ms, p99 %.1f ms\n", totals.query_ms.size(),
              percentile(totals.query_ms, 0.5), percentile(totals.query_ms, 0.99),
              percentile(totals.query_pipeline_ms, 0.5), percentile(totals.query_pipeline_ms, 0.99));
  std::printf("  ingest: %zu, p50 %.1f ms, p99 %.1f ms; pipeline p50 %.1f ms, p99 %.1f ms\n", totals.ingest_ms.size(),
              ingest_p50, percentile(totals.ingest_ms, 0.99), percentile(totals.ingest_pipeline_ms, 0.5),
              percentile(totals.ingest_pipeline_ms, 0.99));
  std::printf("  status: %zu, p50 %.1f ms, p99 %.1f ms\n", totals.status_ms.size(), percentile(totals.status_ms, 0.5),
              percentile(totals.status_ms, 0.99));
  if (status_every_ms > 0) {
    std::printf("  status every %d ms: %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %zu errors\n", status_every_ms,
                probe_ms.size(), percentile(probe_ms, 0.5), percentile(probe_ms, 0.99), percentile(probe_ms, 1.0),
                probe_errors);
  }
  if (idle.ingest_ms > 0) {
    std::printf("  ingest p50 / idle single-client ingest p50: %.2f (goal: within 2)\n", ingest_p50 / idle.ingest_ms);
  }
  if (idle.ingest_pipeline_ms > 0) {
    std::printf("  ingest pipeline p50 / idle pipeline p50: %.2f\n",
                percentile(totals.ingest_pipeline_ms, 0.5) / idle.ingest_pipeline_ms);
  }
  if (idle.query_ms > 0) {
    std::printf("  query p50 / idle single-client query p50: %.2f (goal: within 3)\n",
                percentile(totals.query_ms, 0.5) / idle.query_ms);
  }
  std::vector<double> all_status = totals.status_ms;
  all_status.insert(all_status.end(), probe_ms.begin(), probe_ms.end());
  std::printf("  status p99 over %zu answers: %.1f ms (goal: under 50)\n", all_status.size(),
              percentile(all_status, 0.99));
  std::printf("  load average afterwards: %s\n", load_average().c_str());
  for (const auto& s : totals.error_samples) std::printf("  error: %s\n", s.c_str());
  std::fflush(stdout);
  return lost == 0 && totals.errors == 0 && probe_errors == 0;
}

fs::path generated(const fs::path& root, const std::string& name, const std::string& command,
                   const std::string& after = "") {
  const fs::path target = root / name;
  if (std::system((command + " '" + target.string() + "'" + after).c_str()) != 0) {
    std::fprintf(stderr, "could not make %s\n", target.c_str());
    std::exit(2);
  }
  return target;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int clients = 100;
  std::string http = "both";
  double query_share = 0.7;
  double status_share = 0.05;
  int status_every = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--clients") clients = std::atoi(argv[i + 1]);
    else if (a == "--http") http = argv[i + 1];
    else if (a == "--query-share") query_share = std::atof(argv[i + 1]);
    else if (a == "--status-share") status_share = std::atof(argv[i + 1]);
    else if (a == "--status-every") status_every = std::atoi(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("load average before: %s\n", load_average().c_str());
  if (const char* external = std::getenv("SIDECAR_LOAD_SOCKET")) {
    const Idle idle = idle_p50(external, 20);
    bool ok = true;
    if (http == "1.1" || http == "both")
      ok = run_round(external, false, clients, seconds, query_share, status_share, status_every, idle) && ok;
    if (http == "2" || http == "both")
      ok = run_round(external, true, clients, seconds, query_share, status_share, status_every, idle) && ok;
    return ok ? 0 : 1;
  }
  std::string templ = (fs::temp_directory_path() / "sidecar-load-XXXXXX").string();
  const fs::path root = ::mkdtemp(templ.data());
  const std::string tools = TESSEL_TEST_TOOLS;
  const fs::path model =
      generated(root, "model.onnx", "/usr/bin/python3 '" + tools + "/make_test_model.py'", " ok 768");
  // The tokenizer script writes a folder; its arguments: the folder.
  const fs::path tokenizers = generated(root, "tokenizers", "/usr/bin/python3 '" + tools + "/make_test_tokenizers.py'");
  const fs::path socket = root / "load.sock";

  platform::ChildOptions o;
  o.program = SIDECAR_BINARY;
  o.env = {{"TESSEL_SOCKET", socket.string()},
           {"TESSEL_INDEX_PATH", (root / "index").string()},
           {"TESSEL_MODEL_PATH", model.string()},
           {"TESSEL_TOKENIZER_PATH", (tokenizers / "bert.json").string()},
           {"ORT_DYLIB_PATH", KESTRIN_ONNXRUNTIME_LIBRARY}};
  o.stdout_mode = platform::StreamMode::null;
  o.stderr_mode = platform::StreamMode::inherit;
  o.die_with_parent = true;
  auto service = platform::Child::start(o);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().message().c_str());
    return 2;
  }
  {
    Client probe(socket.string(), false);
    const auto limit = Clock::now() + std::chrono::seconds(180);
    while (probe.request("GET", "/health", nullptr).status != 200) {
      if (Clock::now() > limit || (*service)->try_wait()) {
        std::fprintf(stderr, "the service did not start\n");
        return 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int status = 0;
  const Idle idle = idle_p50(socket.string(), 20);
  for (const bool http2 : {false, true}) {
    if (http != "both" && http != (http2 ? "2" : "1.1")) continue;
    if (!run_round(socket.string(), http2, clients, seconds, query_share, status_share, status_every, idle)) status = 1;
    if ((*service)->try_wait()) {
      std::printf("  the service ended during the round\n");
      status = 1;
      break;
    }
  }
  (*service)->kill_group();
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
