// Broker login helpers: the helper chosen per broker key, the popup's texts
// and properties, the login addresses, the token record and its status, and
// the Fyers and Dhan exchanges against their loopback fakes (success, refusal,
// network failure); the other brokers' exchanges have a file each
// (login_<broker>_test.cpp). Every test runs under a log capture that must
// hold none of the test's secrets.
#include "broker/BrokerLoginHelper.h"
#include "broker/aliceblue/aliceblue_login_helper.h"
#include "broker/angelone/angelone_login_helper.h"
#include "broker/dhan/dhan_login_helper.h"
#include "broker/fyers/fyers_login_helper.h"
#include "broker/noren/flattrade_login_helper.h"
#include "broker/noren/shoonya_login_helper.h"
#include "broker/upstox/upstox_login_helper.h"
#include "broker/zerodha/zerodha_login_helper.h"

#include <gtest/gtest.h>

#include <regex>

#include "Utils/digest.h"
#include "db/kv_crud.h"
#include "support/fakes/dhan/fake_dhan_server.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using test::closed_address;
using LoginHelperTest = test::LoginHelperTest;

// --- choosing a helper and what the popup shows -------------------------------

TEST_F(LoginHelperTest, ForBrokerPicksTheHelperOfTheKey) {
  // The key is matched without regard to case or blanks, including blanks inside it: " ANGELONE "
  // and "up stox" both find their helper. An empty or unknown key falls back to Fyers instead of
  // failing, so a mistyped key shows up as the wrong helper, not as an error.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "FyersLoginHelper"},           {"fyers", "FyersLoginHelper"},
      {"unknown", "FyersLoginHelper"},    {" ANGELONE ", "AngelOneLoginHelper"},
      {"Zerodha", "ZerodhaLoginHelper"},  {"dhan", "DhanLoginHelper"},
      {"up stox", "UpstoxLoginHelper"},   {"SHOONYA", "ShoonyaLoginHelper"},
      {"aliceblue", "AliceBlueLoginHelper"}, {"FlatTrade", "FlattradeLoginHelper"}};
  for (const auto& [key, name] : cases)
    EXPECT_EQ(BrokerLoginHelper::for_broker(key, "id", "secret")->class_name(), name) << "key '" << key << "'";
}

// One row of expected texts and flags, compared field by field with the helper's accessors. Two
// keys are special to the test: the empty one stands for the base helper, and "shoonya:quickauth"
// for Shoonya under its other login choice.
struct Presentation {
  std::string key;  // "" = the base helper
  std::string auth_method, display_name;
  bool has_login_url, needs_password_field;
  std::string label, placeholder;
  std::string step1_title, step1_hint, step2_title, step2_hint, code_entry_placeholder;
};

