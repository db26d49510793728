// The one trade state of the process: every mutable value of trading (mode,
// instruments, prices, the open position and its orders, exit levels, sizing,
// risk limits, re-entry settings, the latest signal result, session ids).
//
// Threads: any thread may call any operation. One recursive lock (the state
// lock) guards every field; each getter and setter holds it for its own read or
// write, each compound operation (mode pair, option-chain and order helpers,
// update_prices, the signal accessors, snapshots, restore, reset, cleanup) holds
// it once for its whole work. It is the innermost lock of the system: while it
// is held the state calls nothing but the logger, so callers may hold locks of
// their own. There is no compare-and-set: a caller that reads a collection,
// changes its copy and assigns it back serialises with other such writers itself.
//
// Ownership: collections leave the lock as copies (the option chain deeply).
// The signal result is shared as std::shared_ptr<const SignalResult>; it is
// replaced whole and never changed in place.
//
// Reach the state through state_manager().get_state() (trade_state_manager.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BaseEnums.h"
#include "Utils/attribute_access.h"
#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "Utils/value.h"
#include "data/option_chain.h"
#include "data/order_record.h"
#include "data/signal_types.h"
#include "data/trend_record.h"
#include "data/trade_state_snapshots.h"

namespace kestrelvane {

// A value handed in by name that the field's kind cannot convert (a number
// field given "abc"); the field keeps its value.
class StateConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// How a field's setter treats a value. See trade_state.cpp for each rule.
enum class FieldKind {
  Plain, Secret, Number, Whole, Flag, ModeText, ModeFlag, TrendMap, OptionChain, IndexPrice, EpochSeconds,
  OrderList, Map, LotSize, ActivationFloor, FloorAtZero, List, SignalResult,
};

using OptionalText = std::optional<std::string>;
using OptionalNumber = std::optional<double>;
using OptionalWhole = std::optional<long long>;
using OptionalTime = std::optional<DateTime>;

// The field table: name, type, setter kind, default, in initialisation order.
// Adding a field is one line here; getter, setter, access by name and the
// change line follow from it.
#define KESTREL_TRADE_STATE_FIELDS(X)                                          \
  /* mode */                                                                   \
  X(trading_mode, std::string, ModeText, std::string(PAPER))                   \
  X(is_paper_mode, bool, ModeFlag, true)                                       \
  /* trend maps */                                                             \
  X(option_trend, Json, TrendMap, TradeState::empty_trend_map())               \
  X(call_trend, Json, TrendMap, TradeState::empty_trend_map())                 \
  X(put_trend, Json, TrendMap, TradeState::empty_trend_map())                  \
  /* instruments and session token */                                          \
  X(option_chain, kestrelvane::OptionChain, OptionChain, {})                   \
  X(token, OptionalText, Secret, std::nullopt)                                 \
  X(call_option, OptionalText, Plain, std::nullopt)                            \
  X(put_option, OptionalText, Plain, std::nullopt)                             \
  X(current_trading_symbol, OptionalText, Plain, std::nullopt)                 \
  X(derivative, std::string, Plain, "NIFTY50-INDEX")                           \
  /* prices */                                                                 \
  X(derivative_current_price, double, IndexPrice, 0.0)                         \
  X(current_price, OptionalNumber, Plain, std::nullopt)                        \
  X(highest_current_price, OptionalNumber, Plain, std::nullopt)                \
  X(put_current_close, OptionalNumber, Plain, std::nullopt)                    \
  X(call_current_close, OptionalNumber, Plain, std::nullopt)                   \
  X(last_index_updated, OptionalWhole, EpochSeconds, std::nullopt)             \
  /* orders and position */                                                    \
  X(orders, std::vector<OrderRecord>, OrderList, {})                           \
  X(confirmed_orders, std::vector<OrderRecord>, OrderList, {})                 \
  X(current_position, OptionalText, Plain, std::nullopt)                       \
  X(previous_position, OptionalText, Plain, std::nullopt)                      \
  X(current_order_id, Json, Map, Json::object())                               \
  X(current_buy_price, OptionalNumber, Plain, std::nullopt)                    \
  X(positions_hold, long long, Whole, 0)                                       \
  X(order_pending, bool, Flag, false)                                          \
  /* exit levels and trailing */                                               \
  X(take_profit_type, std::string, Plain, std::string(STOP))                   \
  X(index_stop_loss, OptionalNumber, Plain, std::nullopt)                      \
  X(stop_loss, OptionalNumber, Plain, std::nullopt)                            \
  X(tp_point, OptionalNumber, Plain, std::nullopt)                             \
  X(tp_percentage, double, Number, 15.0)                                       \
  X(stoploss_percentage, double, Number, 7.0)                                  \
  X(original_profit_per, double, Number, 15.0)                                 \
  X(original_stoploss_per, double, Number, 7.0)                                \
  X(trailing_first_profit, double, Number, 3.0)                                \
  X(trailing_activation_pct, double, ActivationFloor, 10.0)                    \
  X(trailing_sl_at_activation, double, Number, 5.0)                            \
  X(trailing_activated, bool, Flag, false)                                     \
  X(trailing_last_step_pct, double, Number, 0.0)                               \
  X(max_profit, double, Number, 30.0)                                          \
  X(profit_step, double, Number, 2.0)                                          \
  X(loss_step, double, Number, 2.0)                                            \
  /* sizing and entry settings */                                              \
  X(interval, std::string, Plain, "2m")                                        \
  X(expiry, long long, Whole, 0)                                               \
  X(lot_size, long long, LotSize, 75)                                          \
  X(account_balance, double, Number, 0.0)                                      \
  X(max_num_of_option, long long, Whole, 7500)                                 \
  X(lower_percentage, double, Number, 0.01)                                    \
  X(cancel_after, long long, Whole, 10)                                        \
  X(capital_reserve, double, Number, 0.0)                                      \
  X(sideway_zone_trade, bool, Flag, false)                                     \
  X(call_lookback, long long, Whole, 0)                                        \
  X(put_lookback, long long, Whole, 0)                                         \
  X(original_call_lookback, long long, Whole, 0)                               \
  X(original_put_lookback, long long, Whole, 0)                                \
  /* trade lifecycle */                                                        \
  X(current_trade_started_time, OptionalTime, Plain, std::nullopt)             \
  X(last_status_check, OptionalTime, Plain, std::nullopt)                      \
  X(current_trade_confirmed, bool, Flag, false)                                \
  X(percentage_change, OptionalNumber, Plain, std::nullopt)                    \
  X(current_pnl, OptionalNumber, Plain, std::nullopt)                          \
  X(reason_to_exit, OptionalText, Plain, std::nullopt)                         \
  X(last_slippage, OptionalNumber, Plain, std::nullopt)                        \
  X(order_attempts, long long, Whole, 0)                                       \
  X(last_order_attempt_time, OptionalTime, Plain, std::nullopt)                \
  X(last_mtf_summary, OptionalText, Plain, std::nullopt)                       \
  X(mtf_allowed, bool, Flag, true)                                             \
  X(mtf_results, Json, Map, Json::object())                                    \
  /* market view and signal */                                                 \
  X(market_trend, OptionalWhole, Plain, std::nullopt)                          \
  X(all_symbols, std::vector<std::string>, List, {})                           \
  X(option_price_update, std::optional<bool>, Plain, std::nullopt)             \
  X(calculated_pcr, OptionalNumber, Plain, std::nullopt)                       \
  X(current_pcr, double, Number, 0.0)                                          \
  X(trend, Json, Plain, nullptr)                                               \
  X(current_pcr_vol, OptionalNumber, Plain, std::nullopt)                      \
  X(option_signal_result, SignalResultPtr, SignalResult, nullptr)              \
  /* sessions */                                                               \
  X(session_id, OptionalWhole, Plain, std::nullopt)                            \
  X(app_session_id, OptionalText, Plain, std::nullopt)                         \
  X(session_start_time, OptionalTime, Plain, std::nullopt)                     \
  /* risk and filter settings */                                               \
  X(max_daily_loss, double, Number, -5000.0)                                   \
  X(max_trades_per_day, long long, Whole, 10)                                  \
  X(daily_target, double, Number, 5000.0)                                      \
  X(min_confidence, double, Number, 0.6)                                       \
  X(use_mtf_filter, bool, Flag, false)                                         \
  X(market_open_time, std::string, Plain, "09:15")                             \
  X(market_close_time, std::string, Plain, "15:30")                            \
  /* re-entry settings */                                                      \
  X(reentry_allow, bool, Flag, true)                                           \
  X(reentry_min_candles_sl, long long, FloorAtZero, 3)                         \
  X(reentry_min_candles_tp, long long, FloorAtZero, 1)                         \
  X(reentry_min_candles_signal, long long, FloorAtZero, 2)                     \
  X(reentry_min_candles_default, long long, FloorAtZero, 2)                    \
  X(reentry_same_direction_only, bool, Flag, false)                            \
  X(reentry_require_new_signal, bool, Flag, true)                              \
  X(reentry_price_filter_enabled, bool, Flag, true)                            \
  X(reentry_price_filter_pct, double, FloorAtZero, 5.0)                        \
  X(reentry_max_per_day, long long, FloorAtZero, 0)

class TradeState final : public AttributeAccess {
 public:
  // The one instance, created on first use (double-checked). Never fails.
  static TradeState& get_instance();
  // Cleans the current instance and forgets it; the next get_instance()
  // builds a fresh one with the defaults. References to the old instance stay
  // valid (it is kept alive, not destroyed). TradeStateManager::reset_for_tests
  // is the one caller.
  static void reset_instance(ResetKey);
  // A state of its own, apart from the one instance: fresh defaults and
  // nothing shared with it (a backtest replays its trades on one).
  static std::shared_ptr<TradeState> make_detached();

