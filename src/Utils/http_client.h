// The one HTTP client of the system (libcurl underneath). Every outside peer
// that speaks HTTP (broker REST APIs, instrument downloads, login exchanges,
// Telegram) goes through it.
//
// Threads: an HttpClient may be shared; any thread may call send() and the
// helpers at the same time. Each request uses its own curl handle and blocks
// the calling thread until the reply, a failure or the time-out. The optional
// cookie session is shared by the requests of one client under its own lock.
// A request watch installed on the calling thread (Utils/request_watch.h) hears
// of each request and can stop them.
//
// Failures: send() never throws. A reply is either a transport failure
// (`transport` is not None: no HTTP status was received) or an HTTP status with
// its body, whatever the status. Texts in `error` have passed through redact().
//
// Safety: TLS peer and host verification are always on. Plain http is refused
// (TransportError::InvalidRequest) unless the host is loopback (127.0.0.0/8,
// ::1, localhost); only http and https are spoken; redirects are followed only
// when asked, and only to https (or loopback http).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

struct RequestWatch;

using HttpParams = std::vector<std::pair<std::string, std::string>>;
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class TransportError {
  None,
  Timeout,         // no complete reply within the time-out (the peer may still have acted on it)
  Connect,         // connection refused or unreachable
  Resolve,         // the host name did not resolve
  Tls,             // TLS handshake or certificate check failed
  Interrupted,     // connection cut or nothing received after sending (the peer may have acted)
  InvalidRequest,  // bad or refused address (plain http to a non-loopback host, other scheme), bad method
  Other,
  Cancelled,  // stopped by this thread's request watch: not sent, or cut in flight (the peer may have acted)
};

// "timeout", "connect", "resolve", "tls", "interrupted", "invalid_request", "other", "cancelled", "none".
std::string_view transport_error_name(TransportError e);

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, PATCH
  std::string url;             // absolute http(s) address; may already carry a query
  HttpParams query;            // appended to the address, each name and value percent-encoded
  HttpHeaders headers;
  std::string body;            // sent as it is (set content_type with it)
  std::string content_type;    // "Content-Type" header when not empty
  std::chrono::milliseconds timeout{10000};  // whole request, connect included; always bounded
  bool follow_redirects = false;

  // Body helpers: each sets body and content type.
  HttpRequest& json(const Json& value);       // application/json, compact JSON text
  HttpRequest& form(const HttpParams& fields);  // application/x-www-form-urlencoded, every value encoded
};

struct HttpResponse {
  TransportError transport = TransportError::None;
  std::string error;  // redacted description of a transport failure; empty otherwise
  long status = 0;    // HTTP status when transport is None
  std::string body;   // raw reply body (may hold secrets: redact() before logging it)
  HttpHeaders headers;  // reply headers, names as sent by the peer

  bool transport_ok() const { return transport == TransportError::None; }
  bool ok() const { return transport_ok() && status >= 200 && status < 300; }
  bool timed_out() const { return transport == TransportError::Timeout; }
  // Connect, Resolve, Tls or Interrupted: the peer could not be reached or the link broke.
  bool connection_failed() const;
  // First header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; nothing when it is not JSON.
  std::optional<Json> json() const;
  // One line for logs: the transport error, or "HTTP <status>: <body>" cut to
  // `max_body` bytes; redacted either way.
  std::string describe(std::size_t max_body = 500) const;
};

struct HttpClientOptions {
  // Keep cookies set by the peer and send them back on later requests of this client.
  bool cookie_session = false;
  std::string user_agent = "Kestrelvane/0.1";
  // A reply body larger than this ends the request as Interrupted.
  std::size_t max_body_bytes = 512u * 1024u * 1024u;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse send(const HttpRequest& request) const;

  HttpResponse get(std::string url, HttpParams query = {}, HttpHeaders headers = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  HttpResponse post_json(std::string url, const Json& body, HttpHeaders headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  HttpResponse post_form(std::string url, const HttpParams& fields, HttpHeaders headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  HttpResponse put_json(std::string url, const Json& body, HttpHeaders headers = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  HttpResponse del(std::string url, HttpParams query = {}, HttpHeaders headers = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Forgets every cookie of the session (no effect without a cookie session).
  void clear_cookies();

 private:
  struct Session;
  HttpResponse transfer(const HttpRequest& request, const RequestWatch* watch) const;

  HttpClientOptions options_;
  std::unique_ptr<Session> session_;
};

// How a request failed, in a few plain words for the user: "connection
// refused or unreachable", "no answer in time (time-out)", "HTTP 503" …;
// empty for a 2xx reply.
std::string failure_words(const HttpResponse& reply);

// Percent-encoding of one query or form value (RFC 3986 unreserved kept).
std::string url_encode(std::string_view text);
// "a=1&b=x%20y" from pairs, names and values encoded.
std::string encode_params(const HttpParams& params);

// Whether `host` (as in a URL, brackets allowed) is a loopback address or "localhost".
bool is_loopback_host(std::string_view host);

// Scheme policy shared with WsClient: `secure_scheme` ("https"/"wss") always,
// `plain_scheme` ("http"/"ws") only for a loopback host. Gives an error text when refused.
std::optional<std::string> check_peer_address(std::string_view scheme, std::string_view host,
                                              std::string_view secure_scheme, std::string_view plain_scheme);

}  // namespace kestrelvane