TEST_F(LoginHelperTest, TextsAndPropertiesAreTheTableOfEachHelper) {
  // The Dhan step 2 hint contains the portal's address, so the host is fixed here for the expected
  // text to match.
  set_broker_host("dhan", "portal", "https://web.dhan.co");
  const std::string base_step2 = "Step 2 — Paste the redirected URL or auth code";
  const std::string base_entry = "Paste full redirected URL or auth code here…";
  const std::string pin_label = "MPIN / Password", pin_hint = "Enter your broker MPIN or password";
  const std::vector<Presentation> table{
      {"", "oauth", "Broker", true, false, pin_label, pin_hint, "Step 1 — Open the login URL and authorise",
       "Click the button below to open the login page in your browser.", base_step2,
       "After authorising, paste the full redirected URL or just the token/code here.", base_entry},
      {"fyers", "oauth", "Fyers", true, false, pin_label, pin_hint, "Step 1 — Open the Fyers login URL and authorise",
       "Click the button below to open the Fyers login page in your browser.", base_step2,
       "After authorising, your browser will redirect to your Redirect URI.\nPaste the entire redirected URL, or just "
       "the auth_code value.",
       base_entry},
      {"zerodha", "oauth", "Zerodha (Kite)", true, false, pin_label, pin_hint,
       "Step 1 — Open the Kite Connect login URL", "Click below to open the Kite Connect login page in your browser.",
       "Step 2 — Paste the redirected URL or request_token",
       "After login, Kite redirects to your redirect URL with a request_token.\nPaste the full URL or just the "
       "request_token value.",
       "Paste full redirected URL or request_token here…"},
      {"dhan", "static", "Dhan", false, false, pin_label, pin_hint, "Static Access Token",
       "Dhan uses a static access token obtained from the web.dhan.co portal. No browser login required.",
       "Paste your Dhan access token",
       "Log in to https://web.dhan.co → Account → Generate API Token.\nPaste the token below and click 'Complete "
       "Login'.",
       "Paste Dhan access token here…"},
      {"angelone", "totp", "Angel One (SmartAPI)", false, true, "MPIN (4-digit)", "Enter your Angel One MPIN",
       "TOTP-based login — no browser required",
       "Angel One uses TOTP + MPIN. No browser login is needed.\nYour TOTP secret is stored in settings and used "
       "automatically.",
       "Enter your MPIN to complete login",
       "Enter your 4-digit Angel One MPIN in the password field below.\nThe TOTP code will be auto-generated from your "
       "stored secret.",
       "TOTP code (leave blank to auto-generate)"},
      {"upstox", "oauth", "Upstox", true, false, pin_label, pin_hint, "Step 1 — Open the Upstox login URL",
       "Click below to open the Upstox OAuth login page.", base_step2,
       "After login, Upstox redirects to your redirect URI with a code.\nPaste the full URL or just the code value.",
       base_entry},
      {"shoonya", "oauth", "Shoonya / Finvasia", true, false, pin_label, pin_hint,
       "Step 1 — Open the Shoonya login page and authorise",
       "Click the button below to log in to Shoonya in your browser and allow this app.",
       "Step 2 — Paste the redirected URL or the code",
       "After you allow the app, Shoonya redirects to your redirect URL with a code.\nPaste that whole address, or "
       "just the code.",
       "Paste full redirected URL or code here…"},
      {"shoonya:quickauth", "totp", "Shoonya / Finvasia", false, false, pin_label, pin_hint,
       "TOTP-based login — no browser required",
       "Shoonya uses TOTP. No browser login is needed.\nYour credentials and TOTP secret are stored in settings.",
       "Enter TOTP code (or leave blank to auto-generate)",
       "If you stored your TOTP secret in settings, leave the field blank.\nOtherwise, enter the 6-digit code from "
       "your authenticator app.",
       "6-digit TOTP code (blank = auto-generate)"},
      {"aliceblue", "password", "Alice Blue", false, false, pin_label, pin_hint,
       "Automated login — no browser required",
       "Alice Blue uses username + password + Year of Birth.\nCredentials are stored in settings (redirect_uri "
       "field).\nClick 'Complete Login' to authenticate automatically.",
       "Click 'Complete Login' to authenticate",
       "Leave the field below blank — credentials will be read from settings.\nFormat in redirect_uri: "
       "username|password|YOB",
       "Leave blank — login uses stored credentials"},
      {"flattrade", "oauth", "FlatTrade (Pi)", true, false, pin_label, pin_hint,
       "Step 1 — Open the FlatTrade login URL",
       "Click below to open the FlatTrade OAuth login page.\nFlatTrade Pi offers zero brokerage algo trading!",
       "Step 2 — Paste the token from the redirect URL",
       "After login, the URL will contain a code (token).\nPaste the full URL or just the code/token here.",
       "Paste full redirected URL or token code here…"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.key.empty() ? "base" : row.key);
    // Shoonya's presentation follows the stored login choice.
    const bool quickauth = row.key == "shoonya:quickauth";
    // The choice is set for each row, before the helper is made, so the QuickAuth row cannot leak
    // into the rows after it.
    ASSERT_TRUE(set_shoonya_login(quickauth ? ShoonyaLogin::QuickAuth : ShoonyaLogin::OAuth));
    // The base helper is constructed directly, because for_broker with an empty key would return
    // the Fyers helper. "shoonya:quickauth" is no broker key either, so it is turned back into
    // "shoonya" for the factory.
    const auto h = row.key.empty() ? std::make_unique<BrokerLoginHelper>("id", "secret")
                                   : BrokerLoginHelper::for_broker(quickauth ? "shoonya" : row.key, "id", "secret");
    EXPECT_EQ(h->auth_method(), row.auth_method);
    EXPECT_EQ(h->broker_display_name(), row.display_name);
    EXPECT_EQ(h->has_login_url(), row.has_login_url);
    EXPECT_EQ(h->needs_password_field(), row.needs_password_field);
    EXPECT_EQ(h->password_field_label(), row.label);
    EXPECT_EQ(h->password_field_placeholder(), row.placeholder);
    EXPECT_EQ(h->step1_title(), row.step1_title);
    EXPECT_EQ(h->step1_hint(), row.step1_hint);
    EXPECT_EQ(h->step2_title(), row.step2_title);
    EXPECT_EQ(h->step2_hint(), row.step2_hint);
    EXPECT_EQ(h->code_entry_placeholder(), row.code_entry_placeholder);
  }
}

