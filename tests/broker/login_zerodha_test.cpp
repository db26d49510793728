// The Zerodha login helper against the loopback Zerodha fake: success, refusals,
// no broker; no secret in any log line.
#include <gtest/gtest.h>

#include "Utils/digest.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/zerodha/zerodha_login_helper.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using test::closed_address;
using LoginHelperTest = test::LoginHelperTest;

// --- Zerodha ------------------------------------------------------------------

class ZerodhaLoginTest : public LoginHelperTest {
 protected:
  // The API secret and request token given to the fake have to match those in the tests, because
  // the fake checks the checksum built from them.
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("zerodha", "rest", fake.base_url());
    fake.set_login(secret("kite-api-secret"), secret("kite-request-token"));
    // The return value is dropped on purpose. The fake got this token as a plain literal when it
    // was constructed, so the call here is what marks it as a secret.
    secret("kite-session-token");
  }
  test::FakeKiteServer fake{"kite-api-key", "kite-session-token"};
};

TEST_F(ZerodhaLoginTest, TheRedirectOfThisAttemptGivesASessionUntilSixNextMorning) {
  ZerodhaLoginHelper h("kite-api-key", "kite-api-secret");
  const std::string url = h.generate_login_url();
  // The state travels inside another query parameter, so its equals sign appears as %3D.
  // "state%3D" is eight characters long, and the value is expected to run to the end of the
  // address.
  const std::string state = url.substr(url.find("state%3D") + 8);
  // The request token has to be picked out from among the other redirect parameters, and the state
  // must be the one this helper put in its login address.
  EXPECT_EQ(h.exchange_code_for_token("https://127.0.0.1/cb?action=login&type=login&status=success&request_token="
                                      "kite-request-token&state=" + state),
            "kite-session-token");
  const auto sent = fake.requests_to("POST", "/session/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("api_key"), "kite-api-key");
  EXPECT_EQ(sent[0].param("request_token"), "kite-request-token");
  // The parts are joined without separators in the order API key, request token, API secret. Any
  // other order gives a different digest and the login is refused.
  EXPECT_EQ(sent[0].param("checksum"), sha256_hex("kite-api-keykite-request-tokenkite-api-secret"));
  EXPECT_EQ(stored()["access_token"], "kite-session-token");
  EXPECT_EQ(stored()["refresh_token"], "");
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T06:00:00+05:30");
}

TEST_F(ZerodhaLoginTest, RefusalsAndNoBroker) {
  // A wrong secret shows up as a wrong checksum, since the secret itself is not what the broker
  // compares. The refusal leaves the request token unused, which is why the next helper can still
  // log in with it.
  ZerodhaLoginHelper wrong("kite-api-key", secret("not-the-secret"));
  EXPECT_FALSE(wrong.exchange_code_for_token("kite-request-token"));
  EXPECT_TRUE(capture.contains("[ZerodhaLoginHelper.exchange_code_for_token] Zerodha token exchange failed: HTTP "
                               "403, code TokenException: Invalid `checksum`."));

  ZerodhaLoginHelper h("kite-api-key", "kite-api-secret");
  // This must succeed, hence the ASSERT: the refusal after it is about a token that has been
  // spent.
  ASSERT_TRUE(h.exchange_code_for_token("kite-request-token"));
  EXPECT_FALSE(h.exchange_code_for_token("kite-request-token"));  // used once already
  EXPECT_NE(h.last_error().find("Token is invalid or has expired."), std::string::npos);
  // This helper made no login address, yet a redirect that carries a state is still refused. The
  // bare token above passed because it has no state to compare.
  EXPECT_FALSE(h.exchange_code_for_token("https://127.0.0.1/cb?request_token=kite-request-token&state=forged"));
  EXPECT_NE(h.last_error().find("Login refused"), std::string::npos);
  EXPECT_FALSE(h.exchange_code_for_token(""));
  // The three are the wrong secret, the successful login and the reused token. The forged redirect
  // and the empty entry were turned away without a request.
  EXPECT_EQ(fake.requests_to("POST", "/session/token").size(), 3u);

  set_broker_host("zerodha", "rest", closed_address());
  EXPECT_FALSE(h.exchange_code_for_token("kite-request-token"));
  EXPECT_TRUE(capture.contains("Zerodha token exchange failed: "));
}

}  // namespace
}  // namespace kestrelvane
