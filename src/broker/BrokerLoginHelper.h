// Broker login helpers: the last step of a broker login. A helper turns what
// the user supplies (an authorisation code or the redirected address, a PIN
// and a one-time code, a pasted access token, or nothing when the credentials
// are stored) into a broker session token, stores it as the one token record
// (tokens().save_token), and tells the login popup how to present the login
// (method, texts, login address, whether a PIN field is needed).
//
// for_broker() picks the helper from the stored brokerage fields. Each helper
// reaches its broker through HttpClient at the hosts of broker_hosts.h
// (loopback fakes in tests).
//
// Threads: the popup builds and reads a helper on the GUI thread and runs
// exchange_code_for_token() on its worker thread, one exchange at a time. The
// token fields, the pending OAuth state and the last error sit behind the
// helper's own lock, so the GUI thread may read them during an exchange; no
// lock is held during network or storage I/O.
//
// Failures: no operation throws. exchange_code_for_token gives nothing and
// logs ERROR "[<Class>.exchange_code_for_token] <reason>" (last_error() keeps
// the reason for the popup); generate_login_url gives ""; the token-status
// operations give their "unknown"/"error" forms. Credentials, codes, PINs,
// one-time codes and tokens never reach a log: a broker refusal is logged as
// its status/code and message only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/reset_key.h"
#include "Utils/value.h"

namespace kestrelvane {

class HttpClient;
struct HttpRequest;
struct HttpResponse;

// What the login popup shows for one broker; an empty field shows the generic
// text of the "oauth" method.
struct LoginTexts {
  std::string display_name;  // generic: "Broker"
  std::string step1_title;
  std::string step1_hint;
  std::string step2_title;
  std::string step2_hint;
  std::string code_entry_placeholder;
};

class BrokerLoginHelper {
 public:
  // The stored key (protected at rest) of the market-data feed token that an
  // Angel One login gives with its session.
  static constexpr std::string_view FEED_TOKEN_KEY = "token:feed_token";

  // The three brokerage fields (a missing value is ""); loads the token record.
  BrokerLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "",
                    LoginTexts texts = {});
  virtual ~BrokerLoginHelper();
  BrokerLoginHelper(const BrokerLoginHelper&) = delete;
  BrokerLoginHelper& operator=(const BrokerLoginHelper&) = delete;

  // The helper of `broker_type` ("fyers" when empty; blanks removed, letters
  // lower-cased); an unknown key gives the Fyers helper. `extra`: named values
  // for the helper (Angel One and Shoonya read "totp_secret").
  static std::unique_ptr<BrokerLoginHelper> for_broker(std::string_view broker_type, std::string client_id,
                                                       std::string secret_key, std::string redirect_uri = "",
                                                       const std::map<std::string, std::string>& extra = {});

  // --- what the popup shows
  virtual std::string class_name() const { return "BrokerLoginHelper"; }
  // "oauth" (base), "static", "totp" or "password".
  virtual std::string auth_method() const { return "oauth"; }
  std::string broker_display_name() const;
  // True for the "oauth" and "session" methods (Dhan: false).
  virtual bool has_login_url() const;
  // True for the "totp" method (Shoonya: false).
  virtual bool needs_password_field() const;
  virtual std::string password_field_label() const { return "MPIN / Password"; }
  virtual std::string password_field_placeholder() const { return "Enter your broker MPIN or password"; }
  std::string step1_title() const;
  std::string step1_hint() const;
  std::string step2_title() const;
  std::string step2_hint() const;
  std::string code_entry_placeholder() const;

  // The address the user opens in the browser; "" when it cannot be formed.
  // An OAuth helper puts a fresh random `state` into it on every call and
  // expects the same one back in a pasted redirect.
  virtual std::string generate_login_url();

  // The session token, or nothing on any failure (never throws). On success
  // the token record has been saved (a failed save is logged; the token is
  // still given). `code_or_token`: an authorisation code, the whole
  // redirected address, a one-time code, a pasted token or ""; `password`:
  // the PIN, when needs_password_field().
  virtual std::optional<std::string> exchange_code_for_token(const std::string& code_or_token,
                                                             const std::optional<std::string>& password = std::nullopt);

