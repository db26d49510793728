/*
 * Drives TradingModeSetting through storage, setters and from_dict, and checks both the model and
 * what it leaves in the shared trade state. Several tests plant raw values in app_kv and then
 * build or load a model, so conversion and bounding are seen on the loading path. Mode Live alone
 * does not make is_live() true; allow_live_trading must be on as well. The account balance in the
 * trade state shows whether the paper balance was applied, while the risk limits there must stay
 * as DailyTradeSetting left them.
 */
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "db/crud.h"
#include "settings/daily_trade_setting.h"
#include "settings/trading_mode_setting.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class TradingModeModel : public test::InstalledStorageTest {
 protected:
  TradeState& state() { return state_manager().get_state(); }
  // Writes the row directly, past the model's own conversion. The text is itself JSON, so a string
  // needs inner quotes, as in "\"Live\"". Being an UPDATE, it changes nothing when the key has no
  // row yet.
  void store_raw(const std::string& key, const std::string& text) {
    get_db()->execute("UPDATE app_kv SET value = ? WHERE key = ?", {Json(text), Json("trading_mode:" + key)});
  }
};

TEST_F(TradingModeModel, FreshStoreAndTheLoadApplyingThePaperBalance) {
  // The constructor loads and applies the balance, so the capture has to be in place before the
  // model is built.
  test::LogCapture cap;
  TradingModeSetting m;
  EXPECT_EQ(m.mode(), TradingMode::PAPER);
  EXPECT_TRUE(m.is_sim());
  EXPECT_FALSE(m.is_live());
  EXPECT_DOUBLE_EQ(state().account_balance(), 100000.0);
  EXPECT_TRUE(cap.contains("[TradingModeSetting._apply_to_state] Paper balance applied to state: ₹100,000.00"));
  EXPECT_TRUE(cap.contains("TradingModeSetting (database) initialized"));
  EXPECT_EQ(m.to_dict().size(), 17u);
  EXPECT_EQ(m.to_dict(), TradingModeSetting::DEFAULTS);
}

TEST_F(TradingModeModel, LiveNeedsTheSwitch) {
  store_raw("mode", "\"Live\"");
  store_raw("paper_balance", "250000.0");
  TradingModeSetting m;
  EXPECT_EQ(m.mode(), TradingMode::LIVE);
  EXPECT_FALSE(m.is_live());
  // The mode is Live but the switch is off, so the model does not count as live and the stored
  // paper balance is still applied.
  EXPECT_DOUBLE_EQ(state().account_balance(), 250000.0);

  store_raw("allow_live_trading", "true");
  // A marker that differs from the stored 250000: had load() applied the paper balance while live,
  // the 1.0 would be gone.
  state().set_account_balance(1.0);
  ASSERT_TRUE(m.load());
  EXPECT_TRUE(m.is_live());
  EXPECT_DOUBLE_EQ(state().account_balance(), 1.0);  // live: the broker's balance, not the paper one
}

TEST_F(TradingModeModel, ModeFromText) {
  TradingModeSetting m;
  struct Case {
    Json given;
    TradingMode expected;
  };
  const Case setter[] = {{"live", TradingMode::LIVE},      {"LIVE", TradingMode::LIVE},
                         {"  Live ", TradingMode::LIVE},   {"backtest", TradingMode::BACKTEST},
                         {"Paper", TradingMode::PAPER},    {"real", TradingMode::PAPER}};
  test::LogCapture cap;
  for (const auto& c : setter) {
    SCOPED_TRACE(c.given.dump());
    // Put back before each row, so a PAPER or LIVE result comes from the given text and not from
    // the row before.
    m.set_mode(TradingMode::BACKTEST);
    m.set_mode(c.given);
    EXPECT_EQ(m.mode(), c.expected);
  }
  EXPECT_TRUE(cap.contains("[TradingModeSetting.mode.setter] Unknown value real; defaulting to PAPER"));

  // Load and from_dict take only the exact texts.
  store_raw("mode", "\"live\"");
  ASSERT_TRUE(m.load());
  EXPECT_EQ(m.mode(), TradingMode::PAPER);
  EXPECT_TRUE(cap.contains("Unknown trading mode value: live, defaulting to Paper"));
  m.from_dict({{"mode", "Backtest"}});
  EXPECT_EQ(m.mode(), TradingMode::BACKTEST);
  EXPECT_TRUE(m.is_backtest());
  m.from_dict({{"mode", "LIVE"}});
  EXPECT_EQ(m.mode(), TradingMode::PAPER);
  m.set_mode(TradingMode::LIVE);
  // A map without "mode" does not keep the current mode: LIVE was set just before, yet the model
  // ends at PAPER. The warning below shows that the word Simulation was tried in its place.
  m.from_dict({{"paper_balance", 5.0}});
  EXPECT_EQ(m.mode(), TradingMode::PAPER);
  EXPECT_TRUE(cap.contains("Unknown trading mode value: Simulation, defaulting to Paper"));
  EXPECT_DOUBLE_EQ(m.paper_balance(), 5.0);
}

