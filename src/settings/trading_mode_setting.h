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

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/attribute_access.h"
#include "Utils/value.h"
#include "settings/setting_values.h"

namespace kestrelvane {

enum class TradingMode { LIVE, PAPER, BACKTEST };

// "Live", "Paper", "Backtest".
std::string_view trading_mode_text(TradingMode mode);
// Exactly one of the three texts; anything else gives PAPER after the warning
// "Unknown trading mode value: <value>, defaulting to Paper".
TradingMode to_trading_mode(const Json& value);

// The members after mode: name, C++ type, SettingType, default, range
// (lo, hi; ignored when has_range is false), has_range, stored.
#define KESTREL_TRADING_MODE_MEMBERS(X)                                               \
  X(paper_balance, double, Decimal, 100000.0, 0, 10000000, true, true)               \
  X(allow_live_trading, bool, Switch, false, 0, 0, false, true)                      \
  X(confirm_live_trades, bool, Switch, true, 0, 0, false, true)                      \
  X(simulate_slippage, bool, Switch, true, 0, 0, false, true)                        \
  X(slippage_percent, double, Decimal, 0.05, 0, 100, true, true)                     \
  X(simulate_delay, bool, Switch, true, 0, 0, false, true)                           \
  X(delay_ms, long long, Whole, 500, 0, 60000, true, true)                           \
  X(use_mtf_filter, bool, Switch, false, 0, 0, false, false)                         \
  X(mtf_timeframes, std::string, Text, "1,5,15", 0, 0, false, false)                 \
  X(mtf_ema_fast, long long, Whole, 9, 1, 50, true, false)                           \
  X(mtf_ema_slow, long long, Whole, 21, 5, 200, true, false)                         \
  X(mtf_agreement_required, long long, Whole, 2, 1, 3, true, false)                  \
  X(max_daily_loss, double, Decimal, -5000.0, -1000000, 0, true, false)              \
  X(max_trades_per_day, long long, Whole, 10, 1, 100, true, false)                   \
  X(daily_target, double, Decimal, 5000.0, 0, 10000000, true, false)                 \
  X(min_confidence, double, Decimal, 0.6, 0, 1, true, false)

class TradingModeSetting : public AttributeAccess {
 public:
  static constexpr std::string_view CLASS_NAME = "TradingModeSetting";
  static constexpr std::string_view CONTEXT_NAME = "TradingModeContext";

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
  // Writes the eight stored members; on success applies.
  bool save();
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
#define KESTREL_TM_ACCESSORS(name, Type, kind, def, lo, hi, ranged, stored) \
  Type name() const;                                                         \
  void set_##name(Type value);
  KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_ACCESSORS)
#undef KESTREL_TM_ACCESSORS

  std::string attribute_type_name() const override { return std::string(CLASS_NAME); }
  bool has_attribute(std::string_view name) const override;
  std::optional<Json> get_attribute(std::string_view name) const override;
  // mode through its setter; other members converted to their type (not
  // bounded); throws std::invalid_argument for an unreadable value.
  bool set_attribute(std::string_view name, const Json& value) override;

 private:
  struct Members {
    TradingMode mode = TradingMode::PAPER;
#define KESTREL_TM_MEMBER(name, Type, kind, def, lo, hi, ranged, stored) Type name = static_cast<Type>(def);
    KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_MEMBER)
#undef KESTREL_TM_MEMBER
  };
  static Members members_from(const Json& values, TradingMode mode);
  static Json to_json(const Members& m);
  Members members() const;
  void apply_values(const Members& m) const;

  mutable std::mutex mutex_;  // guards m_
  Members m_;
  std::mutex io_mutex_;  // serialises load, save and _apply_to_state
};

using TradingModeContext = SettingsScope<TradingModeSetting>;

}  // namespace kestrelvane
