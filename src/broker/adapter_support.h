// What every adapter shares: the frame of a public operation, the orders
// its derived operations place, the client tag of order requests, and the
// feed's shutdown (the frame of ws_disconnect and cleanup, the bounded socket
// close, the user's close report, the guarded tick normalisation). Lines go to
// the adapter's own logger under its class name, so they read as the
// adapter's; error texts in them are redacted.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/logging.h"
#include "Utils/redact.h"
#include "broker/BaseBroker.h"

namespace kestrelvane {

class WsClient;

// A public operation's frame: the body's value; TokenExpiredError passes; any
// other failure gives `fallback`, with ERROR "[<cls>.<op>] <error>".
template <typename T, typename Body>
T guarded_operation(const Logger& log, std::string_view cls, std::string_view op, const T& fallback, Body&& body) {
  try {
    return body();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("[{}.{}] {}", cls, op, redact(e.what()));
    return fallback;
  }
}

// A token-record time ("expires_at", "issued_at"): ISO 8601, Indian wall-clock
// time when it has no offset. Missing or empty gives nothing; unreadable text
// gives nothing with ERROR "Error parsing token <what>: <error>".
std::optional<DateTime> read_token_time(const Logger& log, const Json& value, std::string_view what);

// build_option_symbol and build_option_chain of an adapter with its own
// contract form: the strikes and expiry of the option contract helpers, each
// contract in `form`; contracts without a symbol dropped. Any failure gives
// nothing, with ERROR "[<cls>.build_option_symbol] <error>" (or
// "...build_option_chain...").
using ContractForm = std::function<std::optional<std::string>(const OptionParams&)>;
std::optional<std::string> option_symbol_in_form(const Logger& log, std::string_view cls, const ContractForm& form,
                                                 const std::string& underlying, double spot_price,
                                                 const std::string& option_type, int weeks_offset,
                                                 int lookback_strikes);
std::vector<std::string> option_chain_in_form(const Logger& log, std::string_view cls, const ContractForm& form,
                                              const std::string& underlying, double spot_price,
                                              const std::string& option_type, int weeks_offset, int itm, int otm);

// exit_position's order: a market order of the side opposite to `side`
// (absent: buy), in the adapter's codes.
OrderRequest exit_order_request(const BaseBroker& broker, const std::string& symbol, int qty,
                                std::optional<int> side);
// add_stoploss's order: `request` as a stop-loss market order, sell unless it
// names a side.
OrderRequest stoploss_order_request(const BaseBroker& broker, const OrderRequest& request);
// sell_at_current's order: a market sell of `qty`.
OrderRequest market_sell_request(const BaseBroker& broker, const std::string& symbol, int qty);

// A fresh tag per order request, "kv" and 12 hex digits: where the broker
// echoes a client tag in its order book, a lost reply can be told apart from
// an order that never arrived. Any thread.
std::string new_order_tag();
// True for a text of new_order_tag's form.
bool is_order_tag(std::string_view text);

// INFO "[<cls>] Starting WebSocket disconnect", the body, INFO "[<cls>]
// WebSocket disconnect completed"; whatever the body throws: WARNING
// "<failure_prefix><error>" and nothing more.
template <typename Body>
void feed_disconnect_step(const Logger& log, std::string_view cls, std::string_view failure_prefix, Body&& body) {
  try {
    log.info("[{}] Starting WebSocket disconnect", cls);
    body();
    log.info("[{}] WebSocket disconnect completed", cls);
  } catch (const std::exception& e) {
    log.warning("{}{}", failure_prefix, redact(e.what()));
  }
}

// The same with "[<cls>] Starting cleanup" and "[<cls>] Cleanup completed".
template <typename Body>
void feed_cleanup_step(const Logger& log, std::string_view cls, std::string_view failure_prefix, Body&& body) {
  try {
    log.info("[{}] Starting cleanup", cls);
    body();
    log.info("[{}] Cleanup completed", cls);
  } catch (const std::exception& e) {
    log.warning("{}{}", failure_prefix, redact(e.what()));
  }
}

// Closes the socket with a wait of at most 2 s (the client cuts the
// connection after it); false when that timed out. No socket, or a close that
// threw (WARNING "<error_prefix><error>"), counts as closed.
bool close_feed_socket(const Logger& log, const std::shared_ptr<WsClient>& ws, std::string_view error_prefix);

// on_close("disconnected by user") on the calling thread; a throwing callback:
// WARNING "[<cls>] Error in close callback: <error>". Nothing without a callback.
void report_closed_by_user(const Logger& log, const CloseCallback& on_close, std::string_view cls);

// normalize_tick's frame: nothing once `closed`; else `decode`'s tick. A
// failure gives nothing, with ERROR "[<cls>.normalize_tick] <error>" unless the
// feed closed meanwhile.
template <typename Decode>
std::optional<NormalizedTick> normalize_open_feed(const std::atomic<bool>& closed, const Logger& log,
                                                  std::string_view cls, Decode&& decode) {
  if (closed) return std::nullopt;
  try {
    return decode();
  } catch (const std::exception& e) {
    if (!closed) log.error("[{}.normalize_tick] {}", cls, redact(e.what()));
    return std::nullopt;
  }
}

}  // namespace kestrelvane
