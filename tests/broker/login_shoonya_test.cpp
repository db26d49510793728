// The Shoonya login helper against the loopback Noren fake: success, refusals,
// no broker; no secret in any log line.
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

// --- Shoonya ------------------------------------------------------------------

class ShoonyaLoginTest : public LoginHelperTest {
 protected:
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("shoonya", "rest", fake.rest_base());
    set_broker_host("shoonya", "feed", fake.feed_url());
    fake.set_login(secret("shoonya-password"), "FA12345_U", secret("JBSWY3DPEHPK3PXP"));
  }
  test::FakeNorenServer fake{test::FakeNorenServer::Flavour::Shoonya, "FA12345", secret("shoonya-session")};
};

TEST_F(ShoonyaLoginTest, QuickAuthWithAGeneratedTotp) {
  ShoonyaLoginHelper h("FA12345|FA12345_U", "shoonya-password", "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(h.exchange_code_for_token(""), "shoonya-session");
  const auto sent = fake.requests_to("/QuickAuth");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jdata["uid"], "FA12345");
  EXPECT_EQ(sent[0].jdata["pwd"], sha256_hex("shoonya-password"));
  EXPECT_EQ(sent[0].jdata["vc"], "FA12345_U");
  EXPECT_EQ(sent[0].jdata["appkey"], sha256_hex("FA12345|FA12345_U"));
  EXPECT_EQ(sent[0].jdata["imei"], "tessmar-bot");
  EXPECT_EQ(sent[0].jdata["source"], "API");
  EXPECT_EQ(sent[0].jdata["apkversion"], "1.0.0");
  EXPECT_EQ(stored()["access_token"], "shoonya-session");
  EXPECT_EQ(stored()["expires_at"], "2025-03-17T18:00:00+05:30");
}

TEST_F(ShoonyaLoginTest, RefusalsNoTotpAndNoBroker) {
  ShoonyaLoginHelper no_totp("FA12345|FA12345_U", "shoonya-password", "");
  EXPECT_FALSE(no_totp.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("[ShoonyaLoginHelper.exchange_code_for_token] Shoonya: TOTP required"));
  EXPECT_TRUE(fake.requests().empty());

  ShoonyaLoginHelper wrong("FA12345|FA12345_U", secret("wrong-password"), "JBSWY3DPEHPK3PXP");
  EXPECT_FALSE(wrong.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("Shoonya login failed: stat=Not_Ok emsg=Invalid Input : Wrong Password"));

  set_broker_host("shoonya", "rest", closed_address() + "/NorenWClientTP/");
  EXPECT_FALSE(ShoonyaLoginHelper("FA12345|FA12345_U", "shoonya-password", "JBSWY3DPEHPK3PXP")
                   .exchange_code_for_token(""));
  EXPECT_EQ(stored()["access_token"], "");
}

}  // namespace
}  // namespace kestrelvane
