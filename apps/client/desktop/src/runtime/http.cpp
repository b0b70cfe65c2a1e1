#include "kestrin/runtime/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

namespace kestrin {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- HttpRequest ---------------------------------------------------------------------

struct HttpRequest::State {
  struct FormPart {
    std::string name;
    std::string content;
    std::optional<std::string> filename;
    std::optional<std::string> mime_type;
  };

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string url;
  std::optional<std::string> method;
  std::optional<std::string> body;
  std::vector<std::string> header_lines;
  std::optional<std::string> invalid_header;
  std::vector<FormPart> form;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::seconds> stall_limit;
  std::optional<std::chrono::seconds> keep_alive;
  CURLSH* share = nullptr;
  long max_connections = 0;
  std::optional<long> max_redirects;
  std::optional<std::string> user_agent;
  DataCallback on_body = nullptr;
  void* body_user = nullptr;
  DataCallback on_header = nullptr;
  void* header_user = nullptr;
  ProgressCallback on_progress = nullptr;
  void* progress_user = nullptr;

  ~State() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (mime != nullptr) curl_mime_free(mime);
  }
};

namespace {

std::size_t discard_data(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

HttpError setup_error(std::string text) {
  return HttpError{HttpError::Kind::Setup, CURLE_OK, std::move(text)};
}

HttpError stopped() {
  return HttpError{HttpError::Kind::Stopped, CURLE_OK, "cancelled"};
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

HttpRequest::HttpRequest(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

std::expected<HttpRequest, HttpError> HttpRequest::create(std::string url) {
  ensure_curl_initialised();
  auto state = std::make_unique<State>();
  state->easy = curl_easy_init();
  if (state->easy == nullptr) return std::unexpected(setup_error("the HTTP client could not start"));
  state->url = std::move(url);
  return HttpRequest(std::move(state));
}

HttpRequest& HttpRequest::method(std::string verb) {
  s_->method = std::move(verb);
  return *this;
}

HttpRequest& HttpRequest::body(std::string bytes) {
  s_->body = std::move(bytes);
  return *this;
}

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
  if (has_line_break(name) || has_line_break(value)) {
    s_->invalid_header = std::string(name);
    return *this;
  }
  s_->header_lines.push_back(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  return *this;
}

HttpRequest& HttpRequest::form_text(std::string name, std::string value) {
  s_->form.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
  return *this;
}

HttpRequest& HttpRequest::form_file(std::string name, std::string content, std::string filename,
                                    std::string mime_type) {
  s_->form.push_back({std::move(name), std::move(content), std::move(filename), std::move(mime_type)});
  return *this;
}

HttpRequest& HttpRequest::connect_timeout(std::chrono::milliseconds limit) {
  s_->connect_timeout = limit;
  return *this;
}

HttpRequest& HttpRequest::total_timeout(std::chrono::milliseconds limit) {
  s_->total_timeout = limit;
  return *this;
}

HttpRequest& HttpRequest::stall_limit(std::chrono::seconds limit) {
  s_->stall_limit = limit;
  return *this;
}

HttpRequest& HttpRequest::keep_alive(std::chrono::seconds idle) {
  s_->keep_alive = idle;
  return *this;
}

HttpRequest& HttpRequest::share(CURLSH* share, long max_connections) {
  s_->share = share;
  s_->max_connections = max_connections;
  return *this;
}

HttpRequest& HttpRequest::follow_redirects(long max) {
  s_->max_redirects = max;
  return *this;
}

HttpRequest& HttpRequest::user_agent(std::string agent) {
  s_->user_agent = std::move(agent);
  return *this;
}

HttpRequest& HttpRequest::on_body(DataCallback callback, void* user) {
  s_->on_body = callback;
  s_->body_user = user;
  return *this;
}

HttpRequest& HttpRequest::on_header(DataCallback callback, void* user) {
  s_->on_header = callback;
  s_->header_user = user;
  return *this;
}

HttpRequest& HttpRequest::on_progress(ProgressCallback callback, void* user) {
  s_->on_progress = callback;
  s_->progress_user = user;
  return *this;
}

std::expected<CURL*, HttpError> HttpRequest::prepare() {
  State& s = *s_;
  if (s.invalid_header)
    return std::unexpected(setup_error(fmt::format("the header {} holds a line break", *s.invalid_header)));
  CURL* h = s.easy;
  curl_easy_reset(h);
  s.errbuf[0] = '\0';
  if (s.headers != nullptr) curl_slist_free_all(std::exchange(s.headers, nullptr));
  if (s.mime != nullptr) curl_mime_free(std::exchange(s.mime, nullptr));

  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  const bool post = s.method == "POST";
  if (!s.form.empty()) {
    s.mime = curl_mime_init(h);
    if (s.mime == nullptr) return std::unexpected(setup_error("the form could not be built"));
    for (const auto& part : s.form) {
      curl_mimepart* p = curl_mime_addpart(s.mime);
      if (p == nullptr || curl_mime_name(p, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(p, part.content.data(), part.content.size()) != CURLE_OK ||
          (part.filename && curl_mime_filename(p, part.filename->c_str()) != CURLE_OK) ||
          (part.mime_type && curl_mime_type(p, part.mime_type->c_str()) != CURLE_OK))
        return std::unexpected(setup_error(fmt::format("the form field {} could not be built", part.name)));
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, s.mime);
    if (s.method && !post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.method->c_str());
  } else if (s.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (s.body || post) {
    const std::string_view bytes = s.body ? std::string_view(*s.body) : std::string_view("");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the body's size is set just above.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    if (s.method && !post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.method->c_str());
  } else if (!s.method || s.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.method->c_str());
  }

  for (const auto& line : s.header_lines) {
    curl_slist* next = curl_slist_append(s.headers, line.c_str());
    if (next == nullptr) return std::unexpected(setup_error("out of memory"));
    s.headers = next;
  }
  // No "Expect: 100-continue" round trip before a large body.
  curl_slist* next = curl_slist_append(s.headers, "Expect:");
  if (next == nullptr) return std::unexpected(setup_error("out of memory"));
  s.headers = next;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);

  if (s.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  if (s.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout->count()));
  if (s.stall_limit) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_limit->count()));
  }
  if (s.keep_alive) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keep_alive->count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keep_alive->count()));
  }
  if (s.share != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, s.share);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, s.max_connections);
  }
  if (s.max_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, *s.max_redirects);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (s.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent->c_str());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, s.on_body != nullptr ? s.on_body : &discard_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, s.body_user);
  if (s.on_header != nullptr) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, s.on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, s.header_user);
  }
  if (s.on_progress != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, s.on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, s.progress_user);
  }
  return h;
}

