// The shutdown's status line tells the day's P&L; where the loss limit counts
// the day otherwise (a gain priced from a quote left out), its figure follows
// under its own name.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db/connector.h"
#include "db/records_crud.h"
#include "support/singletons.h"
#include "support/sold_rows.h"
#include "support/trading_app_test.h"
#include "trading_thread.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::BoughtChild;

// Checks the line that reports the day's P&L at two levels: first the function that words it, over
// a table of figures, then a real trading thread that is started, asked to stop and listened to
// through signal spies. The fixture owns the engine and the thread, and its teardown ends the
// thread before it lets go of the engine. Waiting is done by pumping Qt events with a time bound,
// so a signal that does not come fails the test instead of hanging it.
TEST(DailyPnlStatus, TheDayThenTheLossLimitsOwnViewWhereItDiffers) {
  struct Case {
    const char* name;
    std::optional<double> day;
    // Adds "(quote)" to the day's figure but does not by itself bring in the second one: -300 with
    // a limit view of -300 prints a single amount.
    bool estimate;
    double limit;
    long long trades;
    const char* line;
  };
  const Case cases[] = {
      {"an empty day", 0.0, false, 0.0, 0, "Daily P&L: ₹0.00 | Trades: 0"},
      {"broker prices only", -450.0, false, -450.0, 2, "Daily P&L: ₹-450.00 | Trades: 2"},
      {"a quoted loss counts as it is", -300.0, true, -300.0, 1, "Daily P&L: ₹-300.00 (quote) | Trades: 1"},
      {"a quoted gain left out", 5752.50, true, -8710.0, 2,
       "Daily P&L: ₹5752.50 (quote) | Trades: 2 | Loss limit's P&L: ₹-8710.00 (quoted gains left out)"},
      {"the day's rows unread", std::nullopt, false, -8710.0, 2, "Loss limit's P&L: ₹-8710.00 | Trades: 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daily_pnl_status(c.day, c.estimate, c.limit, c.trades).toStdString(), c.line) << c.name;
  }
}

class ShutdownPnlLine : public test::TradingAppTest {
 protected:
  void TearDown() override {
    // A failed ASSERT leaves the test body with the thread still running, and destroying a running
    // QThread aborts the process. So the engine is stopped and the thread waited for first; the
    // null check covers a test that ended before it made one.
    if (thread) {
      if (auto engine = thread->trading_app()) engine->stop();
      thread->wait();
      thread.reset();
    }
    engine.reset();
    test::TradingAppTest::TearDown();
  }
  template <typename F>
  static bool pump_until(F&& done, std::chrono::milliseconds bound = 20s) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds at once.
    while (!done()) {
      if (timer.elapsed() > bound.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::shared_ptr<TradingApp> engine;
  std::unique_ptr<TradingThread> thread;
};

// A day of +14,462.50 (a sell priced from a quote) and -8,710 at the
// broker's price: the day is +5,752.50, the loss limit counts -8,710.
TEST_F(ShutdownPnlLine, AStopTellsTheDayAndNamesTheLossLimitsView) {
  const long long session = sessions().create("PAPER");
  // Both trades are 130 units from an entry of 100: (211.25 - 100) * 130 = 14,462.50, and (33 -
  // 100) * 130 = -8,710.
  test::write_sold_trade(session, "E-1", {{100.0, 95.0, {{130, 211.25, "QUOTE"}}}});
  test::write_sold_trade(session, "E-2", {{100.0, 95.0, {{130, 33.0}}}});

  engine = make_shared(mode_setting(TradingMode::PAPER));
  thread = std::make_unique<TradingThread>(engine, nullptr, 60000, 2000);
  // The spies are attached before the thread starts, so that nothing it emits early is missed.
  QSignalSpy initialized(thread.get(), &TradingThread::initialized);
  QSignalSpy finished(thread.get(), &TradingThread::run_finished);
  QSignalSpy statuses(thread.get(), &TradingThread::status_update);
  thread->start();
  ASSERT_TRUE(pump_until([&] { return initialized.count() > 0; }));
  thread->request_stop();
  ASSERT_TRUE(pump_until([&] { return finished.count() > 0; }));

  std::vector<std::string> said;
  for (const auto& args : statuses) said.push_back(args.at(0).toString().toStdString());
  const std::string line =
      "Daily P&L: ₹5752.50 (quote) | Trades: 2 | Loss limit's P&L: ₹-8710.00 (quoted gains left out)";
  // Other status texts may come before or after this one, so the line is looked for among them
  // all.
  EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << ::testing::PrintToString(said);
}

}  // namespace
}  // namespace kestrelvane
