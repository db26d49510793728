// The flat application settings: single app_kv entries under bare keys (risk
// limits, Telegram, multi-timeframe switch, market hours ...), reached through
// the singleton config_crud(). Value encoding and secrets as in kv_crud.h.
//
// Nothing is read or written when the object is made: the sixteen default keys
// are written (each one that is absent) on the first operation against a
// database, so no file is touched before the installer ran.
//
// Threads: any thread, on that thread's connection. Every operation takes an
// optional connector `db` last; without one it uses get_db(), and a failure of
// get_db() itself reaches the caller. Other failures give the safe values
// documented per operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "db/connector.h"

namespace kestrelvane {

class ConfigCRUD {
 public:
  // The sixteen flat keys with their defaults, in their order.
  static const Json& DEFAULTS();

  // The decoded value, or `default_value` when the key is absent; on a failure
  // "[ConfigCRUD.get] Failed for key '<key>': <error>" and the default.
  Json get(std::string_view key, const Json& default_value = nullptr, DatabaseConnector* db = nullptr) const;
  // The write's result; false after "[ConfigCRUD.set] Failed for key '<key>'...".
  bool set(std::string_view key, const Json& value, DatabaseConnector* db = nullptr) const;
  // Every entry in one transaction.
  bool update(const Json& values, DatabaseConnector* db = nullptr) const;
  // A map: every entry in one transaction. Null: the sixteen defaults (with a
  // warning). Anything else: nothing written, false, an error log.
  bool from_dict(const Json& data, DatabaseConnector* db = nullptr) const;
  // Every entry of the table, flat or not (secrets in plain text); {} on failure.
  Json to_dict(DatabaseConnector* db = nullptr) const;
  std::vector<std::string> keys(DatabaseConnector* db = nullptr) const;
  std::vector<Json> values(DatabaseConnector* db = nullptr) const;
  std::vector<std::pair<std::string, Json>> items(DatabaseConnector* db = nullptr) const;
  // Deletes every entry whose key is not one of the sixteen (settings groups,
  // token record, active-strategy pointer included); the sixteen keep their values.
  bool clear(DatabaseConnector* db = nullptr) const;
  bool reload() const { return true; }

  // Grouped reads; the defaults when reading fails.
  Json get_risk_config(DatabaseConnector* db = nullptr) const;      // max_daily_loss, max_trades_per_day, daily_target
  Json get_telegram_config(DatabaseConnector* db = nullptr) const;  // telegram_bot_token, telegram_chat_id
  Json get_mtf_config(DatabaseConnector* db = nullptr) const;       // use_mtf_filter
  Json get_signal_config(DatabaseConnector* db = nullptr) const;    // min_confidence

  // Whether the time of day of `t` (Indian time now when not given) lies
  // between market_open_time and market_close_time, both ends included; date,
  // weekday and holidays play no part. A stored time not of the form "HH:MM"
  // gives false after "[ConfigCRUD.is_market_open] Failed: <error>".
  bool is_market_open(const std::optional<DateTime>& t = std::nullopt, DatabaseConnector* db = nullptr) const;

  // Writes each of the sixteen keys that is absent (once per database file).
  void ensure_defaults(DatabaseConnector& db) const;
  // Forgets which databases already have their defaults.
  static void forget_defaults_written(ResetKey);
};

ConfigCRUD& config_crud();

namespace config_detail {
// The market check over already-read opening and closing texts; raises
// std::invalid_argument for a text that is not exactly two whole numbers.
bool time_within(const DateTime& t, const Json& open_text, const Json& close_text);
}  // namespace config_detail

}  // namespace kestrelvane