std::expected<long, HttpError> HttpRequest::perform(const Stop& stop, std::chrono::milliseconds poll) {
  if (stop && stop()) return std::unexpected(stopped());
  auto handle = prepare();
  if (!handle) return std::unexpected(handle.error());
  CURL* h = *handle;
  CURLcode rc = CURLE_OK;
  if (!stop) {
    rc = curl_easy_perform(h);
  } else {
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi) return std::unexpected(setup_error("out of memory"));
    curl_multi_add_handle(multi.get(), h);
    struct Detach {
      CURLM* m;
      CURL* e;
      ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};
    bool done = false;
    while (!done) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) return std::unexpected(setup_error(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (stop()) return std::unexpected(stopped());
      const CURLMcode pc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll.count()), nullptr);
      if (pc != CURLM_OK) return std::unexpected(setup_error(curl_multi_strerror(pc)));
    }
  }
  if (rc != CURLE_OK) return std::unexpected(HttpError{HttpError::Kind::Transfer, rc, error_text(rc)});
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string HttpRequest::error_text(CURLcode code) const {
  return s_->errbuf[0] != '\0' ? std::string(s_->errbuf) : std::string(curl_easy_strerror(code));
}

const std::string& HttpRequest::url() const {
  return s_->url;
}

namespace {
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}
}  // namespace

std::string status_text(long code) {
  return fmt::format("{} {}", code, reason_phrase(code));
}

}  // namespace kestrin
