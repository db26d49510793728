// The Shoonya login helper against the loopback Noren fake, for each login
// choice: QuickAuth (hashes, TOTP) and OAuth (the code's checksum at
// /GenAcsTok, the access token's expiry); refusals, no broker; no secret in
// any log line.
#include <gtest/gtest.h>

#include "Utils/digest.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/noren/shoonya_login_helper.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using test::closed_address;
using LoginHelperTest = test::LoginHelperTest;
// Drives the Shoonya login helper end to end: a helper gets the stored client fields,
// exchange_code_for_token talks to a fake broker on loopback, and the tests then read both what
// the fake received and what was stored. Two fixtures share this pattern, one with the fake
// speaking QuickAuth and one with it speaking OAuth. Each SetUp points the broker's hosts at its
// fake and tells the fake which credentials to accept, so this has to happen before a helper sends
// anything. Refusals are checked through the return value, the log or last_error, and the token
// left in storage.
constexpr ShoonyaLogin QUICKAUTH = ShoonyaLogin::QuickAuth;

// --- QuickAuth ------------------------------------------------------------------

class ShoonyaLoginTest : public LoginHelperTest {
 protected:
  // The fake is a member, so it is already constructed when this runs and its addresses can be
  // handed to set_broker_host. The password and TOTP seed given to set_login must match the ones
  // the tests pass to the helper, or a login meant to succeed is refused.
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("shoonya", "rest", fake.rest_base());
    set_broker_host("shoonya", "feed", fake.feed_url());
    fake.set_login(secret("shoonya-password"), "FA12345_U", secret("JBFHX9CSUMMI2IFV"));
  }
  test::FakeNorenServer fake{test::FakeNorenServer::Flavour::Shoonya, "FA12345", secret("shoonya-session")};
};

// The entry passed to the exchange is empty because QuickAuth needs nothing pasted back: the
// helper makes the one-time code itself from the seed in its third argument.
TEST_F(ShoonyaLoginTest, QuickAuthWithAGeneratedTotp) {
  ShoonyaLoginHelper h("FA12345|FA12345_U", "shoonya-password", "JBFHX9CSUMMI2IFV", {}, QUICKAUTH);
  EXPECT_EQ(h.exchange_code_for_token(""), "shoonya-session");
  const auto sent = fake.requests_to("/QuickAuth");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jdata["uid"], "FA12345");
  EXPECT_EQ(sent[0].jdata["pwd"], sha256_hex("shoonya-password"));
  EXPECT_EQ(sent[0].jdata["vc"], "FA12345_U");
  // The client id "FA12345|FA12345_U" serves three fields: the part before the bar is uid, the
  // part after it is vc, and the digest covers the whole text with the bar in it.
  EXPECT_EQ(sent[0].jdata["appkey"], sha256_hex("FA12345|FA12345_U"));
  EXPECT_EQ(sent[0].jdata["imei"], "tessmar-bot");
  EXPECT_EQ(sent[0].jdata["source"], "API");
  EXPECT_EQ(sent[0].jdata["apkversion"], "1.0.0");
  EXPECT_EQ(stored()["access_token"], "shoonya-session");
  EXPECT_EQ(stored()["expires_at"], "2025-03-17T18:00:00+05:30");
}

TEST_F(ShoonyaLoginTest, StoredChoiceSelectsQuickAuth) {
  ASSERT_TRUE(set_shoonya_login(QUICKAUTH));
  // The fourth argument changes meaning with the login choice: here it is the TOTP seed, while the
  // OAuth test passes the redirect address in the same place.
  const auto h = BrokerLoginHelper::for_broker("shoonya", "FA12345|FA12345_U", "shoonya-password", "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(h->auth_method(), "totp");
  EXPECT_EQ(h->exchange_code_for_token(""), "shoonya-session");
  EXPECT_EQ(fake.requests_to("/QuickAuth").size(), 1u);
}

TEST_F(ShoonyaLoginTest, RefusalsNoTotpAndNoBroker) {
  // An empty seed has to stop the login before anything is sent. The check that the fake saw no
  // requests must stay ahead of the wrong-password attempt, which does reach it.
  ShoonyaLoginHelper no_totp("FA12345|FA12345_U", "shoonya-password", "", {}, QUICKAUTH);
  EXPECT_FALSE(no_totp.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("[ShoonyaLoginHelper.exchange_code_for_token] Shoonya: TOTP required"));
  EXPECT_TRUE(fake.requests().empty());

  ShoonyaLoginHelper wrong("FA12345|FA12345_U", secret("wrong-password"), "JBFHX9CSUMMI2IFV", {}, QUICKAUTH);
  EXPECT_FALSE(wrong.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("Shoonya login failed: stat=Not_Ok emsg=Invalid Input : Wrong Password"));

  // The host is changed before the last helper is built, and its credentials are the accepted
  // ones, so the failure comes from the connection. The storage check that follows covers all
  // three refused attempts at once.
  set_broker_host("shoonya", "rest", closed_address() + "/NorenWClientTP/");
  EXPECT_FALSE(ShoonyaLoginHelper("FA12345|FA12345_U", "shoonya-password", "JBFHX9CSUMMI2IFV", {}, QUICKAUTH)
                   .exchange_code_for_token(""));
  EXPECT_EQ(stored()["access_token"], "");
}

// --- OAuth --------------------------------------------------------------------------

class ShoonyaOAuthLoginTest : public LoginHelperTest {
 protected:
  // As in the QuickAuth fixture, hosts first and then the accepted credentials. The order given to
  // set_oauth is client id, secret, code, the access token to hand out, and its expiry.
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("shoonya", "rest", fake.rest_base());
    set_broker_host("shoonya", "feed", fake.feed_url());
    // expires_in 1742230800: 2025-03-17 22:30 IST
    fake.set_oauth("FA12345_U", secret("client-secret-1"), secret("auth-code-77"), secret("oauth-access"),
                   "1742230800");
  }
  // The fake starts with an empty session token, since under OAuth the token comes out of the code
  // exchange set up by set_oauth.
  test::FakeNorenServer fake{test::FakeNorenServer::Flavour::ShoonyaOAuth, "FA12345", ""};
};

