// BrokerageSetting: its three storage places, token validity, the key-based
// access, the backup map and the masked descriptive text.
#include <gtest/gtest.h>

#include "broker/brokerage_setting.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

using test::ist_instant;

class BrokerageSettingTest : public test::InstalledStorageTest {
 protected:
  // Time stands still at 14:00 Indian time unless a test advances it, so the validity results do
  // not depend on the machine's clock.
  test::ScopedFakeClock clk{ist_instant(2026, 3, 11, 14, 0, 0)};
};

// A token is valid while at least five minutes remain. At 14:00 an expiry of 14:05:00 passes and
// 14:04:59.999999 fails. A missing or unreadable expiry does not invalidate a token, but an empty
// token is never valid.
TEST_F(BrokerageSettingTest, TokenValidityTable) {
  struct Case {
    const char* token;
    const char* expiry;
    bool valid;
  };
  // now: 2026-03-11 14:00:00 Indian time = 08:30:00 UTC
  const std::vector<Case> cases = {
      {"tok", "2026-03-11T14:10:00+05:30", true},   // 10 minutes ahead
      {"tok", "2026-03-11T14:04:00+05:30", false},  // 4 minutes: inside the margin
      {"tok", "2026-03-11T14:05:00+05:30", true},   // exactly 5 minutes: still valid
      {"tok", "2026-03-11T14:05:00.000001", true},  // no offset: Indian time
      {"tok", "2026-03-11 14:04:59.999999", false},
      {"tok", "2026-03-11T08:40:00Z", true},        // UTC, 10 minutes ahead
      {"tok", "2026-03-11T08:34:00Z", false},
      {"tok", "2026-03-11T14:10:00+0530", true},
      {"tok", "2026-03-10T14:10:00+05:30", false},  // yesterday
      {"tok", "", true},                            // no expiry
      {"tok", "tomorrow", true},                    // unreadable expiry
      {"", "2026-03-12T14:00:00+05:30", false},     // no token
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " / " + c.expiry);
    EXPECT_EQ(BrokerageSetting::token_is_valid(c.token, c.expiry), c.valid);
    // The same through storage: a model built now sees it at once.
    ASSERT_TRUE(tokens().save_token(c.token, "", std::nullopt, std::string(c.expiry)));
    // The constructor reads the stored token record, so a new model is needed for each case.
    BrokerageSetting s;
    EXPECT_EQ(s.has_valid_token(), c.valid);
    EXPECT_EQ(s.get("has_token"), c.valid ? "True" : "False");
  }
}

// save_token marks the model valid without looking at the expiry, and has_valid_token returns that
// cached answer. The expiry is judged when the record is read from storage.
TEST_F(BrokerageSettingTest, ValidityDoesNotAgeUntilTheRecordIsReadAgain) {
  BrokerageSetting s;
  EXPECT_FALSE(s.has_valid_token());
  ASSERT_TRUE(s.save_token("acc", "ref", std::string("2026-03-11T09:00:00+05:30"),
                           std::string("2026-03-11T10:00:00+05:30")));  // already past
  EXPECT_TRUE(s.has_valid_token());
  EXPECT_EQ(s.token_expiry(), "2026-03-11T10:00:00+05:30");
  Json info = s.get_token_info();
  EXPECT_EQ(info, (Json{{"access_token", "acc"},
                        {"refresh_token", "ref"},
                        {"issued_at", "2026-03-11T09:00:00+05:30"},
                        {"expires_at", "2026-03-11T10:00:00+05:30"},
                        {"is_valid", true}}));
  // The reload itself succeeds; the validity is now worked out from the record, whose 10:00 expiry
  // is four hours before the fixed 14:00.
  EXPECT_TRUE(s.reload_token());
  EXPECT_FALSE(s.has_valid_token());

  // A good token stays valid in the model while time passes.
  ASSERT_TRUE(s.save_token("acc2", "", std::nullopt, std::string("2026-03-11T15:00:00+05:30")));
  EXPECT_EQ(s.get_token_info()["issued_at"], nullptr);  // cached as given (storage stamped its own)
  // The clock moves to 16:00, an hour past the 15:00 expiry, yet the cached answer holds until
  // reload_token.
  clk->advance(std::chrono::hours(2));
  EXPECT_TRUE(s.has_valid_token());
  s.reload_token();
  EXPECT_FALSE(s.has_valid_token());

  // Clearing has to reach both the model's cached values and the stored record, which is checked
  // last.
  ASSERT_TRUE(s.clear_token());
  EXPECT_FALSE(s.has_valid_token());
  EXPECT_FALSE(s.token_expiry());
  EXPECT_EQ(tokens().get_access_token(), "");
}

