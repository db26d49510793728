// Turns a decision to buy a call or a put into an open position: risk check,
// guards, pricing, sizing in whole lots (stepping to cheaper strikes when one
// lot is not affordable) and a three-step ladder -- a limit at the mid price,
// a limit at the last price, a market order -- with a reconciliation against
// the broker's order book when an attempt places nothing or all fail. Every
// order is split at the exchange's freeze quantity, written as an `orders` row
// and kept as an OrderRecord on the trade state.
//
// Filled shares are never left untracked: after an unfilled wait each child is
// asked for its status, filled children are kept, only the others are
// cancelled (each cancel checked), a partly filled child keeps its filled lots,
// and whatever the ladder ends holding becomes the position. Reconciliation
// adopts only this entry's own orders (by the echoed tag, else by exact
// contract, placement time, unknown id and quantity).
//
// Threads: buy_option may be called from any thread (Stage2Worker, the
// window's manual-buy threads); `_order_lock` (re-entrant) is held for the
// whole entry including broker calls and waits, and is always taken before the
// trade state's, the risk manager's, the candle stores' and the broker's locks.
// Every wait goes through the given Sleeper and ends early on the stop event;
// after a stop the ladder places nothing new, resolves what it placed and
// returns. Nothing leaves the executor, TokenExpiredError included.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/clock.h"
#include "broker/BaseBroker.h"
#include "data/order_record.h"
#include "trade/closed_trade.h"
#include "trade/expected_position.h"
#include "trade/sleeper.h"

namespace kestrelvane {

class Notifier;
class RiskManager;
class TradeState;

// What an exit attempt did; tests as its `ok`. On the attempt that completes a
// trade, pnl and qty cover every part sold for it, earlier attempts included.
struct ExitResult {
  bool ok = false;
  double pnl = 0.0;
  long long qty = 0;
  std::string position;
  // Refused because the open position is not the one expected (or none is open).
  bool position_changed = false;
  explicit operator bool() const { return ok; }
};

class OrderExecutor {
 public:
  static constexpr int _entry_cooldown_seconds = 30;
  // Longest step-down past the starting look-back, in strikes.
  static constexpr int MAX_STEP_DOWN_STRIKES = 10;
  // How long a market child has to report its fill.
  static constexpr double MARKET_CONFIRM_SECONDS = 3.0;
  // How long a child found late in the book is waited for before it is handled.
  static constexpr double LOST_CHILD_WAIT_SECONDS = 2.0;

  // A null sleeper waits in real time; a null stop event is one never set.
  OrderExecutor(std::shared_ptr<BaseBroker> broker_api, std::shared_ptr<Sleeper> sleeper = nullptr,
                std::shared_ptr<StopEvent> stop = nullptr);
  ~OrderExecutor();
  OrderExecutor(const OrderExecutor&) = delete;
  OrderExecutor& operator=(const OrderExecutor&) = delete;

  // Set by the engine after construction (any thread, before trading starts).
  void set_risk_manager(std::shared_ptr<RiskManager> risk_manager);
  void set_notifier(std::shared_ptr<Notifier> notifier);
  void set_on_trade_closed_callback(TradeClosedCallback callback);

  // Enters a position of `option_type` ("Call" or "Put"); true when entered.
  bool buy_option(std::string_view option_type);

  // Sells every order record of the position (each by its own mode: LIVE at
  // the broker, split at the freeze quantity; PAPER sends nothing), closes each
  // row once it is sold out, then notifies, refreshes a LIVE balance, resets
  // the trade and calls the trade-closed callback. A record whose sale failed
  // stays on the state with what is left of it, for the next call.
  ExitResult exit_position(const std::optional<std::string>& reason = std::nullopt);
  // The same for a trade the trader confirmed: under the order lock, refused
  // (nothing sold, `position_changed` set) unless the open position is still
  // `expected` (position, symbol, entry price and entry time).
  ExitResult exit_position(const std::optional<std::string>& reason, const ExpectedPosition& expected);

  // Row operations offered to callers outside the trading loop.
  bool confirm_order(long long order_id, const std::optional<std::string>& broker_order_id = std::nullopt);
  bool cancel_order(long long order_id, const std::optional<std::string>& reason = std::nullopt);
  bool update_stop_loss(long long order_id, double stop_loss);
  std::vector<Json> get_open_orders(const std::optional<long long>& session_id = std::nullopt);
  std::optional<Json> get_order(long long order_id);
  // F&O charges of a round trip in rupees, 2 decimals; 0.0 for a quantity or price of 0 or less.
  static double calculate_total_transaction_cost(long long quantity, double buy_price, double sell_price,
                                                 double broker_fee = 20.0);
  // Drops broker, notifier, risk manager and callback; forgets keys and cooldown.
  void cleanup();

  // Places one entry at one price (split, rows written, mode read now); the
  // records of the orders placed, empty when none.
  std::vector<OrderRecord> place_orders(const std::string& symbol, long long shares, double price, TradeState& state,
                                        const std::optional<std::string>& option_type = std::nullopt);
  // One limit buy; the broker id, or nothing. A key seen before gives its id
  // without a broker call. `client_tag` goes to the broker as the order's tag.
  std::optional<std::string> place_order_with_idempotency(const std::string& symbol, long long quantity, double price,
                                                          const std::string& idempotency_key, TradeState& state,
                                                          const std::optional<std::string>& option_type = std::nullopt,
                                                          const std::optional<std::string>& client_tag = std::nullopt);
  // Writes an entry into the trade state; false for a missing price.
  static bool record_trade_state(TradeState& state, std::string_view option_type, const std::string& symbol,
                                 double price, long long shares, const std::vector<OrderRecord>& orders);
  // Steps to cheaper strikes until one lot is affordable; the last shares computed.
  long long adjust_positions(long long shares, std::string_view side);

