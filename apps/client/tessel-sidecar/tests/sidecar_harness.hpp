// The real tessel-sidecar program for tests: started with a generated model
// over a private index root, its log lines collected, and driven with curl
// over its socket (HTTP/1.1 or HTTP/2 with prior knowledge).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "support/testing/temp_dir.hpp"

#ifndef SIDECAR_BINARY
#error "SIDECAR_BINARY must name the built program"
#endif

namespace sidecar_test {

namespace fs = std::filesystem;

inline fs::path runtime_library() {
  return KESTRIN_ONNXRUNTIME_LIBRARY;
}

// Made once per build folder and shared by every test process: each file
// appears whole through a rename.
inline fs::path cached(const fs::path& target, const std::string& command_with_placeholder) {
  if (fs::exists(target)) return target;
  fs::create_directories(target.parent_path());
  const fs::path temp = target.string() + ".tmp." + std::to_string(::getpid());
  std::string command = command_with_placeholder;
  command.replace(command.find("{}"), 2, "'" + temp.string() + "'");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) fs::remove_all(temp, ec);
  return target;
}

inline fs::path test_model() {
  return cached(fs::path(SIDECAR_TEST_CACHE) / "model-ok-768.onnx",
                "/usr/bin/python3 '" + (fs::path(TESSEL_TEST_TOOLS) / "make_test_model.py").string() + "' {} ok 768");
}

inline fs::path test_tokenizer() {
  const fs::path folder =
      cached(fs::path(SIDECAR_TEST_CACHE) / "tokenizers",
             "/usr/bin/python3 '" + (fs::path(TESSEL_TEST_TOOLS) / "make_test_tokenizers.py").string() + "' {}");
  return folder / "bert.json";
}

struct Reply {
  int status = 0;
  std::string version;  // "1.1", "2"
  std::string body;
};

// One request through curl. `args` go before the URL.
inline Reply curl(const fs::path& socket, const std::string& method, const std::string& path,
                  std::vector<std::string> args = {}, bool http2 = false) {
  platform::ChildOptions o;
  o.program = "curl";
  o.args = {"-s",
            "--max-time",
            "60",
            "--unix-socket",
            socket.string(),
            "-X",
            method,
            "-o",
            "-",
            "-w",
            "\n%{http_code} %{http_version}"};
  if (http2) o.args.push_back("--http2-prior-knowledge");
  for (auto& a : args) o.args.push_back(std::move(a));
  o.args.push_back("http://localhost" + path);
  auto r = platform::run_child(o, platform::RunOptions{.time_limit = std::chrono::seconds(90)});
  Reply reply;
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return reply;
  }
  const auto nl = r->out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.body = r->out.substr(0, nl);
  const std::string tail = r->out.substr(nl + 1);
  const auto space = tail.find(' ');
  reply.status = std::atoi(tail.substr(0, space).c_str());
  if (space != std::string::npos) reply.version = tail.substr(space + 1);
  return reply;
}

inline Reply post_json(const fs::path& socket, const std::string& path, const std::string& body, bool http2 = false,
                       const std::string& method = "POST") {
  return curl(socket, method, path, {"-H", "Content-Type: application/json", "--data-binary", body}, http2);
}

// The program with its environment; lines of both streams kept.
class Sidecar {
 public:
  struct Env {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
  };

  // The usual settings under `root`: socket, index root, model, tokenizer
  // and runtime library.
  static Env standard_env(const fs::path& root, const fs::path& socket) {
    return Env{{{"TESSEL_SOCKET", socket.string()},
                {"TESSEL_INDEX_PATH", (root / "index").string()},
                {"TESSEL_MODEL_PATH", test_model().string()},
                {"TESSEL_TOKENIZER_PATH", test_tokenizer().string()},
                {"ORT_DYLIB_PATH", runtime_library().string()}},
               {"TESSEL_CONTENT_DB"}};
  }

  // `file_size_limit`: the largest file the program may write, in bytes
  // (the shell's ulimit, with the signal for a larger one ignored, so that
  // the write fails the way a full disk does).
  explicit Sidecar(const Env& env, const fs::path& working_dir = {},
                   std::optional<std::uint64_t> file_size_limit = std::nullopt) {
    platform::ChildOptions o;
    o.program = SIDECAR_BINARY;
    if (file_size_limit) {
      o.program = "/bin/sh";
      // The shell counts the limit in blocks of 512 bytes.
      o.args = {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(*file_size_limit / 512) + " && exec \"$0\"",
                SIDECAR_BINARY};
    }
    o.env = env.set;
    o.unset_env = env.unset;
    o.working_dir = working_dir;
    o.die_with_parent = true;
    platform::LineHandlers h;
    h.out = [this](std::string_view line) { add(out_, line); };
    h.err = [this](std::string_view line) { add(err_, line); };
    auto child = platform::Child::start(o, std::move(h));
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::move(*child);
  }

  // Waits for a line of the given stream holding `text`.
  bool wait_for(bool out, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (!has(out, text, lock)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!child_ || ended_) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      if (!ended_) {
        lock.unlock();
        const bool ended = child_->try_wait().has_value();
        if (ended) child_->wait_for_output();
        lock.lock();
        ended_ = ended;
        if (ended_) return has(out, text, lock);
      }
    }
    return true;
  }
  bool wait_ready() { return wait_for(true, "[tessel-sidecar] Ready to accept connections"); }

  // Waits for the end (killed after the limit) and every line.
  platform::ExitStatus wait_exit(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = child_->try_wait()) {
        child_->wait_for_output();
        return *s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the service did not end";
    return child_->kill_group();
  }
  std::optional<platform::ExitStatus> try_wait() { return child_->try_wait(); }
  // SIGKILL, as a crash or a power cut ends it: no handler runs.
  platform::ExitStatus kill() {
    const auto status = child_->kill_group();
    child_->wait_for_output();
    return status;
  }

  std::vector<std::string> out_lines() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err_lines() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  bool has(bool out, const std::string& text) {
    std::unique_lock lock(mutex_);
    return has(out, text, lock);
  }

 private:
  bool has(bool out, const std::string& text, std::unique_lock<std::mutex>&) {
    for (const auto& l : out ? out_ : err_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void add(std::vector<std::string>& to, std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      to.emplace_back(line);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_;
  bool ended_ = false;
  std::unique_ptr<platform::Child> child_;
};

using TempRoot = support::testing::TempDir;

// A private root for one service of a test: its socket, its index root and
// the usual settings.
struct ServiceRoot {
  TempRoot root;
  fs::path socket = root.path() / "t.sock";
  fs::path index = root.path() / "index";
  Sidecar::Env env = Sidecar::standard_env(root.path(), socket);
};

}  // namespace sidecar_test
