// The settings groups of app_kv: one storage class per group, each reached
// through its singleton: brokerage(), daily_trade(), profit_stoploss(),
// trading_mode(), reentry(), tokens(). Value encoding, secrets and threads as in
// kv_crud.h; the classes hold no state.
//
// get(): a map (Json object) of exactly the group's fields in table order, each
// from "<namespace>:<field>", its default when absent or unreadable; fields
// marked "on read" become true/false. One query per call, so a read never sees
// half of another thread's save. Never raises (except when get_db() fails).
//
// save(map): lays the given map over the DEFAULTS (a missing field takes its
// default, not its stored value; unknown keys are ignored), converts each field
// to its type and applies the group's bounds, then writes the whole group in
// one transaction with one stamp. A value that cannot be converted raises
// ConversionError before anything is written; a failed write logs
// "[_kv_set_ns] ns='<namespace>': <error>" and gives false.
//
// Types: text (py_str of the value); whole (a number cut toward zero, or text
// of a whole number); decimal (a number or text of a number); truth (false for
// false, 0, "", empty list/map and null; everything else, "no" included, true).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/kv_crud.h"

namespace kestrelvane {

// A value given to save() cannot be read as its field's type.
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Shared machinery of the group classes.
class SettingsGroupCRUD {
 public:
  enum class Kind { Raw, Text, Whole, Decimal, Truth };
  struct Field {
    Field(std::string n, Kind k, Json def, bool on_read = false, std::optional<double> floor = std::nullopt,
          std::optional<double> least = std::nullopt)
        : name(std::move(n)),
          kind(k),
          default_value(std::move(def)),
          truth_on_read(on_read),
          at_least(floor),
          smallest(least) {}
    std::string name;
    Kind kind;
    Json default_value;
    bool truth_on_read;              // turned into a truth value on read too
    std::optional<double> at_least;  // lower bound applied on save
    std::optional<double> smallest;  // a smaller value is refused on save
  };

  virtual ~SettingsGroupCRUD() = default;
  Json get(DatabaseConnector* db = nullptr) const;
  bool save(const Json& values, DatabaseConnector* db = nullptr) const;
  // The ConversionError text save() would raise for `values` (it names the
  // field); none when save() would take them. Writes nothing.
  std::optional<std::string> refusal(const Json& values) const;

  const std::string& ns() const { return ns_; }
  // The defaults as a map, in field order.
  Json defaults() const;
  const std::vector<Field>& fields() const { return fields_; }
  bool has_field(std::string_view name) const;

 protected:
  SettingsGroupCRUD(std::string ns, std::string class_name, std::vector<Field> fields)
      : ns_(std::move(ns)), class_name_(std::move(class_name)), fields_(std::move(fields)) {}
  // Group rules applied after conversion (the trading-mode rule).
  virtual void apply_rules(Json& /*converted*/, const Json& /*given*/) const {}
  // update_field of the four typed groups; `quote_field` writes the field in
  // single quotes in the warning (the re-entry group).
  bool update_field_impl(std::string_view field, const Json& value, DatabaseConnector* db, bool quote_field) const;
  const std::string& class_name() const { return class_name_; }

