/*
 * Carries the part of a broker login that the brokers share: choosing the helper class, reading
 * the code out of a pasted redirect address, running the exchange, and keeping the resulting token
 * in memory and in the store. A login address carries a random state from _new_state(), and
 * _code_from_entry() can check the state that comes back before it hands over the code.
 * exchange_code_for_token() wraps the broker's _exchange() and turns its exceptions into a masked
 * last_error(). The expiry queries work from a copy of the token fields taken under mutex_, while
 * issued states sit in a process-wide list with a separate mutex.
 */
#include "broker/BrokerLoginHelper.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "broker/BrokerFactory.h"
#include "broker/aliceblue/aliceblue_login_helper.h"
#include "broker/angelone/angelone_login_helper.h"
#include "broker/dhan/dhan_login_helper.h"
#include "broker/fyers/fyers_login_helper.h"
#include "broker/noren/flattrade_login_helper.h"
#include "broker/noren/shoonya_login_helper.h"
#include "broker/upstox/upstox_login_helper.h"
#include "broker/zerodha/zerodha_login_helper.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& broker_login_helper_log() {
  static const Logger logger = get_logger("broker.login");
  return logger;
}

// Gives nothing for a non-object, a missing field or a null. A value that is not a string is
// turned into text, so an expiry stored as a number can still reach read_expiry.
std::optional<std::string> text_field(const Json& record, const char* name) {
  if (!record.is_object() || !record.contains(name)) return std::nullopt;
  const Json& v = record[name];
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : py_str(v);
}

// The expiry text as a moment: ISO 8601 (a trailing "Z" is UTC, no offset is
// Indian time), else a number of seconds since 1970-01-01 UTC.
std::optional<DateTime> read_expiry(const std::string& text) {
  if (auto t = DateTime::parse_iso(trim(text))) return t->is_naive() ? ist_localize(*t) : *t;
  // Beyond a few thousand years from 1970 no date holds the moment.
  if (auto seconds = parse_decimal(trim(text)); seconds && std::fabs(*seconds) < 1e11) {
    // The limit keeps the product below 1e17 microseconds, well inside a 64-bit integer. A NaN
    // fails the comparison above and never gets here.
    if (const auto micros = checked_whole(std::round(*seconds * 1e6)))
      return ist_from_instant(Instant(std::chrono::microseconds(*micros)));
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-encoded text: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits
// after it is kept as it stands, so "100%" is unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two hex digits; the loop's own increment then passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Tells a pasted address from a bare code. A question mark is enough, so an address copied without
// its scheme is still recognised.
bool looks_like_address(std::string_view entry) {
  return entry.find("://") != std::string_view::npos || entry.find('?') != std::string_view::npos;
}

}  // namespace

// --- construction ------------------------------------------------------------

BrokerLoginHelper::BrokerLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri,
                                     LoginTexts texts)
    : client_id_(std::move(client_id)),
      secret_key_(std::move(secret_key)),
      redirect_uri_(std::move(redirect_uri)),
      texts_(std::move(texts)),
      http_(std::make_unique<HttpClient>()) {
  // A new helper starts with the stored token, if there is one, so a login can outlast the object
  // that made it.
  _load_token();
}

BrokerLoginHelper::~BrokerLoginHelper() = default;

