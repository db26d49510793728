// BrokerageSetting: the settings model of the broker connection. It holds the
// active broker key, the three credential fields entered for it, the Telegram
// bot token and chat id, and a cached copy of the session-token record with a
// judgement of whether that token is still usable.
//
// Storage: the `brokerage` group (settings_crud.h brokerage()), the flat keys
// `telegram_bot_token` / `telegram_chat_id` (kv()), the `token` record
// (tokens()). Secrets (secret_key, redirect_uri, the bot token, access and
// refresh tokens) are protected at rest by that layer, held in clear here, and
// never written to a log: to_string() shows them as "***".
//
// Threads: one instance may be used from several threads (the GUI thread, the
// engine, short-lived save threads); every member takes the instance's own
// lock, never held during storage I/O. Failures never throw: each operation
// logs "[BrokerageSetting.<op>] <error>" and keeps the values it had.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

class BrokerageSetting {
 public:
  static constexpr std::string_view DEFAULT_BROKER_TYPE = "fyers";
  static constexpr std::string_view REQUIRED_FIELDS[] = {"client_id", "secret_key", "redirect_uri"};
  static constexpr std::string_view BROKER_FIELDS[] = {"broker_type"};
  static constexpr std::string_view TELEGRAM_FIELDS[] = {"telegram_bot_token", "telegram_chat_id"};
  // How close to its expiry a token stops counting as valid.
  static constexpr int TOKEN_MARGIN_SECONDS = 300;

  // Defaults, then load(), the Telegram keys and the token record; INFO
  // "BrokerageSetting initialized".
  BrokerageSetting();
  BrokerageSetting(const BrokerageSetting&) = delete;
  BrokerageSetting& operator=(const BrokerageSetting&) = delete;

  // Reads the brokerage group (credentials as text, an empty broker_type gives
  // "fyers", letters as stored). False after a failure; the values stay.
  bool load();
  // Reads the token record and works out its validity; a failure keeps the cache.
  void _load_token_info();
  // Writes the group in one transaction, then (only if that succeeded) the two
  // Telegram keys; gives the group write's result.
  bool save();
  // Writes the token record (storage stamps a missing issued_at); on success
  // caches the values as given and counts the token valid, expiry unseen.
  bool save_token(const std::string& access_token, const std::string& refresh_token = "",
                  const std::optional<std::string>& issued_at = std::nullopt,
                  const std::optional<std::string>& expires_at = std::nullopt);
  // Writes an empty record; on success caches it, not valid.
  bool clear_token();
  // _load_token_info(), then whether any read of the record has succeeded.
  bool reload_token();

  // access_token, refresh_token, issued_at, expires_at (text or null), is_valid.
  Json get_token_info() const;
  // The validity found at the last read (it does not age).
  bool has_valid_token() const;
  // The cached expiry; nothing when empty.
  std::optional<std::string> token_expiry() const;

  std::string client_id() const;
  std::string secret_key() const;
  std::string redirect_uri() const;
  std::string telegram_bot_token() const;
  std::string telegram_chat_id() const;
  std::string broker_type() const;  // "fyers" when empty
  void set_client_id(std::string value);
  void set_secret_key(std::string value);
  void set_redirect_uri(std::string value);
  void set_telegram_bot_token(std::string value);
  void set_telegram_chat_id(std::string value);
  // Stores the value lower-cased; empty stores "fyers".
  void set_broker_type(std::string_view value);

  // By key: a credential, broker_type or Telegram key gives its value or
  // `default_value` when empty; "has_token" "True"/"False"; "token_expiry" the
  // expiry or ""; anything else `default_value`.
  std::string get(std::string_view key, const std::string& default_value = "") const;
  // A credential or Telegram key: the text form (null: ""); "broker_type": the
  // text, letters unchanged, empty giving "fyers"; else WARNING
  // "BrokerageSetting.set: unknown key '<key>'" and false.
  bool set(std::string_view key, const Json& value);

  // client_id, secret_key, redirect_uri, broker_type -> non-blank after trimming.
  Json validate() const;
  // The three credentials are non-blank.
  bool is_valid() const;
  bool is_telegram_configured() const;
  // {"bot_token": ..., "chat_id": ...}
  Json get_telegram_config() const;
  // The six fields, then has_token ("True"/"False") and token_expiry (text).
  // Holds secrets in clear: for the configuration backup only.
  Json to_dict() const;
  // From a map (anything else changes nothing): missing or null keys give "",
  // broker_type letters unchanged, empty giving "fyers"; nothing is saved and
  // the token cache is untouched.
  void from_dict(const Json& data);
  // Empties every value (broker_type then reads "fyers", no valid token).
  void cleanup();

  // "BrokerageSetting <{'client_id': ..., 'secret_key': '***', 'redirect_uri':
  // '***', 'broker_type': ..., 'telegram': 'configured', 'token_valid': True}>"
  std::string to_string() const;

  // Validity of a token record at the present time: empty token invalid; an
  // empty or unreadable expiry valid; else valid unless now is later than the
  // expiry less 5 minutes (a zone-less expiry is Indian time).
  static bool token_is_valid(const std::string& access_token, const std::string& expires_at);

 private:
  struct Token {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> issued_at;
    std::optional<std::string> expires_at;
    bool is_valid = false;
  };

  void reset_defaults();
  void read_telegram();

  mutable std::mutex mu_;
  std::string client_id_;
  std::string secret_key_;
  std::string redirect_uri_;
  std::string broker_type_{DEFAULT_BROKER_TYPE};
  std::string telegram_bot_token_;
  std::string telegram_chat_id_;
  Token token_;
  bool token_loaded_ = false;
};

}  // namespace kestrelvane
