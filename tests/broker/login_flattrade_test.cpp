// The Flattrade login helper against the loopback Noren fake: success, refusals,
// no broker; no secret in any log line.
#include <gtest/gtest.h>

#include "Utils/digest.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/noren/flattrade_login_helper.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using test::closed_address;
using LoginHelperTest = test::LoginHelperTest;

// --- Flattrade ----------------------------------------------------------------

class FlattradeLoginTest : public LoginHelperTest {
 protected:
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("flattrade", "rest", fake.rest_base());
    set_broker_host("flattrade", "feed", fake.feed_url());
    set_broker_host("flattrade", "login", fake.apitoken_url());
    // Clears the fake's session so that a test chooses for itself what the broker accepts, with
    // set_token or set_apitoken.
    fake.set_token("");
  }
  // Gives the session keys sent to /UserDetails in order of arrival. The helper tries a candidate
  // token by making this call, so the list shows which candidates were tried and in what order.
  std::vector<std::string> user_details_sessions() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to("/UserDetails")) out.push_back(r.jkey);
    return out;
  }
  test::FakeNorenServer fake{test::FakeNorenServer::Flavour::Flattrade, "FT001"};
};

TEST_F(FlattradeLoginTest, TheDigestIsStoredOnceTheBrokerAcceptsIt) {
  // The digest is SHA-256 over user id, API key and code joined without separators: "FT001" +
  // "key-1" + "ft-code-1".
  const std::string digest = secret(sha256_hex("FT001key-1" + secret("ft-code-1")));
  fake.set_token(digest);
  FlattradeLoginHelper h("FT001|key-1", "", "https://127.0.0.1/cb");
  EXPECT_EQ(h.exchange_code_for_token("https://127.0.0.1/cb?code=ft-code-1&client=FT001"), digest);
  // One entry means the accepted digest ended the search; the raw code was not tried.
  EXPECT_EQ(user_details_sessions(), std::vector<std::string>{digest});
  EXPECT_EQ(stored()["access_token"], digest);
  EXPECT_EQ(stored()["expires_at"], "2025-03-17T18:00:00+05:30");
}

TEST_F(FlattradeLoginTest, TheRawCodeIsTriedWhenTheDigestIsRefused) {
  fake.set_token(secret("ft-code-2"));
  FlattradeLoginHelper h("FT001|key-1", "", "");
  EXPECT_EQ(h.exchange_code_for_token("ft-code-2"), "ft-code-2");
  // The order matters: the digest goes first, and the raw code follows once the broker has refused
  // the digest.
  EXPECT_EQ(user_details_sessions(), (std::vector<std::string>{sha256_hex("FT001key-1ft-code-2"), "ft-code-2"}));
  EXPECT_EQ(stored()["access_token"], "ft-code-2");
}

TEST_F(FlattradeLoginTest, WithTheApiSecretThePublishedExchangeComesFirst) {
  // The fake's token exchange is given the key, secret and code it expects and the token it
  // returns for them.
  fake.set_apitoken("key-1", secret("ft-api-secret"), secret("ft-code-3"), secret("ft-issued-token"));
  FlattradeLoginHelper h("FT001|key-1", "ft-api-secret", "");
  EXPECT_EQ(h.exchange_code_for_token("ft-code-3"), "ft-issued-token");
  // The issued token is the sole candidate checked, so a successful exchange replaces the digest
  // and raw-code attempts.
  EXPECT_EQ(user_details_sessions(), std::vector<std::string>{"ft-issued-token"});
  EXPECT_EQ(stored()["access_token"], "ft-issued-token");
}

TEST_F(FlattradeLoginTest, NoCandidateAcceptedAnEmptyCodeAndNoBroker) {
  fake.set_token(secret("some-other-session"));
  FlattradeLoginHelper h("FT001|key-1", "", "");
  EXPECT_FALSE(h.exchange_code_for_token(secret("ft-code-4")));
  // The log line carries the broker's own reason, so the last refusal has to be kept until both
  // candidates have failed.
  EXPECT_TRUE(capture.contains("[FlattradeLoginHelper.exchange_code_for_token] FlatTrade set_session failed for both "
                               "hash and raw token: Session Expired :  Invalid Session Key"));
  EXPECT_EQ(user_details_sessions().size(), 2u);
  EXPECT_EQ(stored()["access_token"], "");

  EXPECT_FALSE(h.exchange_code_for_token("  "));
  // The total is still the two requests of the attempt above, so a blank entry is turned away
  // before anything is sent.
  EXPECT_EQ(fake.requests().size(), 2u);

  // An unreachable broker cannot confirm a candidate, and an unconfirmed one must not reach the
  // record.
  set_broker_host("flattrade", "rest", closed_address() + "/PiConnectAPI/");
  EXPECT_FALSE(h.exchange_code_for_token("ft-code-4"));
  EXPECT_EQ(stored()["access_token"], "");
}

}  // namespace
}  // namespace kestrelvane
