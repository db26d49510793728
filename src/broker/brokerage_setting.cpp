/*
 * Keeps the broker connection's settings and session token in memory behind one mutex and moves
 * them to and from three stores: the brokerage group, the flat Telegram keys and the token record.
 * Construction pulls from all three. After that, getters and setters work on the cached copies,
 * and nothing reaches storage until save(), save_token() or clear_token() runs. Storage is read
 * before the lock is taken and written while it is free, so slow I/O does not hold up other
 * threads. Token validity is judged when the record is read, then served from the cache.
 */
#include "broker/brokerage_setting.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

// The function-local static is built on first use, so a BrokerageSetting created during static
// initialisation still finds a working logger.
const Logger& brokerage_setting_log() {
  static const Logger logger = get_logger("broker.brokerage_setting");
  return logger;
}

// Python str() of a stored value, with nothing as empty text.
std::string text_form(const Json& v) {
  // Null is caught before py_str so that a stored null reads like an unset field.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return py_str(v);
}

// A missing key and a null value both come back as empty text, so callers have one case to test.
std::string field(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : text_form(*it);
}

// Turns empty text into nothing, which get_token_info() later reports as null rather than "".
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Whitespace alone counts as blank: "  " trims to nothing, so a credential of spaces does not pass
// validate().
bool blank(const std::string& text) { return trim(text).empty(); }

// The exception text goes through redact() because storage errors may quote the values being
// handled.
void log_failure(std::string_view where, const std::exception& e) {
  brokerage_setting_log().error("[BrokerageSetting.{}] {}", where, redact(e.what()));
}

}  // namespace

// The three reads catch their own failures, so a broken token record does not stop the credentials
// from loading. The outer handler is for whatever still escapes them, and falls back to defaults
// so that construction does not throw.
BrokerageSetting::BrokerageSetting() {
  try {
    load();
    read_telegram();
    _load_token_info();
    brokerage_setting_log().info("BrokerageSetting initialized");
  } catch (const std::exception& e) {
    brokerage_setting_log().critical("[BrokerageSetting.__init__] {}", redact(e.what()));
    reset_defaults();
  }
}

void BrokerageSetting::reset_defaults() {
  std::lock_guard lock(mu_);
  client_id_.clear();
  secret_key_.clear();
  redirect_uri_.clear();
  broker_type_ = std::string(DEFAULT_BROKER_TYPE);
  telegram_bot_token_.clear();
  telegram_chat_id_.clear();
  token_ = Token{};
}

// Storage is read and the broker default chosen before the lock is taken; the members are replaced
// under one lock, so a reader does not see credentials of two different loads.
bool BrokerageSetting::load() {
  try {
    const Json group = brokerage().get();
    std::string broker = field(group, "broker_type");
    if (broker.empty()) broker = std::string(DEFAULT_BROKER_TYPE);
    std::lock_guard lock(mu_);
    client_id_ = field(group, "client_id");
    secret_key_ = field(group, "secret_key");
    redirect_uri_ = field(group, "redirect_uri");
    broker_type_ = std::move(broker);
    return true;
  } catch (const std::exception& e) {
    log_failure("load", e);
    return false;
  }
}

// Both keys are fetched into locals first, so if the second read throws, the old bot token and
// chat id stay together as a pair.
void BrokerageSetting::read_telegram() {
  try {
    std::string bot = text_form(kv().get("telegram_bot_token", ""));
    std::string chat = text_form(kv().get("telegram_chat_id", ""));
    std::lock_guard lock(mu_);
    telegram_bot_token_ = std::move(bot);
    telegram_chat_id_ = std::move(chat);
  } catch (const std::exception& e) {
    log_failure("_load_telegram_settings", e);
  }
}

