// The desktop portal's ScreenCast, one picture at a time: CreateSession,
// SelectSources (one monitor, kept until revoked, the stored restore token),
// Start (restored from the token without a question), OpenPipeWireRemote,
// then one frame read from the stream in shared memory, and the session
// closed. The user's consent is a session of its own that only starts.
#include "screencast_portal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/files.hpp"

namespace platform::wayland {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr int kCallTimeoutMs = 10'000;
// How long the portal may take to answer a request that asks the user
// nothing.
constexpr auto kAnswerWait = 30s;
// How often a wait that may be stopped looks whether it is.
constexpr auto kStopLook = 200ms;
// How long the stream may take to hand over its first frame.
constexpr auto kFrameWait = 30s;
// The portal's source type of a whole monitor, and its persist mode "until
// the user revokes it".
constexpr guint32 kMonitorSource = 1;
constexpr guint32 kPersistUntilRevoked = 2;
// A restore token is a short printable name (the portal's are UUIDs).
constexpr std::size_t kMaxTokenSize = 256;

// Request and session names of this process's own, never reused.
std::string next_token(std::string_view what) {
  static std::atomic<unsigned> serial{0};
  return fmt::format("kestrin_{}_{}", what, ++serial);
}

std::string sender_element(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

bool printable_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenSize &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
}

// One portal session, spoken to from the calling thread: each request's
// Response is awaited on a main context of its own.
class Session {
 public:
  explicit Session(GDBusConnection* bus) : bus_(bus), sender_(sender_element(bus)), context_(g_main_context_new()) {}
  ~Session() {
    if (!handle_.empty()) {
      GVariant* reply =
          g_dbus_connection_call_sync(bus_, kPortalName, handle_.c_str(), "org.freedesktop.portal.Session", "Close",
                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Why a request brought no results.
  enum class Refusal {
    cancelled,  // the user said no
    failed,     // the portal or the desktop failed, or the call was not taken
    no_answer,  // no answer within the wait, or the wait was stopped
  };

  // The results of a request answered with success. `wait` none waits
  // until the answer comes or `stop` is requested. The call's reply only
  // tells where the answer will come: a busy portal may reply late to a
  // request it has taken (and whose question may be before the user), so
  // the request is given up only when `wait` is over or `stop` requested,
  // never for a slow reply.
  std::expected<GVariant*, Refusal> request(const char* method, const std::string& token, GVariant* parameters,
                                            std::optional<std::chrono::seconds> wait, std::stop_token stop = {}) {
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    Response response;
    Call call;
    g_main_context_push_thread_default(context_);
    guint subscription = subscribe(path, response);
    GCancellable* cancellable = g_cancellable_new();
    // Its reply comes on `context_`, the thread default while it is made.
    g_dbus_connection_call(bus_, kPortalName, kPortalPath, kScreenCast, method, parameters, G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable, &Session::replied, &call);
    // A ticker wakes the wait to look at the clock and at `stop`.
    const auto until = wait ? std::chrono::steady_clock::now() + *wait : std::chrono::steady_clock::time_point::max();
    GSource* ticker = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kStopLook).count()));
    g_source_set_callback(
        ticker, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(ticker, context_);
    bool handle_seen = false;
    while (!response.answered && !call.failed && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(context_, TRUE);
      if (call.reply != nullptr && !handle_seen) {
        handle_seen = true;
        const gchar* handle = nullptr;
        g_variant_get(call.reply, "(&o)", &handle);
        if (path != handle && !response.answered) {
          // An older portal chooses the request's path itself.
          g_dbus_connection_signal_unsubscribe(bus_, subscription);
          subscription = subscribe(handle, response);
        }
      }
    }
    g_source_destroy(ticker);
    g_source_unref(ticker);
    if (!call.done) {
      g_cancellable_cancel(cancellable);
      while (!call.done) g_main_context_iteration(context_, TRUE);
    }
    if (call.reply != nullptr) g_variant_unref(call.reply);
    g_object_unref(cancellable);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    // Nothing of the subscription is left to run on the context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    if (!response.answered || response.code != 0) {
      if (response.results != nullptr) g_variant_unref(response.results);
      if (!response.answered) return std::unexpected(call.failed ? Refusal::failed : Refusal::no_answer);
      // The portal's codes: 1 the user cancelled, 2 anything else.
      return std::unexpected(response.code == 1 ? Refusal::cancelled : Refusal::failed);
    }
    return response.results;
  }

  void set_handle(std::string handle) { handle_ = std::move(handle); }
  [[nodiscard]] const std::string& handle() const { return handle_; }
  [[nodiscard]] GDBusConnection* bus() const { return bus_; }

