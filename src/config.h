// Config: the flat application settings as the window, the backtester, the
// engine, the notifier and the P&L strip use them. Every read goes to the
// database (nothing is held in memory), so a value written by one Config is
// seen at once by every other.
//
// Writes of the seven keys the trading logic reads (max_daily_loss,
// max_trades_per_day, daily_target, min_confidence, use_mtf_filter,
// market_open_time, market_close_time) are copied onto the trade state through
// its own setter rules; a failed copy is logged and does not undo the write.
//
// Threads: any thread, on that thread's database connection; no lock of this
// class is held while the trade state is called. Failures (the database
// unreachable included) are logged and give the documented defaults, except
// set_item, which raises, and get_item, which raises std::out_of_range only
// when the database cannot be reached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/notifier.h"
#include "Utils/value.h"

namespace kestrelvane {

// The notifier reads its Telegram settings through the NotifierSettings seam.
class Config : public NotifierSettings {
 public:
  // Writes the default of each of the sixteen keys that reads as nothing, then
  // logs "Config (database) initialized". Never throws.
  Config();

  Json get(std::string_view key, const Json& default_value = nullptr) const override;
  // Written and copied onto the trade state; the write's result.
  bool set(std::string_view key, const Json& value);
  // Each entry on its own, copied when written; true only when all were written.
  bool update(const Json& values);
  Json to_dict() const;
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  std::vector<std::pair<std::string, Json>> items() const;
  // Removes every entry but the sixteen keys (see ConfigCRUD::clear).
  void clear();
  // A map: every entry in one transaction. Null: nothing. Anything else: false.
  bool from_dict(const Json& data);
  bool save() const { return true; }
  bool load() const { return true; }
  bool reload() const { return true; }

  Json get_risk_config() const;
  Json get_telegram_config() const;
  Json get_mtf_config() const;
  Json get_signal_config() const;

  // As ConfigCRUD::is_market_open; "now" is Indian time here as well.
  bool is_market_open(const std::optional<DateTime>& t = std::nullopt) const;

  // Whether the key is stored (flat or not).
  bool contains(std::string_view key) const;
  // The stored value, or null when absent.
  Json get_item(std::string_view key) const;
  // Writes and copies onto the trade state; raises when the write fails.
  void set_item(std::string_view key, const Json& value);

  // "Config({'max_daily_loss': -5000, ..., 'telegram_bot_token': '***', ...})",
  // secret values masked; "Config(Error)" when the entries cannot be read.
  std::string to_string() const;

 private:
  void sync_to_state(std::string_view key, const Json& value) const;
};

// Keeps a copy of every stored entry; when it ends (normally or by an
// exception) removes entries added meanwhile and writes every copied entry
// back. The trade state keeps what was copied onto it during the block.
class ConfigContext {
 public:
  explicit ConfigContext(Config& config);
  ~ConfigContext();
  ConfigContext(const ConfigContext&) = delete;
  ConfigContext& operator=(const ConfigContext&) = delete;
  Config& config() { return config_; }

 private:
  Config& config_;
  std::optional<Json> backup_;
};

// The process's one Config, created on the first call.
Config& get_config();
// update() of that Config; false on failure.
bool update_config_from_dict(const Json& values);

}  // namespace kestrelvane