  TradeState(const TradeState&) = delete;
  TradeState& operator=(const TradeState&) = delete;

  // {"name": null, "close": null}, built fresh on every call.
  static Json empty_trend_map();
  // What the signal snapshot gives when no result is stored (built fresh).
  static SignalResult neutral_signal_result();

  // ---- fields: `x()` reads, `set_x(v)` writes with the field's rule ----
  // Getters never fail. Typed setters never throw; the by-name path (below)
  // applies the conversions of each kind and reports failures.
#define KESTREL_DECLARE_FIELD_ACCESSORS(name, Type, kind, def) \
  Type name() const;                                           \
  void set_##name(Type value);
  KESTREL_TRADE_STATE_FIELDS(KESTREL_DECLARE_FIELD_ACCESSORS)
#undef KESTREL_DECLARE_FIELD_ACCESSORS

  // A date-time stores its epoch seconds (whole part; naive = Indian time).
  void set_last_index_updated(const DateTime& when);
  // last_index_updated as an Indian date-time, or nothing.
  OptionalTime last_index_updated_dt() const;
  void set_last_index_updated_dt(OptionalTime when);

  // The engine's cancel operation, kept and never called by the state. Guarded
  // by its own lock; the getter gives a copy (empty when none is kept).
  CancelPendingTradeFn cancel_pending_trade() const;
  void set_cancel_pending_trade(CancelPendingTradeFn fn);

