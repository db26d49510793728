// The Angel One login helper against the loopback Angel One fake: success with
// the feed token kept, refusals, no broker; no secret in any log line.
#include <gtest/gtest.h>

#include "Utils/clock.h"
#include "Utils/totp.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/angelone/angelone_login_helper.h"
#include "db/kv_crud.h"
#include "support/fakes/angelone/fake_angelone_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using LoginHelperTest = test::LoginHelperTest;

// Ties a loopback fake and the helper to the same client code, API key and TOTP secret, so a
// generated code is one the fake accepts. The MPIN is not part of the helper: a test passes it
// with each exchange.
class AngelOneLoginTest : public LoginHelperTest {
 protected:
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("angelone", "rest", fake.base_url());
    fake.set_credentials(secret("7392"), secret("JBFHX9CSUMMI2IFV"));
    // The fake hands out jwt-<n>, refresh-<n> and feed-<n>, n counting from 2.
    for (const char* t : {"jwt-2", "refresh-2", "feed-2", "jwt-3", "refresh-3", "feed-3"}) secret(t);
  }
  // The third argument is the stored TOTP secret, from which the helper makes a code when none is
  // typed.
  AngelOneLoginHelper helper() { return AngelOneLoginHelper("A123456", "angel-api-key", "JBFHX9CSUMMI2IFV"); }
  test::FakeAngelOneServer fake{"A123456", secret("angel-api-key")};
};

TEST_F(AngelOneLoginTest, MpinAndTotpGiveTheSessionWithItsRefreshAndFeedTokens) {
  auto h = helper();
  // The expected code is computed from the test clock, which stands still until a test advances
  // it, so the helper's own code for the same instant must be identical.
  const std::string generated = secret(totp_now("JBFHX9CSUMMI2IFV", now_utc()).value());
  EXPECT_EQ(h.exchange_code_for_token("", std::string("7392")), "jwt-2");
  EXPECT_EQ(h.last_error(), "");
  const auto sent = fake.requests_to("/rest/auth/angelbroking/user/v1/loginByPassword");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].api_key, "angel-api-key");
  // No session exists yet at log-in, so the request must carry the API key but no authorization.
  EXPECT_EQ(sent[0].authorization, "");
  EXPECT_EQ(sent[0].body, (Json{{"clientcode", "A123456"}, {"password", "7392"}, {"totp", generated}}));
  EXPECT_EQ(stored()["access_token"], "jwt-2");
  EXPECT_EQ(stored()["refresh_token"], "refresh-2");
  EXPECT_EQ(stored()["issued_at"], "2025-03-17T10:00:00+05:30");
  // The session ends at 05:00 the next morning, 19 hours after the 10:00 log-in, not a full day
  // later.
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T05:00:00+05:30");
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), "feed-2");

  // A typed code is sent as typed, blanks removed; the new session replaces the old one.
  fake.accept_totp(secret("123456"));
  EXPECT_EQ(h.exchange_code_for_token(" 123 456 ", std::string("7392")), "jwt-3");
  EXPECT_EQ(fake.requests().back().body["totp"], "123456");
  EXPECT_EQ(stored()["access_token"], "jwt-3");
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), "feed-3");
}

// Two checks come before any request: first the MPIN must be given, then there must be a code. A
// typed entry of blanks counts as none, and an empty stored secret leaves nothing to generate one
// from.
TEST_F(AngelOneLoginTest, NothingIsSentWithoutAnMpinOrATotp) {
  auto h = helper();
  EXPECT_FALSE(h.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("[AngelOneLoginHelper.exchange_code_for_token] AngelOne: MPIN (password) is required"));
  AngelOneLoginHelper no_secret("A123456", "angel-api-key", "");
  EXPECT_FALSE(no_secret.exchange_code_for_token("  ", std::string("7392")));
  EXPECT_EQ(no_secret.last_error(), "AngelOne: TOTP code required and could not be auto-generated");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AngelOneLoginTest, TheBrokersRefusalIsReportedAndNothingIsStored) {
  auto h = helper();
  fake.accept_totp(secret("111111"));
  struct Case {
    std::string totp, mpin, logged;
  };
  // Each row spoils one credential: a wrong code with the right MPIN, then the accepted code with
  // a wrong MPIN. Both refusals arrive with HTTP 200, so the helper has to read the reply's body
  // to see that the log-in failed.
  const Case cases[] = {
      {secret("222222"), "7392", "AngelOne login failed: HTTP 200: Invalid totp (code: AB1050)"},
      {"111111", secret("0000"), "AngelOne login failed: HTTP 200: Login Id or password is invalid (code: AB1007)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(h.exchange_code_for_token(c.totp, c.mpin)) << c.logged;
    EXPECT_EQ(h.last_error(), c.logged);
    EXPECT_TRUE(capture.contains("[AngelOneLoginHelper.exchange_code_for_token] " + c.logged));
  }
  // One request per row: a refusal is not followed by another try, for example with a generated
  // code in place of the typed one.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(stored()["access_token"], "");
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), Json(nullptr));
}

TEST_F(AngelOneLoginTest, NoBrokerNoSession) {
  auto h = helper();
  // A session must exist first, or the checks at the end could not show that a failed log-in
  // leaves it alone.
  ASSERT_EQ(h.exchange_code_for_token("", std::string("7392")), "jwt-2");
  fake.stop();
  EXPECT_FALSE(h.exchange_code_for_token("", std::string("7392")));
  // rfind with position 0 tests for a prefix. The network error's own wording is left open; the
  // next check just asks that some reason follows the prefix.
  EXPECT_EQ(h.last_error().rfind("AngelOne login failed: ", 0), 0u) << h.last_error();
  EXPECT_GT(h.last_error().size(), std::string("AngelOne login failed: ").size());
  // The earlier session stays as it was.
  EXPECT_EQ(stored()["access_token"], "jwt-2");
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), "feed-2");
}

}  // namespace
}  // namespace kestrelvane
