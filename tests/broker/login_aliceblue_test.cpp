// The Alice Blue login helper against the loopback Alice Blue fake: success, refusals,
// no broker; no secret in any log line.
#include <gtest/gtest.h>

#include "Utils/digest.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/aliceblue/aliceblue_login_helper.h"
#include "support/fakes/aliceblue/fake_aliceblue_server.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

using test::closed_address;
using LoginHelperTest = test::LoginHelperTest;

// --- Alice Blue ---------------------------------------------------------------

class AliceBlueLoginTest : public LoginHelperTest {
 protected:
  // The base set-up runs first, then the broker's REST address is pointed at the loopback fake, so
  // the helpers built in the tests send their log-in there.
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_broker_host("aliceblue", "rest", fake.rest_base());
  }
  // secret() hands back the text it is given, so one call both configures the fake and names a
  // value the logs must not hold.
  test::FakeAliceBlueServer fake{"AB1234", secret("alice-api-key"), secret("alice-session")};
};

// The ten hours run from the test clock's 10:00 to 20:00 on the same day. The third constructor
// argument carries username, password and year of birth, parted by "|".
TEST_F(AliceBlueLoginTest, StoredCredentialsGiveATenHourSession) {
  AliceBlueLoginHelper h("app-id", "alice-api-key", "AB1234|" + secret("alice-password") + "|1990");
  EXPECT_EQ(h.exchange_code_for_token(""), "alice-session");
  EXPECT_EQ(stored()["access_token"], "alice-session");
  EXPECT_EQ(stored()["expires_at"], "2025-03-17T20:00:00+05:30");
}

TEST_F(AliceBlueLoginTest, MissingPartsRefusalsAndNoBroker) {
  // With two parts the year of birth is missing, so the helper gives up before it sends anything;
  // the empty request list proves it.
  AliceBlueLoginHelper two("app-id", "alice-api-key", "AB1234|alice-password");
  EXPECT_FALSE(two.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("[AliceBlueLoginHelper.exchange_code_for_token] AliceBlue: username, password, and YOB "
                               "required in redirect_uri"));
  EXPECT_TRUE(fake.requests().empty());

  // Here the three parts are complete but the API key differs from the one the fake was built
  // with, so the refusal comes from the broker's side.
  AliceBlueLoginHelper wrong("app-id", secret("other-api-key"), "AB1234|alice-password|1990");
  EXPECT_FALSE(wrong.exchange_code_for_token(""));
  EXPECT_TRUE(capture.contains("AliceBlue: the log-in gave no session id"));

  fake.require_web_login(true);
  AliceBlueLoginHelper h("app-id", "alice-api-key", "AB1234|alice-password|1990");
  EXPECT_FALSE(h.exchange_code_for_token(""));
  EXPECT_NE(h.last_error().find("User does not login"), std::string::npos);

  set_broker_host("aliceblue", "rest", closed_address() + "/rest/AliceBlueAPIService/api/");
  EXPECT_FALSE(h.exchange_code_for_token(""));
  // The record is still empty after four failed attempts, so none of them wrote a session.
  EXPECT_EQ(stored()["access_token"], "");
}

}  // namespace
}  // namespace kestrelvane
