// Consistent views of the trade state, each taken in one hold of the state
// lock. Plain values: they share nothing with the state and never change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/value.h"

namespace kestrelvane {

// The values an entry or exit decision needs; cheap enough to take per tick.
#define KESTREL_POSITION_SNAPSHOT_FIELDS(X)             \
  X(current_position, std::optional<std::string>)       \
  X(previous_position, std::optional<std::string>)      \
  X(current_trade_confirmed, bool)                      \
  X(order_pending, bool)                                \
  X(positions_hold, long long)                          \
  X(current_buy_price, std::optional<double>)           \
  X(current_price, std::optional<double>)               \
  X(highest_current_price, std::optional<double>)       \
  X(derivative_current_price, double)                   \
  X(call_current_close, std::optional<double>)          \
  X(put_current_close, std::optional<double>)           \
  X(stop_loss, std::optional<double>)                   \
  X(tp_point, std::optional<double>)                    \
  X(index_stop_loss, std::optional<double>)             \
  X(tp_percentage, double)                              \
  X(stoploss_percentage, double)                        \
  X(percentage_change, std::optional<double>)           \
  X(current_pnl, std::optional<double>)                 \
  X(reason_to_exit, std::optional<std::string>)         \
  X(option_signal, std::string)                         \
  X(signal_conflict, bool)                              \
  X(last_slippage, std::optional<double>)               \
  X(session_id, std::optional<long long>)               \
  X(app_session_id, std::optional<std::string>)         \
  X(session_start_time, std::optional<DateTime>)         \
  X(last_mtf_summary, std::optional<std::string>)       \
  X(mtf_allowed, bool)                                  \
  X(is_paper_mode, bool)                                \
  X(trading_mode, std::string)

// Every scalar value of the state for display, save and restore. The order
// lists are counts; the option chain, trend maps, token and signal result are
// left out.
#define KESTREL_STATE_SNAPSHOT_FIELDS(X)                \
  X(trading_mode, std::string)                          \
  X(is_paper_mode, bool)                                \
  X(derivative, std::string)                            \
  X(call_option, std::optional<std::string>)            \
  X(put_option, std::optional<std::string>)             \
  X(current_trading_symbol, std::optional<std::string>) \
  X(expiry, long long)                                  \
  X(interval, std::string)                              \
  X(all_symbols, std::vector<std::string>)              \
  X(derivative_current_price, double)                   \
  X(current_price, std::optional<double>)               \
  X(highest_current_price, std::optional<double>)       \
  X(call_current_close, std::optional<double>)          \
  X(put_current_close, std::optional<double>)           \
  X(current_position, std::optional<std::string>)       \
  X(previous_position, std::optional<std::string>)      \
  X(current_buy_price, std::optional<double>)           \
  X(positions_hold, long long)                          \
  X(order_pending, bool)                                \
  X(current_trade_confirmed, bool)                      \
  X(current_order_id, Json)                             \
  X(orders, long long)                                  \
  X(confirmed_orders, long long)                        \
  X(stop_loss, std::optional<double>)                   \
  X(tp_point, std::optional<double>)                    \
  X(index_stop_loss, std::optional<double>)             \
  X(tp_percentage, double)                              \
  X(stoploss_percentage, double)                        \
  X(original_profit_per, double)                        \
  X(original_stoploss_per, double)                      \
  X(trailing_first_profit, double)                      \
  X(trailing_activation_pct, double)                    \
  X(trailing_sl_at_activation, double)                  \
  X(trailing_activated, bool)                           \
  X(trailing_last_step_pct, double)                     \
  X(max_profit, double)                                 \
  X(profit_step, double)                                \
  X(loss_step, double)                                  \
  X(take_profit_type, std::string)                      \
  X(max_daily_loss, double)                             \
  X(max_trades_per_day, long long)                      \
  X(daily_target, double)                               \
  X(min_confidence, double)                             \
  X(use_mtf_filter, bool)                               \
  X(market_open_time, std::string)                      \
  X(market_close_time, std::string)                     \
  X(current_pnl, std::optional<double>)                 \
  X(percentage_change, std::optional<double>)           \
  X(account_balance, double)                            \
  X(lot_size, long long)                                \
  X(max_num_of_option, long long)                       \
  X(lower_percentage, double)                           \
  X(cancel_after, long long)                            \
  X(capital_reserve, double)                            \
  X(sideway_zone_trade, bool)                           \
  X(call_lookback, long long)                           \
  X(put_lookback, long long)                            \
  X(original_call_lookback, long long)                  \
  X(original_put_lookback, long long)                   \
  X(reason_to_exit, std::optional<std::string>)         \
  X(current_trade_started_time, std::optional<DateTime>) \
  X(last_status_check, std::optional<DateTime>)          \
  X(last_index_updated, std::optional<long long>)       \
  X(last_slippage, std::optional<double>)               \
  X(order_attempts, long long)                          \
  X(last_order_attempt_time, std::optional<DateTime>)    \
  X(last_mtf_summary, std::optional<std::string>)       \
  X(mtf_allowed, bool)                                  \
  X(mtf_results, Json)                                  \
  X(calculated_pcr, std::optional<double>)              \
  X(current_pcr, double)                                \
  X(current_pcr_vol, std::optional<double>)             \
  X(market_trend, std::optional<long long>)             \
  X(option_price_update, std::optional<bool>)          \
  X(trend, Json)                                        \
  X(option_signal, std::string)                         \
  X(signal_conflict, bool)                              \
  X(dynamic_signals_active, bool)                       \
  X(signal_confidence, Json)                            \
  X(signal_explanation, std::string)                    \
  X(session_id, std::optional<long long>)               \
  X(app_session_id, std::optional<std::string>)         \
  X(session_start_time, std::optional<DateTime>)         \
  X(reentry_allow, bool)                                \
  X(reentry_min_candles_sl, long long)                  \
  X(reentry_min_candles_tp, long long)                  \
  X(reentry_min_candles_signal, long long)              \
  X(reentry_min_candles_default, long long)             \
  X(reentry_same_direction_only, bool)                  \
  X(reentry_require_new_signal, bool)                   \
  X(reentry_price_filter_enabled, bool)                 \
  X(reentry_price_filter_pct, double)                   \
  X(reentry_max_per_day, long long)

// Turns one X(name, Type) entry into a data member; the entries have no semicolon of their own, so
// the macro supplies it. The empty braces matter: a snapshot that nobody filled holds 0, false,
// empty texts and empty optionals rather than indeterminate numbers. A Type with a comma outside
// parentheses, such as std::map<int, int>, would be split into two macro arguments, so such a
// field needs an alias first.
#define KESTREL_DECLARE_SNAPSHOT_MEMBER(name, Type) Type name{};

// Every field here is also a field of StateSnapshot under the same name and type, so keep the two
// lists in step when a type changes. The optionals keep "not set" apart from zero: a current_pnl
// of 0.0 is a real zero, while an empty one means that the state holds no value. The struct owns
// its strings, so it can outlive the state it was copied from.
struct PositionSnapshot {
  // The same list is expanded here into members and in to_json into keys, so the two cannot drift
  // apart: X(current_buy_price, std::optional<double>) becomes std::optional<double>
  // current_buy_price{}. The copy in TradeState::get_position_snapshot is written by hand and has
  // to be extended together with the list.
  KESTREL_POSITION_SNAPSHOT_FIELDS(KESTREL_DECLARE_SNAPSHOT_MEMBER)
  // The 29 keys in order; instants as ISO 8601 Indian time.
  Json to_json() const;
};

// Some members are derived rather than copied: orders and confirmed_orders are list sizes, and
// option_signal, signal_conflict, dynamic_signals_active, signal_confidence and signal_explanation
// are read from the signal result. A Json member that nobody filled is null, while get_snapshot
// writes an empty object for current_order_id, mtf_results and signal_confidence when the source
// holds no object. Texts, the symbol list and the maps are part of each snapshot, so its cost
// grows with them.
struct StateSnapshot {
  // Members are declared in the order of the list, so inserting an entry moves those after it and
  // breaks code that initialises the struct by position. A new entry also needs its assignment in
  // TradeState::get_snapshot; a forgotten one compiles and yields the default, for example a
  // lot_size of 0 in place of the real one.
  KESTREL_STATE_SNAPSHOT_FIELDS(KESTREL_DECLARE_SNAPSHOT_MEMBER)
  // The 93 keys in order; this map is what restore_state applies.
  Json to_json() const;
};

#undef KESTREL_DECLARE_SNAPSHOT_MEMBER

}  // namespace kestrelvane