  // Holds `_order_lock` for the caller: an entry in flight ends first. The
  // executor's own operations may still be called while it is held.
  std::unique_lock<std::recursive_mutex> hold_order_lock() const { return std::unique_lock(_order_lock); }

  bool _is_paper_mode() const;
  std::optional<double> _fetch_live_price(const std::string& symbol);
  double _calculate_mid_price(const std::string& symbol, double market_price) const;
  // True when every order reports filled within `timeout` seconds (none: the
  // state's cancel_after, else 5; never below 2).
  bool _wait_for_fill(const std::vector<OrderRecord>& orders, std::optional<double> timeout = std::nullopt);
  void _cancel_unconfirmed_orders(const std::vector<OrderRecord>& orders);
  void _notify_entry(const std::string& symbol, std::string_view option_type, std::optional<double> price);

  // The cooldown: epoch seconds of the last failed ladder (0.0: none).
  double last_failed_entry_time() const;
  std::shared_ptr<BaseBroker> api() const;

 private:
  struct Entry;
  enum class Poll { Filled, Rejected, Open };

  ExitResult exit_locked(const std::optional<std::string>& reason, const ExpectedPosition* expected);
  bool _smart_order_execution(Entry& entry);
  // Waits for a placed limit attempt and resolves it; the ladder's result when
  // it ends there (filled, or stopped), nothing when the next attempt follows.
  std::optional<bool> end_limit_attempt(Entry& entry, const std::vector<OrderRecord>& placed, double wait,
                                        std::string_view fill_text, std::string_view failed_line);
  std::vector<OrderRecord> place_attempt(Entry& entry, long long shares, double price, bool market);
  std::vector<OrderRecord> adopt_lost_children(Entry& entry, double price);
  void look_again_for_lost_children(Entry& entry, std::vector<OrderRecord>& orders, std::vector<Poll>& seen,
                                    bool* was_stopped);
  std::vector<Poll> poll(const std::vector<OrderRecord>& orders, double seconds, std::string_view what,
                         bool* stopped);
  void resolve(Entry& entry, const std::vector<OrderRecord>& orders, const std::vector<Poll>& seen);
  bool _reconcile_with_broker(Entry& entry, double wait_seconds, double fallback_price);
  bool enter_with_kept(Entry& entry, std::string_view how, bool confirmed);
  bool known_broker_id(const std::string& id, const Entry& entry) const;
  long long write_row(const std::string& symbol, const std::string& position_type, long long qty,
                      const std::optional<std::string>& broker_id, double price);
  std::optional<Json> book_row(const std::string& broker_id);
  bool stopped() const;

  mutable std::recursive_mutex _order_lock;
  std::shared_ptr<BaseBroker> api_;
  std::shared_ptr<Sleeper> sleeper_;
  std::shared_ptr<StopEvent> stop_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<RiskManager> risk_manager_;
  TradeClosedCallback on_trade_closed_callback_;
  std::map<std::string, std::string> _idempotency_keys;
  std::set<std::string> placed_ids_;  // every broker id this executor was given
  double _last_failed_entry_time = 0.0;
  bool _exit_in_progress = false;
  // What was sold of the open trade over its exit attempts (guarded by _order_lock).
  struct SoldParts {
    long long qty = 0;
    double value = 0.0;  // sum of price x shares
    double pnl = 0.0;
  };
  std::map<std::string, SoldParts> exit_parts_;  // per record
  double exit_pnl_total_ = 0.0;
  long long exit_qty_total_ = 0;
};

// The order model of one order's life. Nothing in the system builds one; it is
// kept as the documented form of an order's states.
namespace order_model {

enum class OrderStatus { PENDING, SUBMITTED, PARTIAL, FILLED, CANCELLED, REJECTED };

class Order {
 public:
  explicit Order(long long quantity) : quantity_(quantity) {}
  bool submit(const std::string& broker_id);      // PENDING -> SUBMITTED
  bool fill(long long qty, double price);         // SUBMITTED/PARTIAL -> PARTIAL/FILLED
  bool cancel();                                  // PENDING/SUBMITTED/PARTIAL -> CANCELLED
  bool reject();                                  // SUBMITTED -> REJECTED
  bool is_active() const;                         // SUBMITTED or PARTIAL
  bool is_terminal() const;                       // FILLED, CANCELLED or REJECTED
  double average_fill_price() const;              // quantity-weighted; 0.0 without fills
  OrderStatus status() const { return status_; }
  long long filled_quantity() const { return filled_; }
  const std::string& broker_id() const { return broker_id_; }

 private:
  bool refuse(std::string_view what) const;
  long long quantity_;
  long long filled_ = 0;
  double fill_value_ = 0.0;
  std::string broker_id_;
  OrderStatus status_ = OrderStatus::PENDING;
};

}  // namespace order_model

}  // namespace kestrelvane