// Picks the helper class for a broker type. Unlike BrokerFactory::create, an unknown type does not
// throw but gets the Fyers helper. Only the Angel One and Shoonya helpers receive the extra
// settings.
std::unique_ptr<BrokerLoginHelper> BrokerLoginHelper::for_broker(std::string_view broker_type, std::string client_id,
                                                                 std::string secret_key, std::string redirect_uri,
                                                                 const std::map<std::string, std::string>& extra) {
  std::string key;
  // White space is dropped everywhere, not just at the ends, so "Angel One" matches "angelone".
  // The casts matter because the cctype functions are undefined for negative char values.
  for (char c : broker_type)
    if (!std::isspace(static_cast<unsigned char>(c))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.empty()) key = BrokerType::FYERS;

  if (key == BrokerType::ZERODHA)
    return std::make_unique<ZerodhaLoginHelper>(std::move(client_id), std::move(secret_key), std::move(redirect_uri));
  if (key == BrokerType::DHAN)
    return std::make_unique<DhanLoginHelper>(std::move(client_id), std::move(secret_key), std::move(redirect_uri));
  if (key == BrokerType::ANGELONE)
    return std::make_unique<AngelOneLoginHelper>(std::move(client_id), std::move(secret_key), std::move(redirect_uri),
                                                 extra);
  if (key == BrokerType::UPSTOX)
    return std::make_unique<UpstoxLoginHelper>(std::move(client_id), std::move(secret_key), std::move(redirect_uri));
  if (key == BrokerType::SHOONYA)
    return std::make_unique<ShoonyaLoginHelper>(std::move(client_id), std::move(secret_key), std::move(redirect_uri),
                                                extra);
  if (key == BrokerType::ALICEBLUE)
    return std::make_unique<AliceBlueLoginHelper>(std::move(client_id), std::move(secret_key),
                                                  std::move(redirect_uri));
  if (key == BrokerType::FLATTRADE)
    return std::make_unique<FlattradeLoginHelper>(std::move(client_id), std::move(secret_key),
                                                  std::move(redirect_uri));
  return std::make_unique<FyersLoginHelper>(std::move(client_id), std::move(secret_key), std::move(redirect_uri));
}

// --- presentation ------------------------------------------------------------

bool BrokerLoginHelper::has_login_url() const {
  // Only these two methods have a page to open; "totp", "static" and "password" logins have none.
  // This and needs_password_field() are never both true for one method.
  const std::string method = auth_method();
  return method == "oauth" || method == "session";
}

bool BrokerLoginHelper::needs_password_field() const { return auth_method() == "totp"; }

namespace {
// An empty text means that the broker supplied none, so the generic wording is shown.
std::string given_or(const std::string& given, const char* generic) { return given.empty() ? generic : given; }
}  // namespace

std::string BrokerLoginHelper::broker_display_name() const { return given_or(texts_.display_name, "Broker"); }
std::string BrokerLoginHelper::step1_title() const {
  return given_or(texts_.step1_title, "Step 1 — Open the login URL and authorise");
}
std::string BrokerLoginHelper::step1_hint() const {
  return given_or(texts_.step1_hint, "Click the button below to open the login page in your browser.");
}
std::string BrokerLoginHelper::step2_title() const {
  return given_or(texts_.step2_title, "Step 2 — Paste the redirected URL or auth code");
}
std::string BrokerLoginHelper::step2_hint() const {
  return given_or(texts_.step2_hint, "After authorising, paste the full redirected URL or just the token/code here.");
}
std::string BrokerLoginHelper::code_entry_placeholder() const {
  return given_or(texts_.code_entry_placeholder, "Paste full redirected URL or auth code here…");
}

std::string BrokerLoginHelper::generate_login_url() { return ""; }

