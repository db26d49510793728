// TradingModeSetting: whether the system trades for real. The trading mode,
// the switch without which LIVE does not count as live, the paper balance used
// as the account balance when not live, the paper-trading simulation options
// (stored in the trading_mode group, db/settings_crud.h), and nine
// multi-timeframe and daily-risk members kept in memory only (at their
// defaults after every load).
//
// Unlike the other settings models, load() applies to the trade state as well
// as save(); what it applies is only the paper balance (as account_balance,
// when not live). The daily risk limits and the filter switch on the trade
// state belong to DailyTradeSetting and are never written from here.
//
// Threads: any thread. The members are reached through getters and setters
// under one mutex; load, save and _apply_to_state are serialised by a second
// one and do their database and trade-state work outside the members' mutex.
// Failures are logged and give safe values (false from load/save).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/value.h"
#include "settings/json_setting_model.h"
#include "settings/setting_values.h"

namespace kestrelvane {

enum class TradingMode { LIVE, PAPER, BACKTEST };

// "Live", "Paper", "Backtest".
std::string_view trading_mode_text(TradingMode mode);
// Exactly one of the three texts; anything else gives PAPER after the warning
// "Unknown trading mode value: <value>, defaulting to Paper".
TradingMode to_trading_mode(const Json& value);

class TradingModeSetting : public JsonSettingModel<TradingModeSetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "TradingModeSetting";
  static constexpr std::string_view CONTEXT_NAME = "TradingModeContext";

  // mode, then the members in order; a number with a range is held to it
  // when read from the database or a map (never by its setter).
  static const SettingFields FIELDS;
  static const Json DEFAULTS;           // member -> default (mode as its text), in member order
  static const Json FIELD_TYPES;        // member -> "str" | "int" | "float" | "bool"
  static const Json VALIDATION_RANGES;  // member -> [min, max], inclusive

  // Defaults, then load() (which applies). Never throws.
  TradingModeSetting();
  TradingModeSetting(const TradingModeSetting&) = delete;
  TradingModeSetting& operator=(const TradingModeSetting&) = delete;

  // Reads the group, converts and bounds every member (unstored ones take
  // their defaults), then applies. False (members at defaults, nothing
  // applied) when the group reads empty or after an error.
  bool load();
  // Writes the eight stored members; on success applies (with
  // StateApply::Later the caller does, through _apply_to_state()).
  bool save(StateApply apply = StateApply::Now);
  void _apply_to_state();

  // All 17 members in order, mode as its text ("1,5,15" for an empty
  // mtf_timeframes).
  Json to_dict() const;
  // Null or not a map: defaults. A map: mode by exact text ("Simulation",
  // hence PAPER, when absent), the rest converted and bounded as in load.
  // Nothing is saved or applied.
  void from_dict(const Json& values);

  bool is_live() const;  // LIVE and allow_live_trading
  bool is_sim() const;   // PAPER
  bool is_backtest() const;
  std::string get_mode_name() const;
  std::vector<std::string> get_mtf_timeframes_list() const;
  // max_daily_loss, max_trades_per_day, daily_target, min_confidence.
  Json get_risk_summary() const;
  void _set_defaults();
  // Logs and changes nothing.
  void cleanup();
  // "<TradingModeSetting mode=Paper>"
  std::string to_string() const;

  TradingMode mode() const;
  void set_mode(TradingMode mode);
  // Trimmed and title-cased, then matched; anything else gives PAPER with
  // "[TradingModeSetting.mode.setter] Unknown value <value>; defaulting to PAPER".
  void set_mode(const Json& text);
  void set_mode(const char* text) { set_mode(Json(text)); }

  // Plain members: assignment is not bounded.
  double paper_balance() const { return field<double>("paper_balance"); }
  void set_paper_balance(double value) { store_value("paper_balance", std::move(value)); }
  bool allow_live_trading() const { return field<bool>("allow_live_trading"); }
  void set_allow_live_trading(bool value) { store_value("allow_live_trading", std::move(value)); }
  bool confirm_live_trades() const { return field<bool>("confirm_live_trades"); }
  void set_confirm_live_trades(bool value) { store_value("confirm_live_trades", std::move(value)); }
  bool simulate_slippage() const { return field<bool>("simulate_slippage"); }
  void set_simulate_slippage(bool value) { store_value("simulate_slippage", std::move(value)); }
  double slippage_percent() const { return field<double>("slippage_percent"); }
  void set_slippage_percent(double value) { store_value("slippage_percent", std::move(value)); }
  bool simulate_delay() const { return field<bool>("simulate_delay"); }
  void set_simulate_delay(bool value) { store_value("simulate_delay", std::move(value)); }
  long long delay_ms() const { return field<long long>("delay_ms"); }
  void set_delay_ms(long long value) { store_value("delay_ms", std::move(value)); }
  bool use_mtf_filter() const { return field<bool>("use_mtf_filter"); }
  void set_use_mtf_filter(bool value) { store_value("use_mtf_filter", std::move(value)); }
  std::string mtf_timeframes() const { return field<std::string>("mtf_timeframes"); }
  void set_mtf_timeframes(std::string value) { store_value("mtf_timeframes", std::move(value)); }
  long long mtf_ema_fast() const { return field<long long>("mtf_ema_fast"); }
  void set_mtf_ema_fast(long long value) { store_value("mtf_ema_fast", std::move(value)); }
  long long mtf_ema_slow() const { return field<long long>("mtf_ema_slow"); }
  void set_mtf_ema_slow(long long value) { store_value("mtf_ema_slow", std::move(value)); }
  long long mtf_agreement_required() const { return field<long long>("mtf_agreement_required"); }
  void set_mtf_agreement_required(long long value) { store_value("mtf_agreement_required", std::move(value)); }
  double max_daily_loss() const { return field<double>("max_daily_loss"); }
  void set_max_daily_loss(double value) { store_value("max_daily_loss", std::move(value)); }
  long long max_trades_per_day() const { return field<long long>("max_trades_per_day"); }
  void set_max_trades_per_day(long long value) { store_value("max_trades_per_day", std::move(value)); }
  double daily_target() const { return field<double>("daily_target"); }
  void set_daily_target(double value) { store_value("daily_target", std::move(value)); }
  double min_confidence() const { return field<double>("min_confidence"); }
  void set_min_confidence(double value) { store_value("min_confidence", std::move(value)); }

  // AttributeAccess writes: mode through its setter; other members converted
  // to their type (not bounded); throws std::invalid_argument for an
  // unreadable number. False for an unknown name.
  bool set_field(std::string_view name, const Json& value);
  // One member as its getter reads it (mode as its text).
  Json read_field(const SettingField& f) const;

 private:
  // The members from a stored or given map: each one it holds converted and
  // bounded, the rest at their defaults; mode as given.
  static Json values_from(const Json& given, TradingMode mode);
  void apply_values(const Json& values) const;
};

using TradingModeContext = SettingsScope<TradingModeSetting>;

}  // namespace kestrelvane