  // ---- derived signal values (read only), each under the state lock ----
  // "Available": a result is stored and its `available` is true.
  std::string option_signal() const;  // its signal_value when available, else "WAIT"
  bool should_buy_call() const;
  bool should_buy_put() const;
  bool should_sell_call() const;
  bool should_sell_put() const;
  bool should_hold() const;
  bool should_wait() const;               // true when no result is available
  bool signal_conflict() const;           // availability not required
  bool dynamic_signals_active() const;    // the stored result's `available`
  Json signal_confidence() const;         // copy of `confidence`, {} when none
  std::string signal_explanation() const; // "" when none

  // ---- derivative_trend: the trend record, kept typed ----
  // Its map (the default trend map when empty), built on the first read after
  // a write, outside the lock, and kept for the reads that follow.
  Json derivative_trend() const;
  // A map written whole: null gives the default trend map; anything else but a
  // map is refused (ERROR "[derivative_trend setter] Failed: ...") and the
  // field keeps its value.
  void set_derivative_trend(Json value);
  void set_derivative_trend(TrendRecord record);
  // Stores `signal` under the trend's option_signal, every other key kept (an
  // empty trend is the default trend map), in one hold of the lock.
  void set_derivative_trend_signal(SignalResultPtr signal);

  // ---- option chain: one quote without copying the chain ----
  // Replaces the quote of a symbol already in the chain; never adds one.
  bool update_option_chain_symbol(std::string_view symbol, const OptionQuote& quote);
  // Replaces every given symbol that is in the chain, in one lock hold; gives how many.
  int update_option_chain_batch(const std::vector<std::pair<std::string, OptionQuote>>& updates);
  std::optional<OptionQuote> get_option_chain_symbol(std::string_view symbol) const;