// Removes white space inside the text as well, so a code typed as "123 456" becomes "123456".
std::string BrokerLoginHelper::_typed_code(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The redirect address field doubles as the place for the TOTP secret and wins over the
// "totp_secret" extra; with neither, the result is empty. This is why exchange_code_for_token
// masks redirect_uri_ too.
std::string BrokerLoginHelper::_totp_secret(const std::map<std::string, std::string>& extra) const {
  if (!redirect_uri_.empty()) return redirect_uri_;
  const auto it = extra.find("totp_secret");
  return it == extra.end() ? std::string() : it->second;
}

// --- exchange ----------------------------------------------------------------

std::optional<std::string> BrokerLoginHelper::exchange_code_for_token(const std::string& code_or_token,
                                                                      const std::optional<std::string>& password) {
  std::string reason;
  try {
    // mutex_ is not held during the exchange: it may be slow, and _save_token and _new_state lock
    // mutex_ themselves.
    if (auto token = _exchange(code_or_token, password)) {
      std::lock_guard lock(mutex_);
      last_error_.clear();
      return token;
    }
    // An exchange that returns nothing without throwing still counts as a failure and needs a
    // reason for last_error().
    reason = "the login gave no session token";
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // Known credentials are masked even if a broker echoed one into its message.
  const std::vector<std::string> secrets{secret_key_, redirect_uri_, code_or_token, password.value_or("")};
  // Masking comes before both the log line and last_error_, so neither receives the raw message.
  reason = redact(reason, secrets);
  broker_login_helper_log().error("[{}.exchange_code_for_token] {}", class_name(), reason);
  std::lock_guard lock(mutex_);
  last_error_ = reason;
  return std::nullopt;
}

// Fallback for a helper with no exchange of its own; it fails with a reason rather than returning
// an empty result.
std::optional<std::string> BrokerLoginHelper::_exchange(const std::string&, const std::optional<std::string>&) {
  throw LoginFailure("this broker has no login exchange");
}

std::string BrokerLoginHelper::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

// --- token record ------------------------------------------------------------

void BrokerLoginHelper::_load_token() {
  try {
    const Json record = tokens().get();
    const auto access = text_field(record, "access_token");
    // Without an access token the rest of the record is ignored and token_ stays as it was.
    if (!access || access->empty()) return;
    // The fields are gathered in a local and moved in as one step, so a concurrent reader sees
    // either the old record or the new one, never a mixture.
    TokenFields f;
    f.access_token = access;
    f.refresh_token = text_field(record, "refresh_token").value_or("");
    f.issued_at = text_field(record, "issued_at");
    f.expires_at = text_field(record, "expires_at");
    // Empty times are folded into "absent", so a blank expiry is later reported as unknown instead
    // of being parsed.
    if (f.issued_at && f.issued_at->empty()) f.issued_at.reset();
    if (f.expires_at && f.expires_at->empty()) f.expires_at.reset();
    std::lock_guard lock(mutex_);
    token_ = std::move(f);
  } catch (const std::exception& e) {
    broker_login_helper_log().error("[{}._load_token] {}", class_name(), e.what());
  }
}

// Stores a new token that is valid from now for validity_hours. True means that both the token
// record and the feed token entry were written; on false the token may still be in use in memory.
bool BrokerLoginHelper::_save_token(const std::string& access_token, const std::string& refresh_token,
                                    double validity_hours, const std::string& feed_token) {
  try {
    const DateTime issued = ist_from_instant(now_utc());
    // A century either way is already no validity a broker gives.
    const auto micros = std::fabs(validity_hours) <= 876000.0 ? checked_whole(std::round(validity_hours * 3600.0 * 1e6))
                                                               : std::nullopt;
    // A validity of 24 hours gives 86,400,000,000 microseconds. NaN, infinity and anything beyond
    // 876,000 hours leave micros empty; the throw is caught below, so the result is false and the
    // previous token stays in place.
    if (!micros) throw std::invalid_argument("token validity of " + py_float(validity_hours) + " hours is not usable");
    const DateTime expires = issued + std::chrono::microseconds(*micros);
    const std::string issued_text = issued.isoformat();
    const std::string expires_text = expires.isoformat();
    {
      // Memory is updated before the store, so the session can go on even if the write below
      // fails. The inner scope releases mutex_ before any store call.
      std::lock_guard lock(mutex_);
      token_ = TokenFields{access_token, refresh_token, issued_text, expires_text};
    }
    if (!tokens().save_token(access_token, refresh_token, issued_text, expires_text)) {
      broker_login_helper_log().error("[{}._save_token] the token record could not be stored", class_name());
      return false;
    }
    // A login without a feed token deletes the stored one; otherwise a feed token from an earlier
    // session would remain beside the new access token.
    const bool feed_ok = feed_token.empty() ? kv().delete_(FEED_TOKEN_KEY) : kv().set(FEED_TOKEN_KEY, feed_token);
    if (!feed_ok) broker_login_helper_log().error("[{}._save_token] the feed token could not be stored", class_name());
    return feed_ok;
  } catch (const std::exception& e) {
    broker_login_helper_log().error("[{}._save_token] {}", class_name(),
                redact(e.what(), std::vector<std::string>{access_token, refresh_token, feed_token}));
    return false;
  }
}

// Returns a copy made under the lock. Code that needs several fields to belong together should
// take one copy, since two getter calls may fall on either side of a save.
BrokerLoginHelper::TokenFields BrokerLoginHelper::fields() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::optional<std::string> BrokerLoginHelper::access_token() const { return fields().access_token; }
std::optional<std::string> BrokerLoginHelper::refresh_token() const { return fields().refresh_token; }
std::optional<std::string> BrokerLoginHelper::token_issued_at() const { return fields().issued_at; }
std::optional<std::string> BrokerLoginHelper::token_expires_at() const { return fields().expires_at; }

// Judges the token by its stored expiry alone, without asking the broker. The status is
// "no_token", "unknown", "expired", "expiring_soon", "valid" or "error", and a remaining time of
// -1 means that it is not known.
Json BrokerLoginHelper::get_token_expiry_status() const {
  const TokenFields f = fields();
  const bool has_token = f.access_token && !f.access_token->empty();
  // Gives each outcome the same five keys, so callers can read a field without first looking at
  // the status.
  auto status = [](bool valid, Json expires_at, Json seconds, Json hours, const char* name) {
    return Json{{"is_valid", valid},
                {"expires_at", std::move(expires_at)},
                {"expires_in_seconds", std::move(seconds)},
                {"expires_in_hours", std::move(hours)},
                {"status", name}};
  };
  try {
    if (!has_token) return status(false, nullptr, 0, 0, "no_token");
    // A token without a recorded expiry counts as valid, as does one whose expiry text cannot be
    // read; the latter keeps its text in the result.
    if (!f.expires_at || f.expires_at->empty()) return status(true, nullptr, -1, -1, "unknown");
    const auto expiry = read_expiry(*f.expires_at);
    if (!expiry) return status(true, *f.expires_at, -1, -1, "unknown");
    const double seconds =
        std::chrono::duration<double>(expiry->instant() - now_utc()).count();
    const double hours = seconds / 3600.0;
    // With 5400 seconds left the status is "valid" and the hours are 1.5; with 1800 it is
    // "expiring_soon" and 0.5. Exactly 0 is already expired.
    const char* name = seconds <= 0 ? "expired" : seconds < 3600 ? "expiring_soon" : "valid";
    return status(seconds > 0, expiry->isoformat(), static_cast<long long>(std::trunc(seconds)),
                  round_half_even(hours, 2), name);
  } catch (const std::exception& e) {
    broker_login_helper_log().error("[get_token_expiry_status] {}", e.what());
    // If the calculation fails, validity falls back to whether a token is held at all.
    return status(has_token, nullptr, -1, -1, "error");
  }
}

Json BrokerLoginHelper::get_token_info() const {
  const TokenFields f = fields();
  const bool has_token = f.access_token && !f.access_token->empty();
  // Reports the token's length and never its text, so the result does not expose the token.
  Json info{{"has_token", has_token},
            {"token_length", has_token ? static_cast<long long>(f.access_token->size()) : 0LL},
            {"has_refresh_token", f.refresh_token && !f.refresh_token->empty()},
            {"issued_at", f.issued_at ? Json(*f.issued_at) : Json(nullptr)}};
  const Json status = get_token_expiry_status();
  // The status keys differ from the four set above, so this merge adds fields without overwriting
  // one.
  for (const auto& [k, v] : status.items()) info[k] = v;
  return info;
}

bool BrokerLoginHelper::is_authenticated() const {
  const auto token = access_token();
  // Anything shorter than 10 characters is refused before the expiry is looked at. A longer token
  // with an unknown expiry passes.
  if (!token || token->size() < 10) return false;
  return get_token_expiry_status().value("is_valid", false);
}

bool BrokerLoginHelper::is_token_expired() const {
  const Json s = get_token_expiry_status();
  // The second test also covers "no_token", so a missing token counts as expired, while an unknown
  // expiry does not.
  return s.value("status", "") == "expired" || !s.value("is_valid", false);
}

bool BrokerLoginHelper::is_token_expiring_soon(double threshold_hours) const {
  const Json s = get_token_expiry_status();
  // Only the last hour can answer true, because the status must already be "expiring_soon". With
  // 1200 seconds left the hours are 0.33, which is under a threshold of 0.5.
  if (s.value("status", "") != "expiring_soon") return false;
  const double hours = s.value("expires_in_hours", 0.0);
  return hours > 0 && hours < threshold_hours;
}

// Forgets the token in memory only; the stored record remains and the next helper constructed will
// load it. Use revoke_token() to remove both.
void BrokerLoginHelper::clear_token() {
  std::lock_guard lock(mutex_);
  token_ = TokenFields{};
}

void BrokerLoginHelper::cleanup() {
  // clear_token() locks mutex_ itself, so it has to finish before the lock is taken here.
  clear_token();
  std::lock_guard lock(mutex_);
  pending_state_.clear();
}

bool BrokerLoginHelper::revoke_token() {
  try {
    // The store is cleared first and memory only after both deletions succeed. If the first one
    // fails, the feed token is not touched. No request is sent to the broker.
    if (!tokens().clear() || !kv().delete_(FEED_TOKEN_KEY)) {
      broker_login_helper_log().error("[revoke_token] the stored token record could not be cleared");
      return false;
    }
    clear_token();
    return true;
  } catch (const std::exception& e) {
    broker_login_helper_log().error("[revoke_token] {}", e.what());
    return false;
  }
}

// --- shared pieces of the exchanges ------------------------------------------

namespace {

// States handed out by any helper of this process, per helper class: a login
// address opened from another window (the settings dialog) is still accepted
// by the popup that receives its redirect, for a while.
constexpr auto ISSUED_STATE_LIFETIME = std::chrono::minutes(10);

// One state and the time it was handed out, from which its age is measured.
struct IssuedState {
  std::string state;
  Instant issued;
};

// Guards issued_states(), which helpers on different threads share; each helper's own mutex_
// cannot protect it.
std::mutex& issued_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::vector<IssuedState>>& issued_states() {
  static std::map<std::string, std::vector<IssuedState>> states;
  return states;
}

// Drops the expired ones; the caller holds issued_mutex().
std::vector<IssuedState>& live_states(const std::string& helper_class) {
  auto& list = issued_states()[helper_class];
  const Instant now = now_utc();
  // A state issued "in the future" means that the clock was set back, so its age cannot be trusted
  // and it is dropped. One aged exactly ten minutes is still kept.
  std::erase_if(list, [&](const IssuedState& s) { return s.issued > now || now - s.issued > ISSUED_STATE_LIFETIME; });
  return list;
}

void remember_state(const std::string& helper_class, const std::string& state) {
  std::lock_guard lock(issued_mutex());
  // Expired entries are removed on each insertion, so the list holds no more than about ten
  // minutes of states per class.
  live_states(helper_class).push_back({state, now_utc()});
}

// 0: none issued lately; 1: some issued, not this one; 2: this one.
int recently_issued(const std::string& helper_class, const std::optional<std::string>& state) {
  std::lock_guard lock(issued_mutex());
  const auto& list = live_states(helper_class);
  if (list.empty()) return 0;
  // A missing state never matches, so an address without one gives 1 whenever the list is not
  // empty.
  if (state && std::any_of(list.begin(), list.end(), [&](const IssuedState& s) { return s.state == *state; }))
    return 2;
  return 1;
}

}  // namespace

// Clears the shared list only; a helper's own pending_state_ survives and is still accepted by
// that helper.
void BrokerLoginHelper::forget_issued_states(ResetKey) {
  std::lock_guard lock(issued_mutex());
  issued_states().clear();
}

// Makes a state of 32 hex digits from 16 random bytes, for example byte 0xA7 gives "a7". It throws
// rather than continue with predictable bytes.
std::string BrokerLoginHelper::_new_state() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the login state");
  static constexpr char digits[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state += digits[b >> 4];
    state += digits[b & 0x0f];
  }
  // Recorded in the shared list before mutex_ is taken, so the two locks are never held together.
  // A later call replaces pending_state_, but the earlier state remains acceptable through the
  // list until it expires.
  remember_state(class_name(), state);
  std::lock_guard lock(mutex_);
  pending_state_ = state;
  return state;
}

// Finds the first field of that name and decodes its value. No such field gives nullopt, while a
// field that is present without a value gives an empty string.
std::optional<std::string> BrokerLoginHelper::_query_value(std::string_view address, std::string_view name) {
  std::size_t start = address.find('?');
  // The fragment is the starting point only when there is no question mark.
  if (start == std::string_view::npos) start = address.find('#');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(start + 1);
  while (!rest.empty()) {
    // Splitting at '#' as well lets the search run on from the query into the fragment:
    // "cb?code=a%2Fb&state=9#x=1" yields code "a/b", state "9" and x "1".
    std::size_t end = rest.find_first_of("&#");
    std::string_view pair = rest.substr(0, end);
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return std::nullopt;
}

// Gets the authorisation code out of what the user pasted. A bare code is returned trimmed and has
// no state to compare; an address must pass the state check, if asked for, and contain one of
// code_names.
std::string BrokerLoginHelper::_code_from_entry(const std::string& entry, const std::vector<std::string>& code_names,
                                                bool check_state) const {
  const std::string text(trim(entry));
  if (!looks_like_address(text)) return text;
  if (check_state) {
    std::string expected;
    {
      // The state is copied out so that mutex_ is free again before recently_issued() takes the
      // shared lock.
      std::lock_guard lock(mutex_);
      expected = pending_state_;
    }
    // Kite echoes redirect_params as they were given: "state=<value>" arrives as a plain query field.
    const auto state = _query_value(text, "state");
    const bool own = !expected.empty() && state && *state == expected;
    // A match with this helper's own state settles the matter, so the ten-minute limit applies
    // only to states found through the shared list.
    const int elsewhere = own ? 2 : recently_issued(class_name(), state);
    // With no state of its own and none issued lately for this class, there is no login to match,
    // which deserves a clearer message than a mismatch.
    if (expected.empty() && elsewhere == 0)
      throw LoginFailure("Login refused: no login was started from this window; open the login URL and try again");
    // Reached with a state that is missing or unknown although a login was started. A state issued
    // by another helper of the same class gives 2 and passes.
    if (!own && elsewhere != 2)
      throw LoginFailure(
          "Login refused: the pasted address does not belong to this login attempt (state mismatch); open the login "
          "URL again and paste the address it redirects to");
  }
  // The names are tried in the caller's order, and an empty value is passed over in favour of the
  // next name.
  for (const auto& name : code_names)
    if (auto code = _query_value(text, name); code && !code->empty()) return *code;
  throw LoginFailure("the pasted address carries no authorisation code");
}

// Builds one line from a failed reply: status 403 with code "E1" and message "bad" gives "HTTP
// 403, code E1: bad". Parts the body lacks are left out, and a body that is not JSON leaves just
// the status.
std::string BrokerLoginHelper::_describe_refusal(const HttpResponse& response, const std::vector<std::string>& code_keys,
                                                 const std::vector<std::string>& message_keys) {
  if (!response.transport_ok()) return response.error.empty() ? "no reply" : response.error;
  std::string out = "HTTP " + std::to_string(response.status);
  const auto body = response.json();
  auto field = [&](const std::vector<std::string>& keys) -> std::optional<std::string> {
    if (!body) return std::nullopt;
    const Json* obj = &*body;
    // Some replies wrap the object in an array; only its first element is read.
    if (obj->is_array() && !obj->empty()) obj = &(*obj)[0];
    if (!obj->is_object()) return std::nullopt;
    // An error list ({"errors": [{"errorCode": ..., "message": ...}]}): its first entry.
    if (obj->contains("errors") && key_in(*obj, "errors").is_array() && !key_in(*obj, "errors").empty() &&
        key_in(*obj, "errors")[0].is_object())
      obj = &key_in(*obj, "errors")[0];
    // The first key with a non-null value wins, so the order of the keys is their priority.
    // Numbers and nested values are written as JSON text.
    for (const auto& k : keys)
      if (obj->contains(k) && !(*obj)[k].is_null())
        return (*obj)[k].is_string() ? (*obj)[k].get<std::string>() : (*obj)[k].dump();
    return std::nullopt;
  };
  if (auto code = field(code_keys); code && !code->empty()) out += ", code " + *code;
  if (auto message = field(message_keys); message && !message->empty()) out += ": " + *message;
  return redact(out);
}

// The reference is valid only as long as this helper, which owns the client.
const HttpClient& BrokerLoginHelper::http() const { return *http_; }

}  // namespace kestrelvane
