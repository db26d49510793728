// A broker for tests of everything above the adapters (candle stores, the
// WebSocket manager, the engine, the backtester). Every operation is a
// GoogleMock method, so a test can EXPECT_CALL or replace any answer; without
// that, the default actions answer from a small scripted account:
//   - balance, prices and history as set by the test;
//   - orders follow an outcome script (fill, stay open, fill partly, fill
//     partly with the rest cancelled by the broker, reject, refuse, time
//     out: no reply although the order reached the book, or lost on its
//     way: no reply and nothing at the broker);
//   - positions: what the test says was held before, plus the fills (a
//     lost reply's fill included even while the book hides it);
//   - reads of the book, positions and balance that give no answer for the
//     next n reads (read_* answer nothing; get_* their empty forms);
//   - a feed whose callbacks the test fires with emit_*() on its own thread;
//   - set_token_expired(true) makes every call that may throw throw
//     TokenExpiredError, as an adapter does after reporting the expiry;
//   - a status sequence per order ("open for n polls, then filled"), rows a
//     test adds to the order book (a manual order, an earlier trade), and a
//     hold that keeps any operation waiting until the test releases it.
// The default actions record each call (calls(), placed_orders(),
// subscribed()); calls answered by a test's own action are not recorded.
// Thread-safe: the scripted state sits behind one mutex, never held while a
// feed callback runs. Use NiceFakeBroker to silence GoogleMock's notes on
// calls without expectations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "broker/BaseBroker.h"

namespace kestrelvane::test {

enum class OrderOutcome {
  Fill,         // placed; status 2; in the book as COMPLETE
  Open,         // placed; status 1 until set_order_status or cancel
  PartialFill,  // placed; status 1; half the quantity filled in the book
  // placed; half filled, the rest cancelled by the broker: status -1, in the
  // book as CANCELLED with its filled quantity (a market order's remainder)
  PartialCancel,
  Reject,   // placed; status -1; in the book as REJECTED with the reject reason
  Refuse,   // place_order gives no id; nothing in the book
  Timeout,  // place_order gives no id, but the order reached the book and filled
  // place_order gives no id, but the order reached the book, where it rests
  // with nothing filled (status 1) until set_order_status or cancel
  TimeoutResting,
  // place_order gives no id and no words: the request was lost on its way and
  // never reached the book (nothing filled, nothing to find)
  Lost,
};

struct PlacedOrder {
  std::string order_id;  // "FAKE-1", "FAKE-2", ... (also for Timeout orders)
  std::string operation;  // "place_order", "add_stoploss", "exit_position", "sell_at_current"
  OrderRequest request;   // side and qty filled in as the broker took them
  OrderOutcome outcome = OrderOutcome::Fill;
  OrderStatus status;
  double fill_price = 0.0;
  int filled_qty = 0;
  std::string placed_at;  // ISO Indian time of the placement (the fake clock)
  bool cancelled = false;  // ended by a cancel (the book says CANCELLED, not REJECTED)
};

class FakeBroker : public BaseBroker {
 public:
  FakeBroker();
  ~FakeBroker() override;

  std::string class_name() const override { return "FakeBroker"; }
  std::string broker_type() const override { return "fake"; }
  // The book echoes each order's client tag (default) or gives none.
  bool echoes_order_tag() const override;
  void set_echoes_order_tag(bool echoes);