// Builds a complete Token aside and swaps it in at the end; a failure on the way leaves the
// previous cache and its validity in place.
void BrokerageSetting::_load_token_info() {
  try {
    const Json record = tokens().get();
    Token fresh;
    fresh.access_token = field(record, "access_token");
    fresh.refresh_token = field(record, "refresh_token");
    fresh.issued_at = non_empty(field(record, "issued_at"));
    fresh.expires_at = non_empty(field(record, "expires_at"));
    fresh.is_valid = token_is_valid(fresh.access_token, fresh.expires_at.value_or(""));
    std::lock_guard lock(mu_);
    token_ = std::move(fresh);
    // Set on the first successful read and not cleared again here, so reload_token() still gives
    // true when a later read fails.
    token_loaded_ = true;
  } catch (const std::exception& e) {
    log_failure("_load_token_info", e);
  }
}

// With a margin of 300 seconds, a token expiring at 15:30:00 is valid up to and including 15:25:00
// and invalid from the next instant. A missing expiry does not invalidate a token.
bool BrokerageSetting::token_is_valid(const std::string& access_token, const std::string& expires_at) {
  if (access_token.empty()) return false;
  const std::string_view text = trim(expires_at);
  if (text.empty()) return true;
  const auto expiry = DateTime::parse_iso(text);
  if (!expiry) return true;  // unreadable: the broker will say
  return !(now_utc() > expiry->instant() - std::chrono::seconds(TOKEN_MARGIN_SECONDS));
}

// Takes a snapshot under the lock and writes it after releasing it. A setter that runs during the
// write changes memory but not what is being stored. The token is not part of this; save_token()
// handles it.
bool BrokerageSetting::save() {
  Json group = Json::object();
  Json telegram = Json::object();
  {
    std::lock_guard lock(mu_);
    group["broker_type"] = broker_type_;
    group["client_id"] = client_id_;
    group["secret_key"] = secret_key_;
    group["redirect_uri"] = redirect_uri_;
    telegram["telegram_bot_token"] = telegram_bot_token_;
    telegram["telegram_chat_id"] = telegram_chat_id_;
  }
  bool saved = false;
  try {
    saved = brokerage().save(group);
  } catch (const std::exception& e) {
    log_failure("save", e);
    return false;
  }
  if (!saved) return false;
  // The group is already stored at this point, so a Telegram failure is logged and the result
  // stays true. The throw sends a plain false from update_many through the same log path as an
  // exception.
  try {
    if (!kv().update_many(telegram)) throw std::runtime_error("the Telegram keys were not written");
  } catch (const std::exception& e) {
    log_failure("_save_telegram_settings", e);
  }
  return true;
}

// Storage comes first and the cache second, so a refused write leaves memory agreeing with what is
// stored.
bool BrokerageSetting::save_token(const std::string& access_token, const std::string& refresh_token,
                                  const std::optional<std::string>& issued_at,
                                  const std::optional<std::string>& expires_at) {
  try {
    if (!tokens().save_token(access_token, refresh_token, issued_at, expires_at)) return false;
    std::lock_guard lock(mu_);
    // The final true marks the token valid without looking at expires_at; the expiry is judged at
    // the next _load_token_info().
    token_ = Token{access_token, refresh_token, issued_at, expires_at, true};
    return true;
  } catch (const std::exception& e) {
    log_failure("save_token", e);
    return false;
  }
}

// The cached token is dropped after the stored one has been cleared; if clearing fails, the old
// token stays usable in memory.
bool BrokerageSetting::clear_token() {
  try {
    if (!tokens().clear()) return false;
    std::lock_guard lock(mu_);
    token_ = Token{};
    return true;
  } catch (const std::exception& e) {
    log_failure("clear_token", e);
    return false;
  }
}

// _load_token_info() takes mu_ itself and the mutex is not recursive, so it must finish before the
// lock below is taken; the other order would deadlock.
bool BrokerageSetting::reload_token() {
  _load_token_info();
  std::lock_guard lock(mu_);
  return token_loaded_;
}

Json BrokerageSetting::get_token_info() const {
  std::lock_guard lock(mu_);
  Json info = Json::object();
  info["access_token"] = token_.access_token;
  info["refresh_token"] = token_.refresh_token;
  info["issued_at"] = token_.issued_at ? Json(*token_.issued_at) : Json(nullptr);
  info["expires_at"] = token_.expires_at ? Json(*token_.expires_at) : Json(nullptr);
  info["is_valid"] = token_.is_valid;
  return info;
}