 private:
  Json convert(const Json& merged) const;
  // `values` laid over the defaults, as save() takes them.
  Json over_defaults(const Json& values) const;
  std::string ns_;
  std::string class_name_;
  std::vector<Field> fields_;
};

// brokerage: broker_type "fyers", client_id, secret_key (secret), redirect_uri
// (secret) ""; values stored without conversion.
class BrokerageCRUD : public SettingsGroupCRUD {
 public:
  BrokerageCRUD();
  // Each field given replaces the stored one; the others keep their stored
  // value (or default). All four written together.
  bool update(std::optional<Json> broker_type = std::nullopt, std::optional<Json> client_id = std::nullopt,
              std::optional<Json> secret_key = std::nullopt, std::optional<Json> redirect_uri = std::nullopt,
              DatabaseConnector* db = nullptr) const;
  // field -> whether its stored value is non-empty.
  Json validate(DatabaseConnector* db = nullptr) const;
  // client_id, secret_key and redirect_uri all non-empty.
  bool is_complete(DatabaseConnector* db = nullptr) const;
  bool clear(DatabaseConnector* db = nullptr) const { return save(Json::object(), db); }
};

// The lot of the default index (NIFTY) in the option tables.
long long default_lot_size();

// daily_trade: exchange "NSE", week 0, derivative "NIFTY50", lot_size (NIFTY's lot, at least 1),
// call_lookback 0, put_lookback 0, max_num_of_option 1800, lower_percentage 0.0,
// cancel_after 5, capital_reserve 0, sideway_zone_trade false (truth, on read),
// max_daily_loss -5000.0, daily_target 5000.0, max_trades_per_day 10.
class DailyTradeCRUD : public SettingsGroupCRUD {
 public:
  DailyTradeCRUD();
  // false with "[DailyTradeCRUD.update_field] Unknown field: <f>" for a field
  // outside the group; else the stored group with that field replaced is saved.
  bool update_field(std::string_view field, const Json& value, DatabaseConnector* db = nullptr) const {
    return update_field_impl(field, value, db, false);
  }
  bool reset(DatabaseConnector* db = nullptr) const { return save(Json::object(), db); }
};

// profit_stoploss: profit_type "STOP", tp_percentage 15.0, stoploss_percentage
// 7.0, trailing_activation_pct 10.0 (at least 0.1), trailing_sl_at_activation
// 5.0, trailing_first_profit 3.0, max_profit 30.0, profit_step 2.0, loss_step 2.0.
class ProfitStoplossCRUD : public SettingsGroupCRUD {
 public:
  ProfitStoplossCRUD();
  bool update_field(std::string_view field, const Json& value, DatabaseConnector* db = nullptr) const {
    return update_field_impl(field, value, db, false);
  }
  bool reset(DatabaseConnector* db = nullptr) const { return save(Json::object(), db); }
};

// trading_mode: mode "Paper" (trimmed and title-cased on save; only "Live",
// "Paper", "Backtest" kept, anything else stored as "Paper" with the warning
// "[TradingModeCRUD.save] Invalid mode '<given>', defaulting to Paper"),
// paper_balance 100000.0, allow_live_trading false, confirm_live_trades true,
// simulate_slippage true, slippage_percent 0.05, simulate_delay true,
// delay_ms 500 (the four flags truth values, also on read).
class TradingModeCRUD : public SettingsGroupCRUD {
 public:
  TradingModeCRUD();
  bool update_field(std::string_view field, const Json& value, DatabaseConnector* db = nullptr) const {
    return update_field_impl(field, value, db, false);
  }
  bool reset(DatabaseConnector* db = nullptr) const { return save(Json::object(), db); }
  // The stored group with `mode` replaced, saved (the mode rule applies).
  bool set_mode(const Json& mode, DatabaseConnector* db = nullptr) const;

 protected:
  void apply_rules(Json& converted, const Json& given) const override;
};

// reentry: allow_reentry true, min_candles_after_sl 3, min_candles_after_tp 1,
// min_candles_after_signal 2, min_candles_default 2, same_direction_only false,
// require_new_signal true, price_filter_enabled true, price_filter_pct 5.0,
// max_reentries_per_day 0; counts at least 0, price_filter_pct at least 0.0,
// flags also on read. The day counters (reentry:call_count, put_count,
// last_reset) are not part of the group: use kv().
class ReEntryCRUD : public SettingsGroupCRUD {
 public:
  ReEntryCRUD();
  // Unknown field warning: "[ReEntryCRUD.update_field] Unknown field: '<f>'".
  bool update_field(std::string_view field, const Json& value, DatabaseConnector* db = nullptr) const {
    return update_field_impl(field, value, db, true);
  }
  bool reset(DatabaseConnector* db = nullptr) const { return save(Json::object(), db); }
};

// token: the one session-token record, for the active broker: access_token
// (secret), refresh_token (secret), issued_at, expires_at (ISO 8601 texts).
class TokenCRUD : public SettingsGroupCRUD {
 public:
  TokenCRUD();
  // The access_token field as text ("" when none).
  std::string get_access_token(DatabaseConnector* db = nullptr) const;
  // Writes all four together: refresh token "" when not given, issued_at the
  // current Indian stamp ("%Y-%m-%dT%H:%M:%S") when not given, expires_at "".
  bool save_token(const std::string& access_token, const std::string& refresh_token = "",
                  const std::optional<std::string>& issued_at = std::nullopt,
                  const std::optional<std::string>& expires_at = std::nullopt,
                  DatabaseConnector* db = nullptr) const;
  // save_token("") : empty tokens and expiry, issued_at = the clearing time.
  bool clear(DatabaseConnector* db = nullptr) const { return save_token("", "", std::nullopt, std::nullopt, db); }
};

BrokerageCRUD& brokerage();
DailyTradeCRUD& daily_trade();
ProfitStoplossCRUD& profit_stoploss();
TradingModeCRUD& trading_mode();
ReEntryCRUD& reentry();
TokenCRUD& tokens();

}  // namespace kestrelvane
