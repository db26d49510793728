/*
 * Carries an HTTP request to a reply or a classified failure, with libcurl doing the transfer.
 * send() consults the calling thread's request watch and hands over to transfer(), which checks
 * the method and then loops once per redirect hop: check the address, set up a new curl handle,
 * run it, read the result. The curl callbacks fill a Transfer and note there why they aborted, and
 * transfer() reads those notes before curl's own error code. Cookies outlive a request in the
 * client's Session, which each handle attaches to when there is one.
 */
#include "Utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "Utils/redact.h"
#include "Utils/request_watch.h"
#include "Utils/text.h"

namespace kestrelvane {

namespace {

// Runs curl_global_init once per process, however many clients are built and on whichever threads.
// The HttpClient constructor calls it before it creates a Session.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Starts null so that the destructor also works when curl_url_get failed and filled nothing;
// curl_free ignores null.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// What the callbacks gather during one hop. A callback can only tell curl to abort, so too_large
// and stopped keep the reason for transfer() to read afterwards.
struct Transfer {
  std::string body;
  HttpHeaders headers;
  std::size_t max_body = 0;
  bool too_large = false;
  const RequestWatch* watch = nullptr;
  bool stopped = false;
};

// curl asks now and then during a transfer (about once a second while it waits):
// a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->watch && requests_stopped()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// curl takes a return value other than len as a write error and ends the transfer. The test comes
// before the append, so body never grows past max_body; a body of exactly max_body bytes is still
// accepted.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// curl calls this once per complete header line. Lines without a colon, such as the blank one that
// ends the headers, are passed over. The full size is returned for them too, because another count
// would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new reply (after 100 Continue or a redirect) starts here
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Sorts curl's codes into the groups a caller can act on; a code not listed becomes Other.
// transfer() asks only after ruling out the aborts its own callbacks caused.
TransportError classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Timeout;
    case CURLE_COULDNT_CONNECT:
      return TransportError::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Tls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportError::Interrupted;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportError::InvalidRequest;
    default:
      return TransportError::Other;
  }
}

HttpResponse failure(TransportError kind, std::string_view text) {
  HttpResponse r;
  r.transport = kind;
  r.error = redact(text);
  return r;
}

// Scheme and host of an absolute address; nothing when it cannot be read.
std::optional<std::pair<std::string, std::string>> scheme_and_host(const std::string& url) {
  // With no flags set, curl_url_set refuses an address without a scheme instead of guessing one.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return std::nullopt;
  return std::make_pair(lower_text(scheme.p), std::string(host.p));
}

}  // namespace

std::string_view transport_error_name(TransportError e) {
  switch (e) {
    case TransportError::None: return "none";
    case TransportError::Timeout: return "timeout";
    case TransportError::Connect: return "connect";
    case TransportError::Resolve: return "resolve";
    case TransportError::Tls: return "tls";
    case TransportError::Interrupted: return "interrupted";
    case TransportError::InvalidRequest: return "invalid_request";
    case TransportError::Other: return "other";
    case TransportError::Cancelled: return "cancelled";
  }
  return "other";
}

