/*
 * Checks the flat settings store and the Config object that writes through it, each test on the
 * storage fixture's own database. A value set through Config is first checked, then stored, and
 * seven of the keys are also copied into the TradeState, so many tests read the same setting back
 * from both places. Other tests cover the market-hours rule, bulk loading, clearing, and
 * ConfigContext, which restores the stored settings when its scope ends. Failures are expected as
 * a false return plus a log record rather than an exception.
 */
#include "db/config_crud.h"

#include <gtest/gtest.h>

#include "config.h"
#include "data/trade_state_manager.h"
#include "db/kv_crud.h"
#include "db/records_crud.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// Fetches the state from its manager at each call, so a check sees the values as they stand after
// the latest write.
class FlatSettings : public test::StorageTest {
 protected:
  TradeState& state() { return state_manager().get_state(); }
};

TEST_F(FlatSettings, NothingIsTouchedUntilFirstUse) {
  // Getting the object must not open the database; the first get() does, and it creates the file
  // and returns a default in one step.
  ConfigCRUD& crud = config_crud();
  (void)crud;
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_EQ(crud.get("market_open_time"), "09:15");
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST_F(FlatSettings, FreshDatabaseReadsTheSixteenDefaults) {
  for (const auto& [key, value] : ConfigCRUD::DEFAULTS().items()) {
    EXPECT_EQ(config_crud().get(key), value) << key;
  }
  // The loop above would pass if keys() listed extra entries, so the count is pinned separately.
  EXPECT_EQ(config_crud().keys().size(), 16u);
  EXPECT_TRUE(config_crud().get("market_open_time").is_string());
  EXPECT_EQ(config_crud().get_risk_config(),
            Json::parse(R"({"max_daily_loss": -5000, "max_trades_per_day": 10, "daily_target": 5000})"));
  EXPECT_EQ(config_crud().get_signal_config(), Json::parse(R"({"min_confidence": 0.6})"));
  EXPECT_EQ(config_crud().get("absent", "fallback"), "fallback");
}

TEST_F(FlatSettings, MarketOpenIsTimeOfDayOnly) {
  struct Case { DateTime t; bool open; };
  // Both ends of the session are inclusive to the second: 15:30:00 is still open and 15:30:01 is
  // closed. The date plays no part, hence the open Sunday.
  const Case cases[] = {
      {DateTime::naive(2026, 3, 10, 9, 15, 0), true},
      {DateTime::naive(2026, 3, 10, 15, 30, 0), true},
      {DateTime::naive(2026, 3, 10, 15, 30, 1), false},
      {DateTime::naive(2026, 3, 10, 9, 14, 59), false},
      {DateTime::naive(2026, 3, 8, 10, 0, 0), true},  // a Sunday
  };
  Config config;
  for (const auto& c : cases) {
    EXPECT_EQ(config_crud().is_market_open(c.t), c.open) << c.t.isoformat();
    EXPECT_EQ(config.is_market_open(c.t), c.open) << c.t.isoformat();
  }
  // Without a time both take Indian time now (the suite runs with TZ=UTC).
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 15, 0));
  EXPECT_TRUE(config_crud().is_market_open());
  EXPECT_TRUE(config.is_market_open());
  // This is the case that tells the zones apart: 16:00 Indian time is 10:30 UTC, which would count
  // as open if the hour were read as UTC. The 15:00 case is 09:30 UTC and would pass either way.
  clk->set(test::ist_instant(2026, 3, 10, 16, 0));
  EXPECT_FALSE(config_crud().is_market_open());
  EXPECT_FALSE(config.is_market_open());
}

TEST_F(FlatSettings, MarketTimeWithSecondsIsNeverOpen) {
  config_crud().set("market_open_time", "09:15:00");
  test::LogCapture cap;
  // Noon lies well inside the trading hours, so the false can come only from the opening time that
  // fails to parse. The failure is logged and treated as closed, not thrown.
  EXPECT_FALSE(config_crud().is_market_open(DateTime::naive(2026, 3, 10, 12, 0)));
  EXPECT_TRUE(cap.contains("[ConfigCRUD.is_market_open] Failed: "));
}