TEST_F(TradingModeModel, StoredValuesAreConvertedAndBounded) {
  struct Case {
    const char* key;
    const char* stored_text;
    const char* member;
    Json expected;
  };
  // A readable number is pulled to the nearest bound (20000000 becomes 10000000, -5 becomes 0),
  // while unreadable text gives the default. Whole fields drop the fraction, also from numeric
  // text: 750.9 gives 750 and "12.5" gives 12.
  const Case cases[] = {
      {"paper_balance", "20000000.0", "paper_balance", 10000000.0},
      {"paper_balance", "-5", "paper_balance", 0.0},
      {"paper_balance", "\"abc\"", "paper_balance", 100000.0},
      {"delay_ms", "750.9", "delay_ms", 750},
      {"delay_ms", "70000", "delay_ms", 60000},
      {"delay_ms", "\"12.5\"", "delay_ms", 12},
      {"slippage_percent", "150", "slippage_percent", 100.0},
      {"slippage_percent", "\"x\"", "slippage_percent", 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored_text);
    store_raw(c.key, c.stored_text);
    TradingModeSetting m;
    EXPECT_EQ(*m.get_attribute(c.member), c.expected);
  }
  // Switches are read strictly: "y" is not a switch word, so the default.
  TradingModeSetting m;
  // The numbers are bounded here too: mtf_ema_slow 1 is raised to 5, a positive max_daily_loss of
  // 100 is cut to 0, and min_confidence "2" is read as a number and cut to 1.
  m.from_dict({{"allow_live_trading", "y"}, {"simulate_delay", "off"}, {"confirm_live_trades", 0},
               {"mtf_ema_slow", 1}, {"max_daily_loss", 100}, {"min_confidence", "2"}});
  EXPECT_FALSE(m.allow_live_trading());
  EXPECT_FALSE(m.simulate_delay());
  EXPECT_FALSE(m.confirm_live_trades());
  EXPECT_EQ(m.mtf_ema_slow(), 5);
  EXPECT_DOUBLE_EQ(m.max_daily_loss(), 0.0);
  EXPECT_DOUBLE_EQ(m.min_confidence(), 1.0);
}

TEST_F(TradingModeModel, ZeroPaperBalanceAppliesTheDefault) {
  TradingModeSetting m;
  // Zero is within the range of the field, yet after the save the trade state holds 100000, not 0.
  m.set_paper_balance(0.0);
  ASSERT_TRUE(m.save());
  EXPECT_DOUBLE_EQ(state().account_balance(), 100000.0);
  m.set_paper_balance(1234.5);
  // Takes the balance from the model as it stands; nothing has been saved since 1234.5 was set.
  m._apply_to_state();
  EXPECT_DOUBLE_EQ(state().account_balance(), 1234.5);
}

TEST_F(TradingModeModel, DailyLimitsTheUserSetSurviveTheTradingModeModel) {
  DailyTradeSetting daily;
  // The four numeric limits differ from TradingModeSetting's own defaults (-2000 against -5000, 3
  // against 10, 800 against 5000, 0.9 against 0.6), so an overwrite by that model would show.
  daily.set_max_daily_loss(-2000);
  daily.set_max_trades_per_day(3);
  daily.set_daily_target(800);
  daily.set_min_confidence(0.9);
  daily.set_use_mtf_filter(true);
  ASSERT_TRUE(daily.save());

  TradingModeSetting m;
  ASSERT_TRUE(m.load());
  ASSERT_TRUE(m.save());
  m._apply_to_state();
  TradeState& s = state();
  EXPECT_DOUBLE_EQ(s.max_daily_loss(), -2000.0);
  EXPECT_EQ(s.max_trades_per_day(), 3);
  EXPECT_DOUBLE_EQ(s.daily_target(), 800.0);
  EXPECT_DOUBLE_EQ(s.min_confidence(), 0.9);
  EXPECT_TRUE(s.use_mtf_filter());
  // The model's own unstored copies are still at their defaults.
  EXPECT_EQ(m.get_risk_summary(), (Json{{"max_daily_loss", -5000.0}, {"max_trades_per_day", 10},
                                        {"daily_target", 5000.0}, {"min_confidence", 0.6}}));
}