std::string failure_words(const HttpResponse& reply) {
  switch (reply.transport) {
    case TransportError::None:
      return reply.ok() ? std::string() : "HTTP " + std::to_string(reply.status);
    case TransportError::Timeout: return "no answer in time (time-out)";
    case TransportError::Connect: return "connection refused or unreachable";
    case TransportError::Resolve: return "host name not found";
    case TransportError::Tls: return "secure connection (TLS) failed";
    case TransportError::Interrupted: return "connection cut";
    case TransportError::InvalidRequest: return "address refused";
    case TransportError::Cancelled: return "stopped";
    case TransportError::Other: break;
  }
  return "network error";
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps bytes above 127 positive, as isalnum and the table lookup need: the two
  // UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string encode_params(const HttpParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Even a pair with empty name and value adds "=", so out is non-empty from the second pair on
    // and no separator is lost.
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

// Judges the text alone and looks up no name, so a host name that merely resolves to a loopback
// address does not count.
bool is_loopback_host(std::string_view host) {
  std::string h = lower_text(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

// An empty result means accepted. Only `scheme` is lower-cased here, so the two expected schemes
// must be passed in lower case.
std::optional<std::string> check_peer_address(std::string_view scheme, std::string_view host,
                                              std::string_view secure_scheme, std::string_view plain_scheme) {
  std::string s = lower_text(scheme);
  if (s == secure_scheme) {
    if (host.empty()) return std::string("address has no host");
    return std::nullopt;
  }
  if (s == plain_scheme) {
    if (is_loopback_host(host)) return std::nullopt;
    return fmt::format("plain {} is accepted only for loopback hosts, not {}", plain_scheme, host);
  }
  return fmt::format("unsupported scheme '{}' (expected {})", scheme, secure_scheme);
}

bool HttpResponse::connection_failed() const {
  return transport == TransportError::Connect || transport == TransportError::Resolve ||
         transport == TransportError::Tls || transport == TransportError::Interrupted;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = lower_text(name);
  for (const auto& [k, v] : headers)
    if (lower_text(k) == want) return v;
  return std::nullopt;
}

std::optional<Json> HttpResponse::json() const {
  // The last argument turns exceptions off, so a parse error, an empty body included, yields a
  // discarded value instead.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string HttpResponse::describe(std::size_t max_body) const {
  // error was already redacted when failure() built the reply; the body in the other branch is raw
  // and is redacted below.
  if (!transport_ok()) return fmt::format("{}: {}", transport_error_name(transport), error);
  std::string_view b(body);
  if (b.size() > max_body) b = b.substr(0, max_body);
  return redact(fmt::format("HTTP {}: {}", status, b));
}

HttpRequest& HttpRequest::json(const Json& value) {
  body = value.dump();
  content_type = "application/json";
  return *this;
}

HttpRequest& HttpRequest::form(const HttpParams& fields) {
  body = encode_params(fields);
  content_type = "application/x-www-form-urlencoded";
  return *this;
}

// The cookie jar shared by the requests of one client.
struct HttpClient::Session {
  CURLSH* share = nullptr;
  std::mutex mutex;

  // curl calls the two static functions around its use of the shared cookies and passes `this`
  // back as user. A Session must therefore keep its address, which holding it by unique_ptr
  // ensures.
  Session() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  // This body runs before the mutex member is destroyed, so curl can still take the lock while it
  // cleans up.
  ~Session() { curl_share_cleanup(share); }
  // One mutex serves whatever data curl names, so the kind and access arguments are ignored.
  static void lock(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<Session*>(user)->mutex.lock();
  }
  static void unlock(CURL*, curl_lock_data, void* user) { static_cast<Session*>(user)->mutex.unlock(); }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  if (options_.cookie_session) session_ = std::make_unique<Session>();
}

// Defined here because destroying session_ needs the complete Session type, which the header only
// declares.
HttpClient::~HttpClient() = default;

void HttpClient::clear_cookies() {
  if (!session_) return;
  // The cookies belong to the share, so a short-lived handle attached to it is enough to erase
  // them; no request is sent.
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return;
  curl_easy_setopt(h.get(), CURLOPT_SHARE, session_->share);
  curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, "ALL");
}

// A watch hears one on_request and one on_reply per call, however many redirects transfer()
// follows, and on_reply also comes for a failed reply. A request stopped before sending reaches
// neither callback.
HttpResponse HttpClient::send(const HttpRequest& request) const {
  const RequestWatch* watch = current_request_watch();
  if (!watch) return transfer(request, nullptr);
  if (requests_stopped()) return failure(TransportError::Cancelled, "stopped before sending");
  // The watch's callbacks are the caller's code: nothing they throw leaves send().
  const auto tell = [](const auto& callback, const auto&... args) {
    try {
      if (callback) callback(args...);
    } catch (const std::exception&) {
    }
  };
  tell(watch->on_request, request);
  HttpResponse reply = transfer(request, watch);
  tell(watch->on_reply, request, reply);
  return reply;
}

HttpResponse HttpClient::transfer(const HttpRequest& request, const RequestWatch* watch) const {
  static const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  std::string method = upper_text(request.method);
  if (std::find(methods.begin(), methods.end(), method) == methods.end())
    return failure(TransportError::InvalidRequest, fmt::format("unsupported method '{}'", request.method));

  std::string url = request.url;
  if (!request.query.empty()) {
    // A url ending in "/p?a=1" with the query pair b=2 becomes "/p?a=1&b=2".
    url += (url.find('?') == std::string::npos) ? '?' : '&';
    url += encode_params(request.query);
  }
  std::string body = request.body;
  // One deadline covers all hops, so a chain of redirects cannot stretch the caller's time-out.
  // The steady clock keeps it unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;

  for (int hop = 0;; ++hop) {
    // Checked again on each hop, so a redirect from https to plain http on a non-loopback host is
    // refused like a first address would be.
    auto parts = scheme_and_host(url);
    if (!parts) return failure(TransportError::InvalidRequest, fmt::format("malformed address: {}", url));
    if (auto refused = check_peer_address(parts->first, parts->second, "https", "http"))
      return failure(TransportError::InvalidRequest, *refused);

    // The cast drops fractions, so less than 1 ms left counts as 0 and fails here. That matters
    // because curl reads a time-out of 0 as no limit. A request whose own timeout is zero or
    // negative ends here too, on its first hop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure(TransportError::Timeout, "request timed out while following redirects");

    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return failure(TransportError::Other, "could not create a transfer handle");
    CURL* c = h.get();
    Transfer t;
    t.max_body = options_.max_body_bytes;
    t.watch = watch;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its time-outs, which would not suit requests running on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl require that the certificate names the host being contacted.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl must not follow redirects itself, or the address check at the top of the loop would
    // miss the later hops.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Connecting may take at most 10 seconds of the time left: with 30000 ms left the limit is
    // 10000, with 4000 left it is 4000.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left.count(), 10000)));
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // curl leaves the progress callback uncalled until NOPROGRESS is set to 0, so without that
    // line a stop could not cut a transfer in flight.
    if (watch) {
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (session_) {
      curl_easy_setopt(c, CURLOPT_SHARE, session_->share);
      curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    }

    // A GET carries no body, even when request.body is set.
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // POSTFIELDS below makes curl use POST; CUSTOMREQUEST replaces just the method word, so PUT
      // and PATCH send their bodies by the same route. These three set the body even when it is
      // empty, while DELETE does so only when it has one.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
        // The explicit size lets a body with zero bytes inside go out whole.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // curl keeps this pointer without copying, so body must stay unchanged until
        // curl_easy_perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      }
    }

    curl_slist* raw = nullptr;
    // A Content-Type among the caller's headers, in any letter case, wins over
    // request.content_type, so the header is not sent twice.
    bool type_given = false;
    for (const auto& [k, v] : request.headers) {
      raw = curl_slist_append(raw, fmt::format("{}: {}", k, v).c_str());
      type_given = type_given || lower_text(k) == "content-type";
    }
    // Also without a body: some peers refuse a request that names no type.
    if (!request.content_type.empty() && !type_given)
      raw = curl_slist_append(raw, fmt::format("Content-Type: {}", request.content_type).c_str());
    // A name with nothing after the colon removes curl's own header, so curl does not wait for a
    // "100 Continue" before sending a larger body.
    raw = curl_slist_append(raw, "Expect:");
    // curl uses the list without copying it; this owner keeps it alive through the transfer and
    // frees it on each return path.
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // The callbacks' notes come before classify(): a stop would otherwise show as Other, and an
      // oversized reply as a bare write error.
      if (t.stopped) return failure(TransportError::Cancelled, "stopped in flight");
      if (t.too_large)
        return failure(TransportError::Interrupted,
                       fmt::format("reply larger than {} bytes", options_.max_body_bytes));
      // curl does not fill errbuf for every failure, which is why it starts zeroed and the general
      // text for the code stands in.
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return failure(classify(rc), text);
    }

    HttpResponse r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t.body);
    r.headers = std::move(t.headers);

    // Points into memory owned by the curl handle, so it is copied into url before the handle goes
    // away at the end of this pass.
    char* next = nullptr;
    bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    // A redirect status without a target is returned to the caller as an ordinary reply.
    if (!request.follow_redirects || !redirect || curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr)
      return r;
    // hop counts from 0, so up to five redirects are followed, six requests in all; a sixth
    // redirect fails.
    if (hop >= 5) return failure(TransportError::Other, "too many redirects");
    // The new address replaces the old one whole, and request.query is not appended again.
    url = next;
    // 303 turns whatever method was used into GET, while 301 and 302 do so only for POST. 307 and
    // 308 repeat the same method and body.
    if (r.status == 303 || ((r.status == 301 || r.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
  }
}

namespace {

// The request the helpers below send (a body is added by the caller).
HttpRequest request_of(std::string method, std::string url, HttpHeaders headers, std::chrono::milliseconds timeout,
                       HttpParams query = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.timeout = timeout;
  return r;
}

}  // namespace

HttpResponse HttpClient::get(std::string url, HttpParams query, HttpHeaders headers,
                             std::chrono::milliseconds timeout) const {
  return send(request_of("GET", std::move(url), std::move(headers), timeout, std::move(query)));
}

HttpResponse HttpClient::post_json(std::string url, const Json& body, HttpHeaders headers,
                                   std::chrono::milliseconds timeout) const {
  // json() returns a reference to the temporary request, which lives until send() has returned;
  // form() below works the same way.
  return send(request_of("POST", std::move(url), std::move(headers), timeout).json(body));
}

HttpResponse HttpClient::post_form(std::string url, const HttpParams& fields, HttpHeaders headers,
                                   std::chrono::milliseconds timeout) const {
  return send(request_of("POST", std::move(url), std::move(headers), timeout).form(fields));
}

HttpResponse HttpClient::put_json(std::string url, const Json& body, HttpHeaders headers,
                                  std::chrono::milliseconds timeout) const {
  return send(request_of("PUT", std::move(url), std::move(headers), timeout).json(body));
}

HttpResponse HttpClient::del(std::string url, HttpParams query, HttpHeaders headers,
                             std::chrono::milliseconds timeout) const {
  // Arguments travel in the query and no body is set, so transfer() changes just the method word.
  return send(request_of("DELETE", std::move(url), std::move(headers), timeout, std::move(query)));
}

}  // namespace kestrelvane
