// The settings models share their plumbing; each must still speak with its own
// logger and its own words.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data/trade_state_manager.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/setting_values.h"
#include "settings/trading_mode_setting.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// The second argument is the fallback for a value of another kind. It is chosen to differ from
// what a conversion would give: "7" must yield -1, not 7, and a bool read from 1 must yield false,
// not true.
TEST(SettingValues, SettingAsTakesOnlyTheFieldsOwnKind) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(setting_as<long long>(Json(7), -1), 7);
  EXPECT_EQ(setting_as<long long>(Json(-2.7), -1), -2);  // cut toward zero
  EXPECT_EQ(setting_as<long long>(Json(inf), -1), -1);
  // Finite, but far beyond long long. C++ leaves such a cast undefined, so the fallback has to be
  // taken just as for infinity.
  EXPECT_EQ(setting_as<long long>(Json(1e300), -1), -1);
  EXPECT_EQ(setting_as<long long>(Json("7"), -1), -1);
  EXPECT_EQ(setting_as<long long>(Json(true), -1), -1);
  EXPECT_DOUBLE_EQ(setting_as<double>(Json(3), -1.0), 3.0);
  EXPECT_DOUBLE_EQ(setting_as<double>(Json("3.5"), -1.0), -1.0);
  EXPECT_TRUE(setting_as<bool>(Json(true), false));
  EXPECT_FALSE(setting_as<bool>(Json(1), false));
  EXPECT_EQ(setting_as<std::string>(Json("NSE"), "x"), "NSE");
  EXPECT_EQ(setting_as<std::string>(Json(5), "x"), "x");
  EXPECT_EQ(setting_as<std::string>(Json(), "x"), "x");
}

TEST(SettingValues, FieldTablesKeepOrderAndKinds) {
  SettingFields fields{{"b", SettingType::Whole, 2LL},
                       {"a", SettingType::Text, "x"},
                       {"c", SettingType::Switch, true},
                       {"d", SettingType::Decimal, 0.5}};
  // Comparing the dumped text pins the order as well as the values: a JSON object sorted by key
  // would put "a" before "b".
  EXPECT_EQ(setting_defaults(fields).dump(), R"({"b":2,"a":"x","c":true,"d":0.5})");
  Json types = setting_types(fields);
  EXPECT_EQ(types.dump(), R"({"b":"int","a":"str","c":"bool","d":"float"})");
  // In these four calls the fallback kind differs from the expected one, so a lookup that merely
  // returned its fallback would fail.
  EXPECT_EQ(setting_type_of(types, "b", SettingType::Text), SettingType::Whole);
  EXPECT_EQ(setting_type_of(types, "a", SettingType::Whole), SettingType::Text);
  EXPECT_EQ(setting_type_of(types, "c", SettingType::Text), SettingType::Switch);
  EXPECT_EQ(setting_type_of(types, "d", SettingType::Text), SettingType::Decimal);
  EXPECT_EQ(setting_type_of(types, "zz", SettingType::Whole), SettingType::Whole);
  // The field is present here but its type name is not a known one, which gives the fallback just
  // as a missing field does.
  EXPECT_EQ(setting_type_of(Json{{"e", "list"}}, "e", SettingType::Text), SettingType::Text);
}

class SettingModelWords : public test::InstalledStorageTest {
 protected:
  // Level, logger and the whole message must match, so the same words from another model's logger
  // do not count.
  static bool logged(const test::LogCapture& cap, LogLevel level, const std::string& logger,
                     const std::string& message) {
    for (const auto& r : cap.records()) {
      if (r.level == level && r.logger == logger && r.message == message) return true;
    }
    return false;
  }

  struct Words {
    std::string logger;
    std::string ready;
    std::string saved;
  };

  // Construction, save, and (where the model has them) from_dict with no map
  // and cleanup, each checked for its exact line.
  // Each model starts on a fresh trade state, which is dropped again before
  // the data folder goes.
  template <class Model>
  void check(const Words& w) {
    SCOPED_TRACE(std::string(Model::CLASS_NAME));
    TradeStateManager::reset_for_tests(test::reset_key());
    // Declared before the capture and the model, and so destroyed after them: the trade state is
    // dropped only once the model is gone, even if the check leaves early.
    struct DropState {
      ~DropState() { TradeStateManager::reset_for_tests(test::reset_key()); }
    } drop_state;
    // Must exist before the model, whose constructor already logs the ready line.
    test::LogCapture cap;
    Model m;
    EXPECT_TRUE(logged(cap, LogLevel::Info, w.logger, w.ready));
    EXPECT_TRUE(m.save());
    EXPECT_TRUE(logged(cap, LogLevel::Debug, w.logger, w.saved));
    // Decided at compile time: for a model without cleanup() the block is not instantiated.
    if constexpr (requires(Model& x) { x.cleanup(); }) {
      m.from_dict(nullptr);
      EXPECT_TRUE(logged(cap, LogLevel::Warning, w.logger, "from_dict called with no data; using defaults"));
      // An array is valid JSON but not an object, so it is logged as an error, while a null is
      // only a warning.
      m.from_dict(Json::array({1}));
      EXPECT_TRUE(logged(cap, LogLevel::Error, w.logger, "from_dict expected dict, got list. Using defaults."));
      EXPECT_EQ(m.to_dict(), Model::DEFAULTS);
      m.cleanup();
      const std::string name(Model::CLASS_NAME);
      EXPECT_TRUE(logged(cap, LogLevel::Info, w.logger, "[" + name + "] Starting cleanup"));
      EXPECT_TRUE(logged(cap, LogLevel::Info, w.logger, "[" + name + "] Cleanup completed"));
    }
  }
};

TEST_F(SettingModelWords, EachModelSpeaksWithItsOwnLoggerAndTexts) {
  check<DailyTradeSetting>({"settings.daily_trade_setting", "DailyTradeSetting (database) initialized",
                            "Daily trade settings saved to database"});
  check<ProfitStoplossSetting>({"settings.profit_stoploss_setting", "ProfitStoplossSetting (database) initialized",
                                "Profit/stoploss settings saved to database"});
  // The ready text here has no "(database)", so it cannot be built from the class name alone.
  check<ReEntrySetting>(
      {"settings.reentry_setting", "ReEntrySetting initialized", "Re-entry settings saved to database"});
  check<TradingModeSetting>({"settings.trading_mode_setting", "TradingModeSetting (database) initialized",
                             "Trading mode settings saved to database"});
}

}  // namespace
}  // namespace kestrelvane