bool BrokerageSetting::has_valid_token() const {
  std::lock_guard lock(mu_);
  return token_.is_valid;
}

// save_token() can cache an expiry that is present but empty; it is reported as nothing, the same
// as an absent one.
std::optional<std::string> BrokerageSetting::token_expiry() const {
  std::lock_guard lock(mu_);
  if (!token_.expires_at || token_.expires_at->empty()) return std::nullopt;
  return token_.expires_at;
}

// Generates a locked getter and setter for a std::string member called name plus an underscore.
// The getter returns a copy, so the caller's text stays intact when another thread sets a new
// value.
#define KESTREL_TEXT_ACCESSOR(name)                 \
  std::string BrokerageSetting::name() const {      \
    std::lock_guard lock(mu_);                      \
    return name##_;                                 \
  }                                                 \
  void BrokerageSetting::set_##name(std::string value) { \
    std::lock_guard lock(mu_);                      \
    name##_ = std::move(value);                     \
  }
// broker_type is left out of this list because its accessors substitute a default for empty text.
KESTREL_TEXT_ACCESSOR(client_id)
KESTREL_TEXT_ACCESSOR(secret_key)
KESTREL_TEXT_ACCESSOR(redirect_uri)
KESTREL_TEXT_ACCESSOR(telegram_bot_token)
KESTREL_TEXT_ACCESSOR(telegram_chat_id)
#undef KESTREL_TEXT_ACCESSOR

std::string BrokerageSetting::broker_type() const {
  // The member can be empty after cleanup(), so the default is filled in on reading.
  std::lock_guard lock(mu_);
  return broker_type_.empty() ? std::string(DEFAULT_BROKER_TYPE) : broker_type_;
}

// Lower-cases the value, which load(), set() and from_dict() do not: "Zerodha" becomes "zerodha"
// here but keeps its capital there.
void BrokerageSetting::set_broker_type(std::string_view value) {
  std::lock_guard lock(mu_);
  broker_type_ = value.empty() ? std::string(DEFAULT_BROKER_TYPE) : lower_text(value);
}

// An empty broker_type gives the caller's default_value here, not the built-in default that
// broker_type() would give. The two token keys ignore default_value.
std::string BrokerageSetting::get(std::string_view key, const std::string& default_value) const {
  try {
    std::lock_guard lock(mu_);
    auto or_default = [&](const std::string& v) { return v.empty() ? default_value : v; };
    if (key == "client_id") return or_default(client_id_);
    if (key == "secret_key") return or_default(secret_key_);
    if (key == "redirect_uri") return or_default(redirect_uri_);
    if (key == "broker_type") return or_default(broker_type_);
    if (key == "telegram_bot_token") return or_default(telegram_bot_token_);
    if (key == "telegram_chat_id") return or_default(telegram_chat_id_);
    if (key == "has_token") return token_.is_valid ? "True" : "False";
    if (key == "token_expiry") return token_.expires_at.value_or("");
    return default_value;
  } catch (const std::exception& e) {
    log_failure("get", e);
    return default_value;
  }
}