// Several brokers pack more than one credential into a single stored field, parted by "|". The
// splitting rules differ between helpers, and a changed rule would misread settings that users
// have already saved.
TEST_F(LoginHelperTest, CredentialFieldsAreSplitAsEachBrokerStoresThem) {
  auto shoonya = [](const std::string& client_id) {
    return ShoonyaLoginHelper(client_id, "pw", "");
  };
  // Without a "|" the whole client id serves as both user id and vendor code.
  EXPECT_EQ(shoonya("FA12345").user_id(), "FA12345");
  EXPECT_EQ(shoonya("FA12345").vendor_code(), "FA12345");
  // The split is at the first "|" and the rest stays whole, so "FA12345|FA12345_U|x" gives the
  // vendor code "FA12345_U|x".
  EXPECT_EQ(shoonya("FA12345|FA12345_U|x").user_id(), "FA12345");
  EXPECT_EQ(shoonya("FA12345|FA12345_U|x").vendor_code(), "FA12345_U|x");

  // Flattrade follows the same fallback: an id without a "|" is used as user id and as API key.
  FlattradeLoginHelper whole("FT001", "s", "");
  EXPECT_EQ(whole.user_id(), "FT001");
  EXPECT_EQ(whole.api_key(), "FT001");
  FlattradeLoginHelper split("FT001|key-1", "s", "");
  EXPECT_EQ(split.user_id(), "FT001");
  EXPECT_EQ(split.api_key(), "key-1");

  // Alice Blue splits at every "|". Two parts leave the year of birth empty, which the exchange
  // later refuses, and a fourth part is ignored instead of being joined to the year.
  AliceBlueLoginHelper two("app", "s", "user|pass");
  EXPECT_EQ(two.username(), "user");
  EXPECT_EQ(two.password(), "pass");
  EXPECT_EQ(two.yob(), "");
  AliceBlueLoginHelper four("app", "s", "user|pass|1990|extra");
  EXPECT_EQ(four.yob(), "1990");

  // The extra totp_secret is used only when redirect_uri holds none.
  const std::map<std::string, std::string> extra{{"totp_secret", "EXTRASECRET"}};
  EXPECT_EQ(AngelOneLoginHelper("c", "k", "STORED", extra).totp_secret(), "STORED");
  EXPECT_EQ(AngelOneLoginHelper("c", "k", "", extra).totp_secret(), "EXTRASECRET");
  ASSERT_TRUE(set_shoonya_login(ShoonyaLogin::QuickAuth));
  // This checks that the factory passes the extra map on to the helper it makes. The cast is
  // needed because totp_secret() is reached through the concrete type, and the ASSERT after it
  // stops the test before a null pointer is used.
  const auto made = BrokerLoginHelper::for_broker("shoonya", "u|v", "p", "", extra);
  const auto* via_factory = dynamic_cast<const ShoonyaLoginHelper*>(made.get());
  ASSERT_NE(via_factory, nullptr);
  EXPECT_EQ(via_factory->totp_secret(), "EXTRASECRET");
}

