/*
 * Sorts failed broker requests into three exception types, makes and checks order tags, and builds
 * the verdicts on failed attempts. reply_json() tests the transport, then the status, then the
 * body, so the type it throws tells how far the request got. is_network_failure() and
 * may_have_reached() read that back from the exception.
 */
#include "broker/broker_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#include "Utils/redact.h"
#include "Utils/text.h"

namespace kestrelvane {

namespace {

// The limit counts bytes before the dots, so a cut text is n + 3 bytes long.
std::string cut(std::string text, std::size_t n) {
  if (text.size() > n) {
    text.resize(n);
    text += "...";
  }
  return text;
}

}  // namespace

BrokerTransportError::BrokerTransportError(TransportError kind_, const std::string& what)
    : std::runtime_error(redact(what)), kind(kind_) {}

bool BrokerTransportError::may_have_reached() const {
  return kind == TransportError::Timeout || kind == TransportError::Interrupted || kind == TransportError::Other ||
         kind == TransportError::Cancelled;
}

// The base class is initialised first, so the message is built from body_ before it is moved into
// the member. Redaction precedes the cut, so it sees secrets whole.
BrokerHttpError::BrokerHttpError(long status_, std::string body_)
    : std::runtime_error("HTTP " + std::to_string(status_) + ": " + cut(redact(body_), 300)),
      status(status_),
      body(std::move(body_)) {}

BrokerApiError::BrokerApiError(const std::string& message, std::string code_, std::string kind_)
    : std::runtime_error(redact(message)), code(std::move(code_)), kind(std::move(kind_)) {}

Json reply_json(const HttpResponse& reply) {
  if (!reply.transport_ok()) {
    std::string what = reply.error.empty() ? std::string(transport_error_name(reply.transport)) : reply.error;
    throw BrokerTransportError(reply.transport, what);
  }
  if (reply.status < 200 || reply.status >= 300) throw BrokerHttpError(reply.status, reply.body);
  auto parsed = reply.json();
  if (!parsed) throw BrokerApiError("reply is not JSON: " + cut(redact(reply.body), 200));
  return *parsed;
}

std::string failure_text(const std::exception& e) { return lower_text(redact(e.what())); }

// A plain substring search: "rate" is also found in "separate". The needle must be lower case to
// match text from failure_text().
bool contains_word(std::string_view lower_haystack, std::string_view needle) {
  return lower_haystack.find(needle) != std::string_view::npos;
}

bool is_network_failure(const std::exception& e) { return dynamic_cast<const BrokerTransportError*>(&e) != nullptr; }

// Refusals in a reply, statuses below 500 and unrelated exceptions all give false.
bool may_have_reached(const std::exception& e) {
  if (auto* t = dynamic_cast<const BrokerTransportError*>(&e)) return t->may_have_reached();
  if (auto* h = dynamic_cast<const BrokerHttpError*>(&e)) return h->status >= 500;
  return false;
}

std::string new_order_tag(std::string_view prefix, int hex_digits) {
  if (hex_digits < 1 || hex_digits > 16) throw std::invalid_argument("an order tag has 1 to 16 hex digits");
  // Straight from the system's entropy: a generator's state would repeat in a
  // forked process, and two orders must never share a tag.
  std::random_device entropy;
  // Two 32-bit draws fill the 64 bits that 16 hex digits need.
  std::uint64_t bits = (std::uint64_t{entropy()} << 32) | entropy();
  // Four digits keep the low 16 bits. Sixteen skip the mask, since shifting a 64-bit value by 64
  // is undefined.
  if (hex_digits < 16) bits &= (std::uint64_t{1} << (4 * hex_digits)) - 1;
  return fmt::format("{}{:0{}x}", prefix, bits, hex_digits);
}

bool is_order_tag(std::string_view text, std::string_view prefix, int hex_digits) {
  // Testing for a positive count first keeps a negative one from turning into a huge size.
  return hex_digits > 0 && text.size() == prefix.size() + static_cast<std::size_t>(hex_digits) &&
         text.starts_with(prefix) && text.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

// The line is stored as given, so the triage must pass text that is already redacted.
CallVerdict CallVerdict::retry(std::string line, bool may_have_reached, LogLevel level) {
  CallVerdict v;
  v.action = Action::Retry;
  v.line = std::move(line);
  v.level = level;
  v.may_have_reached = may_have_reached;
  return v;
}

CallVerdict CallVerdict::give_up(std::string line, LogLevel level) {
  CallVerdict v;
  v.action = Action::GiveUp;
  v.line = std::move(line);
  v.level = level;
  return v;
}

CallVerdict CallVerdict::token_expired(std::string message, bool report, std::string line) {
  CallVerdict v;
  v.action = Action::TokenExpired;
  v.message = std::move(message);
  v.report = report;
  v.line = std::move(line);
  v.level = LogLevel::Critical;
  return v;
}

}  // namespace kestrelvane