TEST_F(TradingModeModel, SaveThenFreshLoadRoundTripsTheStoredMembers) {
  TradingModeSetting m;
  m.set_mode("backtest");
  m.set_paper_balance(55555.5);
  m.set_allow_live_trading(true);
  m.set_confirm_live_trades(false);
  m.set_simulate_slippage(false);
  m.set_slippage_percent(0.25);
  m.set_simulate_delay(false);
  m.set_delay_ms(1200);
  m.set_mtf_ema_fast(12);  // not stored
  ASSERT_TRUE(m.save());
  TradingModeSetting fresh;
  Json got = fresh.to_dict();
  Json want = m.to_dict();
  // The saving model still reports 12, but a fresh one starts from the default 9 because this
  // member is not stored. All the others must match exactly.
  want["mtf_ema_fast"] = 9;
  EXPECT_EQ(got, want);
  EXPECT_EQ(fresh.get_mode_name(), "Backtest");
}

// The live switch must not fail open: a word meaning "off" is off, and a word
// the model does not know is refused, as the storage refuses it.
TEST_F(TradingModeModel, TheLiveSwitchIsReadStrictlyBySetterAndStorageAlike) {
  for (const char* off : {"false", "0", "no", "off", "OFF", " No "}) {
    TradingModeSetting m;
    m.set_mode(TradingMode::LIVE);
    // Switched on first, so that an "off" word which was merely ignored would leave the model live
    // and fail the check.
    m.set_field("allow_live_trading", true);
    m.set_field("allow_live_trading", off);
    EXPECT_FALSE(m.is_live()) << off;
    ASSERT_TRUE(m.save());
    EXPECT_FALSE(TradingModeSetting().is_live()) << off;
    EXPECT_EQ(trading_mode().get()["allow_live_trading"], false) << off;
  }
  TradingModeSetting m;
  m.set_field("allow_live_trading", "yes");
  EXPECT_TRUE(m.allow_live_trading());
  // set_field throws for such values and keeps the old one, whereas from_dict quietly takes the
  // default. The number 2 is refused too.
  for (const Json& bad : {Json("maybe"), Json("y"), Json(""), Json(2)}) {
    EXPECT_THROW(m.set_field("allow_live_trading", bad), std::invalid_argument) << bad.dump();
    EXPECT_TRUE(m.allow_live_trading()) << "unchanged after " << bad.dump();
  }
  store_raw("allow_live_trading", "\"off\"");
  store_raw("mode", "\"Live\"");
  EXPECT_FALSE(TradingModeSetting().is_live());
}

TEST_F(TradingModeModel, CleanupTextDefaultsAndScope) {
  TradingModeSetting m;
  m.set_mode(TradingMode::LIVE);
  m.set_allow_live_trading(true);
  // Cleanup does not reset the values: mode and switch are as they were set.
  m.cleanup();
  EXPECT_TRUE(m.is_live());
  EXPECT_EQ(m.to_string(), "<TradingModeSetting mode=Live>");
  m.set_mtf_timeframes("");
  EXPECT_EQ(m.to_dict()["mtf_timeframes"], "1,5,15");
  EXPECT_EQ(m.get_mtf_timeframes_list(), (std::vector<std::string>{"1", "5", "15"}));
  // A number is not a map, so the model goes back to its defaults, which also turns the live
  // switch off.
  m.from_dict(Json(3));
  EXPECT_EQ(m.mode(), TradingMode::PAPER);
  EXPECT_FALSE(m.allow_live_trading());

  // Puts Paper into storage, the state the scope below has to return to.
  ASSERT_TRUE(m.save());
  EXPECT_THROW(TradingModeContext::run(&m,
                                       [](TradingModeSetting& s) {
                                         s.set_mode(TradingMode::LIVE);
                                         s.set_allow_live_trading(true);
                                         // On failure this leaves only the lambda, so the throw is
                                         // not reached and the surrounding EXPECT_THROW fails as
                                         // well.
                                         ASSERT_TRUE(s.save());
                                         throw std::runtime_error("x");
                                       }),
               std::runtime_error);
  // The callback had already saved Live when it threw, so the scope must undo both the model in
  // memory and the stored rows, and still pass the exception on.
  EXPECT_FALSE(m.is_live());
  EXPECT_FALSE(TradingModeSetting().is_live());
  EXPECT_EQ(trading_mode().get()["mode"], "Paper");
}

}  // namespace
}  // namespace kestrelvane