TEST_F(LoginHelperTest, LoginAddresses) {
  set_broker_host("fyers", "rest", "https://api-t1.fyers.in");
  // The state is 32 lowercase hex digits. regex_match must match the whole remainder of the
  // address, so the checks below also require the state to be the last thing in it.
  const std::regex state_re("[0-9a-f]{32}");

  // The redirect address has a query of its own, so its reserved characters must be encoded:
  // "&y=2" becomes "%26y%3D2". Left as they are, they would be read as parameters of the login
  // address.
  FyersLoginHelper fyers("XC4XXXXM-100", "s", "https://127.0.0.1:5000/cb?x=1&y=2");
  const std::string fyers_url = fyers.generate_login_url();
  const std::string prefix =
      "https://api-t1.fyers.in/api/v3/generate-authcode?client_id=XC4XXXXM-100&redirect_uri=https%3A%2F%2F127.0.0.1%"
      "3A5000%2Fcb%3Fx%3D1%26y%3D2&response_type=code&state=";
  // This is an ASSERT because the next line takes the text after the prefix, and substr throws
  // when the address is shorter than that.
  ASSERT_EQ(fyers_url.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(std::regex_match(fyers_url.substr(prefix.size()), state_re));
  EXPECT_NE(fyers.generate_login_url(), fyers_url) << "a fresh state per attempt";
  // With the redirect address or the client id missing there is no usable login address, so the
  // result is an empty string, not a partial address.
  EXPECT_EQ(FyersLoginHelper("XC4XXXXM-100", "s", "").generate_login_url(), "");
  EXPECT_EQ(FyersLoginHelper("", "s", "https://x").generate_login_url(), "");

  ZerodhaLoginHelper kite("kitekey", "s");
  const std::string kite_url = kite.generate_login_url();
  // Kite's address carries the state inside redirect_params, so its "=" is encoded as %3D; the
  // Fyers and Upstox addresses have a plain state parameter.
  const std::string kite_prefix = "https://kite.zerodha.com/connect/login?v=3&api_key=kitekey&redirect_params=state%3D";
  ASSERT_EQ(kite_url.substr(0, kite_prefix.size()), kite_prefix);
  EXPECT_TRUE(std::regex_match(kite_url.substr(kite_prefix.size()), state_re));
  EXPECT_EQ(ZerodhaLoginHelper("", "s").generate_login_url(), "");
  // The first 56 characters end right after "a%26b", so this checks that an "&" in the key is
  // encoded and cannot start a new parameter.
  EXPECT_EQ(ZerodhaLoginHelper("a&b=c", "s").generate_login_url().substr(0, 56),
            "https://kite.zerodha.com/connect/login?v=3&api_key=a%26b");

  // The blank in the client id must come out as %20, not as "+".
  UpstoxLoginHelper upstox("up key", "s", "https://127.0.0.1/cb/in?a=1&b=2");
  const std::string up_url = upstox.generate_login_url();
  const std::string up_prefix =
      "https://api.upstox.com/v2/login/authorization/dialog?response_type=code&client_id=up%20key&redirect_uri=https%"
      "3A%2F%2F127.0.0.1%2Fcb%2Fin%3Fa%3D1%26b%3D2&state=";
  ASSERT_EQ(up_url.substr(0, up_prefix.size()), up_prefix);
  EXPECT_TRUE(std::regex_match(up_url.substr(up_prefix.size()), state_re));
  EXPECT_EQ(UpstoxLoginHelper("k", "s", "").generate_login_url(), "");

  // The address takes the part after the "|", the API key, and leaves the user id out. Unlike
  // Fyers, Zerodha and Upstox, an empty id still yields an address, with nothing after app_key=.
  EXPECT_EQ(FlattradeLoginHelper("FT001|key-1", "s").generate_login_url(), "https://auth.flattrade.in/?app_key=key-1");
  EXPECT_EQ(FlattradeLoginHelper("", "s").generate_login_url(), "https://auth.flattrade.in/?app_key=");
  EXPECT_EQ(DhanLoginHelper("", "s").generate_login_url(), "https://dhanhq.co/docs/v2");
  // The client_id sent is the vendor code, "FA1_U", not the user id before the "|".
  EXPECT_EQ(ShoonyaLoginHelper("FA1|FA1_U", "p").generate_login_url(),
            "https://api.shoonya.com/OAuthlogin/authorize/oauth?client_id=FA1_U");
  // The fifth argument sets the login choice for this helper directly. Under QuickAuth there is no
  // page to authorise on, so the address is that of the documentation.
  EXPECT_EQ(ShoonyaLoginHelper("u", "p", "", {}, ShoonyaLogin::QuickAuth).generate_login_url(),
            "https://shoonya.com/api-documentation");
  EXPECT_EQ(AliceBlueLoginHelper("a", "s").generate_login_url(), "https://aliceblueonline.com/developers");
  EXPECT_EQ(AngelOneLoginHelper("c", "k").generate_login_url(), "https://smartapi.angelbroking.com");
  EXPECT_EQ(BrokerLoginHelper("c", "k").generate_login_url(), "");
}

// --- the token record and its status -----------------------------------------

// The base helper with its saving step opened up for tests.
class SavingHelper : public BrokerLoginHelper {
 public:
  using BrokerLoginHelper::BrokerLoginHelper;
  // Makes the inherited saving step callable with a free token and lifetime; the refresh token is
  // fixed to "r". The lifetime is in hours, counted from the test clock.
  bool save(const std::string& token, double hours) { return _save_token(token, "r", hours); }
};

TEST_F(LoginHelperTest, SavedTimesAreIndianIsoWithTheOffsetAndNoZeroFraction) {
  SavingHelper h("c", "s");
  // Eight hours from 10:00 give 18:00. A whole second is written without a fraction, and the
  // helper that saved reports the new expiry at once, without being built again.
  ASSERT_TRUE(h.save("token-0123456789", 8));
  EXPECT_EQ(stored()["issued_at"], "2025-03-17T10:00:00+05:30");
  EXPECT_EQ(stored()["expires_at"], "2025-03-17T18:00:00+05:30");
  EXPECT_EQ(stored()["access_token"], "token-0123456789");
  EXPECT_EQ(stored()["refresh_token"], "r");
  EXPECT_EQ(h.token_expires_at(), "2025-03-17T18:00:00+05:30");

  // Moving the clock by 123456 microseconds makes the fraction appear in both times. The 8760
  // hours are 365 days, and no 29 February lies between, so the expiry has the same day and time
  // one year on.
  clk->advance(std::chrono::microseconds(123456));
  ASSERT_TRUE(h.save("token-0123456789", 8760));
  EXPECT_EQ(stored()["issued_at"], "2025-03-17T10:00:00.123456+05:30");
  EXPECT_EQ(stored()["expires_at"], "2026-03-17T10:00:00.123456+05:30");

  // A later helper loads the record at construction.
  const BrokerLoginHelper again("c", "s");
  EXPECT_EQ(again.access_token(), "token-0123456789");
  EXPECT_EQ(again.refresh_token(), "r");
  EXPECT_EQ(again.token_issued_at(), "2025-03-17T10:00:00.123456+05:30");
}

TEST_F(LoginHelperTest, TokenStatusTable) {
  // expires_text is Json so that a row can expect null where no expiry is stored. Minus one in
  // both seconds and hours marks an unknown lifetime.
  struct Case {
    std::string token;
    std::string expires_at;
    std::string status;
    bool valid;
    Json expires_text;
    long long seconds;
    double hours;
  };
  // The clock reads 10:00 Indian time, so an expiry at 10:30 is 1800 seconds or 0.5 hours away.
  // One at 09:59:59 gives -1 second, the same number as an unknown lifetime, so the status has to
  // tell them apart. A missing or unreadable expiry counts as valid. The number 1742189400 is read
  // as Unix seconds, 05:30 UTC, and shown as 11:00 Indian time.
  const std::vector<Case> cases{
      {"", "", "no_token", false, nullptr, 0, 0},
      {"token-0123456789", "", "unknown", true, nullptr, -1, -1},
      {"token-0123456789", "2025-03-17T10:30:00+05:30", "expiring_soon", true, "2025-03-17T10:30:00+05:30", 1800, 0.5},
      {"token-0123456789", "2025-03-17T12:00:00+05:30", "valid", true, "2025-03-17T12:00:00+05:30", 7200, 2.0},
      {"token-0123456789", "2025-03-17T09:59:59+05:30", "expired", false, "2025-03-17T09:59:59+05:30", -1, -0.0},
      {"token-0123456789", "next tuesday", "unknown", true, "next tuesday", -1, -1},
      // Zone-less is Indian time; "Z" is UTC (04:30 UTC = 10:00 IST + 0).
      {"token-0123456789", "2025-03-17T12:00:00", "valid", true, "2025-03-17T12:00:00+05:30", 7200, 2.0},
      {"token-0123456789", "2025-03-17T05:30:00Z", "valid", true, "2025-03-17T05:30:00+00:00", 3600, 1.0},
      {"token-0123456789", "1742189400", "valid", true, "2025-03-17T11:00:00+05:30", 3600, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    // The record is saved before the helper is made, because the helper loads it at construction.
    ASSERT_TRUE(tokens().save_token(c.token, "", std::string("2025-03-17T09:00:00+05:30"), c.expires_at));
    const BrokerLoginHelper h("c", "s");
    const Json s = h.get_token_expiry_status();
    EXPECT_EQ(s["status"], c.status);
    EXPECT_EQ(s["is_valid"], c.valid);
    EXPECT_EQ(s["expires_at"], c.expires_text);
    EXPECT_EQ(s["expires_in_seconds"], c.seconds);
    // The expired row expects -0.0, which compares equal to 0.0, so the sign of a rounded zero
    // makes no difference here.
    EXPECT_DOUBLE_EQ(s["expires_in_hours"].get<double>(), c.hours);
    // Having no token counts as expired too, although its status is "no_token".
    EXPECT_EQ(h.is_token_expired(), c.status == "expired" || !c.valid);
    EXPECT_EQ(h.is_authenticated(), c.valid && !c.token.empty());
  }
  // The record left by the table's last row is loaded here, which is why the status is "valid".
  // The info gives the token's length, 16 for "token-0123456789", and not its text.
  const BrokerLoginHelper h("c", "s");
  const Json info = h.get_token_info();
  EXPECT_EQ(info["has_token"], true);
  EXPECT_EQ(info["token_length"], 16);
  EXPECT_EQ(info["has_refresh_token"], false);
  EXPECT_EQ(info["issued_at"], "2025-03-17T09:00:00+05:30");
  EXPECT_EQ(info["status"], "valid");
}

TEST_F(LoginHelperTest, ExpiringSoonAndShortTokens) {
  // Thirty minutes left is inside the default window, while a window of 0.25 hours, 15 minutes,
  // leaves it out. The two hours saved next lie beyond the default.
  ASSERT_TRUE(tokens().save_token("token-0123456789", "", std::nullopt, std::string("2025-03-17T10:30:00+05:30")));
  EXPECT_TRUE(BrokerLoginHelper("c", "s").is_token_expiring_soon());
  EXPECT_FALSE(BrokerLoginHelper("c", "s").is_token_expiring_soon(0.25));
  ASSERT_TRUE(tokens().save_token("token-0123456789", "", std::nullopt, std::string("2025-03-17T12:00:00+05:30")));
  EXPECT_FALSE(BrokerLoginHelper("c", "s").is_token_expiring_soon());
  // The status looks at the expiry and calls this nine-character token valid, but
  // is_authenticated() also refuses a token this short. Code that needs a usable session should
  // therefore ask is_authenticated().
  ASSERT_TRUE(tokens().save_token("123456789", "", std::nullopt, std::string("2025-03-17T12:00:00+05:30")));
  const BrokerLoginHelper short_token("c", "s");
  EXPECT_TRUE(short_token.get_token_expiry_status()["is_valid"].get<bool>());
  EXPECT_FALSE(short_token.is_authenticated());
}

TEST_F(LoginHelperTest, ClearForgetsInMemoryAndRevokeClearsTheRecord) {
  ASSERT_TRUE(tokens().save_token("token-0123456789", "r", std::nullopt, std::string("2025-03-17T12:00:00+05:30")));
  BrokerLoginHelper h("c", "s");
  // cleanup() empties the helper's own copy and leaves the stored record, so a helper built later
  // can pick the session up again.
  h.cleanup();
  EXPECT_EQ(h.get_token_expiry_status()["status"], "no_token");
  EXPECT_EQ(stored()["access_token"], "token-0123456789");

  // A new helper reloads the record that h has forgotten. The feed token is stored by hand so that
  // its removal can be seen: revoking must clear it together with the session, or an old feed
  // token would outlive its log-in.
  BrokerLoginHelper r("c", "s");
  ASSERT_TRUE(kv().set(BrokerLoginHelper::FEED_TOKEN_KEY, "feed-xyz"));
  EXPECT_TRUE(r.revoke_token());
  EXPECT_FALSE(r.access_token().has_value());
  EXPECT_EQ(stored()["access_token"], "");
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), Json(nullptr));
}

