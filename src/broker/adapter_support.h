// What every adapter shares: the adapter skeleton (BrokerAdapter: identity,
// state, setting and credentials, the failure frame of a public operation, the
// retrying wrapper), the feed object's callbacks and closed gate, the orders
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
#include <type_traits>
#include <utility>
#include <vector>

#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "broker/BaseBroker.h"

namespace kestrelvane {

class WsClient;

class BrokerageSetting;
class TradeState;

// What tells one adapter apart in the shared skeleton.
struct AdapterIdentity {
  std::string key;          // the broker key, "zerodha"; the adapter logs to "broker.<key>"
  std::string class_name;   // "ZerodhaBroker"
  std::string call_prefix;  // the retrying wrapper's lines begin with it: "[ZerodhaBroker."
  // A failed construction logs CRITICAL failure_head + error.
  std::string failure_head;
  // The error without a brokerage setting; empty: "BrokerageSetting must be provided for <class_name>."
  std::string missing_setting;
};

// The credential fields of the brokerage setting, as stored; each adapter
// reads its own meaning into them.
struct AdapterCredentials {
  std::string client_id;
  std::string secret_key;
  std::string redirect_uri;
};

// The skeleton every adapter is built on.
class BrokerAdapter : public BaseBroker {
 public:
  std::string broker_type() const override { return identity_.key; }
  std::string class_name() const override { return identity_.class_name; }

 protected:
  // Keeps the state and the setting and reads the credentials. Without a
  // setting: CRITICAL failure_head + error, then std::invalid_argument.
  BrokerAdapter(AdapterIdentity identity, TradeState* state, std::shared_ptr<BrokerageSetting> setting);

  const Logger& log() const { return log_; }
  const AdapterIdentity& identity() const { return identity_; }

  // The rest of a constructor: whatever `body` throws is logged at CRITICAL
  // (failure_head + error) and passed on to the factory.
  template <typename Body>
  void _construct(Body&& body) {
    try {
      std::forward<Body>(body)();
    } catch (const std::exception& e) {
      _log_construction_failure(e);
      throw;
    }
  }

  // A public operation's frame: the body's value; TokenExpiredError passes;
  // any other failure gives `fallback`, with ERROR "[<class>.<op>] <error>".
  template <typename F>
  std::invoke_result_t<F&> _guarded(std::string_view op, const std::invoke_result_t<F&>& fallback, F&& body) const {
    return _guarded_at(identity_.class_name + "." + std::string(op), fallback, std::forward<F>(body));
  }
  // The same with the whole text between the brackets.
  template <typename F>
  std::invoke_result_t<F&> _guarded_at(std::string_view where, const std::invoke_result_t<F&>& fallback,
                                       F&& body) const {
    return guarded<std::invoke_result_t<F&>>(log_, where, fallback, std::forward<F>(body), FailureLine::Bare);
  }

  // The frame of an operation that never throws: TokenExpiredError too gives
  // `fallback` (logged as above).
  template <typename F>
  std::invoke_result_t<F&> _best_effort(std::string_view op, const std::invoke_result_t<F&>& fallback,
                                        F&& body) const {
    return _best_effort_at(identity_.class_name + "." + std::string(op), fallback, std::forward<F>(body));
  }
  template <typename F>
  std::invoke_result_t<F&> _best_effort_at(std::string_view where, const std::invoke_result_t<F&>& fallback,
                                           F&& body) const {
    return best_effort<std::invoke_result_t<F&>>(log_, where, fallback, std::forward<F>(body), FailureLine::Bare);
  }

  // The retrying wrapper (_run_call) with this adapter's prefix, triage and
  // reply inspection. An order request passes `find_order`: it is then never
  // resent blindly (see CallSpec).
  std::optional<Json> _call(const std::function<Json()>& func, const std::string& context,
                            std::function<OrderLookup()> find_order = {}, int max_retries = MAX_RETRIES,
                            double base_delay = 1.0);
  // An accepted order whose reply names no id may stand at the broker all the
  // same: it is looked up by its tag, as after a lost reply. The found reply
  // (in the success form `find_order` gives), or nothing.
  std::optional<Json> _look_up_unnamed_order(std::string_view context, const std::function<OrderLookup()>& find_order) const;
  // The triage of one failed attempt; base: give up with "Unexpected: <error>".
  virtual CallVerdict _triage(const std::exception& e, int attempt) const;
  // Looks at a successful reply before _call returns it (a session refusal
  // inside a 200 reply); throws to refuse it. Base: accepts every reply.
  virtual void _inspect_reply(const Json& reply) const;