TEST_F(ShoonyaOAuthLoginTest, RedirectCodeIsExchangedForAnAccessToken) {
  // No choice stored: OAuth.
  const auto h = BrokerLoginHelper::for_broker("shoonya", "FA12345|FA12345_U", "client-secret-1",
                                               "https://127.0.0.1/cb");
  EXPECT_EQ(h->auth_method(), "oauth");
  EXPECT_TRUE(h->has_login_url());
  // The login host is set after the helper was built, so the helper has to look it up when the
  // link is asked for and not keep a copy from construction.
  set_broker_host("shoonya", "login", "https://127.0.0.1:9/authorize");
  EXPECT_EQ(h->generate_login_url(), "https://127.0.0.1:9/authorize?client_id=FA12345_U");

  // The user may paste the whole redirect address. The code is taken from its query, and the extra
  // client parameter must not get in the way.
  EXPECT_EQ(h->exchange_code_for_token("https://127.0.0.1/cb?code=auth-code-77&client=FA12345"), "oauth-access");
  const auto sent = fake.requests_to("/GenAcsTok");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jdata["code"], "auth-code-77");
  // The digest input is client id, secret and code joined with no separator: FA12345_U,
  // client-secret-1, auth-code-77. The client id here is just the part after the bar.
  EXPECT_EQ(sent[0].jdata["checksum"], sha256_hex("FA12345_Uclient-secret-1auth-code-77"));
  EXPECT_EQ(sent[0].jdata["uid"], "FA12345");
  // No session exists yet at this point, so the request must carry one neither in the body nor in
  // a header.
  EXPECT_FALSE(sent[0].has_jkey);
  EXPECT_EQ(sent[0].authorization, "");
  EXPECT_EQ(sent[0].body.find("client-secret-1"), std::string::npos) << "the secret goes only into the checksum";
  EXPECT_EQ(stored()["access_token"], "oauth-access");
  EXPECT_EQ(stored()["refresh_token"], "refresh-oauth-access");
  EXPECT_EQ(stored()["expires_at"], "2025-03-17T22:30:00+05:30");
}

// Two refusals come from the broker, for a wrong code and for a wrong secret, and give the same
// reason because both spoil the checksum match. The other two name a gap in the input: an address
// without a code, and a secret that was not stored.
TEST_F(ShoonyaOAuthLoginTest, RefusedCodeStoresNothing) {
  const struct {
    const char* entry;
    const char* secret;
    const char* reason;
  } cases[] = {
      {"wrong-code", "client-secret-1", "Shoonya login failed: stat=Not_Ok emsg=Invalid Input : INVALID_VERIFIER"},
      {"auth-code-77", "another-secret", "Shoonya login failed: stat=Not_Ok emsg=Invalid Input : INVALID_VERIFIER"},
      {"https://127.0.0.1/cb?client=FA12345", "client-secret-1", "the pasted address carries no authorisation code"},
      {"auth-code-77", "", "Shoonya: the client secret is not stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // An empty secret bypasses secret(), because an empty text is contained in any string and so
    // cannot be looked for in a log.
    ShoonyaLoginHelper h("FA12345|FA12345_U", *c.secret ? secret(c.secret) : std::string(), "https://127.0.0.1/cb", {},
                         ShoonyaLogin::OAuth);
    EXPECT_FALSE(h.exchange_code_for_token(c.entry));
    EXPECT_NE(h.last_error().find(c.reason), std::string::npos) << h.last_error();
    EXPECT_EQ(stored()["access_token"], "");
  }
}

}  // namespace
}  // namespace kestrelvane