// --- Fyers --------------------------------------------------------------------

class FyersLoginTest : public LoginHelperTest {
 protected:
  // The fake is told which app secret and code it accepts and which access token it issues. The
  // refresh token is not set on the fake; naming it here puts it among the values the logs must
  // not hold.
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("fyers", "rest", fake.base_url());
    fake.set_login(secret("fyers-app-secret"), secret("fyers-auth-code-1"));
    fake.set_token(secret("eyJ.fyers-access.token"));
    secret("fyers-refresh");
  }
  // Each call builds a new helper with no login attempt of its own, which the state tests below
  // depend on.
  FyersLoginHelper helper() { return FyersLoginHelper("XC4XXXXM-100", "fyers-app-secret", "https://127.0.0.1/cb"); }
  test::FakeFyersServer fake;
};

TEST_F(FyersLoginTest, ExchangeOfAPastedCodeSavesTheSessionFor24Hours) {
  auto h = helper();
  // The blanks around the pasted code are removed before it is sent, as the request body further
  // down shows.
  EXPECT_EQ(h.exchange_code_for_token("  fyers-auth-code-1 "), "eyJ.fyers-access.token");
  const auto sent = fake.requests_to("POST", "/api/v3/validate-authcode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["grant_type"], "authorization_code");
  EXPECT_EQ(sent[0].body["code"], "fyers-auth-code-1");
  // The app secret goes out as a SHA-256 hash over client id, ":" and secret, so the separator and
  // the order must stay exactly like this.
  EXPECT_EQ(sent[0].body["appIdHash"], sha256_hex("XC4XXXXM-100:fyers-app-secret"));
  EXPECT_EQ(stored()["access_token"], "eyJ.fyers-access.token");
  EXPECT_EQ(stored()["refresh_token"], "fyers-refresh");
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T10:00:00+05:30");
  EXPECT_TRUE(h.is_authenticated());
  EXPECT_EQ(h.last_error(), "");
}

TEST_F(FyersLoginTest, APastedRedirectMustCarryTheStateOfThisAttempt) {
  auto h = helper();
  // No login address was opened from this helper: a pasted redirect is refused before any request.
  EXPECT_FALSE(h.exchange_code_for_token("https://127.0.0.1/cb?auth_code=fyers-auth-code-1&state=abc"));
  EXPECT_NE(h.last_error().find("Login refused"), std::string::npos);

  // Making the login address is what starts an attempt: the helper remembers the state it put
  // there. The offset of 6 skips the text "state=".
  const std::string url = h.generate_login_url();
  const std::string state = url.substr(url.find("state=") + 6);
  // A foreign state and a missing one are both refused before any request, so the code stays
  // unused. The refusals do not end the attempt either: the right state still passes below.
  EXPECT_FALSE(h.exchange_code_for_token("https://127.0.0.1/cb?s=ok&auth_code=fyers-auth-code-1&state=other"));
  EXPECT_NE(h.last_error().find("state mismatch"), std::string::npos);
  EXPECT_FALSE(h.exchange_code_for_token("https://127.0.0.1/cb?s=ok&auth_code=fyers-auth-code-1"));
  EXPECT_TRUE(fake.requests_to("POST", "/api/v3/validate-authcode").empty());
  EXPECT_TRUE(capture.contains("[FyersLoginHelper.exchange_code_for_token] Login refused"));

  // This redirect has a "code=200" ahead of the auth_code. The helper must take auth_code, and the
  // check on the request body after it proves that it did.
  EXPECT_EQ(h.exchange_code_for_token("https://127.0.0.1/cb?s=ok&code=200&auth_code=fyers-auth-code-1&state=" + state),
            "eyJ.fyers-access.token");
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/validate-authcode").at(0).body["code"], "fyers-auth-code-1");
}

// The popup that opens the login page and the one that takes the redirect may use different
// helpers, so an issued state is shared among the helpers of a broker. It has a time limit: 11
// minutes is too late, 9 is still accepted.
TEST_F(FyersLoginTest, AStateIssuedByAnotherHelperOfTheBrokerPassesForTenMinutes) {
  auto opener = helper();
  const std::string url = opener.generate_login_url();
  const std::string redirect =
      "https://127.0.0.1/cb?s=ok&auth_code=fyers-auth-code-1&state=" + url.substr(url.find("state=") + 6);
  auto late = helper();
  clk->advance(std::chrono::minutes(11));
  EXPECT_FALSE(late.exchange_code_for_token(redirect));
  EXPECT_NE(late.last_error().find("Login refused"), std::string::npos);

  // A second address gives a new state whose age starts now. The first one would be 20 minutes old
  // by the time of the last exchange.
  const std::string url2 = opener.generate_login_url();
  const std::string redirect2 =
      "https://127.0.0.1/cb?s=ok&auth_code=fyers-auth-code-1&state=" + url2.substr(url2.find("state=") + 6);
  auto other = helper();
  clk->advance(std::chrono::minutes(9));
  EXPECT_EQ(other.exchange_code_for_token(redirect2), "eyJ.fyers-access.token");
}

TEST_F(FyersLoginTest, RefusalNetworkFailureAndAnEmptyCodeGiveNothing) {
  // A wrong app secret: the broker's code and message are logged, nothing is saved.
  FyersLoginHelper wrong("XC4XXXXM-100", secret("wrong-app-secret"), "https://127.0.0.1/cb");
  // The wrong secret yields a wrong hash, which the broker refuses. The code is not used up by
  // that, so the right helper can still exchange it below.
  EXPECT_FALSE(wrong.exchange_code_for_token("fyers-auth-code-1"));
  EXPECT_TRUE(capture.contains("[FyersLoginHelper.exchange_code_for_token] Fyers token exchange failed: HTTP 400, "
                               "code -371: Please provide sha256 hash of appId and app secret"));
  EXPECT_EQ(stored()["access_token"], "");

  // A used code is refused the second time.
  auto h = helper();
  ASSERT_TRUE(h.exchange_code_for_token("fyers-auth-code-1"));
  // The second try with the same code reaches the broker and gets a different error code, so the
  // helper itself does not remember used codes.
  EXPECT_FALSE(h.exchange_code_for_token("fyers-auth-code-1"));
  EXPECT_NE(h.last_error().find("code -16"), std::string::npos);

  // An empty entry gives nothing before any request.
  const auto before = fake.requests().size();
  // Blanks are trimmed to an empty code; the unchanged request count shows that nothing was sent.
  EXPECT_FALSE(h.exchange_code_for_token("   "));
  EXPECT_EQ(fake.requests().size(), before);

  // The broker cannot be reached.
  set_broker_host("fyers", "rest", closed_address());
  EXPECT_FALSE(helper().exchange_code_for_token("fyers-auth-code-2"));
  // The line is checked up to the colon, since the text of a connection error is not fixed.
  EXPECT_TRUE(capture.contains("[FyersLoginHelper.exchange_code_for_token] Fyers token exchange failed: "));
}

// --- Dhan ---------------------------------------------------------------------

class DhanLoginTest : public LoginHelperTest {
 protected:
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("dhan", "rest", fake.base_url());
  }
  test::FakeDhanServer fake{"1000000001", "dhan-pasted-token"};
};