TEST_F(BrokerageSettingTest, SaveWritesTheGroupThenTelegramAndTelegramIsReadOnlyAtConstruction) {
  BrokerageSetting s;
  EXPECT_EQ(s.broker_type(), "fyers");
  s.set_client_id("ABC123");
  s.set_secret_key("sekrit-value");
  s.set_redirect_uri("https://127.0.0.1/cb");
  s.set_broker_type("Zerodha");
  s.set_telegram_bot_token("123456:bot-token-value");
  s.set_telegram_chat_id("42");
  EXPECT_EQ(s.broker_type(), "zerodha");  // the setter lower-cases
  ASSERT_TRUE(s.save());

  // Read through the storage objects, not the model, to show that save wrote both places: the
  // group and the separate Telegram keys.
  const Json group = brokerage().get();
  EXPECT_EQ(group["broker_type"], "zerodha");
  EXPECT_EQ(group["secret_key"], "sekrit-value");
  EXPECT_EQ(kv().get("telegram_bot_token"), "123456:bot-token-value");

  BrokerageSetting again;
  EXPECT_EQ(again.client_id(), "ABC123");
  EXPECT_EQ(again.telegram_chat_id(), "42");
  EXPECT_TRUE(again.is_telegram_configured());
  EXPECT_EQ(again.get_telegram_config(), (Json{{"bot_token", "123456:bot-token-value"}, {"chat_id", "42"}}));

  // Changed in storage behind the model's back, so a load that also read the Telegram keys would
  // show 99.
  kv().set("telegram_chat_id", "99");
  again.load();
  EXPECT_EQ(again.telegram_chat_id(), "42");  // only the group is read again

  // Letters as stored are kept by load; a numeric client id reads as text.
  brokerage().update(Json("ZeRoDhA"), Json(12345));
  again.load();
  // The setter lower-cases but load does not, so code comparing broker types cannot rely on lower
  // case here.
  EXPECT_EQ(again.broker_type(), "ZeRoDhA");
  EXPECT_EQ(again.client_id(), "12345");
}

TEST_F(BrokerageSettingTest, KeyAccessAndBackupMap) {
  BrokerageSetting s;
  EXPECT_TRUE(s.set("broker_type", "ZeRoDhA"));
  EXPECT_EQ(s.get("broker_type"), "ZeRoDhA");  // set keeps the letters
  // An empty broker type reads back as the default, fyers.
  EXPECT_TRUE(s.set("broker_type", ""));
  EXPECT_EQ(s.get("broker_type"), "fyers");
  // Null empties the value, and get returns the caller's fallback for an empty value.
  EXPECT_TRUE(s.set("client_id", nullptr));
  EXPECT_EQ(s.get("client_id", "none"), "none");
  // Numbers are stored as text, so a chat id given as 42 compares equal to "42".
  EXPECT_TRUE(s.set("telegram_chat_id", 42));
  EXPECT_EQ(s.get("telegram_chat_id"), "42");
  {
    test::LogCapture cap;
    // An unknown key is refused with a log line and changes nothing; get then answers with the
    // fallback.
    EXPECT_FALSE(s.set("api_key", "x"));
    EXPECT_TRUE(cap.contains("BrokerageSetting.set: unknown key 'api_key'"));
  }
  EXPECT_EQ(s.get("api_key", "dflt"), "dflt");
  EXPECT_EQ(s.get("token_expiry"), "");

  // The map tells whether a token exists, as the text True or False, but does not carry the token
  // itself.
  EXPECT_EQ(s.to_dict(), (Json{{"client_id", ""},
                               {"secret_key", ""},
                               {"redirect_uri", ""},
                               {"broker_type", "fyers"},
                               {"telegram_bot_token", ""},
                               {"telegram_chat_id", "42"},
                               {"has_token", "False"},
                               {"token_expiry", ""}}));

  // has_token is ignored on the way in: a backup cannot make the model hold a valid token.
  s.from_dict(Json{{"client_id", "C1"}, {"secret_key", "S"}, {"redirect_uri", "R"}, {"broker_type", "DHAN"},
                   {"has_token", "True"}});
  EXPECT_EQ(s.broker_type(), "DHAN");
  EXPECT_EQ(s.telegram_chat_id(), "");  // missing Telegram keys empty the values
  EXPECT_FALSE(s.has_valid_token());
  EXPECT_TRUE(s.is_valid());
  s.from_dict(Json::array({1, 2}));  // not a map: nothing changes
  EXPECT_EQ(s.client_id(), "C1");

  // Spaces alone count as blank. is_valid fails as a whole, while validate shows which of the four
  // fields is at fault.
  s.set("redirect_uri", "   ");
  EXPECT_FALSE(s.is_valid());  // a blank credential, broker type set or not
  EXPECT_EQ(s.validate(), (Json{{"client_id", true}, {"secret_key", true}, {"redirect_uri", false},
                                {"broker_type", true}}));

  // Cleanup empties the credentials in the model and drops its token validity; the broker type
  // falls back to its default.
  s.cleanup();
  EXPECT_EQ(s.client_id(), "");
  EXPECT_EQ(s.broker_type(), "fyers");
  EXPECT_FALSE(s.has_valid_token());
}

TEST_F(BrokerageSettingTest, DescriptiveTextAndLogsNeverHoldSecrets) {
  test::LogCapture cap;
  BrokerageSetting s;
  s.set_client_id("CID9");
  s.set_secret_key("very-secret-key");
  s.set_redirect_uri("totp-secret-XYZ");
  s.set_telegram_bot_token("777:bot-secret");
  ASSERT_TRUE(s.save());
  ASSERT_TRUE(s.save_token("access-secret-token", "refresh-secret-token"));
  // A bot token without a chat id still reads as not configured. The token was saved without an
  // expiry, so it counts as valid.
  EXPECT_EQ(s.to_string(),
            "BrokerageSetting <{'client_id': 'CID9', 'secret_key': '***', 'redirect_uri': '***', "
            "'broker_type': 'fyers', 'telegram': 'not configured', 'token_valid': True}>");
  // Building a second model from the stored secrets puts the loading path's log lines under the
  // same check; the captured text is collected after it is built.
  BrokerageSetting reread;
  const std::string logs = cap.all_text() + reread.to_string();
  for (const char* secret : {"very-secret-key", "totp-secret-XYZ", "777:bot-secret", "access-secret-token",
                             "refresh-secret-token"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  EXPECT_TRUE(cap.contains("BrokerageSetting initialized"));
}

}  // namespace
}  // namespace kestrelvane
