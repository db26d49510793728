// The Upstox login helper against the loopback Upstox fake: success, refusals,
// no broker; no secret in any log line.
#include <gtest/gtest.h>

#include "Utils/digest.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/upstox/upstox_login_helper.h"
#include "support/fakes/upstox/fake_upstox_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using test::closed_address;
using LoginHelperTest = test::LoginHelperTest;

// --- Upstox -------------------------------------------------------------------

class UpstoxLoginTest : public LoginHelperTest {
 protected:
  // The code and the session token registered here must equal the literals used in the tests. The
  // token also has to match the one the fake is constructed with below.
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("upstox", "api", fake.base_url());
    fake.set_login_code(secret("upstox-code-1"), secret("upstox-session-token"));
  }
  // Returns a new helper by value, so a login state made in one test or by one helper does not
  // carry over to another.
  UpstoxLoginHelper helper() { return UpstoxLoginHelper("upstox-key", secret("upstox-secret"), "https://127.0.0.1/cb"); }
  test::FakeUpstoxServer fake{"upstox-session-token"};
};

TEST_F(UpstoxLoginTest, TheCodeIsExchangedAsAFormPost) {
  auto h = helper();
  const std::string url = h.generate_login_url();
  // "&state=" is seven characters long, so adding 7 lands on the first character of the value.
  // Taking the rest of the string relies on state being the last parameter of the login address.
  const std::string state = url.substr(url.find("&state=") + 7);
  // The state cut from the login address is sent back in the redirect, as a real login would do.
  // The exchange has to run on the same helper that made the address, since that one knows the
  // value to expect.
  EXPECT_EQ(h.exchange_code_for_token("https://127.0.0.1/cb?code=upstox-code-1&state=" + state), "upstox-session-token");
  const auto sent = fake.requests_to("POST", "/v2/login/authorization/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("code"), "upstox-code-1");
  EXPECT_EQ(sent[0].param("client_id"), "upstox-key");
  EXPECT_EQ(sent[0].param("client_secret"), "upstox-secret");
  // This has to repeat the redirect address the helper was built with, because OAuth ties the code
  // to the address it was issued for.
  EXPECT_EQ(sent[0].param("redirect_uri"), "https://127.0.0.1/cb");
  EXPECT_EQ(sent[0].param("grant_type"), "authorization_code");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(stored()["access_token"], "upstox-session-token");
  // The session is stored with an end at 03:30 IST on the following day, not with a fixed length
  // counted from the login.
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T03:30:00+05:30");
}

TEST_F(UpstoxLoginTest, RefusalsAndNoBroker) {
  auto h = helper();
  // A bare code is accepted as an entry and goes to the broker, which answers HTTP 400. This is
  // the one request counted further down.
  EXPECT_FALSE(h.exchange_code_for_token(secret("upstox-unknown-code")));
  EXPECT_TRUE(capture.contains("[UpstoxLoginHelper.exchange_code_for_token] Upstox token exchange failed: HTTP 400, "
                               "code UDAPI100016: Invalid Credentials"));
  // The address itself is not needed. The call makes the helper hold a state, so that "forged" has
  // something to differ from.
  h.generate_login_url();
  EXPECT_FALSE(h.exchange_code_for_token("https://127.0.0.1/cb?code=upstox-code-1&state=forged"));
  // Still one request, the one with the unknown code: the forged state was refused before its
  // valid code could be sent.
  EXPECT_EQ(fake.requests_to("POST", "/v2/login/authorization/token").size(), 1u);
  EXPECT_FALSE(h.exchange_code_for_token(" "));
  set_broker_host("upstox", "api", closed_address());
  EXPECT_FALSE(h.exchange_code_for_token("upstox-code-1"));
  EXPECT_EQ(stored()["access_token"], "");
}

}  // namespace
}  // namespace kestrelvane