// The value is converted to text before the lock is taken, so a failing conversion changes
// nothing.
bool BrokerageSetting::set(std::string_view key, const Json& value) {
  try {
    std::string text = text_form(value);
    std::lock_guard lock(mu_);
    if (key == "client_id") client_id_ = std::move(text);
    else if (key == "secret_key") secret_key_ = std::move(text);
    else if (key == "redirect_uri") redirect_uri_ = std::move(text);
    else if (key == "telegram_bot_token") telegram_bot_token_ = std::move(text);
    else if (key == "telegram_chat_id") telegram_chat_id_ = std::move(text);
    else if (key == "broker_type") broker_type_ = text.empty() ? std::string(DEFAULT_BROKER_TYPE) : std::move(text);
    else {
      // Names the key but not the value, which could be a secret typed under a wrong key.
      brokerage_setting_log().warning("BrokerageSetting.set: unknown key '{}'", key);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log_failure("set", e);
    return false;
  }
}

// Reports field by field, so a caller can point at the one that is missing.
Json BrokerageSetting::validate() const {
  std::lock_guard lock(mu_);
  Json result = Json::object();
  result["client_id"] = !blank(client_id_);
  result["secret_key"] = !blank(secret_key_);
  result["redirect_uri"] = !blank(redirect_uri_);
  result["broker_type"] = !blank(broker_type_);
  return result;
}

// Tests the members directly: calling validate() with mu_ held would deadlock. Neither broker_type
// nor the token counts here.
bool BrokerageSetting::is_valid() const {
  std::lock_guard lock(mu_);
  return !blank(client_id_) && !blank(secret_key_) && !blank(redirect_uri_);
}

// Both parts are needed, since a bot token without a chat id has nowhere to send.
bool BrokerageSetting::is_telegram_configured() const {
  std::lock_guard lock(mu_);
  return !telegram_bot_token_.empty() && !telegram_chat_id_.empty();
}

Json BrokerageSetting::get_telegram_config() const {
  std::lock_guard lock(mu_);
  Json config = Json::object();
  config["bot_token"] = telegram_bot_token_;
  config["chat_id"] = telegram_chat_id_;
  return config;
}

// from_dict() reads back the first six entries; has_token and token_expiry are informational and
// ignored there.
Json BrokerageSetting::to_dict() const {
  std::lock_guard lock(mu_);
  Json d = Json::object();
  d["client_id"] = client_id_;
  d["secret_key"] = secret_key_;
  d["redirect_uri"] = redirect_uri_;
  d["broker_type"] = broker_type_.empty() ? std::string(DEFAULT_BROKER_TYPE) : broker_type_;
  d["telegram_bot_token"] = telegram_bot_token_;
  d["telegram_chat_id"] = telegram_chat_id_;
  d["has_token"] = token_.is_valid ? "True" : "False";
  d["token_expiry"] = token_.expires_at.value_or("");
  return d;
}

// Replaces all six fields, so a partial map empties the ones it lacks: a map holding just
// client_id clears the secret key too. Call save() afterwards to keep the result.
void BrokerageSetting::from_dict(const Json& data) {
  if (!data.is_object()) return;
  auto text = [&](const char* key) { return field(data, key); };
  std::string broker = text("broker_type");
  std::lock_guard lock(mu_);
  client_id_ = text("client_id");
  secret_key_ = text("secret_key");
  redirect_uri_ = text("redirect_uri");
  broker_type_ = broker.empty() ? std::string(DEFAULT_BROKER_TYPE) : std::move(broker);
  telegram_bot_token_ = text("telegram_bot_token");
  telegram_chat_id_ = text("telegram_chat_id");
}

// Clears memory only; the stored values remain and load() brings them back.
void BrokerageSetting::cleanup() {
  std::lock_guard lock(mu_);
  client_id_.clear();
  secret_key_.clear();
  redirect_uri_.clear();
  broker_type_.clear();
  telegram_bot_token_.clear();
  telegram_chat_id_.clear();
  token_ = Token{};
}

// The masks are fixed text, so the output does not reveal whether a secret is set or how long it
// is. client_id is shown in clear.
std::string BrokerageSetting::to_string() const {
  std::lock_guard lock(mu_);
  Json shown = Json::object();
  shown["client_id"] = client_id_;
  shown["secret_key"] = "***";
  shown["redirect_uri"] = "***";
  shown["broker_type"] = broker_type_.empty() ? std::string(DEFAULT_BROKER_TYPE) : broker_type_;
  shown["telegram"] = (!telegram_bot_token_.empty() && !telegram_chat_id_.empty()) ? "configured" : "not configured";
  shown["token_valid"] = token_.is_valid;
  return "BrokerageSetting <" + py_repr(shown) + ">";
}

}  // namespace kestrelvane