  // ---- the held contract's price ----
  // Stores `price` as current_price only while a position is held in
  // `contract` (current_trading_symbol, spelled alike); false, and nothing
  // stored, otherwise. Copies nothing.
  bool set_current_price_of(std::string_view contract, double price);

  // ---- order lists ----
  void append_order(OrderRecord order);
  // Removes every record of `orders` whose id, as text, equals `order_id`.
  bool remove_order(std::string_view order_id);
  void extend_confirmed_orders(const std::vector<OrderRecord>& more);

  // ---- batch price write, one lock hold ----
  // A quote not given leaves its price alone. While a position is held the
  // options' bids are stored (what an exit would get), otherwise their asks
  // (what an entry would pay) -- the same choice as the engine's tick update.
  void update_prices(OptionalNumber index_price, OptionalNumber current_price, OptionalNumber call_ask,
                     OptionalNumber call_bid, OptionalNumber put_ask, OptionalNumber put_bid,
                     bool position_held = false);

  // ---- snapshots, restore, reset (trade_state_snapshots.cpp) ----
  // Each is built in one hold of the state lock and shares nothing mutable.
  // On a failure: ERROR "[get_position_snapshot] Failed: ..." and a default snapshot.
  PositionSnapshot get_position_snapshot() const;
  StateSnapshot get_snapshot() const;
  // The stored result, or a fresh neutral result when none is stored.
  SignalResultPtr get_option_signal_snapshot() const;
  // Applies the entries by name, in the map's order, in one lock hold. Never throws.
  void update_from_dict(const Json& data);
  // Clears the trade fields after an exit; `log_fn` (optional) gets the audit
  // text after the lock is released. Never throws.
  void reset_trade_attributes(OptionalText position, const std::function<void(const std::string&)>& log_fn = {});
  // Empties the trade and collection fields. Never throws.
  void cleanup();
  // "TradeState(position='Call', derivative_price=22500.0, signal='WAIT', mode='Paper')"
  std::string to_string() const;

  // ---- access by name (safe_getattr / safe_setattr, the manager's set_value) ----
  // Reaches exactly the fields above, cancel_pending_trade and the derived
  // values (read only: setting one throws). A value that the field's kind
  // cannot convert throws StateConversionError; a list or map field given a
  // value of another type is refused (logged, unchanged) and throws as well.
  std::string attribute_type_name() const override { return "TradeState"; }
  bool has_attribute(std::string_view name) const override;
  std::optional<Json> get_attribute(std::string_view name) const override;
  bool set_attribute(std::string_view name, const Json& value) override;

 private:
  TradeState();
  ~TradeState() override = default;

  template <FieldKind K, typename T>
  T read_field(const T& member) const;
  template <FieldKind K, typename T>
  void write_field(T& member, T value, const char* stored_name);
  template <typename T>
  void store(T& member, T value, const char* stored_name, bool loggable);
  bool signal_is(std::string_view value) const;
  void reset_fields_locked(const OptionalText& position);

  mutable std::recursive_mutex mu_;
  mutable std::mutex slot_mu_;
  std::shared_ptr<const CancelPendingTradeFn> cancel_pending_trade_;

  // Guarded by mu_: the trend, the count of its writes, and its map as built
  // at write `trend_map_write_` (null: none built since).
  TrendRecord derivative_trend_;
  std::uint64_t trend_writes_ = 0;
  mutable std::shared_ptr<const Json> trend_map_;
  mutable std::uint64_t trend_map_write_ = 0;

#define KESTREL_DECLARE_FIELD_MEMBER(name, Type, kind, def) Type name##_ = def;
  KESTREL_TRADE_STATE_FIELDS(KESTREL_DECLARE_FIELD_MEMBER)
#undef KESTREL_DECLARE_FIELD_MEMBER
};

}  // namespace kestrelvane
