#include "support/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = support::log;
using log::Stream;

// Channels as the programs declare them in their own log.hpp.
constexpr log::Channel startup{"[startup]", Stream::out};
constexpr log::Channel ingestion{"[ingestion]", Stream::out};
constexpr log::Channel dcm{"[DCM]", Stream::out};
constexpr log::Channel dcm_debug{"[DCM-DEBUG]", Stream::out, true};
constexpr log::Channel widget_collapse{"[widget-collapse]", Stream::out};
constexpr log::Channel encryption{"[encryption]", Stream::err};
constexpr log::Channel sidecar_out{"[tessel-sidecar]", Stream::out};
constexpr log::Channel sidecar_err{"[tessel-sidecar]", Stream::err};
constexpr log::Channel ingest{"[tessel-ingest]", Stream::err};
constexpr log::Channel sidecar_debug{"[TESSEL-DEBUG]", Stream::out, true};
constexpr log::Channel router{"[router]", Stream::err};
constexpr log::Channel pellix{"[PELLIX]", Stream::err};

// Captures both streams for one test.
struct Captured {
  std::shared_ptr<log::MemorySink> out = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::MemorySink> err = std::make_shared<log::MemorySink>();
  log::ScopedSink out_scope{Stream::out, out};
  log::ScopedSink err_scope{Stream::err, err};
};

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(LogRouting, OtherProgramsAndExplicitStreams) {
  Captured captured;
  log::ScopedDebugLines debug_on(true);
  log::write(sidecar_out, "Ready to accept connections");
  log::write(sidecar_err, "❌ ORT dylib path resolution FAILED");
  log::write(ingest, "Vector storage succeeded: 4 vectors stored");
  log::write(sidecar_debug, "fetch_metadata returning 0 results");
  log::write(router, "Focus changed to: a (b)");
  log::write(pellix, "📱 Application: Notes");
  log::writef(ingestion, "📥 QUEUED: {} | {} bytes", "u", 12);
  // A prefix outside the channels needs its stream named.
  log::write(Stream::err, "[nobody]", "explicit");
  log::write_line(Stream::err, "Warning: Failed to read file x: gone");

  EXPECT_EQ(captured.out->lines(), (std::vector<std::string>{
                                       "[tessel-sidecar] Ready to accept connections",
                                       "[TESSEL-DEBUG] fetch_metadata returning 0 results",
                                       "[ingestion] 📥 QUEUED: u | 12 bytes",
                                   }));
  EXPECT_EQ(captured.err->lines(), (std::vector<std::string>{
                                       "[tessel-sidecar] ❌ ORT dylib path resolution FAILED",
                                       "[tessel-ingest] Vector storage succeeded: 4 vectors stored",
                                       "[router] Focus changed to: a (b)",
                                       "[PELLIX] 📱 Application: Notes",
                                       "[nobody] explicit",
                                       "Warning: Failed to read file x: gone",
                                   }));
}

// Trace channels stay silent unless debug lines are on; every other channel
// writes either way, and a nested switch restores the outer one.
TEST(LogRouting, DebugChannelsWriteOnlyWithDebugLinesOn) {
  const std::pair<log::Channel, bool> table[] = {
      {dcm_debug, true}, {widget_collapse, false}, {sidecar_debug, true}, {dcm, false},
      {startup, false},  {sidecar_out, false},     {encryption, false},   {pellix, false},
  };
  for (const auto& [channel, is_debug] : table) {
    EXPECT_EQ(channel.debug, is_debug) << channel.prefix;
    for (const bool on : {false, true}) {
      Captured captured;
      log::ScopedDebugLines lines(on);
      EXPECT_EQ(log::debug_enabled(), on);
      log::write(channel, "plain");
      log::writef(channel, "formatted {}", 7);
      const auto& sink = channel.stream == Stream::out ? captured.out : captured.err;
      const std::string prefix(channel.prefix);
      const std::vector<std::string> written = {prefix + " plain", prefix + " formatted 7"};
      EXPECT_EQ(sink->lines(), (on || !is_debug) ? written : std::vector<std::string>{}) << prefix << " on=" << on;
    }
  }
  log::ScopedDebugLines outer(true);
  {
    log::ScopedDebugLines inner(false);
    EXPECT_FALSE(log::debug_enabled());
  }
  EXPECT_TRUE(log::debug_enabled());
}

