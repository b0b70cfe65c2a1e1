#pragma once
// A loopback update server (Python's http.server on a folder of its own),
// two minisign key pairs made by minisign itself, archives made by Python's
// tarfile, and an install folder holding the "old program".

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrin/updater/updater.hpp"
#include "platform/child_process.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace kestrin::updater::testing_fixture {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct KeyPair {
  fs::path pub;
  fs::path sec;
};

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("updater-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "www");
    fs::create_directories(root_ / "keys");
    install_ = root_ / "opt" / "kestrin";
    fs::create_directories(install_);
    std::ofstream(install_ / "kestrin") << "old program";
    key_ = make_key("release");
    other_key_ = make_key("other");

    platform::ChildOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", (root_ / "www").string()};
    options.stdout_mode = platform::StreamMode::pipe;
    options.die_with_parent = true;
    platform::LineHandlers handlers;
    handlers.out = [this](std::string_view line) {
      // "Serving HTTP on 127.0.0.1 port 41235 (http://127.0.0.1:41235/) ..."
      const auto at = line.find(" port ");
      if (at == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      port_ = std::stoi(std::string(line.substr(at + 6)));
      cv_.notify_all();
    };
    auto server = platform::Child::start(options, std::move(handlers));
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [this] { return port_ != 0; }));
  }

  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  KeyPair make_key(const std::string& name) {
    KeyPair k{root_ / "keys" / (name + ".pub"), root_ / "keys" / (name + ".key")};
    run("/usr/bin/minisign", {"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    return k;
  }

  static void run(const std::string& program, const std::vector<std::string>& args) {
    platform::ChildOptions options;
    options.program = program;
    options.args = args;
    auto r = platform::run_child(options);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status.code, 0) << program << ": " << r->err;
  }

  fs::path make_archive(const std::string& name, const std::vector<std::string>& entries) {
    const fs::path out = root_ / "www" / name;
    fs::remove(out);
    std::vector<std::string> args{KESTRIN_MAKE_ARCHIVE, out.string()};
    args.insert(args.end(), entries.begin(), entries.end());
    run("/usr/bin/python3", args);
    return out;
  }

  // The .minisig text of `file`, made by minisign (prehashed unless `legacy`).
  std::string sign(const fs::path& file, const KeyPair& key, bool legacy = false) {
    const fs::path sig = root_ / "keys" / (file.filename().string() + ".minisig");
    std::vector<std::string> args{"-S",         "-s", key.sec.string(), "-m", file.string(), "-x",
                                  sig.string(), "-t", "kestrin release"};
    if (legacy) args.push_back("-l");
    run("/usr/bin/minisign", args);
    return read_text(sig);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // latest.json naming `archive` (or `url`) with its signature.
  void publish(const std::string& version, const fs::path& archive, const std::string& signature,
               const std::optional<std::string>& notes, const std::optional<std::string>& url = std::nullopt) {
    namespace json = support::json;
    json::Object entry{{"url", json::Value(url.value_or(base() + "/" + archive.filename().string()))},
                       {"signature", json::Value(support::base64_encode(signature))}};
    json::Object manifest{{"version", json::Value(version)},
                          {"pub_date", json::Value("2026-12-01T00:00:00Z")},
                          {"platforms", json::Value(json::Object{{"linux-x86_64", json::Value(std::move(entry))}})}};
    if (notes) manifest.emplace("notes", json::Value(*notes));
    std::ofstream(root_ / "www" / "latest.json") << json::to_text(json::Value(std::move(manifest)));
  }

  std::string pubkey_setting(const KeyPair& key) const { return support::base64_encode(read_text(key.pub)); }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = base() + "/latest.json";
    c.pubkey = pubkey_setting(key_);
    c.current_version = *parse_semver("1.0.0");
    c.install_dir = install_;
    return c;
  }

  // Anything beside the install folder but the folder itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_.parent_path()))
      if (e.path() != install_) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_;
  fs::path install_;
  KeyPair key_, other_key_;
  std::unique_ptr<platform::Child> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int port_ = 0;
};

}  // namespace kestrin::updater::testing_fixture