 private:
  struct Response {
    bool answered = false;
    guint32 code = 2;
    GVariant* results = nullptr;
  };
  // The method call's own reply: the request's handle, or an error (a
  // call the portal did not take).
  struct Call {
    bool done = false;
    bool failed = false;
    GVariant* reply = nullptr;
  };

  static void replied(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (call->reply == nullptr) call->failed = !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    call->done = true;
  }

  guint subscribe(const std::string& path, Response& response) {
    return g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* r = static_cast<Response*>(data);
          if (r->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          g_variant_get(parameters, "(u@a{sv})", &r->code, &r->results);
          r->answered = true;
        },
        &response, nullptr);
  }

  GDBusConnection* bus_;
  std::string sender_;
  GMainContext* context_;
  std::string handle_;
};

// The token file, held exclusively while a session is negotiated: the
// portal takes each token once, so two processes must not hand it the same.
class TokenFile {
 public:
  // `look` only reads: it shares the lock with other readers and does not
  // wait for a session under way (`busy` then).
  enum class Hold { negotiate, look };
  explicit TokenFile(const std::optional<std::filesystem::path>& path, Hold hold = Hold::negotiate) : path_(path) {
    if (!path_) return;
    std::error_code ec;
    std::filesystem::create_directories(path_->parent_path(), ec);
    const auto lock = path_->string() + ".lock";
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) return;
    if (hold == Hold::negotiate) ::flock(lock_, LOCK_EX);
    else if (::flock(lock_, LOCK_SH | LOCK_NB) != 0) busy_ = errno == EWOULDBLOCK;
  }
  [[nodiscard]] bool busy() const { return busy_; }
  ~TokenFile() {
    if (lock_ >= 0) ::close(lock_);
  }
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

  [[nodiscard]] std::string read() const {
    if (!path_) return {};
    auto bytes = support::read_regular_file(path_->string(), kMaxTokenSize + 1, support::Links::refuse);
    if (!bytes) return {};
    std::string token(bytes->begin(), bytes->end());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return printable_token(token) ? token : std::string();
  }
  void write(std::string_view token) const {
    if (!path_ || !printable_token(token)) return;
    (void)support::replace_file(*path_, std::string(token) + "\n", 0600);
  }
  // Takes the token off, for good: its folder is flushed too.
  void clear() const {
    if (!path_ || ::unlink(path_->c_str()) != 0) return;
    const int folder = ::open(path_->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    (void)::fsync(folder);
    ::close(folder);
  }

 private:
  std::optional<std::filesystem::path> path_;
  int lock_ = -1;
  bool busy_ = false;
};

GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries)
    if (value != nullptr) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// One frame of a PipeWire stream, in shared memory, as RGBA.
class FrameReader {
 public:
  static std::expected<Image, WindowServerError> read(int fd, std::uint32_t node) {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    FrameReader reader;
    return reader.run(fd, node);
  }

 private:
  FrameReader() = default;
  ~FrameReader() {
    if (loop_ != nullptr) {
      pw_thread_loop_lock(loop_);
      if (stream_ != nullptr) pw_stream_destroy(stream_);
      if (core_ != nullptr) pw_core_disconnect(core_);
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
      if (context_ != nullptr) pw_context_destroy(context_);
      pw_thread_loop_destroy(loop_);
    }
  }

  std::expected<Image, WindowServerError> run(int fd, std::uint32_t node) {
    loop_ = pw_thread_loop_new("kestrin-screencast", nullptr);
    if (loop_ == nullptr) {
      ::close(fd);
      return std::unexpected(WindowServerError::failed);
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
      ::close(fd);
      return std::unexpected(WindowServerError::failed);
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns the descriptor from here
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return std::unexpected(WindowServerError::failed);
    }
    stream_ = pw_stream_new(core_, "kestrin-screencast",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return std::unexpected(WindowServerError::failed);
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &FrameReader::state_changed;
      e.param_changed = &FrameReader::param_changed;
      e.process = &FrameReader::process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default{1280, 800}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{60, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                          1) < 0) {
      pw_thread_loop_unlock(loop_);
      return std::unexpected(WindowServerError::failed);
    }
    const auto until = std::chrono::steady_clock::now() + kFrameWait;
    while (!image_ && !failed_ && std::chrono::steady_clock::now() < until) pw_thread_loop_timed_wait(loop_, 1);
    pw_thread_loop_unlock(loop_);
    if (!image_) return std::unexpected(WindowServerError::failed);
    return std::move(*image_);
  }

