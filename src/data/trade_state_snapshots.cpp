/*
 * Copies the trade state out as plain values and puts its fields back to their starting point. The
 * two snapshot methods copy fields into structs while holding mu_, and to_json turns such a struct
 * into a map whose keys come from the field lists in the header. reset_trade_attributes ends one
 * trade and brings back the original percentages and lookbacks, while cleanup drops the option
 * chain, the symbols and the signal result. Both write the fields directly under the same mutex,
 * so no snapshot is taken halfway through a running reset.
 */
#include "data/trade_state.h"

#include <fmt/format.h>

#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "data/state_json.h"

namespace kestrelvane {

namespace {

const Logger& trade_state_snapshots_log() {
  static const Logger log = get_logger("data.trade_state");
  return log;
}

}  // namespace

// The field list calls this once per field, and `name` resolves to the struct's own member, so the
// key is the member's spelling: current_pnl is written to j["current_pnl"]. The expansion needs a
// local Json called j, and renaming a field in the list also renames its key for whoever reads the
// map.
#define KESTREL_SNAPSHOT_KEY(name, Type) j[#name] = to_json_value(name);

Json PositionSnapshot::to_json() const {
  Json j = Json::object();
  KESTREL_POSITION_SNAPSHOT_FIELDS(KESTREL_SNAPSHOT_KEY)
  return j;
}

Json StateSnapshot::to_json() const {
  Json j = Json::object();
  KESTREL_STATE_SNAPSHOT_FIELDS(KESTREL_SNAPSHOT_KEY)
  return j;
}

#undef KESTREL_SNAPSHOT_KEY

// The fields are copied by hand, so one added to KESTREL_POSITION_SNAPSHOT_FIELDS also needs a
// line here. Without it the code still compiles and to_json writes the member's default.
PositionSnapshot TradeState::get_position_snapshot() const {
  return guarded(trade_state_snapshots_log(), "get_position_snapshot", PositionSnapshot{}, [&] {
    PositionSnapshot s;
    std::lock_guard lk(mu_);
    // The raw pointer is used only while mu_ is held and option_signal_result_ still owns the
    // object, so no share has to be taken. It may be null, hence the test of r before it is
    // followed.
    const SignalResult* r = option_signal_result_.get();
    // With no result, or one whose available flag is false, the text is WAIT whatever signal_value
    // holds. The conflict flag below is taken from the result even when it is unavailable.
    const std::string signal_text = (r && r->available) ? r->signal_value : std::string("WAIT");
    s.current_position = current_position_;
    s.previous_position = previous_position_;
    s.current_trade_confirmed = current_trade_confirmed_;
    s.order_pending = order_pending_;
    s.positions_hold = positions_hold_;
    s.current_buy_price = current_buy_price_;
    s.current_price = current_price_;
    s.highest_current_price = highest_current_price_;
    s.derivative_current_price = derivative_current_price_;
    s.call_current_close = call_current_close_;
    s.put_current_close = put_current_close_;
    s.stop_loss = stop_loss_;
    s.tp_point = tp_point_;
    s.index_stop_loss = index_stop_loss_;
    s.tp_percentage = tp_percentage_;
    s.stoploss_percentage = stoploss_percentage_;
    s.percentage_change = percentage_change_;
    s.current_pnl = current_pnl_;
    s.reason_to_exit = reason_to_exit_;
    s.option_signal = signal_text;
    s.signal_conflict = r && r->conflict;
    s.last_slippage = last_slippage_;
    s.session_id = session_id_;
    s.app_session_id = app_session_id_;
    s.session_start_time = session_start_time_;
    s.last_mtf_summary = last_mtf_summary_;
    s.mtf_allowed = mtf_allowed_;
    s.is_paper_mode = is_paper_mode_;
    s.trading_mode = trading_mode_;    return s;
  });
}

StateSnapshot TradeState::get_snapshot() const {
  return guarded(trade_state_snapshots_log(), "get_snapshot", StateSnapshot{}, [&] {
    StateSnapshot s;
    std::lock_guard lk(mu_);
    const SignalResult* r = option_signal_result_.get();
    const std::string signal_text = (r && r->available) ? r->signal_value : std::string("WAIT");
    s.trading_mode = trading_mode_;
    s.is_paper_mode = is_paper_mode_;
    s.derivative = derivative_;
    s.call_option = call_option_;
    s.put_option = put_option_;
    s.current_trading_symbol = current_trading_symbol_;
    s.expiry = expiry_;
    s.interval = interval_;
    s.all_symbols = all_symbols_;
    s.derivative_current_price = derivative_current_price_;
    s.current_price = current_price_;
    s.highest_current_price = highest_current_price_;
    s.call_current_close = call_current_close_;
    s.put_current_close = put_current_close_;
    s.current_position = current_position_;
    s.previous_position = previous_position_;
    s.current_buy_price = current_buy_price_;
    s.positions_hold = positions_hold_;
    s.order_pending = order_pending_;
    s.current_trade_confirmed = current_trade_confirmed_;
    // A Json member can hold any type, so anything but an object is written as an empty object and
    // a reader can look up keys without testing the type first. mtf_results and signal_confidence
    // are treated the same way.
    s.current_order_id = current_order_id_.is_object() ? current_order_id_ : Json::object();
    // Just the number of entries is kept: three orders give 3 here, and the orders themselves
    // cannot be rebuilt from a snapshot. The cast turns the unsigned size into the field's signed
    // type.
    s.orders = static_cast<long long>(orders_.size());
    s.confirmed_orders = static_cast<long long>(confirmed_orders_.size());
    s.stop_loss = stop_loss_;
    s.tp_point = tp_point_;
    s.index_stop_loss = index_stop_loss_;
    s.tp_percentage = tp_percentage_;
    s.stoploss_percentage = stoploss_percentage_;
    s.original_profit_per = original_profit_per_;
    s.original_stoploss_per = original_stoploss_per_;
    s.trailing_first_profit = trailing_first_profit_;
    s.trailing_activation_pct = trailing_activation_pct_;
    s.trailing_sl_at_activation = trailing_sl_at_activation_;
    s.trailing_activated = trailing_activated_;
    s.trailing_last_step_pct = trailing_last_step_pct_;
    s.max_profit = max_profit_;
    s.profit_step = profit_step_;
    s.loss_step = loss_step_;
    s.take_profit_type = take_profit_type_;
    s.max_daily_loss = max_daily_loss_;
    s.max_trades_per_day = max_trades_per_day_;
    s.daily_target = daily_target_;
    s.min_confidence = min_confidence_;
    s.use_mtf_filter = use_mtf_filter_;
    s.market_open_time = market_open_time_;
    s.market_close_time = market_close_time_;
    s.current_pnl = current_pnl_;
    s.percentage_change = percentage_change_;
    s.account_balance = account_balance_;
    s.lot_size = lot_size_;
    s.max_num_of_option = max_num_of_option_;
    s.lower_percentage = lower_percentage_;
    s.cancel_after = cancel_after_;
    s.capital_reserve = capital_reserve_;
    s.sideway_zone_trade = sideway_zone_trade_;
    s.call_lookback = call_lookback_;
    s.put_lookback = put_lookback_;
    s.original_call_lookback = original_call_lookback_;
    s.original_put_lookback = original_put_lookback_;
    s.reason_to_exit = reason_to_exit_;
    s.current_trade_started_time = current_trade_started_time_;
    s.last_status_check = last_status_check_;
    s.last_index_updated = last_index_updated_;
    s.last_slippage = last_slippage_;
    s.order_attempts = order_attempts_;
    s.last_order_attempt_time = last_order_attempt_time_;
    s.last_mtf_summary = last_mtf_summary_;
    s.mtf_allowed = mtf_allowed_;
    s.mtf_results = mtf_results_.is_object() ? mtf_results_ : Json::object();
    s.calculated_pcr = calculated_pcr_;
    s.current_pcr = current_pcr_;
    s.current_pcr_vol = current_pcr_vol_;
    s.market_trend = market_trend_;
    s.option_price_update = option_price_update_;
    s.trend = trend_;
    s.option_signal = signal_text;
    s.signal_conflict = r && r->conflict;
    // An unavailable result makes this flag false and option_signal WAIT, while the conflict flag,
    // confidence and explanation still come from that result. With no result at all they are
    // false, an empty object and an empty text.
    s.dynamic_signals_active = r && r->available;
    s.signal_confidence = (r && r->confidence().is_object()) ? r->confidence() : Json::object();
    s.signal_explanation = r ? r->explanation() : std::string();
    s.session_id = session_id_;
    s.app_session_id = app_session_id_;
    s.session_start_time = session_start_time_;
    s.reentry_allow = reentry_allow_;
    s.reentry_min_candles_sl = reentry_min_candles_sl_;
    s.reentry_min_candles_tp = reentry_min_candles_tp_;
    s.reentry_min_candles_signal = reentry_min_candles_signal_;
    s.reentry_min_candles_default = reentry_min_candles_default_;
    s.reentry_same_direction_only = reentry_same_direction_only_;
    s.reentry_require_new_signal = reentry_require_new_signal_;
    s.reentry_price_filter_enabled = reentry_price_filter_enabled_;
    s.reentry_price_filter_pct = reentry_price_filter_pct_;
    s.reentry_max_per_day = reentry_max_per_day_;    return s;
  });
}

// Shares the stored result instead of copying it, which works because the object behind the
// pointer is const. A null result or an exception is replaced by a newly made neutral result, so a
// caller can follow the pointer without a null test.
SignalResultPtr TradeState::get_option_signal_snapshot() const {
  auto neutral = [] { return std::make_shared<const SignalResult>(neutral_signal_result()); };
  try {
    SignalResultPtr r = option_signal_result();
    return r ? r : neutral();
  } catch (const std::exception& e) {
    trade_state_snapshots_log().error("[get_option_signal_snapshot] Failed: {}", e.what());
    return neutral();
  }
}

// `position` becomes previous_position, and an empty one clears it. The work has two parts: under
// mu_ the audit is filled and the fields are reset, then the text is built and handed to log_fn
// with the lock released, so the callback may read the state itself. If the first part throws, the
// error is logged and log_fn is not called.
void TradeState::reset_trade_attributes(OptionalText position, const std::function<void(const std::string&)>& log_fn) {
  const Logger& log = trade_state_snapshots_log();
  Json audit = Json::object();
  try {
    std::lock_guard lk(mu_);
    // Mode, interval and the session ids are never touched here. The audit
    // is made only for a reader: a replay resets thousands of trades.
    if (log_fn) {
      // The audit has to be read before the clears below; after them the prices, the position and
      // the exit reason are gone.
      audit["order_id"] = current_order_id_.is_object() ? current_order_id_ : Json::object();
      audit["position"] = to_json_value(current_position_);
      audit["symbol"] = to_json_value(current_trading_symbol_);
      audit["start_time"] = to_json_value(current_trade_started_time_);
      audit["end_time"] = to_json_value(ist_now());
      audit["buy_price"] = to_json_value(current_buy_price_);
      audit["sell_price"] = to_json_value(current_price_);
      audit["highest_price"] = to_json_value(highest_current_price_);
      audit["pnl"] = to_json_value(current_pnl_);
      audit["percentage_change"] = to_json_value(percentage_change_);
      audit["confirmed"] = current_trade_confirmed_;
      audit["reason_to_exit"] = to_json_value(reason_to_exit_);
      audit["last_slippage"] = to_json_value(last_slippage_);
      audit["order_attempts"] = order_attempts_;
    }

    // Straight to the fields: no setter rule, no change line.
    previous_position_ = std::move(position);
    orders_.clear();
    confirmed_orders_.clear();
    current_position_.reset();
    current_trading_symbol_.reset();
    current_buy_price_.reset();
    current_price_.reset();
    stop_loss_.reset();
    index_stop_loss_.reset();
    tp_point_.reset();
    last_status_check_.reset();
    current_trade_started_time_.reset();
    highest_current_price_.reset();
    current_pnl_.reset();
    percentage_change_.reset();
    reason_to_exit_.reset();
    last_slippage_.reset();
    last_order_attempt_time_.reset();
    last_mtf_summary_.reset();
    positions_hold_ = 0;
    order_attempts_ = 0;
    order_pending_ = false;
    current_trade_confirmed_ = false;
    trailing_activated_ = false;
    mtf_allowed_ = true;
    trailing_last_step_pct_ = 0.0;
    mtf_results_ = Json::object();
    // The working percentages and lookbacks can differ from the originals by the end of a trade,
    // so the next trade starts from the originals: with original_stoploss_per_ at 7 and
    // stoploss_percentage_ at 3, the latter is 7 again after this line.
    stoploss_percentage_ = original_stoploss_per_;
    tp_percentage_ = original_profit_per_;
    call_lookback_ = original_call_lookback_;
    put_lookback_ = original_put_lookback_;
  } catch (const std::exception& e) {
    log.error("[reset_trade_attributes] Failed: {}", e.what());
    return;
  }
  if (!log_fn) return;
  try {
    std::string text = "Trade reset complete. Audit record: ";
    bool first = true;
    for (const auto& [key, value] : audit.items()) {
      // Null entries are left out of the text. `first` is cleared only by a written entry, so the
      // comma stays between parts even when the leading entries are skipped.
      if (value.is_null()) continue;
      if (!first) text += ", ";
      first = false;
      text += key + "=" + py_str(value);
    }
    // The reset is already complete here, so an exception from log_fn is only logged and undoes
    // nothing.
    log_fn(text);
  } catch (const std::exception& e) {
    log.error("Failed to log trade reset: {}", e.what());
  }
}

void TradeState::cleanup() {
  const Logger& log = trade_state_snapshots_log();
  log.info("[TradeState] Starting cleanup");
  try {
    {
      // The inner block ends the hold of mu_ before the closing log line is written.
      std::lock_guard lk(mu_);
      orders_.clear();
      confirmed_orders_.clear();
      all_symbols_.clear();
      mtf_results_ = Json::object();
      current_order_id_ = Json::object();
      option_chain_ = OptionChain{};
      // This drops only the state's own share; a reader that took the result through
      // get_option_signal_snapshot keeps it alive.
      option_signal_result_.reset();
      current_position_.reset();
      previous_position_.reset();
      current_trading_symbol_.reset();
      current_buy_price_.reset();
      current_price_.reset();
      highest_current_price_.reset();
      put_current_close_.reset();
      call_current_close_.reset();
      last_slippage_.reset();
      last_order_attempt_time_.reset();
      last_mtf_summary_.reset();
      order_attempts_ = 0;
      mtf_allowed_ = true;
    }
    log.info("[TradeState] Cleanup completed");
  } catch (const std::exception& e) {
    log.error("[TradeState.cleanup] Error: {}", e.what());
  }
}

std::string TradeState::to_string() const {
  try {
    std::lock_guard lk(mu_);
    // signal_value is shown as stored, without the test of the available flag that the snapshots
    // make; WAIT is filled in when there is no result.
    std::string signal = option_signal_result_ ? option_signal_result_->signal_value : std::string("WAIT");
    return fmt::format("TradeState(position={}, derivative_price={}, signal={}, mode={})",
                       py_repr(to_json_value(current_position_)), py_float(derivative_current_price_),
                       py_repr(Json(signal)), py_repr(Json(trading_mode_)));
  } catch (const std::exception&) {
    return "TradeState(Error)";
  }
}

}  // namespace kestrelvane