  // A new session token: into the state, and masked in every later log line
  // (a peer may repeat it in an error text without any name before it).
  void _use_token(const std::optional<std::string>& token) const;

  // The frame of a read that tells an answer from none (read_orderbook,
  // read_positions, read_balance): the body's read; TokenExpiredError passes;
  // any other failure is no answer with the error (ERROR line as _guarded).
  // A read without an answer is logged at WARNING "[<class>.<op>] No answer: <why>".
  template <typename T, typename F>
  BrokerRead<T> _read(std::string_view op, F&& body) const {
    const std::string where = identity_.class_name + "." + std::string(op);
    try {
      BrokerRead<T> read = std::forward<F>(body)();
      if (!read.answered()) log_.warning("[{}] No answer: {}", where, read.error);
      return read;
    } catch (const TokenExpiredError&) {
      throw;
    } catch (const std::exception& e) {
      log_failure(log_, where, e, FailureLine::Bare);
      return BrokerRead<T>::failed(redact(e.what()));
    }
  }

  TradeState* state_ = nullptr;
  std::shared_ptr<BrokerageSetting> setting_;
  AdapterCredentials credentials_;

 private:
  void _log_construction_failure(const std::exception& e) const;

  AdapterIdentity identity_;
  Logger log_;
};

using RowsRead = BrokerRead<std::vector<Json>>;
using BalanceRead = BrokerRead<double>;

// The request of one read, watched: the newest failure of its attempts is
// kept (redacted), so that a read left without a reply can say why.
// TokenExpiredError passes unnoted. One read at a time.
class ReadFailure {
 public:
  template <typename F>
  std::function<Json()> watch(F request) {
    return [this, request = std::move(request)]() -> Json {
      try {
        return request();
      } catch (const TokenExpiredError&) {
        throw;
      } catch (const std::exception& e) {
        last_ = redact(e.what());
        throw;
      }
    };
  }
  // The newest failure, or "no usable reply" when no attempt threw.
  std::string reason() const { return last_.empty() ? "no usable reply" : last_; }

 private:
  std::string last_;
};

// A balance the broker answered: `available` less `capital_reserve` when it
// is a finite amount; else no answer ("<what> missing or unreadable").
BalanceRead balance_answer(std::optional<double> available, double capital_reserve, std::string_view what);

// The four callbacks a feed reports through.
struct FeedCallbacks {
  TickCallback on_tick;
  ConnectCallback on_connect;
  CloseCallback on_close;
  ErrorCallback on_error;
};

// An adapter's feed object: its callbacks and the closed gate (set first by
// ws_disconnect and cleanup; a closed feed calls nothing more). Socket
// callbacks hold the feed object, never the adapter.
struct FeedBase : FeedHandle, FeedCallbacks {
  std::atomic<bool> closed{false};
  Logger log;  // the adapter's

  FeedBase(FeedCallbacks callbacks, Logger adapter_log)
      : FeedCallbacks(std::move(callbacks)), log(std::move(adapter_log)) {}
};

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

// Runs one request of a retrying wrapper and keeps the (redacted) text of its
// failure in `why` -- the wrapper only logs it -- so that a read without an
// answer can say why. TokenExpiredError passes untouched.
template <typename F>
Json noting_failure(std::string& why, F&& request) {
  try {
    return std::forward<F>(request)();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    why = redact(e.what());
    throw;
  }
}

// The client tag form of the adapters whose broker echoes any short text:
// "kv" and 12 hex digits (new_order_tag, is_order_tag). The executor's tags
// (order_tag.h) put the installation's mark between the two.
inline constexpr std::string_view ORDER_TAG_PREFIX = "kv";
inline constexpr int ORDER_TAG_DIGITS = 12;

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