  static void state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<FrameReader*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      self->failed_ = true;
      pw_thread_loop_signal(self->loop_, false);
    }
  }

  static void param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<FrameReader*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw format{};
    if (spa_format_video_raw_parse(param, &format) < 0) return;
    self->format_ = format;
    // Shared memory only: mapped by the stream, read on the CPU.
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(self->stream_, params, 1);
  }

  static void process(void* data) {
    auto* self = static_cast<FrameReader*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    if (!self->image_ && self->format_) self->copy(*b->buffer);
    pw_stream_queue_buffer(self->stream_, b);
    if (self->image_) pw_thread_loop_signal(self->loop_, false);
  }

  void copy(const spa_buffer& buffer) {
    if (buffer.n_datas < 1) return;
    const spa_data& d = buffer.datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return;
    if (auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header))))
      if ((header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return;
    const std::uint32_t width = format_->size.width;
    const std::uint32_t height = format_->size.height;
    const std::uint32_t stride = d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride) : width * 4;
    const std::uint64_t needed = std::uint64_t{d.chunk->offset} + std::uint64_t{stride} * height;
    if (width == 0 || height == 0 || stride < width * 4 || needed > d.maxsize) return;
    const bool red_first = format_->format == SPA_VIDEO_FORMAT_RGBx || format_->format == SPA_VIDEO_FORMAT_RGBA;
    const bool opaque = format_->format == SPA_VIDEO_FORMAT_RGBx || format_->format == SPA_VIDEO_FORMAT_BGRx;
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.resize(std::size_t{width} * height * 4);
    const auto* src = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = src + std::size_t{y} * stride;
      std::uint8_t* out = image.rgba.data() + std::size_t{y} * width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = row + std::size_t{x} * 4;
        out[x * 4 + 0] = red_first ? p[0] : p[2];
        out[x * 4 + 1] = p[1];
        out[x * 4 + 2] = red_first ? p[2] : p[0];
        out[x * 4 + 3] = opaque ? 255 : p[3];
      }
    }
    image_ = std::move(image);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::optional<spa_video_info_raw> format_;
  std::optional<Image> image_;
  bool failed_ = false;
};

}  // namespace

bool screencast_offered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool may_start = false;
  if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP"); desktop != nullptr && *desktop != '\0') {
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (names != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name))
        if (std::string_view(name) == kPortalName) may_start = true;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, "AvailableSourceTypes"), G_VARIANT_TYPE("(v)"),
      may_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool monitors =
      g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && (g_variant_get_uint32(value) & kMonitorSource) != 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return monitors;
}

std::optional<std::filesystem::path> screencast_token_file() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && std::filesystem::path(state).is_absolute())
    return std::filesystem::path(state) / "kestrin" / "screencast-restore-token";
  if (const char* home = std::getenv("HOME"); home != nullptr && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / ".local" / "state" / "kestrin" / "screencast-restore-token";
  return std::nullopt;
}

namespace {

// The session's handle, from CreateSession; false when the portal gave none.
// `wait` as Session::request takes it.
bool create_session(Session& session, std::optional<std::chrono::seconds> wait, std::stop_token stop = {}) {
  const std::string create_token = next_token("create");
  auto created = session.request(
      "CreateSession", create_token,
      g_variant_new("(@a{sv})",
                    options({{"handle_token", g_variant_new_string(create_token.c_str())},
                             {"session_handle_token", g_variant_new_string(next_token("session").c_str())}})),
      wait, std::move(stop));
  if (!created) return false;
  const gchar* handle = nullptr;
  if (*created != nullptr && (g_variant_lookup(*created, "session_handle", "&s", &handle) ||
                              g_variant_lookup(*created, "session_handle", "&o", &handle)))
    session.set_handle(handle);
  if (*created != nullptr) g_variant_unref(*created);
  return !session.handle().empty() && g_variant_is_object_path(session.handle().c_str());
}

// SelectSources: one monitor, kept until the user revokes it, restored from
// `token` when given.
bool select_monitor(Session& session, const std::string& token, std::optional<std::chrono::seconds> wait,
                    std::stop_token stop = {}) {
  const std::string select_token = next_token("select");
  auto selected = session.request(
      "SelectSources", select_token,
      g_variant_new("(o@a{sv})", session.handle().c_str(),
                    options({{"handle_token", g_variant_new_string(select_token.c_str())},
                             {"types", g_variant_new_uint32(kMonitorSource)},
                             {"multiple", g_variant_new_boolean(FALSE)},
                             {"persist_mode", g_variant_new_uint32(kPersistUntilRevoked)},
                             {"restore_token", token.empty() ? nullptr : g_variant_new_string(token.c_str())}})),
      wait, std::move(stop));
  if (!selected) return false;
  if (*selected != nullptr) g_variant_unref(*selected);
  return true;
}

std::expected<GVariant*, Session::Refusal> start(Session& session, std::optional<std::chrono::seconds> wait,
                                                 std::stop_token stop = {}) {
  const std::string start_token = next_token("start");
  return session.request("Start", start_token,
                         g_variant_new("(os@a{sv})", session.handle().c_str(), "",
                                       options({{"handle_token", g_variant_new_string(start_token.c_str())}})),
                         wait, std::move(stop));
}

// The restore token of Start's results, when a printable one came.
std::string restore_token(GVariant* started) {
  const gchar* token = nullptr;
  if (started == nullptr || !g_variant_lookup(started, "restore_token", "&s", &token)) return {};
  return printable_token(token) ? std::string(token) : std::string();
}

}  // namespace