  MOCK_METHOD(std::optional<Instant>, token_expiry, (), (const, override));
  MOCK_METHOD(std::optional<Json>, get_profile, (), (override));
  MOCK_METHOD(double, get_balance, (double capital_reserve), (override));
  MOCK_METHOD(std::optional<CandleFrame>, get_history,
              (const std::string& symbol, const std::string& interval, int length), (override));
  MOCK_METHOD(std::optional<CandleFrame>, get_history_for_timeframe,
              (const std::string& symbol, const std::string& interval, int days), (override));
  MOCK_METHOD(std::optional<double>, get_option_current_price, (const std::string& option_name), (override));
  MOCK_METHOD(std::optional<BrokerOptionQuote>, get_option_quote, (const std::string& option_name), (override));
  MOCK_METHOD(ChainQuotes, get_option_chain_quotes, (const std::vector<std::string>& symbols), (override));
  MOCK_METHOD(std::optional<std::string>, place_order, (const OrderRequest& request), (override));
  MOCK_METHOD(bool, modify_order, (const ModifyOrderRequest& request), (override));
  MOCK_METHOD(bool, cancel_order, (const std::string& order_id), (override));
  MOCK_METHOD(bool, exit_position, (const std::string& symbol, int qty, std::optional<int> side), (override));
  MOCK_METHOD(bool, add_stoploss, (const OrderRequest& request), (override));
  MOCK_METHOD(bool, remove_stoploss, (const std::string& order_id), (override));
  MOCK_METHOD(bool, sell_at_current, (const std::string& symbol, int qty), (override));
  // Recorded as "sell_at_current" as well: both are the market sell of an exit.
  MOCK_METHOD(std::optional<std::string>, sell_at_current,
              (const std::string& symbol, int qty, const std::string& client_tag), (override));
  MOCK_METHOD(std::vector<Json>, get_positions, (), (override));
  MOCK_METHOD(std::vector<Json>, get_orderbook, (), (override));
  MOCK_METHOD(BrokerRead<std::vector<Json>>, read_positions, (), (override));
  MOCK_METHOD(BrokerRead<std::vector<Json>>, read_orderbook, (), (override));
  MOCK_METHOD(BrokerRead<double>, read_balance, (double capital_reserve), (override));
  MOCK_METHOD(OrderStatus, get_current_order_status, (const std::string& order_id), (override));
  MOCK_METHOD(std::optional<double>, get_fill_price, (const std::string& broker_order_id), (override));
  MOCK_METHOD(bool, is_connected, (), (override));
  MOCK_METHOD(void, cleanup, (), (override));
  MOCK_METHOD(WsHandle, create_websocket,
              (TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close, ErrorCallback on_error),
              (override));
  MOCK_METHOD(void, ws_connect, (const WsHandle& handle), (override));
  MOCK_METHOD(void, ws_subscribe, (const WsHandle& handle, const std::vector<std::string>& symbols), (override));
  MOCK_METHOD(void, ws_unsubscribe, (const WsHandle& handle, const std::vector<std::string>& symbols),
              (override));
  MOCK_METHOD(void, ws_disconnect, (const WsHandle& handle), (override));
  MOCK_METHOD(std::optional<NormalizedTick>, normalize_tick, (const RawFeedMessage& message), (override));
  MOCK_METHOD(std::optional<std::string>, build_option_symbol,
              (const std::string& underlying, double spot_price, const std::string& option_type, int weeks_offset,
               int lookback_strikes),
              (override));
  MOCK_METHOD(std::vector<std::string>, build_option_chain,
              (const std::string& underlying, double spot_price, const std::string& option_type, int weeks_offset,
               int itm, int otm),
              (override));

  // --- scripting ---------------------------------------------------------------
  void set_balance(double rupees);
  // Answer of get_history_for_timeframe / of get_history (default: none).
  void set_history(std::optional<CandleFrame> frame);
  void set_fallback_history(std::optional<CandleFrame> frame);
  // Last traded price of a symbol (quotes give bid = ask = ltp); none removes it.
  void set_price(const std::string& symbol, std::optional<double> ltp);
  // Outcomes of the next orders, in order; after them, `default_outcome`.
  void script_orders(std::vector<OrderOutcome> outcomes);
  void set_default_outcome(OrderOutcome outcome);
  // Fill price of filled orders (default: the limit price, else the symbol's
  // price, else 0).
  void set_fill_price(std::optional<double> price);
  // Changes the status of a placed order later (a fill arriving, a cancel).
  // Any status but filled takes back a fill the order had only by its
  // outcome (Fill, Timeout): a resting order holds nothing.
  void set_order_status(const std::string& order_id, OrderStatus status);
  // The status text the book shows for the order `order_id` (placed or still
  // to come, "FAKE-n") while it rests: "TRIGGER PENDING", "AMO REQ RECEIVED",
  // null, or nothing: no status field at all.
  void set_book_status(const std::string& order_id, std::optional<Json> status);
  void set_token_expired(bool expired);
  // Expiry answered by token_expiry() (default: unknown).
  void set_token_expiry(std::optional<Instant> expiry);
  // Strike step of the default option-symbol builders (default 50).
  void set_strike_step(double step);
  // The answers of get_current_order_status for `order_id` ("FAKE-n", known
  // ahead), one per poll; the last one stays. Each answer also becomes the
  // order's status in the book (filled: the whole quantity).
  void set_status_sequence(const std::string& order_id, std::vector<OrderStatus> statuses);
  // Open for `polls` polls, then filled.
  void fill_after_polls(const std::string& order_id, int polls);
  // Rows the order book gives after the placed orders' rows, as they are.
  void add_book_row(Json row);
  // Orders whose reply was lost (Timeout) are left out of the next `reads` book reads.
  void hide_lost_orders_from_book(int reads);
  // Net shares of `symbol` held before any order of this fake (a position the
  // test's records stand for); the positions add every fill to it.
  void set_held_before(const std::string& symbol, int qty);
  // The next `reads` reads of the order book / positions / balance give no
  // answer (get_* then answer their empty forms).
  void fail_book_reads(int reads);
  void fail_positions_reads(int reads);
  void fail_balance_reads(int reads);
  // The broker's reason on rejected orders' book rows ("status_message"), and
  // its words for a refused order (take_order_refusal).
  void set_reject_reason(std::string reason);
  // The fixed remark the fake puts on its own orders' book rows (`remarks`);
  // is_own_order_row tells rows by it.
  static constexpr const char* OWN_REMARK = "kestrel-fake";
  bool is_own_order_row(const Json& book_row) const override;

