// The pieces every adapter's retrying wrapper (`_call`) is built from:
//   - the failures a request function throws (transport, HTTP status, refusal
//     in the reply), so that the adapter's triage can tell them apart;
//   - the verdict a triage gives for one failed attempt;
//   - CallSpec, which BaseBroker::_run_call turns into the shared attempt loop
//     (token check, rate slot, request, triage, back-off, "Max retries reached.").
//
// Orders are never sent twice by accident: a CallSpec marked as an order
// submission is not resent after a failure that may have reached the broker
// (time-out, cut connection, server error) unless its `find_order` looked in
// the broker's order book and did not find it.
//
// Every text here that can end up in a log has passed through redact().
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Utils/http_client.h"
#include "Utils/logging.h"
#include "Utils/text.h"
#include "Utils/value.h"

namespace kestrelvane {

// No HTTP reply came (time-out, refused, cut, TLS failure).
class BrokerTransportError : public std::runtime_error {
 public:
  BrokerTransportError(TransportError kind, const std::string& what);
  TransportError kind;
  // Time-out, connection cut after sending (a stopped request included), or an
  // unclassified failure: the broker may have acted on the request.
  bool may_have_reached() const;
};

// The broker answered with an HTTP status outside 2xx. what() is
// "HTTP <status>: <body, redacted, cut to 300 bytes>".
class BrokerHttpError : public std::runtime_error {
 public:
  BrokerHttpError(long status, std::string body);
  long status;
  std::string body;  // raw reply body: may hold secrets, redact() before logging it
};

// The broker answered but refused the request (an error code or text in the
// reply), or the reply could not be read. `kind` is the broker's error class
// where it has one ("TokenException"); `code` its error code as text.
class BrokerApiError : public std::runtime_error {
 public:
  explicit BrokerApiError(const std::string& message, std::string code = "", std::string kind = "");
  std::string code;
  std::string kind;
};

// The reply body as JSON. Throws BrokerTransportError for a transport failure,
// BrokerHttpError for a status outside 2xx, BrokerApiError when the body is
// not JSON.
Json reply_json(const HttpResponse& reply);

// Lower-cased text of a failure (for the adapters' word tests: "rate",
// "throttl", "session", ...), already redacted.
std::string failure_text(const std::exception& e);
bool contains_word(std::string_view lower_haystack, std::string_view needle);
// A transport failure (BrokerTransportError): the "time-out or connection
// failure of the HTTP layer" of every adapter's triage.
bool is_network_failure(const std::exception& e);
// Whether a failed request may still have been acted on by the broker: a
// transport failure that may have reached it, or an HTTP 5xx.
bool may_have_reached(const std::exception& e);

// A fresh client tag for one order request: `prefix` and `hex_digits` (1 to
// 16) random lower-case hex digits. Where the broker echoes the tag in its
// order book, a lost reply can be told apart from an order that never
// arrived. Any thread.
std::string new_order_tag(std::string_view prefix, int hex_digits);
// True for a text of that form.
bool is_order_tag(std::string_view text, std::string_view prefix, int hex_digits);

// The line of a request that failed on every attempt ("Max retries
// reached."). A retry is a warning; running out of them is an error, not
// critical: a network outage makes it routine for every read.
inline constexpr LogLevel RETRIES_EXHAUSTED_LEVEL = LogLevel::Error;

// What one failed attempt leads to.
struct CallVerdict {
  enum class Action {
    TokenExpired,  // throw TokenExpiredError(message) (after the expiry routine when `report`)
    Retry,         // log `line` at `level`, wait, next attempt
    GiveUp,        // log `line` at `level` (nothing when empty), result nothing
  };
  Action action = Action::GiveUp;
  std::string line;   // log text after "<prefix><context>] "; empty: no line
  LogLevel level = LogLevel::Error;
  std::string message;  // TokenExpired: the error's text
  bool report = false;  // TokenExpired: through _handle_token_expired (the handler is told)
  // Retry: the request may have reached the broker (see CallSpec::submits_order).
  bool may_have_reached = false;

  static CallVerdict retry(std::string line, bool may_have_reached, LogLevel level = LogLevel::Warning);
  static CallVerdict give_up(std::string line, LogLevel level = LogLevel::Error);
  // `line` (optional) is logged at CRITICAL before the error is thrown.
  static CallVerdict token_expired(std::string message, bool report = false, std::string line = "");
};

// Result of looking for an order whose reply was lost.
struct OrderLookup {
  enum class Outcome { Found, Absent, Unknown };
  Outcome outcome = Outcome::Unknown;
  Json reply;  // Found: what the wrapper returns in place of the lost reply

  static OrderLookup found(Json reply) { return {Outcome::Found, std::move(reply)}; }
  static OrderLookup absent() { return {Outcome::Absent, nullptr}; }
  static OrderLookup unknown() { return {Outcome::Unknown, nullptr}; }
};

struct CallSpec {
  // Every line begins with prefix + context + "] ": prefix "[ZerodhaBroker.",
  // context "place_order" -> "[ZerodhaBroker.place_order] ...".
  std::string prefix;
  std::string context;
  int max_retries = 3;
  double base_delay = 1.0;
  // Looks at a successful reply before it is returned (the adapter's
  // `_check_token_error`); throws TokenExpiredError (passed on unchanged) or
  // any other error (triaged). Optional.
  std::function<void(const Json& reply)> inspect;
  // The adapter's triage of one failed attempt (`attempt` counts from 1).
  // Never sees TokenExpiredError: that is always passed on. Required.
  std::function<CallVerdict(const std::exception& error, int attempt)> triage;
  // The request places an order: after a failure that may have reached the
  // broker it is never resent. `find_order` looks for it once: Found ends the
  // call with the found reply; Absent (a book may show an order seconds late),
  // Unknown, or no `find_order` end it with nothing and no refusal noted
  // (take_order_refusal empty): an outcome unknown, which the caller settles
  // from the book and the positions over time. Only a failure that provably
  // never reached the broker (a refused connection) is sent again.
  bool submits_order = false;
  std::function<OrderLookup()> find_order;
};

}  // namespace kestrelvane
