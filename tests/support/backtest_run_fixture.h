// A backtest over scripted history: a FakeBroker whose 1-minute history is a
// day that trends, a fresh data folder, no holidays, a fixed clock, and a
// configuration whose strategy buys a call whenever the close rose.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "backtest/backtest_records.h"
#include "data/candle_store_manager.h"
#include "data/candle_frame.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/holiday_file.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane::test {

// One day of 1-minute bars, 09:15 to 15:29 IST, a slow rise with a dip every 40 minutes.
inline CandleFrame trend_day(int y = 2025, unsigned m = 2, unsigned d = 5) {
  CandleFrame f;
  double prev = 22500.0;
  for (int minute = 9 * 60 + 15; minute < 15 * 60 + 30; ++minute) {
    const double c = 22500.0 + 0.8 * (minute - 555) - ((minute / 40) % 2 ? 35.0 : 0.0);
    f.push_back(Candle{ist_instant(y, m, d, minute / 60, minute % 60), prev, std::max(prev, c) + 1.0,
                       std::min(prev, c) - 1.0, c, 100.0, std::nullopt});
    prev = c;
  }
  return f;
}

// BUY_CALL when the close is above the previous close, EXIT_CALL when below.
inline Json rising_close_strategy() {
  auto cmp = [](const char* op) {
    return Json{{"lhs", {{"type", "column"}, {"column", "close"}}},
                {"op", op},
                {"rhs", {{"type", "column"}, {"column", "close"}, {"shift", 1}}},
                {"weight", 1.0}};
  };
  return Json{{"BUY_CALL", {{"logic", "AND"}, {"enabled", true}, {"rules", Json::array({cmp(">")})}}},
              {"EXIT_CALL", {{"logic", "AND"}, {"enabled", true}, {"rules", Json::array({cmp("<")})}}},
              {"min_confidence", 0.6}};
}

class BacktestRunFixture : public ::testing::Test {
 protected:
  BacktestRunFixture() : clock_(ist_instant(2025, 3, 3, 10, 0)), broker_(std::make_shared<NiceFakeBroker>()) {
    reset_all_singletons();
    candle_store_manager().reset();
  }
  ~BacktestRunFixture() override {
    candle_store_manager().reset();
    reset_all_singletons();
  }

  BacktestConfig config(int interval = 1) const {
    BacktestConfig c;
    c.start_date = DateTime::naive(2025, 2, 5);
    c.end_date = DateTime::naive(2025, 2, 5, 23, 59, 59);
    c.signal_engine_cfg = rising_close_strategy();
    c.execution_interval_minutes = interval;
    c.use_vix = false;
    c.debug_candles = true;
    c.debug_output_path = (dir_.path() / "debug.json").string();
    return c;
  }

  TempDataDir dir_;
  HolidayFile holidays_;
  ScopedFakeClock clock_;
  std::shared_ptr<NiceFakeBroker> broker_;
};

}  // namespace kestrelvane::test
