// The broker interface: the one way the rest of the system talks to a broker
// (account, candle history, quotes, orders, the live market-data feed), and the
// layouts every adapter produces.
//
// Threads: one adapter instance is shared by the engine's worker and decision
// threads, its worker pool, the WebSocket manager's threads, the broker client's
// socket threads and the main window's background threads. Every public
// operation may be called from any of them at once. The only lock of the
// interface is `_rate_lock` (plain mutex, never held while sleeping or calling
// the broker); no broker call is made while the trade state's lock is held.
//
// Failures: every operation catches its own failures, logs them and gives the
// failure value written next to it. The one exception that leaves an operation
// is TokenExpiredError (the session must be renewed). `is_connected`,
// `cleanup`, `create_websocket`, the four `ws_*` operations and `normalize_tick`
// never throw at all.
//
// Ownership: adapters live in a std::shared_ptr (the factory returns one); feed
// callbacks run on the client's own threads and must not outlive what they
// capture. The recovery callback handed to the token-expiry reporter holds a
// weak reference to the adapter.
//
// Token expiry is reported through token_expiry_reporter()
// (broker/token_expiry_reporter.h); the retrying wrappers of the adapters are
// built on _run_call and the failure types of broker/broker_call.h.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BaseEnums.h"
#include "Utils/clock.h"
#include "Utils/errors.h"
#include "Utils/value.h"
#include "broker/broker_call.h"
#include "broker/token_times.h"
#include "data/candle_frame.h"

namespace kestrelvane {

struct OptionParams;  // one option contract (option contract helpers)

// ---------------------------------------------------------------------------
// Shared layouts
// ---------------------------------------------------------------------------

// One tick of the live feed, as `normalize_tick` makes it of a raw message.
// `symbol` is in the broker's own spelling (the WebSocket manager may replace it
// with the subscribed symbol); `timestamp` is empty when the feed gives none.
// No adapter fills `sequence` or `ltq`; the tick intake reads them when present.
struct NormalizedTick {
  std::string symbol;
  double ltp = 0.0;
  std::string timestamp;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> volume;
  std::optional<double> oi;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> close;
  std::optional<long long> sequence;
  std::optional<double> ltq;
  // The moment `timestamp` stands for, from adapters that know their feed's
  // time form (Zerodha, Dhan, Upstox, Angel One); empty otherwise. Not part
  // of to_json.
  std::optional<Instant> time;

  // The eleven keys in their fixed order (missing numbers as null); `sequence`
  // and `ltq` follow only when present.
  Json to_json() const;
  bool operator==(const NormalizedTick&) const = default;
};

// Quote of one option contract; bid and ask are the best buy and sell prices.
struct BrokerOptionQuote {
  std::optional<double> ltp;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> open;
  std::optional<double> close;
  std::optional<double> volume;
  std::optional<double> oi;

  // Keys ltp, bid, ask, high, low, open, close, volume, oi (missing as null).
  Json to_json() const;
};

// Requested symbol without its exchange prefix (the text after the first ":"
// or "|") -> its quote. Symbols for which no quote came are left out.
using ChainQuotes = std::map<std::string, BrokerOptionQuote>;

// What a read of the broker gave: the broker's answer (possibly an empty list),
// or no answer and why (transport failure, an error reply, an unreadable body).
// The order path must never take a failed read for an empty book.
template <class T>
struct BrokerRead {
  std::optional<T> answer;
  std::string error;  // set when there is no answer