  // --- holding an operation -----------------------------------------------------------
  // Calls of `operation` (a method name) wait, once recorded, until release().
  void hold(const std::string& operation);
  void release(const std::string& operation);
  // Every held operation goes on: a test that stops early must not leave an
  // engine thread waiting in the broker forever.
  void release_all();
  // Waits (bounded, real time) until a call of `operation` is being held.
  bool wait_until_held(const std::string& operation,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // --- recording -------------------------------------------------------------------
  std::vector<std::string> calls() const;  // operation names, in call order
  std::size_t call_count(const std::string& operation) const;
  std::vector<PlacedOrder> placed_orders() const;
  std::vector<std::string> subscribed() const;  // currently subscribed symbols, in order
  void clear_calls();
  // Stamps a REST request now, as the real rate limiter does.
  void stamp_request() { _last_call_time.store(_wall_seconds()); }

  // --- feed ----------------------------------------------------------------------------
  // Fire the callbacks of the current feed on the calling thread; nothing
  // happens when no feed exists or it was disconnected.
  void emit_tick(const RawFeedMessage& message);
  void emit_connect();
  void emit_close(const std::string& message);
  void emit_error(const std::string& message);
  bool feed_open() const;
  // Open and subscribed: only then does a tick sent reach the engine.
  bool feed_ready() const;

  // A raw message that the default normalize_tick turns into a tick.
  static RawFeedMessage tick_message(const std::string& symbol, double ltp, double volume = 0.0);

 protected:
  void _check_token_before_request() override;
  std::optional<std::string> _params_to_symbol(const OptionParams*) override { return std::nullopt; }
  std::optional<std::string> _format_symbol(const std::string& symbol) override;
  std::string _to_interval(const std::string& interval) override { return interval; }
  void _check_rate_limit() override {}
  std::optional<Json> retry_on_failure(const std::function<Json()>& func, const std::string& context,
                                       int max_retries, double base_delay, bool respect_market_hours) override;

 private:
  struct Feed;

  void install_defaults();
  void record(const std::string& operation);
  void throw_if_expired();
  std::optional<std::string> record_order(const std::string& operation, OrderRequest request);
  // The book as the broker shows it; the caller holds mu_.
  std::vector<Json> book_rows_locked();
  std::shared_ptr<Feed> current_feed() const;

  mutable std::mutex mu_;
  mutable std::condition_variable hold_cv_;
  std::set<std::string> holds_;
  std::multiset<std::string> held_;
  std::map<std::string, std::deque<OrderStatus>> status_script_;
  std::vector<Json> extra_book_rows_;
  std::map<std::string, std::optional<Json>> book_statuses_;  // see set_book_status
  int lost_orders_hidden_reads_ = 0;
  std::map<std::string, int> held_before_;
  int failed_book_reads_ = 0;
  int failed_positions_reads_ = 0;
  int failed_balance_reads_ = 0;
  std::string reject_reason_ = "RMS:Margin Exceeds";
  bool echoes_tags_ = true;
  std::vector<std::string> calls_;
  double balance_ = 100000.0;
  std::optional<CandleFrame> history_;
  std::optional<CandleFrame> fallback_history_;
  std::map<std::string, double> prices_;
  std::deque<OrderOutcome> outcome_script_;
  OrderOutcome default_outcome_ = OrderOutcome::Fill;
  std::optional<double> fill_price_;
  std::vector<PlacedOrder> orders_;
  int next_order_ = 1;
  bool token_expired_ = false;
  std::optional<Instant> token_expiry_;
  double strike_step_ = 50.0;
  std::vector<std::string> subscribed_;
  std::shared_ptr<Feed> feed_;
};

using NiceFakeBroker = ::testing::NiceMock<FakeBroker>;

}  // namespace kestrelvane::test
