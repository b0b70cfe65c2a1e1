#pragma once
// What every HTTP client of the program shares: libcurl's one-time set-up,
// the reason phrases of status codes, and `HttpRequest`, the one way a
// request is set up.
//
// `HttpRequest` holds one libcurl handle and the options every client gets:
// only http and https, no signals, the error text kept, TLS peer and host
// verification on, and no "Expect: 100-continue" round trip before a body.
// A client adds what is its own (method, headers, a body or a multipart
// form, time limits, redirects, its callbacks), then runs the request with
// `perform`, or takes `prepare()`'s handle into a multi handle of its own.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// Initialises libcurl once for the whole program.
void ensure_curl_initialised();

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

// Why a request did not run to its end: it could not be set up (a header
// with a line break, no memory), the transfer failed (`curl` holds
// libcurl's code), or the caller's stop ended it.
struct HttpError {
  enum class Kind { Setup, Transfer, Stopped };
  Kind kind;
  CURLcode curl = CURLE_OK;
  std::string text;  // libcurl's or the set-up's words; "cancelled" when stopped
  [[nodiscard]] const std::string& display() const { return text; }
};

class HttpRequest {
 public:
  using DataCallback = std::size_t (*)(char* data, std::size_t size, std::size_t count, void* user);
  using ProgressCallback = int (*)(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
                                   curl_off_t ul_now);
  // Asked while `perform` waits; true ends the request.
  using Stop = std::function<bool()>;

  // A request for `url` (GET until a method or a body says otherwise); the
  // failure is libcurl's handle not being made.
  static std::expected<HttpRequest, HttpError> create(std::string url);

  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  // "GET" (the default), "HEAD" (no body is read), "POST", or any other verb.
  HttpRequest& method(std::string verb);
  // The request's body, kept by the request; a GET with a body is sent as
  // a POST unless `method` names another verb.
  HttpRequest& body(std::string bytes);
  // One header; an empty value sends the header empty ("Name;" to libcurl).
  // A name or value holding a line break fails `prepare`.
  HttpRequest& header(std::string_view name, std::string_view value);
  // A multipart form (the request becomes a POST): a text field, and a file
  // field with its content, file name and content type.
  HttpRequest& form_text(std::string name, std::string value);
  HttpRequest& form_file(std::string name, std::string content, std::string filename, std::string mime_type);

  HttpRequest& connect_timeout(std::chrono::milliseconds limit);
  // The whole request, connecting included.
  HttpRequest& total_timeout(std::chrono::milliseconds limit);
  // Ends a transfer that stays below one byte per second for `limit`.
  HttpRequest& stall_limit(std::chrono::seconds limit);
  // TCP keep-alive probes after `idle` and every `idle` after that.
  HttpRequest& keep_alive(std::chrono::seconds idle);
  // Connections (and name look-ups) shared with other requests.
  HttpRequest& share(CURLSH* share, long max_connections);
  // Follows up to `max` redirects, to https addresses only.
  HttpRequest& follow_redirects(long max);
  HttpRequest& user_agent(std::string agent);

  HttpRequest& on_body(DataCallback callback, void* user);
  HttpRequest& on_header(DataCallback callback, void* user);
  HttpRequest& on_progress(ProgressCallback callback, void* user);

  // Applies everything to the handle and returns it (for a multi handle or
  // `curl_easy_getinfo`); the request keeps owning it. Fails for a header
  // with a line break or a form libcurl cannot build.
  [[nodiscard]] std::expected<CURL*, HttpError> prepare();

  // Runs the request on the calling thread and answers its status code.
  // With `stop`, `stop` is asked before the start and about every `poll`
  // while the request waits; true ends it (`HttpError::Kind::Stopped`).
  [[nodiscard]] std::expected<long, HttpError> perform(const Stop& stop = {},
                                                       std::chrono::milliseconds poll = std::chrono::milliseconds(25));

  // libcurl's words for a failure of this request: the error buffer's text,
  // else the code's own description.
  [[nodiscard]] std::string error_text(CURLcode code) const;

  [[nodiscard]] const std::string& url() const;

 private:
  struct State;
  explicit HttpRequest(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kestrin