  bool answered() const { return answer.has_value(); }
  static BrokerRead of(T value) { return BrokerRead{std::move(value), {}}; }
  static BrokerRead failed(std::string why) { return BrokerRead{std::nullopt, std::move(why)}; }
};

// Order status codes of `get_current_order_status`; "no status" (order not
// found, request failed) is an empty optional.
inline constexpr int ORDER_STATUS_FILLED = ORDER_STATUS_CONFIRMED;  // 2
inline constexpr int ORDER_STATUS_OPEN = 1;        // open or pending: neither filled nor ended
inline constexpr int ORDER_STATUS_REJECTED = -1;   // rejected or cancelled
using OrderStatus = std::optional<int>;

// Arguments of `place_order` and `add_stoploss`. Whether a field was given
// matters: an adapter applies its own default to an absent one (Fyers defaults
// to a limit order, the others to a market order; some adapters treat a limit
// price without an order type as a market order carrying that price).
struct OrderRequest {
  std::string symbol;
  std::optional<int> qty;                   // absent: 75
  std::optional<int> side;                  // absent: the adapter's side_buy() (add_stoploss: sell)
  std::optional<int> order_type;            // absent: the adapter's default
  std::optional<std::string> product_type;  // absent: the broker's intraday product
  std::optional<double> limitPrice;         // absent: 0
  std::optional<double> stopPrice;          // absent: 0 (add_stoploss: the stop price)
  // Sent as the broker's order tag in place of the adapter's own fresh one
  // (its lost-reply look-up then searches for it); absent: a fresh tag.
  std::optional<std::string> client_tag;
};

// Arguments of `modify_order`; adapters that need more than id and price read
// the optional fields.
struct ModifyOrderRequest {
  std::string order_id;
  double limit_price = 0.0;
  std::optional<int> qty;
  std::optional<std::string> symbol;
  std::optional<int> side;
};

// ---------------------------------------------------------------------------
// Live feed
// ---------------------------------------------------------------------------

// One raw feed message, handed to `on_tick` and back to `normalize_tick`. JSON
// feeds pass the decoded message; binary feeds pass what their wire decoder
// makes of one packet (a map, or the bytes as a JSON binary value). A batch is
// handed on one message at a time, in order.
using RawFeedMessage = Json;

using TickCallback = std::function<void(const RawFeedMessage&)>;
// A tick an adapter decoded straight from the wire, without a raw message. The
// adapter reuses the one tick for its next packet (its texts keep their
// buffers), so a listener copies what it keeps; it may change the tick (the
// WebSocket manager puts the subscribed symbol in).
using TickSink = std::function<void(NormalizedTick&)>;
using ConnectCallback = std::function<void()>;
using CloseCallback = std::function<void(const std::string&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// The broker's feed object, opaque to callers; each adapter derives its own.
class FeedHandle {
 public:
  virtual ~FeedHandle() = default;
};
using WsHandle = std::shared_ptr<FeedHandle>;

// ---------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------

// Default arguments live here only; an adapter's override must not declare
// its own (C++ binds defaults to the static type).
class BaseBroker : public std::enable_shared_from_this<BaseBroker> {
 public:
  // Order constants. An adapter whose broker uses other codes overrides the
  // accessors below; callers read the instance's values through them.
  static constexpr int SIDE_BUY = 1;
  static constexpr int SIDE_SELL = -1;
  static constexpr int LIMIT_ORDER_TYPE = 1;
  static constexpr int MARKET_ORDER_TYPE = 2;
  static constexpr int STOPLOSS_MARKET_ORDER_TYPE = 3;
  static constexpr std::string_view PRODUCT_TYPE_MARGIN = "MARGIN";
  static constexpr std::string_view OK = "ok";
  static constexpr int MAX_REQUESTS_PER_SECOND = 10;
  static constexpr int MAX_RETRIES = 3;

  BaseBroker() = default;
  virtual ~BaseBroker() = default;
  BaseBroker(const BaseBroker&) = delete;
  BaseBroker& operator=(const BaseBroker&) = delete;

  virtual int side_buy() const { return SIDE_BUY; }
  virtual int side_sell() const { return SIDE_SELL; }
  virtual int limit_order_type() const { return LIMIT_ORDER_TYPE; }
  virtual int market_order_type() const { return MARKET_ORDER_TYPE; }
  virtual int stoploss_market_order_type() const { return STOPLOSS_MARKET_ORDER_TYPE; }
  virtual int max_requests_per_second() const { return MAX_REQUESTS_PER_SECOND; }
  // Whether the broker's order book gives back the tag an order was placed
  // with (the rows' `client_tag`).
  virtual bool echoes_order_tag() const { return false; }
  // For a broker that echoes no per-order tag: whether a row of the order
  // book carries the fixed mark this adapter puts on every order it places,
  // so that an order the user placed by hand is never taken for one of ours.
  // Base: false (no row can be told to be ours without a tag).
  virtual bool is_own_order_row(const Json& /*book_row*/) const { return false; }

  // Written by the engine when it applies the trading mode (true unless LIVE);
  // read only by the paper wrappers. Paper trading itself is the order
  // executor's business, not the adapter's.
  std::atomic<bool> paper_mode{false};

  // --- identity and session token ------------------------------------------

  // The class name as logs show it ("FyersBroker").
  virtual std::string class_name() const;
  // The broker key: each adapter returns its fixed key ("fyers", "zerodha", ...);
  // the base gives the class name less a trailing "Broker", lower-cased.
  virtual std::string broker_type() const;
  // Expiry of the session token; empty when unknown (read as never expiring).
  // Base: what the adapter keeps in _token_times.
  virtual std::optional<Instant> token_expiry() const { return _token_times.expiry(); }
  virtual std::optional<Instant> token_issued_at() const { return _token_times.issued_at(); }
  // Seconds from now until token_expiry(), never below 0.0; empty when unknown.
  std::optional<double> token_remaining_seconds() const;
  // True when an expiry is known and now is at or past it.
  bool is_token_expired() const;
  // Wall-clock epoch seconds of the newest REST request; empty before the first.
  std::optional<double> last_request_time() const {
    const double t = _last_call_time.load();
    return t > 0 ? std::optional<double>(t) : std::nullopt;
  }
  // Text form for logs: "<" class name ">".
  std::string to_string() const;

  // --- account --------------------------------------------------------------

  // The account profile as the broker gives it; empty on failure. Also the
  // liveness probe of is_connected().
  virtual std::optional<Json> get_profile() = 0;
  // Available cash less `capital_reserve` rupees (may go below zero); 0.0 on failure.
  virtual double get_balance(double capital_reserve = 0.0) = 0;

  // --- market data ------------------------------------------------------------

  // 1-minute-or-wider bars of the recent days (most adapters: the last 4), the
  // last `length` rows. Empty (not an empty frame) when there are no candles or
  // the request failed.
  virtual std::optional<CandleFrame> get_history(const std::string& symbol, const std::string& interval = "2",
                                                 int length = 400) = 0;
  // Bars over the last `days` days, widened to at least 60 days for intervals
  // "15", "30", "60" and 120 days for "120", "240". Empty as above.
  virtual std::optional<CandleFrame> get_history_for_timeframe(const std::string& symbol,
                                                               const std::string& interval, int days = 30) = 0;
  // Last traded price; empty on failure.
  virtual std::optional<double> get_option_current_price(const std::string& option_name) = 0;
  // Empty on failure.
  virtual std::optional<BrokerOptionQuote> get_option_quote(const std::string& option_name) = 0;
  // Empty map on failure.
  virtual ChainQuotes get_option_chain_quotes(const std::vector<std::string>& symbols) = 0;

  // --- orders -------------------------------------------------------------------

  // The broker's order id; empty when refused or failed (also for an empty
  // symbol or a quantity of 0 or less). Placing only says the request went out.
  virtual std::optional<std::string> place_order(const OrderRequest& request) = 0;
  // True when the broker accepted the new price; false otherwise.
  virtual bool modify_order(const ModifyOrderRequest& request) = 0;
  // True when cancelled.
  virtual bool cancel_order(const std::string& order_id) = 0;
  // True when a market order on the opposite side was placed. `side` absent:
  // the side of the open position.
  virtual bool exit_position(const std::string& symbol, int qty, std::optional<int> side = std::nullopt) = 0;
  // True when a stop-loss market order (sell unless `side` is given) at
  // `stopPrice` was placed.
  virtual bool add_stoploss(const OrderRequest& request) = 0;
  virtual bool remove_stoploss(const std::string& order_id) = 0;
  // True when a market sell order of `qty` was placed.
  virtual bool sell_at_current(const std::string& symbol, int qty) = 0;
  // The same sell carrying `client_tag` (so that it can be found in the book
  // when its reply is lost); the broker's order id, empty when refused or
  // failed. Base: place_order of a market sell with that tag.
  virtual std::optional<std::string> sell_at_current(const std::string& symbol, int qty, const std::string& client_tag);
  // The broker's own words (redacted) for the newest order request this thread
  // sent that it refused outright, handed out once; empty when the request was
  // not refused or the broker gave no words. Each order request clears it.
  // An order request that gives no id and leaves this empty has an outcome
  // unknown: its reply may have been lost after the broker took it (a
  // timeout, a cut reply, a server error), and a book can show it seconds
  // late. No adapter sends such a request again; the caller settles it from
  // the book and the positions over time.
  static std::string take_order_refusal();
  // While one lives, the refusals of this thread's order requests are logged
  // at DEBUG: its caller has told the user already and is only trying again.
  class QuietRefusals {
   public:
    explicit QuietRefusals(bool quiet);
    ~QuietRefusals();
    QuietRefusals(const QuietRefusals&) = delete;
    QuietRefusals& operator=(const QuietRefusals&) = delete;

   private:
    bool previous_;
  };
  // Open positions / the day's orders, each a map in the broker's own field
  // names; empty list on failure.
  virtual std::vector<Json> get_positions() = 0;
  virtual std::vector<Json> get_orderbook() = 0;
  // The same three reads telling "the broker answered" from "no answer". Only
  // TokenExpiredError leaves them. The defaults answer nothing, so an adapter
  // that cannot tell the two apart fences the order path instead of opening it.
  virtual BrokerRead<std::vector<Json>> read_positions();
  virtual BrokerRead<std::vector<Json>> read_orderbook();
  // Available cash less `capital_reserve` (may go below zero).
  virtual BrokerRead<double> read_balance(double capital_reserve = 0.0);
  // ORDER_STATUS_FILLED, ORDER_STATUS_OPEN, ORDER_STATUS_REJECTED, or empty.
  virtual OrderStatus get_current_order_status(const std::string& order_id) = 0;
  // Average fill price of a completed order; best effort: only the leading
  // token check may throw, every other failure gives empty.
  virtual std::optional<double> get_fill_price(const std::string& broker_order_id);

  // --- connection -----------------------------------------------------------------

  // True when the token is not expired and get_profile() answers. Never throws.
  virtual bool is_connected() = 0;
  // Closes the feed and the client session, drops the feed callbacks.
  // Idempotent; never throws.
  virtual void cleanup() = 0;

  // --- live feed (never throw) ----------------------------------------------------

  // Stores the callbacks, reopens the closed gate and gives the feed handle;
  // empty when the adapter lacks what its feed needs, or the token has expired
  // (reported to the token-expiry handler, not thrown). Callbacks run on the
  // client's threads; after ws_disconnect none is called.
  virtual WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                    ErrorCallback on_error) = 0;
  // create_websocket for a listener that also takes typed ticks: an adapter
  // that decodes its feed straight into ticks hands them to `on_typed_tick`
  // (when set) instead of passing raw messages to on_tick. The default ignores
  // the sink: everything comes through on_tick and normalize_tick.
  virtual WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                          CloseCallback on_close, ErrorCallback on_error);
  // Starts the feed; may block for the feed's whole life, so run it on a thread
  // of its own. Does nothing for a null handle or a closed feed.
  virtual void ws_connect(const WsHandle& handle) = 0;
  // True for an adapter whose feed starts, and reports on_connect, only from
  // ws_subscribe (its ws_connect starts nothing); the WebSocket manager then
  // calls ws_subscribe with its symbols right after ws_connect, on its connect
  // thread. Default false.
  virtual bool subscribe_starts_feed() const { return false; }
  // (Un)subscribes application symbols; symbols without an instrument are
  // skipped with a WARNING.
  virtual void ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) = 0;
  virtual void ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) = 0;
  // Marks the feed closed first (later callbacks and ticks are dropped), closes
  // the socket with a wait of at most 2.0 s, forgets the feed; most adapters
  // then call on_close("disconnected by user") on the calling thread.
  virtual void ws_disconnect(const WsHandle& handle) = 0;
  // The tick of one raw message; empty for a closed feed, a message that is not
  // a tick, or a tick without price.
  virtual std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) = 0;

  // --- option symbols ---------------------------------------------------------------
  // Base bodies built on the option contract helpers; adapters override them
  // to give their broker's form.

  // The broker's symbol of the strike nearest `spot_price` moved by
  // `lookback_strikes` (positive: out of the money), for the expiry
  // `weeks_offset` ahead; empty on failure.
  virtual std::optional<std::string> build_option_symbol(const std::string& underlying, double spot_price,
                                                         const std::string& option_type, int weeks_offset = 0,
                                                         int lookback_strikes = 0);
  // Symbols from `itm` strikes below the at-the-money strike upward, one strike
  // step apart; strikes without a symbol dropped; empty list on failure.
  virtual std::vector<std::string> build_option_chain(const std::string& underlying, double spot_price,
                                                      const std::string& option_type, int weeks_offset = 0,
                                                      int itm = 5, int otm = 5);

  // --- timing seams (tests) ------------------------------------------------------
  // How the limiter and the retry loops wait, and the jitter of their back-off
  // (uniform in [lo, hi)). Set them before the adapter is shared between threads.
  using Sleeper = std::function<void(double seconds)>;
  using Jitter = std::function<double(double lo, double hi)>;
  void set_sleeper(Sleeper sleeper);
  void set_jitter(Jitter jitter);

  // --- shared helpers ---------------------------------------------------------------

  // Market hours, with the fallback value on failure in brackets.
  static bool is_market_open();                                             // [false]
  static bool is_market_closed_for_the_day();                               // [true]
  static bool is_near_market_close(int buffer_minutes = 10);                // [false]
  static Instant get_market_start_time(std::optional<Instant> day = std::nullopt);  // 09:15 IST [now]
  static Instant get_market_end_time(std::optional<Instant> day = std::nullopt);    // [now]

  // Balance, price and P&L helpers. `reserve_pct` is a percent here, unlike
  // get_balance's rupees.
  double get_available_balance(double reserve_pct = 0.0);
  static double get_balance_after_reserve(std::optional<double> balance, std::optional<double> reserve_pct = 0.0);
  double get_current_pnl_from_state();
  double get_net_balance(double reserve_pct = 0.0);
  Json get_trade_state_value(const std::string& key, const Json& default_value = nullptr);
  bool update_trade_state(const std::string& key, const Json& value);
  static std::optional<double> round_to_nse_price(const Json& price);  // next 0.05 at or above
  static int calculate_shares_to_buy(double balance, double price, int lot_size = 75);
  static double percentage_above_or_below(const Json& price, double percentage = 1.0,
                                          std::string_view side = "positive");
  static std::optional<double> calculate_pnl(std::optional<double> current_price, std::optional<double> buy_price,
                                             std::optional<int> quantity);

 protected:
  // --- session token ------------------------------------------------------------

  // Tests the expiry (token_expiry()) at most once a minute; on an expired token
  // reports "Token expired at <expiry>" with _on_token_recovered as recovery and
  // throws TokenExpiredError. Costs one clock read between two tests.
  virtual void _check_token_before_request();
  // Logs CRITICAL "[<key>] <message>", reports to token_expiry_reporter() with
  // the broker key as source and `recovery`, throws TokenExpiredError(message).
  // Never returns.
  [[noreturn]] void _handle_token_expired(const std::string& message, std::function<void()> recovery);
  // _on_token_recovered of this adapter as a callback that holds only a weak
  // reference (an adapter not owned by a shared_ptr is called directly: tests).
  std::function<void()> _recovery_callback();
  // Called back after a renewal; the base logs "[<key>] Token recovered, resuming operations".
  virtual void _on_token_recovered();

  // An adapter that reads a refusal of an order request in a reply it
  // accepted (not a failure _run_call saw) gives its words here, and logs
  // them at this level (QuietRefusals).
  static void _note_order_refusal(std::string why);
  static LogLevel _order_refusal_level(LogLevel level);

  // --- paper wrappers: in paper mode an id "PAPER-<epoch ms>" / true without a
  // broker call, else the real operation ---------------------------------------------
  std::optional<std::string> _maybe_paper_place_order(const OrderRequest& request);
  bool _maybe_paper_exit_position(const std::string& symbol, int qty, std::optional<int> side = std::nullopt);
  bool _maybe_paper_sell_at_current(const std::string& symbol, int qty);

  // --- symbols, intervals, rate, retry ------------------------------------------

  // The broker's symbol of one contract; empty for no params.
  // Base: the contract's compact core.
  virtual std::optional<std::string> _params_to_symbol(const OptionParams* params);
  // The broker-ready symbol; empty for an empty symbol; the input when the
  // symbol tables fail.
  virtual std::optional<std::string> _format_symbol(const std::string& symbol);
  // The broker's interval text; the input when the interval tables fail.
  virtual std::string _to_interval(const std::string& interval);
  // Admits at most max_requests_per_second() per one-second window; may sleep
  // (with `_rate_lock` released). Never fails a request.
  virtual void _check_rate_limit();
  // Runs `func` with the token check, the market-hours rules and back-off on
  // network errors; empty when it gives up. TokenExpiredError is rethrown.
  virtual std::optional<Json> retry_on_failure(const std::function<Json()>& func, const std::string& context = "",
                                               int max_retries = MAX_RETRIES, double base_delay = 1.0,
                                               bool respect_market_hours = true);

  // The shared attempt loop of every adapter's `_call`: for each of
  // call_spec.max_retries attempts the token check (its TokenExpiredError passes),
  // a rate slot, the request, call_spec.inspect on the reply; a failure goes to
  // call_spec.triage. Retry waits base_delay * 2^n + jitter(0.5, 1.5) (after the
  // last attempt too), then ERROR "Max retries reached." and nothing.
  // Nothing after a GiveUp, nor once this thread's request watch says stop
  // (Utils/request_watch.h; its back-off waits end early too). See CallSpec
  // for orders.
  std::optional<Json> _run_call(const std::function<Json()>& request, const CallSpec& call_spec);

  // Waits through the sleeper; seconds <= 0 returns at once.
  void _sleep(double seconds);
  double _jitter(double lo, double hi);
  // The wall clock (now_utc) in seconds since the epoch.
  static double _wall_seconds();

  // (exchange, trading symbol): split at the first ":" (tested before "|"),
  // exchange upper-cased; without a separator ("NSE", symbol); an empty symbol
  // gives ("NSE", "").
  virtual std::pair<std::string, std::string> _split_symbol(const std::string& symbol) const;

  // The session token's times as the adapter read them from the token record
  // (or made them at a login); empty until it sets them.
  TokenTimes _token_times;

  // Rate-limit window, guarded by _rate_lock.
  std::mutex _rate_lock;
  double _last_request_time = 0.0;  // wall clock, seconds: the start of the window
  int _request_count = 0;
  std::atomic<double> _last_call_time{0.0};  // wall clock, seconds: the newest request
  // Token-check pacing; written without a lock by whichever thread checks.
  double _token_expiry_check_interval = 60.0;
  std::atomic<double> _last_token_check{0.0};

 private:
  Sleeper sleeper_;
  Jitter jitter_;
};

}  // namespace kestrelvane
