/*
 * Opens a session with Shoonya by one of two login flows and leaves orders, history and feed to
 * the shared Noren adapter. The flow is picked once, at construction, and fixes the default
 * addresses, how requests carry the session, and which entry point works: login() for QuickAuth,
 * get_login_url() followed by set_session() for OAuth. Either way the broker's reply is parsed
 * into a login result, and a good one goes to _adopt_session, which keeps and stores the token.
 * Failures inside the two login calls are logged through redact() and come back as false.
 */
#include "broker/ShoonyaBroker.h"

#include <stdexcept>

#include "Utils/clock.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/totp.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"

namespace kestrelvane {

namespace {

// Sets just the fields that depend on the flow; the rest keep the Profile defaults, so exact feed
// matching, market orders and 240-minute bars stay on.
NorenBroker::Profile profile_of(ShoonyaLogin login) {
  NorenBroker::Profile p;
  p.rest_path = ShoonyaBroker::default_rest(login);
  p.feed_path = ShoonyaBroker::default_feed(login);
  p.session_style = login == ShoonyaLogin::OAuth ? noren::SessionStyle::Bearer : noren::SessionStyle::FormKey;
  return p;
}

}  // namespace

const char* ShoonyaBroker::default_rest(ShoonyaLogin login) {
  return login == ShoonyaLogin::OAuth ? DEFAULT_REST : QUICKAUTH_REST;
}

const char* ShoonyaBroker::default_feed(ShoonyaLogin login) {
  return login == ShoonyaLogin::OAuth ? DEFAULT_FEED : QUICKAUTH_FEED;
}

ShoonyaBroker::ShoonyaBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : NorenBroker({"shoonya", "ShoonyaBroker", "[Shoonya.", "[ShoonyaBroker.ShoonyaBroker] ", ""},
                  profile_of(shoonya_login()), state, std::move(setting)) {
  // Read back from the profile instead of calling shoonya_login() again, so the flow cannot differ
  // from the addresses and session style the base was built with.
  login_ = profile_.session_style == noren::SessionStyle::Bearer ? ShoonyaLogin::OAuth : ShoonyaLogin::QuickAuth;
  _construct([&] {
    vendor_code_ = _read_user_id("Shoonya user_id is required.");
    _restore_session("ShoonyaBroker: restored token from DB", "ShoonyaBroker: restored token is expired",
                     login_ == ShoonyaLogin::OAuth
                         ? "ShoonyaBroker: no token found — log in through get_login_url(), then set_session(code)"
                         : "ShoonyaBroker: no token found — call broker.login()");
    log().info("ShoonyaBroker initialized for user {} ({} login)", user_id_, shoonya_login_name(login_));
  });
}

bool ShoonyaBroker::login(std::optional<std::string> totp) {
  if (login_ == ShoonyaLogin::OAuth) {
    log().error("ShoonyaBroker: the OAuth login runs in the browser — open get_login_url(), then set_session(code)");
    return false;
  }
  try {
    const std::string& totp_secret = credentials_.redirect_uri;
    // A code given by the caller wins; an empty one counts as absent and is replaced by one
    // generated from the stored secret. With neither, the throw below ends in the catch and
    // login() returns false.
    if ((!totp || totp->empty()) && !totp_secret.empty()) totp = totp_now(totp_secret, now_utc());
    if (!totp || totp->empty()) throw std::invalid_argument("TOTP is required. Store TOTP secret in redirect_uri.");
    // The local shared_ptr keeps this client alive through the request even if another thread
    // replaces it meanwhile.
    auto client = _client();
    if (!client) throw std::runtime_error("no Noren client");
    noren::QuickAuthFields f;
    f.user_id = user_id_;
    f.password = credentials_.secret_key;
    f.totp = *totp;
    f.vendor_code = vendor_code_;
    f.api_key = vendor_code_;  // this credential set has no separate API key
    const noren::LoginResult r = noren::parse_quick_auth_reply(client->post(noren::quick_auth_request(f)));
    if (!r.ok) {
      log().error("ShoonyaBroker login failed: stat={} emsg={}", redact(r.status), redact(r.message));
      return false;
    }
    // No expiry is passed, so the session is taken to last SESSION_DURATION_HOURS: one made at
    // 09:00 expires at 17:00.
    _adopt_session(r.token, true);
    log().info("ShoonyaBroker: session generated successfully");
    return true;
  } catch (const std::exception& e) {
    log().error("[ShoonyaBroker.login] {}", redact(e.what()));
    return false;
  }
}

std::string ShoonyaBroker::get_login_url() const {
  if (login_ != ShoonyaLogin::OAuth) return "";
  return noren::oauth_login_url(broker_host("shoonya", "login", DEFAULT_AUTHORIZE), vendor_code_);
}

bool ShoonyaBroker::set_session(const std::string& entry) {
  if (login_ != ShoonyaLogin::OAuth) {
    log().error("ShoonyaBroker: set_session serves the OAuth login; QuickAuth logs in with login()");
    return false;
  }
  try {
    // Trimming first makes a pasted code with stray blanks usable, and one of blanks alone is
    // rejected before any request is sent.
    const std::string code(trim(entry));
    if (code.empty()) throw std::invalid_argument("no code given");
    if (credentials_.secret_key.empty()) throw std::invalid_argument("the client secret (secret_key) is required");
    auto client = _client();
    if (!client) throw std::runtime_error("no Noren client");
    noren::AccessTokenFields f;
    f.user_id = user_id_;
    f.client_id = vendor_code_;
    f.client_secret = credentials_.secret_key;
    f.code = code;
    const noren::LoginResult r =
        noren::parse_access_token_reply(client->post(noren::access_token_request(f)), now_utc());
    // A refusal returns before _adopt_session, so the session held until now stays as it was.
    if (!r.ok) {
      log().error("ShoonyaBroker: access token refused: stat={} emsg={}", redact(r.status), redact(r.message));
      return false;
    }
    // When the reply gave no expiry, r.expires_at is empty and the same eight-hour default
    // applies.
    _adopt_session(r.token, true, r.expires_at, r.refresh_token);
    log().info("ShoonyaBroker: session set successfully");
    return true;
  } catch (const std::exception& e) {
    log().error("[ShoonyaBroker.set_session] {}", redact(e.what()));
    return false;
  }
}

void register_shoonya_broker() {
  BrokerFactory::register_adapter<ShoonyaBroker>(BrokerType::SHOONYA);
}

}  // namespace kestrelvane
