/*
 * Runs a BacktestThread over the fixture's broker and config and checks what it reports when it is
 * stopped, when building its engine throws and when it reaches the end. The tests start the
 * thread, join it through finish() and then read the result carried by run_finished, which holds
 * either trades or an error_msg. Slots connected directly run on the backtest thread, so the data
 * they share with the test is guarded by a mutex.
 */
#include "gui/gui_logging.h"

#include "backtest/gui/backtest_thread.h"

#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "strategy/rule_fixtures.h"
#include "support/backtest_run_fixture.h"

namespace kestrelvane {
namespace {

using ::testing::_;

// Waits (bounded, real time) for the thread to end and its queued signals to arrive.
bool finish(BacktestThread& thread) {
  // False means that the thread still ran after 60 seconds. The tests assert on it, since reading
  // results while the thread is running would be a race.
  const bool ended = thread.wait(60000);
  QCoreApplication::processEvents();
  return ended;
}

class BacktestThreadTest : public test::BacktestRunFixture {};

TEST_F(BacktestThreadTest, StopBeforeStartCancelsWithoutTouchingTheState) {
  state_manager().get_state().set_account_balance(4321.0);
  const auto before = state_manager().get_snapshot().to_json();
  bool built = false;
  // The engine factory runs only if the thread gets as far as building an engine, so the flag
  // shows whether the early stop was noticed before that.
  BacktestThread thread(broker_, config(), nullptr, [&](auto b, auto c) {
    built = true;
    return std::make_shared<BacktestEngine>(b, c);
  });
  QSignalSpy progress(&thread, &BacktestThread::progress);
  QSignalSpy finished(&thread, &BacktestThread::run_finished);
  // The order is the point here: the stop request has to survive start() and still be seen by the
  // run.
  thread.stop();
  thread.start();
  ASSERT_TRUE(finish(thread));
  EXPECT_FALSE(built);
  EXPECT_EQ(progress.count(), 0);
  ASSERT_EQ(finished.count(), 1);
  const auto result = finished[0][0].value<BacktestResultPtr>();
  ASSERT_TRUE(result && result->error_msg);
  EXPECT_EQ(*result->error_msg, "Backtest cancelled before it started.");
  EXPECT_EQ(thread.result(), result);
  EXPECT_EQ(state_manager().get_snapshot().to_json(), before);
}

TEST_F(BacktestThreadTest, FailureOfTheEngineGivesErrorThenTheSameTextFinished) {
  BacktestThread thread(broker_, config(), nullptr,
                        [](auto, auto) -> std::shared_ptr<BacktestEngine> { throw std::runtime_error("no engine"); });
  std::vector<std::string> order;
  std::mutex m;
  // The thread object belongs to the test's thread, so a default connection would queue these
  // slots. Direct ones record the messages as they are emitted, error before finished.
  QObject::connect(&thread, &BacktestThread::error, &thread, [&](const QString& t) {
    std::lock_guard l(m);
    order.push_back("error:" + t.toStdString());
  }, Qt::DirectConnection);
  QObject::connect(&thread, &BacktestThread::run_finished, &thread, [&](BacktestResultPtr r) {
    std::lock_guard l(m);
    order.push_back("finished:" + r->error_msg.value_or("") + ":" + std::to_string(r->trades.size()));
  }, Qt::DirectConnection);
  thread.start();
  ASSERT_TRUE(finish(thread));
  EXPECT_THAT(order, ::testing::ElementsAre("error:no engine", "finished:no engine:0"));
}

TEST_F(BacktestThreadTest, NormalRunReportsFromZeroToHundredAndFinishesOnce) {
  broker_->set_history(test::trend_day());
  BacktestThread thread(broker_, config());
  QSignalSpy progress(&thread, &BacktestThread::progress);
  QSignalSpy finished(&thread, &BacktestThread::run_finished);
  thread.start();
  ASSERT_TRUE(finish(thread));
  ASSERT_GE(progress.count(), 5);
  EXPECT_EQ(progress.first()[0].toDouble(), 0.0);
  EXPECT_EQ(progress.last()[0].toDouble(), 100.0);
  ASSERT_EQ(finished.count(), 1);
  const auto result = finished[0][0].value<BacktestResultPtr>();
  ASSERT_FALSE(result->error_msg) << *result->error_msg;
  EXPECT_GT(result->trades.size(), 0u);
}

TEST_F(BacktestThreadTest, StopWhileTheHistoryIsFetchedEndsAtTheFirstBar) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  ON_CALL(*broker_, get_history_for_timeframe(_, _, _)).WillByDefault([&](const std::string&, const std::string&, int) {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
    // The history is returned whole in spite of the stop, so the cancellation has to come from the
    // replay that follows, not from a failed fetch.
    return std::optional<CandleFrame>(test::trend_day());
  });
  BacktestThread thread(broker_, config());
  QSignalSpy finished(&thread, &BacktestThread::run_finished);
  thread.start();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; }));
  }
  thread.stop();
  {
    std::lock_guard l(m);
    // Set under the lock, so the waiting fetch cannot miss it between testing the flag and going
    // to sleep.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(finish(thread));
  ASSERT_EQ(finished.count(), 1);
  const auto result = finished[0][0].value<BacktestResultPtr>();
  ASSERT_TRUE(result->error_msg);
  EXPECT_EQ(*result->error_msg, "Backtest cancelled by user.");
  EXPECT_TRUE(result->trades.empty());
}

TEST_F(BacktestThreadTest, StopDuringTheReplayEndsBeforeTheNextBar) {
  broker_->set_history(test::trend_day());
  BacktestThread thread(broker_, config());
  QObject::connect(&thread, &BacktestThread::progress, &thread, [&](double, const QString& text) {
    // The slash keeps a text such as "Bar 1000/" from matching. The slot is direct, so stop() is
    // called before the replay can go on to its next bar.
    if (text.startsWith("Bar 100/")) thread.stop();
  }, Qt::DirectConnection);
  QSignalSpy finished(&thread, &BacktestThread::run_finished);
  thread.start();
  ASSERT_TRUE(finish(thread));
  ASSERT_EQ(finished.count(), 1);
  const auto result = finished[0][0].value<BacktestResultPtr>();
  ASSERT_TRUE(result->error_msg);
  EXPECT_EQ(*result->error_msg, "Backtest cancelled by user.");
  // Bar 100 was the last one handled.
  EXPECT_EQ(result->debugger_entries.size(), 101u);
}

}  // namespace
}  // namespace kestrelvane