TEST_F(DhanLoginTest, APastedOrStoredTokenIsConfirmedThenKeptForADay) {
  // The second constructor argument is the stored token, used when the entry is blank. Here it
  // differs from the pasted one, so the test can tell which of the two was sent.
  DhanLoginHelper pasted("", secret("dhan-stored-token"));
  // A token copied from a web page often brings blanks or a line break; both are trimmed, and the
  // header check below sees the bare token.
  EXPECT_EQ(pasted.exchange_code_for_token(" " + secret("dhan-pasted-token") + "\n"), "dhan-pasted-token");
  const auto sent = fake.requests_to("GET", "/v2/profile");
  // One profile request serves as the confirmation. Dhan has no code to exchange here: the token
  // the user gives is itself the session, and it is kept for 24 hours from now.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("access-token"), "dhan-pasted-token");
  EXPECT_EQ(stored()["access_token"], "dhan-pasted-token");
  EXPECT_EQ(stored()["issued_at"], "2025-03-17T10:00:00+05:30");
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T10:00:00+05:30");

  // The fake now accepts the stored token instead, so the blank entry succeeds if the helper falls
  // back to it. The second profile request confirms that it did.
  fake.set_token("dhan-stored-token");
  EXPECT_EQ(pasted.exchange_code_for_token(""), "dhan-stored-token");
  EXPECT_EQ(fake.requests_to("GET", "/v2/profile").at(1).header("access-token"), "dhan-stored-token");
}

