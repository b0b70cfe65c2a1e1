#pragma once
// The cloud stand-in (tests/e2e/cloud-standin) as a child process on a
// loopback port, with its control calls: reset, script and the request log.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/json.hpp"

namespace kestrin::testing {

// The stand-in as a child process; stopped by its process id. On port 0 it
// takes any free port; on a fixed one (the address a build pointed at the
// stand-in reaches) it waits while another test's stand-in still holds it.
class Standin {
 public:
  explicit Standin(unsigned short port = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!start(port) && port != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  ~Standin() { stop(); }
  const std::string& url() const { return url_; }

  // A control call, posted with a body and read without one; the reply body.
  std::string control(const std::string& path, const std::string& body = "") const {
    std::string reply;
    CURL* h = curl_easy_init();
    const std::string address = url_ + "/__standin" + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    if (!body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << path;
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return reply;
  }
  void reset() const { control("/reset", "{}"); }
  void script(const support::json::Value& config) const {
    support::json::Object patch{{"config", config}};
    control("/script", support::json::to_string(support::json::Value(patch)));
  }
  // With the members of each logged JSON body in the order they were sent.
  support::json::Buffered raw_requests() const {
    auto v = support::json::parse_buffered(control("/requests"));
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : support::json::Buffered();
  }
  support::json::Array requests() const {
    auto v = support::json::parse(control("/requests"));
    EXPECT_TRUE(v && v->is_array());
    return v && v->is_array() ? *v->if_array() : support::json::Array{};
  }

 private:
  // True once the child said where it listens.
  bool start(unsigned short port) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string port_text = std::to_string(port);
      execlp("node", "node", KESTRIN_CLOUD_STANDIN, "--port", port_text.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view l(line);
      if (auto at = l.find("listening on "); at != std::string_view::npos) {
        url_ = std::string(l.substr(at + 13));
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        break;
      }
    }
    reader_ = f;
    if (!url_.empty()) return true;
    stop();
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (reader_ != nullptr) std::fclose(reader_);
    reader_ = nullptr;
  }

  pid_t pid_ = -1;
  std::string url_;
  FILE* reader_ = nullptr;
};

// A test suite whose tests share one stand-in, started before the first test
// and stopped after the last; `Base` may be a parameterised test.
template <class Base = ::testing::Test>
class StandinSuiteOf : public Base {
 public:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    standin_ = new Standin();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

 protected:
  static const Standin& standin() { return *standin_; }

 private:
  static inline Standin* standin_ = nullptr;
};
using StandinSuite = StandinSuiteOf<>;

}  // namespace kestrin::testing
