// A manual Buy Call or Buy Put that buys nothing tells the trader why, in the
// status line and in a box: the broker's own words when it rejected the
// order, the executor's reason when it never went out.
#include "TradingGUI.h"
#include "main_window_fixture.h"

#include <QRadioButton>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/trading_mode_setting.h"
#include "trading_thread.h"

namespace kestrelvane {
namespace {

class ManualOrderTest : public test::MainWindowTest {
 protected:
  ::testing::AssertionResult start_live_run(TradingGUI& w) {
    w._market_status = "OPEN";
    w._start_app();
    if (!w.trading_thread) return ::testing::AssertionFailure() << "no thread";
    if (!run_ready(w)) return ::testing::AssertionFailure() << "the run never became ready";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ManualOrderTest, AFailedManualOrderShowsTheReason) {
  TradingModeSetting live;
  live.load();
  live.set_mode(TradingMode::LIVE);
  live.set_allow_live_trading(true);
  ASSERT_TRUE(live.save());
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(start_live_run(w));
  broker->set_price(*state().call_option(), 100.0);
  broker->set_price(*state().put_option(), 90.0);
  const std::string words = "RMS:Margin Exceeds, Required:13000.00, Available:9000.00";
  broker->set_default_outcome(test::OrderOutcome::Reject);
  broker->set_reject_reason(words);
  w.radio_manual->setChecked(true);

  struct Case {
    const char* type;
    std::string starts;  // the status and the box text begin so
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"Call", "Call order failed: the broker rejected the order: " + words, ""},
      // The failed entry starts the pause between entries: the next press is told that.
      {"Put", "Put order failed: an entry failed ", "s ago; the next may go 30s after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t shown = boxes->shown.size();
    w._manual_buy(c.type);
    ASSERT_TRUE(pump_until([&] { return boxes->shown.size() > shown; })) << last_status(w);
    const std::string status = last_status(w);
    EXPECT_EQ(status.rfind(c.starts, 0), 0u) << status;
    EXPECT_TRUE(status.size() >= c.ends.size() && status.compare(status.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << status;
    EXPECT_EQ(boxes->shown.back().title, "Order Failed");
    EXPECT_EQ(boxes->shown.back().text.toStdString(), status);
  }
  EXPECT_FALSE(state().current_position().has_value());
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

}  // namespace
}  // namespace kestrelvane