TEST_F(DhanLoginTest, NothingToConfirmARefusedTokenAndNoBroker) {
  // Both sources are blank, the entry and the stored token, so there is nothing to confirm and no
  // request is made.
  DhanLoginHelper none("", "  ");
  EXPECT_FALSE(none.exchange_code_for_token(" "));
  EXPECT_TRUE(capture.contains("[DhanLoginHelper.exchange_code_for_token] Dhan: no access token provided"));
  EXPECT_TRUE(fake.requests().empty());

  DhanLoginHelper refused("", "");
  // A refused token must not be saved, and the log gives the broker's status, code and message but
  // not the token.
  EXPECT_FALSE(refused.exchange_code_for_token(secret("dhan-expired-token")));
  EXPECT_TRUE(capture.contains("Dhan access token not accepted: HTTP 401, code DH-901: Client ID or user generated "
                               "access token is invalid or expired."));
  EXPECT_EQ(stored()["access_token"], "");

  set_broker_host("dhan", "rest", closed_address());
  // This token is the one the fake accepts, but the broker cannot be reached. A token that could
  // not be confirmed is treated like a refused one and is not stored.
  EXPECT_FALSE(refused.exchange_code_for_token(secret("dhan-pasted-token")));
  EXPECT_EQ(stored()["access_token"], "");
}

}  // namespace
}  // namespace kestrelvane