TEST_F(FlatSettings, SevenKeysReachTheTradeState) {
  Config config;
  // Eight entries go in, but log_level has no counterpart in the trade state and is read back from
  // the store alone.
  ASSERT_TRUE(config.update(Json::parse(R"({"max_daily_loss": -7500, "max_trades_per_day": 4,
      "daily_target": 9000, "min_confidence": 0.75, "use_mtf_filter": true, "market_open_time": "09:20",
      "market_close_time": "15:10", "log_level": "DEBUG"})")));
  EXPECT_DOUBLE_EQ(state().max_daily_loss(), -7500.0);
  EXPECT_EQ(state().max_trades_per_day(), 4);
  EXPECT_DOUBLE_EQ(state().daily_target(), 9000.0);
  EXPECT_DOUBLE_EQ(state().min_confidence(), 0.75);
  EXPECT_TRUE(state().use_mtf_filter());
  EXPECT_EQ(state().market_open_time(), "09:20");
  EXPECT_EQ(state().market_close_time(), "15:10");
  EXPECT_EQ(config.get("log_level"), "DEBUG");
  EXPECT_EQ(config.get("max_daily_loss"), -7500);

  // The single-key writers, set() and set_item(), must update the trade state just as update()
  // does.
  EXPECT_TRUE(config.set("max_daily_loss", -2000));
  EXPECT_DOUBLE_EQ(state().max_daily_loss(), -2000.0);
  config.set_item("daily_target", 1234.5);
  EXPECT_DOUBLE_EQ(state().daily_target(), 1234.5);
  EXPECT_EQ(config.get_item("daily_target"), 1234.5);
  // A missing key reads as a null value through get_item() and does not throw; contains() is what
  // tells absence.
  EXPECT_TRUE(config.get_item("no_such_key").is_null());
  EXPECT_TRUE(config.contains("daily_target"));
  EXPECT_FALSE(config.contains("no_such_key"));

}

// A NaN loss limit makes every `pnl <= limit` false: the daily stop would never fire.
TEST_F(FlatSettings, RiskNumbersMustBeFiniteAndInRangeElseNothingChanges) {
  Config config;
  // These starting values differ from the defaults of -5000 and 10, so the checks at the end can
  // tell "kept" from "fell back to the default".
  ASSERT_TRUE(config.set("max_daily_loss", -2000));
  ASSERT_TRUE(config.set("max_trades_per_day", 4));
  ASSERT_TRUE(config.set("use_mtf_filter", false));
  struct Case {
    const char* key;
    Json value;
  };
  // The list covers numbers and text that parses to a non-finite number, text that is no number,
  // null, a loss limit with the wrong sign (500), a trade count below one or not whole (2.5), and
  // a confidence above 1.
  const std::vector<Case> refused = {
      {"max_daily_loss", std::nan("")}, {"max_daily_loss", "nan"},   {"max_daily_loss", "inf"},
      {"max_daily_loss", "lots"},       {"max_daily_loss", 500},     {"max_daily_loss", Json()},
      {"max_trades_per_day", "many"},   {"max_trades_per_day", 0},   {"max_trades_per_day", 2.5},
      {"daily_target", "-inf"},         {"min_confidence", 1.5},     {"use_mtf_filter", "maybe"},
  };
  for (const auto& c : refused) {
    test::LogCapture cap;
    EXPECT_FALSE(config.set(c.key, c.value)) << c.key << " " << c.value.dump();
    EXPECT_TRUE(cap.contains(std::string("[Config.set] Invalid value for ") + c.key)) << c.key;
  }
  // A refused value must reach neither the store nor the trade state, so both are read.
  EXPECT_EQ(config.get("max_daily_loss"), -2000);
  EXPECT_DOUBLE_EQ(state().max_daily_loss(), -2000.0);
  EXPECT_EQ(config.get("max_trades_per_day"), 4);
  EXPECT_EQ(state().max_trades_per_day(), 4);
  EXPECT_FALSE(state().use_mtf_filter());
}

TEST_F(FlatSettings, UpdateGoesOnPastAnEntryThatCannotBeWritten) {
  Config config;
  // The trigger makes SQLite itself refuse one key, a failure that no check of the value could
  // catch beforehand.
  get_db()->execute(
      "CREATE TRIGGER refuse_locked BEFORE INSERT ON app_kv WHEN NEW.key = 'locked' "
      "BEGIN SELECT RAISE(ABORT, 'locked'); END");
  // One failed entry makes the whole call return false, yet the other entry is stored and reaches
  // the trade state. False therefore does not mean that nothing changed.
  EXPECT_FALSE(config.update(Json::parse(R"({"locked": 1, "daily_target": 7000})")));
  EXPECT_EQ(config.get("daily_target"), 7000);
  EXPECT_DOUBLE_EQ(state().daily_target(), 7000.0);
  EXPECT_FALSE(config.contains("locked"));
}

TEST_F(FlatSettings, ClearKeepsOnlyTheSixteenKeys) {
  // The changed target of 6000 must survive: clear() removes rows outside the sixteen keys and
  // does not reset the sixteen to their defaults.
  config_crud().set("daily_target", 6000);
  brokerage().update(Json("zerodha"), Json("abc"));
  tokens().save_token("tok", "", std::nullopt, std::nullopt);
  kv().set("strategy:active_slug", "alpha");
  ASSERT_TRUE(config_crud().clear());
  EXPECT_EQ(config_crud().keys().size(), 16u);
  EXPECT_EQ(config_crud().get("daily_target"), 6000);
  // With their rows gone, the other stores answer with their own fallbacks: the default broker, an
  // empty token and a null slug.
  EXPECT_EQ(brokerage().get()["broker_type"], "fyers");
  EXPECT_EQ(tokens().get_access_token(), "");
  EXPECT_TRUE(kv().get("strategy:active_slug").is_null());
}

TEST_F(FlatSettings, ContextPutsEverythingBack) {
  Config config;
  double before = config.get("min_confidence").get<double>();
  {
    ConfigContext ctx(config);
    ctx.config().set("min_confidence", 0.9);
    ctx.config().set("tmp", "x");
  }
  EXPECT_DOUBLE_EQ(config.get("min_confidence").get<double>(), before);
  // A key added inside the scope is removed again, not just changed keys put back.
  EXPECT_FALSE(config.contains("tmp"));
  // The restore covers the stored settings and not the trade state, which keeps the 0.9 written
  // inside the scope.
  EXPECT_DOUBLE_EQ(state().min_confidence(), 0.9);
  // Also when the block ends by an exception.
  try {
    // Unwinding destroys ctx before the handler is entered, so the restore has run by the time the
    // check below reads the store.
    ConfigContext ctx(config);
    ctx.config().set("tmp2", 1);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(config.contains("tmp2"));
}

TEST_F(FlatSettings, FromDict) {
  test::LogCapture cap;
  EXPECT_FALSE(config_crud().from_dict(Json::array({1, 2})));
  EXPECT_TRUE(cap.contains("from_dict expected dict, got list"));
  // A refused list must not leave its indexes behind as keys.
  EXPECT_FALSE(config_crud().to_dict().contains("0"));
  config_crud().set("daily_target", 1);
  // Null is accepted here and puts the defaults back: the target goes from 1 to 5000.
  // Config::from_dict, checked at the end, refuses null instead.
  EXPECT_TRUE(config_crud().from_dict(nullptr));
  EXPECT_TRUE(cap.contains("from_dict called with None, using defaults"));
  EXPECT_EQ(config_crud().get("daily_target"), 5000);
  EXPECT_TRUE(config_crud().from_dict(Json::parse(R"({"a": 1, "b": "two"})")));
  EXPECT_EQ(config_crud().get("b"), "two");
  Config config;
  EXPECT_FALSE(config.from_dict(nullptr));
}

TEST_F(FlatSettings, TextFormMasksSecrets) {
  Config config;
  config.set("telegram_bot_token", "123456:SECRET-bot-token");
  std::string text = config.to_string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Config({", 0), 0u) << text;
  EXPECT_NE(text.find("'telegram_bot_token': '***'"), std::string::npos) << text;
  EXPECT_NE(text.find("'max_daily_loss': -5000"), std::string::npos) << text;
  // The mask must replace the whole value; even a fragment of the token in the text fails this.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

// The unnamed namespace reopened here is the same one as above within this source, so the
// FlatSettings fixture is still visible.
TEST_F(FlatSettings, NotifierReadsItsTelegramSettingsFromConfig) {
  auto config = std::make_shared<Config>();
  EXPECT_FALSE(Notifier(config).enabled());  // fresh database: no credentials
  config->set("telegram_enabled", true);
  config->set("telegram_bot_token", "123456:ABC");
  // The chat id is stored as a number, not text, and must still count as a credential.
  config->set("telegram_chat_id", 42);
  EXPECT_TRUE(Notifier(config).enabled());
}

}  // namespace
}  // namespace kestrelvane
