// Load on the retrieval service: many clients issuing queries and captured
// content at once over HTTP/1.1 (one kept-alive connection each) or HTTP/2
// (prior knowledge), for a fixed time. Afterwards every ingest that was
// answered "created" must be readable by its id (nothing lost), and no
// request may have failed.
//
//   bench_tessel_sidecar_load [--seconds 30] [--clients 100] [--http 1.1|2|both] [--query-share 0.7]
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

#include <fmt/format.h>

#include "h2_client.hpp"
#include "platform/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace h2t = support::http::testing;

const char* const kWords[] = {"budget",  "meeting", "warehouse", "contract", "shipping", "invoice", "review",
                              "planning", "quarter", "northern",  "schedule", "customer", "release", "design",
                              "report",  "update",  "team",      "project",  "deadline", "summary", "notes",
                              "travel",  "office",  "security",  "backup",   "server",   "account", "policy"};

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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Totals {
  std::vector<double> query_ms, ingest_ms;
  std::vector<std::string> created;
  std::size_t errors = 0;
  std::vector<std::string> error_samples;
};

void run_round(const std::string& socket, bool http2, int clients, int seconds, double query_share) {
  Totals totals;
  std::mutex mutex;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Client client(socket, http2);
      std::mt19937 rng(static_cast<unsigned>(t * 7919 + (http2 ? 1 : 0)));
      std::uniform_real_distribution<double> coin(0.0, 1.0);
      std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
      Totals mine;
      for (int n = 0; Clock::now() < deadline; ++n) {
        std::string text;
        const bool query = coin(rng) < query_share;
        const int count = query ? 4 : 80;
        for (int i = 0; i < count; ++i) text += std::string(kWords[word(rng)]) + " ";
        std::string body;
        std::string path;
        if (query) {
          path = "/query";
          body = fmt::format(R"({{"query":"{}","top_k":5}})", text);
        } else {
          path = "/ingest/content";
          body = fmt::format(R"({{"source":"browser","url":"https://bench.example/{}/{}/{}","content":"{} client {} item {}","title":"Bench {}"}})",
                             http2 ? "h2" : "h1", t, n, text, t, n, n);
        }
        const auto t0 = Clock::now();
        Reply r = client.request("POST", path, &body);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r.ok || r.status != 200) {
          ++mine.errors;
          if (mine.error_samples.size() < 3)
            mine.error_samples.push_back(fmt::format("{} {} {}", path, r.status, r.body.substr(0, 200)));
          continue;
        }
        if (query) {
          mine.query_ms.push_back(ms);
        } else {
          mine.ingest_ms.push_back(ms);
          if (text_field(r.body, "status") == "created") mine.created.push_back(text_field(r.body, "tessel_doc_id"));
        }
      }
      std::lock_guard lock(mutex);
      totals.query_ms.insert(totals.query_ms.end(), mine.query_ms.begin(), mine.query_ms.end());
      totals.ingest_ms.insert(totals.ingest_ms.end(), mine.ingest_ms.begin(), mine.ingest_ms.end());
      totals.created.insert(totals.created.end(), mine.created.begin(), mine.created.end());
      totals.errors += mine.errors;
      for (auto& s : mine.error_samples)
        if (totals.error_samples.size() < 5) totals.error_samples.push_back(std::move(s));
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  // Every created document must be there afterwards.
  Client check(socket, false);
  std::size_t lost = 0;
  for (const std::string& id : totals.created) {
    if (check.request("GET", "/content/" + id, nullptr).status != 200) ++lost;
  }
  const std::size_t requests = totals.query_ms.size() + totals.ingest_ms.size();
  std::string load;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) load = line;
    std::fclose(f);
  }
  if (!load.empty() && load.back() == '\n') load.pop_back();
  std::printf("HTTP/%s, %d clients, %.1f s: %zu requests (%.1f/s), %zu errors, %zu ingests created, %zu lost\n",
              http2 ? "2" : "1.1", clients, elapsed, requests, static_cast<double>(requests) / elapsed, totals.errors,
              totals.created.size(), lost);
  std::printf("  query:  %zu, p50 %.1f ms, p99 %.1f ms\n", totals.query_ms.size(), percentile(totals.query_ms, 0.5),
              percentile(totals.query_ms, 0.99));
  std::printf("  ingest: %zu, p50 %.1f ms, p99 %.1f ms\n", totals.ingest_ms.size(), percentile(totals.ingest_ms, 0.5),
              percentile(totals.ingest_ms, 0.99));
  std::printf("  load average afterwards: %s\n", load.c_str());
  for (const auto& s : totals.error_samples) std::printf("  error: %s\n", s.c_str());
  std::fflush(stdout);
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--clients") clients = std::atoi(argv[i + 1]);
    else if (a == "--http") http = argv[i + 1];
    else if (a == "--query-share") query_share = std::atof(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (const char* external = std::getenv("SIDECAR_LOAD_SOCKET")) {
    if (http == "1.1" || http == "both") run_round(external, false, clients, seconds, query_share);
    if (http == "2" || http == "both") run_round(external, true, clients, seconds, query_share);
    return 0;
  }
  std::string templ = (fs::temp_directory_path() / "sidecar-load-XXXXXX").string();
  const fs::path root = ::mkdtemp(templ.data());
  const std::string tools = TESSEL_TEST_TOOLS;
  const fs::path model = generated(root, "model.onnx", "/usr/bin/python3 '" + tools + "/make_test_model.py'", " ok 768");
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
  for (const bool http2 : {false, true}) {
    if (http != "both" && http != (http2 ? "2" : "1.1")) continue;
    run_round(socket.string(), http2, clients, seconds, query_share);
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
