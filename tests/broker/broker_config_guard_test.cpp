// Detection of the stored broker set-up: the four states from a real store in
// a temporary folder, judged at a fake time, with no credential in the log.
#include <gtest/gtest.h>

#include "broker/broker_config_guard.h"
#include "broker/brokerage_setting.h"
#include "db/connector.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

using test::ist_instant;

class BrokerConfigGuardTest : public test::InstalledStorageTest {
 protected:
  // Returns void because ASSERT_TRUE needs it. A failure here leaves only this helper, and the
  // calling test carries on.
  static void store(const std::string& broker, const std::string& client_id, const std::string& secret_key) {
    ASSERT_TRUE(brokerage().update(Json(broker), Json(client_id), Json(secret_key), Json("https://127.0.0.1/cb")));
  }
  // Every expiry in these tests is judged against 14:00 IST on 11 March, so the results don't
  // depend on the day the tests run.
  test::ScopedFakeClock clk{ist_instant(2026, 3, 11, 14, 0, 0)};
  test::LogCapture capture;
};

TEST_F(BrokerConfigGuardTest, FourStatesFromWhatIsStored) {
  struct Case {
    const char* name;
    std::string client_id, secret_key;
    std::optional<std::string> token, expires;  // no token: nothing saved
    BrokerConfigState state;
    const char* line;
  };
  // The credentials are judged before the token: an empty secret key gives NOT_CONFIGURED even
  // beside a valid token. Values made only of blanks count as empty, for the token too. Expiry has
  // a margin of five minutes, so a token ending at 14:04, four minutes ahead of the clock, is
  // already TOKEN_EXPIRED.
  const std::vector<Case> cases = {
      {"nothing stored", "", "", std::nullopt, std::nullopt, BrokerConfigState::NOT_CONFIGURED,
       "[broker_config_guard] Broker NOT configured (broker_type='fyers', client_id=<empty>)"},
      {"secret key empty, valid token", "CLIENT-77", "", "tok-valid-1", "2026-03-12T14:00:00+05:30",
       BrokerConfigState::NOT_CONFIGURED,
       "[broker_config_guard] Broker NOT configured (broker_type='fyers', client_id=<set>)"},
      {"secret key of blanks", "CLIENT-77", "   ", std::nullopt, std::nullopt, BrokerConfigState::NOT_CONFIGURED,
       "client_id=<set>)"},
      {"client id of blanks", "   ", "SECRET-99", std::nullopt, std::nullopt, BrokerConfigState::NOT_CONFIGURED,
       "client_id=<empty>)"},
      {"no token", "CLIENT-77", "SECRET-99", std::nullopt, std::nullopt, BrokerConfigState::CONFIGURED_NO_TOKEN,
       "[broker_config_guard] Broker configured but NO access token present"},
      {"token of blanks", "CLIENT-77", "SECRET-99", "   ", "2026-03-12T14:00:00+05:30",
       BrokerConfigState::CONFIGURED_NO_TOKEN, "NO access token present"},
      {"valid token", "CLIENT-77", "SECRET-99", "tok-valid-1", "2026-03-12T14:00:00+05:30",
       BrokerConfigState::TOKEN_VALID, "[broker_config_guard] Token is valid — no popup required"},
      {"token inside the 5 minute margin", "CLIENT-77", "SECRET-99", "tok-old-1", "2026-03-11T14:04:00+05:30",
       BrokerConfigState::TOKEN_EXPIRED, "[broker_config_guard] Token exists but is EXPIRED"},
      {"token of yesterday", "CLIENT-77", "SECRET-99", "tok-old-1", "2026-03-10T14:00:00+05:30",
       BrokerConfigState::TOKEN_EXPIRED, "Token exists but is EXPIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store("fyers", c.client_id, c.secret_key);
    // Saves on every pass, with an empty string when the case has no token. Skipping the save
    // would leave the token of an earlier case in the store and change the state found.
    ASSERT_TRUE(tokens().save_token(c.token.value_or(""), "", std::nullopt, c.expires));
    // Cleared after the saves, so the line and the secrets are looked for only in what the
    // detection logs.
    capture.clear();
    const BrokerConfig found = detect_broker_config_state();
    EXPECT_EQ(found.state, c.state);
    ASSERT_TRUE(found.setting);
    EXPECT_EQ(found.setting->client_id(), c.client_id);  // the setting that was read
    EXPECT_TRUE(capture.contains(c.line)) << capture.all_text();
    // The client id is kept out of the log as well as the secret key and the tokens; the expected
    // lines show it only as <set> or <empty>.
    for (const char* secret : {"CLIENT-77", "SECRET-99", "tok-valid-1", "tok-old-1"})
      EXPECT_EQ(capture.all_text().find(secret), std::string::npos) << secret;
  }
}

TEST_F(BrokerConfigGuardTest, ReadsWhatIsStoredNowAndAnUnreadableStoreIsNotConfigured) {
  store("zerodha", "CLIENT-77", "SECRET-99");
  EXPECT_EQ(detect_broker_config_state().state, BrokerConfigState::CONFIGURED_NO_TOKEN);
  ASSERT_TRUE(tokens().save_token("tok-valid-1", "", std::nullopt, std::string("2026-03-11T15:00:00+05:30")));
  EXPECT_EQ(detect_broker_config_state().state, BrokerConfigState::TOKEN_VALID);
  // Nothing is saved again here. The change of state comes from the clock alone, so the answer
  // must be worked out on each call and not remembered.
  clk->advance(std::chrono::minutes(56));  // 14:56, inside the margin of 15:00
  EXPECT_EQ(detect_broker_config_state().state, BrokerConfigState::TOKEN_EXPIRED);

  // Takes the table away so that the reads fail. The detection must still return, and with a
  // setting object that callers can use without a null check.
  get_db()->execute("DROP TABLE app_kv");
  const BrokerConfig gone = detect_broker_config_state();
  EXPECT_EQ(gone.state, BrokerConfigState::NOT_CONFIGURED);
  ASSERT_TRUE(gone.setting);
  EXPECT_EQ(gone.setting->client_id(), "");
}

TEST(BrokerConfigStateTest, ValuesAndNames) {
  // The numbers are pinned as well as the names, so inserting or reordering a state breaks this
  // test.
  EXPECT_EQ(static_cast<int>(BrokerConfigState::NOT_CONFIGURED), 1);
  EXPECT_EQ(static_cast<int>(BrokerConfigState::CONFIGURED_NO_TOKEN), 2);
  EXPECT_EQ(static_cast<int>(BrokerConfigState::TOKEN_EXPIRED), 3);
  EXPECT_EQ(static_cast<int>(BrokerConfigState::TOKEN_VALID), 4);
  EXPECT_EQ(to_string(BrokerConfigState::TOKEN_EXPIRED), "TOKEN_EXPIRED");
}

}  // namespace
}  // namespace kestrelvane