// Records of a level on a channel keep the channel's plain line; trace and
// debug records need debug lines on, the other levels always write. A
// system-log channel without its program's log, or a plain line asked of the
// system stream, goes nowhere (and never to a standard stream).
TEST(LogRouting, ChannelRecordsOfALevel) {
  struct Case {
    log::Level level;
    bool written_without_debug;
  };
  const Case cases[] = {
      {log::Level::trace, false}, {log::Level::debug, false}, {log::Level::info, true},
      {log::Level::warn, true},   {log::Level::error, true},
  };
  for (const auto& c : cases) {
    for (const bool on : {false, true}) {
      SCOPED_TRACE(fmt::format("level {} debug {}", static_cast<int>(c.level), on));
      Captured captured;
      log::ScopedDebugLines lines(on);
      log::recordf(encryption, c.level, "failed {}", 1);
      const bool written = on || c.written_without_debug;
      EXPECT_EQ(log::enabled(encryption, c.level), written);
      EXPECT_EQ(captured.err->lines(),
                written ? std::vector<std::string>{"[encryption] failed 1"} : std::vector<std::string>{});
      EXPECT_TRUE(captured.out->lines().empty());
    }
  }
  Captured captured;
  constexpr log::Channel orphan{"[orphan]", Stream::system};
  log::error(orphan, "nowhere");
  log::write(Stream::system, "[orphan]", "nowhere");
  log::write_line(Stream::system, "nowhere");
  EXPECT_TRUE(captured.out->lines().empty());
  EXPECT_TRUE(captured.err->lines().empty());
}

TEST(LogRouting, ScopedSinkRestoresThePreviousSink) {
  auto outer = std::make_shared<log::MemorySink>();
  log::ScopedSink outer_scope(Stream::out, outer);
  {
    auto inner = std::make_shared<log::MemorySink>();
    log::ScopedSink inner_scope(Stream::out, inner);
    log::write(startup, "inner");
    EXPECT_EQ(inner->lines(), std::vector<std::string>{"[startup] inner"});
  }
  log::write(startup, "outer");
  EXPECT_EQ(outer->lines(), std::vector<std::string>{"[startup] outer"});
}

// The real standard streams, seen from a child process whose descriptors 1
// and 2 are pipes: routing, line feeds, and order with stdio output.
TEST(LogRouting, DefaultSinksAreTheProcessStandardStreams) {
  int out_pipe[2];
  int err_pipe[2];
  // Whatever this process has buffered must not leak into the child's pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    std::fputs("plain stdio first\n", stdout);
    log::write(startup, "Starting");
    log::write(encryption, "WARNING: Encryption failed, storing plaintext");
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const std::string out = read_all(out_pipe[0]);
  const std::string err = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(out, "plain stdio first\n[startup] Starting\n");
  EXPECT_EQ(err, "[encryption] WARNING: Encryption failed, storing plaintext\n");
}

// Lines far longer than a pipe's atomic write, from many threads at once,
// must come out whole and never mixed.
TEST(LogConcurrency, ConcurrentWritersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A small pipe forces partial writes.
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string received;
  std::thread reader([&] { received = read_all(fds[0]); });

  constexpr int threads = 8;
  constexpr int lines_per_thread = 40;
  {
    log::ScopedSink scope(Stream::out, std::make_shared<log::FdSink>(fds[1]));
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < lines_per_thread; ++i) {
          const std::string body(20'000 + 997 * i, static_cast<char>('a' + t));
          log::writef(ingestion, "{} {} {}", t, i, body);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next_line;
  std::size_t start = 0;
  int count = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    ++count;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[ingestion] %d %d ", &t, &i), 2) << line.substr(0, 40);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    // Each thread's lines arrive in its own order.
    EXPECT_EQ(i, next_line[t]++);
    const std::string expected = fmt::format("[ingestion] {} {} {}", t, i, std::string(20'000 + 997 * i, 'a' + t));
    ASSERT_EQ(line, expected) << "line of thread " << t << " broken";
  }
  EXPECT_EQ(count, threads * lines_per_thread);
}

}  // namespace