bool screencast_allowed(const std::optional<std::filesystem::path>& token_file) {
  TokenFile tokens(token_file, TokenFile::Hold::look);
  return tokens.busy() || !tokens.read().empty();
}

ConsentAnswer screencast_consent(const std::optional<std::filesystem::path>& token_file, std::stop_token stop) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return ConsentAnswer::failed;
  Session session(bus);
  // A fresh question: a token kept from before is not handed over, so the
  // desktop asks whatever it holds. The user's answer is what the caller
  // waits for, however long a busy desktop takes to come to the question.
  if (!create_session(session, std::nullopt, stop) || !select_monitor(session, {}, std::nullopt, stop))
    return ConsentAnswer::failed;
  auto started = start(session, std::nullopt, stop);
  if (!started) return started.error() == Session::Refusal::cancelled ? ConsentAnswer::declined : ConsentAnswer::failed;
  const std::string token = restore_token(*started);
  if (*started != nullptr) g_variant_unref(*started);
  if (token.empty()) return ConsentAnswer::not_kept;
  TokenFile(token_file).write(token);
  return ConsentAnswer::granted;
}

std::expected<MonitorPicture, WindowServerError> screencast_picture(
    const std::optional<std::filesystem::path>& token_file) {
  std::uint32_t node = 0;
  std::optional<ScreenRect> place;
  std::optional<Session> session;
  {
    TokenFile tokens(token_file);
    const std::string stored = tokens.read();
    // Never a question here: the user is asked where the permission is.
    if (stored.empty()) return std::unexpected(WindowServerError::not_allowed);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return std::unexpected(WindowServerError::not_offered);
    session.emplace(bus);
    if (!create_session(*session, kAnswerWait)) return std::unexpected(WindowServerError::failed);
    // The portal takes the token once: it is off the file before it goes.
    tokens.clear();
    if (!select_monitor(*session, stored, kAnswerWait)) return std::unexpected(WindowServerError::not_allowed);
    // A token the desktop no longer honours brings its question instead of
    // the share: the question goes with the session, and no token is left
    // to bring it again.
    auto started = start(*session, kAnswerWait);
    if (!started) return std::unexpected(WindowServerError::not_allowed);
    if (const auto token = restore_token(*started); !token.empty()) tokens.write(token);
    GVariant* streams =
        *started != nullptr ? g_variant_lookup_value(*started, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
    bool found = false;
    if (streams != nullptr && g_variant_n_children(streams) > 0) {
      GVariant* props = nullptr;
      g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
      found = true;
      gint32 x = 0, y = 0, w = 0, h = 0;
      if (g_variant_lookup(props, "position", "(ii)", &x, &y) && g_variant_lookup(props, "size", "(ii)", &w, &h) &&
          w > 0 && h > 0)
        place = ScreenRect{x, y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      g_variant_unref(props);
    }
    if (streams != nullptr) g_variant_unref(streams);
    if (*started != nullptr) g_variant_unref(*started);
    if (!found) return std::unexpected(WindowServerError::failed);
  }

  GUnixFDList* fds = nullptr;
  GVariant* remote = g_dbus_connection_call_with_unix_fd_list_sync(
      session->bus(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", session->handle().c_str(), options({})), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, nullptr);
  if (remote == nullptr) return std::unexpected(WindowServerError::failed);
  gint32 index = -1;
  g_variant_get(remote, "(h)", &index);
  g_variant_unref(remote);
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;  // a duplicate of our own
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return std::unexpected(WindowServerError::failed);
  auto image = FrameReader::read(fd, node);
  if (!image) return std::unexpected(image.error());
  return MonitorPicture{std::move(*image), place};
}

}  // namespace platform::wayland