  // The reason of the last failed exchange ("" after a success or before any).
  std::string last_error() const;

  // --- the token held (as loaded at construction or last saved)
  // An access token of at least 10 characters whose status is valid.
  bool is_authenticated() const;
  // {"is_valid", "expires_at", "expires_in_seconds", "expires_in_hours",
  // "status"}; status "no_token", "unknown", "expired", "expiring_soon",
  // "valid" or "error".
  Json get_token_expiry_status() const;
  // {"has_token", "token_length", "has_refresh_token", "issued_at", then every
  // key of get_token_expiry_status()}.
  Json get_token_info() const;
  bool is_token_expired() const;
  // Status "expiring_soon" with 0 < hours left < threshold_hours.
  bool is_token_expiring_soon(double threshold_hours = 1) const;
  // Forget the four token fields in memory (the stored record stays).
  void clear_token();
  void cleanup();
  // Clears the stored record, then the fields; false on failure (ERROR
  // "[revoke_token] <error>").
  bool revoke_token();

  // Forgets the login states this process handed out (each is accepted by
  // any helper of its broker for 10 minutes).
  static void forget_issued_states(ResetKey);
  std::string client_id() const { return client_id_; }
  std::string secret_key() const { return secret_key_; }
  std::string redirect_uri() const { return redirect_uri_; }
  std::optional<std::string> access_token() const;
  std::optional<std::string> refresh_token() const;
  std::optional<std::string> token_issued_at() const;
  std::optional<std::string> token_expires_at() const;

 protected:
  // One failure of an exchange: what the helper logs and last_error() gives.
  struct LoginFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // The exchange proper; throws LoginFailure (or anything) on failure.
  virtual std::optional<std::string> _exchange(const std::string& code_or_token,
                                               const std::optional<std::string>& password);

  void _load_token();
  // Saves the record (issued now, expiring `validity_hours` later, Indian time
  // ISO with "+05:30"); false (logged) when storing failed. The feed token of
  // the session (Angel One) is kept under FEED_TOKEN_KEY; a session without
  // one removes a stored one, so it always belongs to the current record.
  bool _save_token(const std::string& access_token, const std::string& refresh_token = "",
                   double validity_hours = 8, const std::string& feed_token = "");

  // A new random state for a login address; remembered for the pasted redirect.
  std::string _new_state();
  // The code from a pasted entry: a bare code is taken as it is (trimmed); a
  // redirected address gives the first of `code_names` in its query (or
  // fragment), and, when `check_state`, its `state` must be the one issued by
  // the last generate_login_url() (else LoginFailure).
  std::string _code_from_entry(const std::string& entry, const std::vector<std::string>& code_names,
                               bool check_state) const;

  // A one-time code as typed, blanks removed (authenticator apps show "123 456").
  static std::string _typed_code(std::string_view text);
  // The TOTP secret: the stored redirect_uri, else extra's "totp_secret".
  std::string _totp_secret(const std::map<std::string, std::string>& extra) const;

  // The first value of `name` in the query (or fragment) of `address`.
  static std::optional<std::string> _query_value(std::string_view address, std::string_view name);
  // The broker's refusal for a log line: HTTP status, code and message fields
  // only (never the body as a whole).
  static std::string _describe_refusal(const HttpResponse& response, const std::vector<std::string>& code_keys,
                                       const std::vector<std::string>& message_keys);
  // The HTTP client of exchanges (one per helper; requests are independent).
  const HttpClient& http() const;

  std::string client_id_;
  std::string secret_key_;
  std::string redirect_uri_;

 private:
  struct TokenFields {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> issued_at;
    std::optional<std::string> expires_at;
  };
  TokenFields fields() const;

  LoginTexts texts_;
  mutable std::mutex mutex_;
  TokenFields token_;
  std::string pending_state_;
  std::string last_error_;
  std::unique_ptr<HttpClient> http_;
};

// The eight helpers live beside their adapters: broker/<broker>/<broker>_login_helper.h
// (Shoonya and Flattrade under broker/noren/).

}  // namespace kestrelvane
