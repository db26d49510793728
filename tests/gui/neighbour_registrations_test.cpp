// The registry makes the real windows: each factory of this build gives its
// window's own class, parented as asked, owned by the returned object, and the
// windows that follow the engine read the one handed over last.
#include "gui/neighbour_windows.h"
#include "gui/gui_logging.h"

#include <QPointer>
#include <QWidget>

#include "backtest/gui/backtest_window.h"
#include "config.h"
#include "db/db_installer.h"
#include "gui/popups/log_viewer.h"
#include "gui/popups/signal_console.h"
#include "gui/popups/stats_widget.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include "gui/trading_app_view.h"
#include "settings/daily_trade_setting.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "strategy/strategy_manager.h"
#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

// Runs the startup check on a temporary data directory before the test body, and puts the factory
// table back afterwards, whether the body passed or stopped early.
class NeighbourRegistrationsTest : public test::PopupTest {
 protected:
  // Members are built before this body runs, so data_dir is already in place for the check.
  // EXPECT, because ASSERT returns from its function and cannot be used in a constructor.
  NeighbourRegistrationsTest() { EXPECT_TRUE(run_startup_check()->ok); }
  ~NeighbourRegistrationsTest() override { reset_neighbour_factories(); }

  // The window is of class W, has the given parent and dies with its owner.
  template <class W, class Owner>
  W* check_owned(std::unique_ptr<Owner>& owner) {
    EXPECT_TRUE(owner);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and the null goes back for the caller to assert on.
    if (!owner) return nullptr;
    // qobject_cast gives null for a widget of another class, which makes this the check on the
    // concrete window type.
    auto* window = qobject_cast<W*>(owner->widget());
    EXPECT_NE(window, nullptr);
    if (window) {
      EXPECT_EQ(window->parentWidget(), &parent);
    }
    return window;
  }
  template <class Owner>
  static void check_dies_with(std::unique_ptr<Owner>& owner) {
    // QPointer turns null once its widget is destroyed. No event loop runs between the reset and
    // the check, so a window merely scheduled for deleteLater would fail here.
    QPointer<QWidget> alive(owner->widget());
    owner.reset();
    EXPECT_TRUE(alive.isNull());
  }

  test::TempDataDir data_dir;
  QWidget parent;
};

// Returns constants; the tests look at its address and at how long it lives.
struct FakeView : TradingAppView {
  std::optional<long long> tick_queue_size() const override { return 0; }
  std::optional<Json> websocket_statistics() const override { return std::nullopt; }
};

TEST_F(NeighbourRegistrationsTest, PopupsAndTheStripAreTheRealWindows) {
  const NeighbourFactories& f = neighbour_factories();

  auto log = f.log_popup(&parent);
  ASSERT_NE(check_owned<LogPopup>(log), nullptr);
  log->append_log("INFO: 10:00:00 | INFO     | test:1 | hello");  // queued for the view, nothing fails
  check_dies_with(log);

  auto stats = f.stats_popup(&parent);
  ASSERT_NE(check_owned<StatsPopup>(stats), nullptr);
  stats->refresh();
  check_dies_with(stats);

  auto daily = std::make_shared<DailyTradeSetting>();
  auto strip = f.daily_pnl(std::make_shared<Config>(), daily, &parent);
  auto* pnl = check_owned<DailyPnLWidget>(strip);
  ASSERT_NE(pnl, nullptr);
  // The amount adds to the realized total and the flag marks a winner: 1250.5 - 200.0 = 1050.5,
  // two trades, one winner.
  strip->on_trade_closed(1250.5, true);
  strip->on_trade_closed(-200.0, false);
  EXPECT_DOUBLE_EQ(pnl->realized(), 1050.5);
  EXPECT_EQ(pnl->trades(), 2);
  EXPECT_EQ(pnl->winners(), 1);
  strip->on_unrealized_update(75.0);
  EXPECT_DOUBLE_EQ(pnl->unrealized(), 75.0);
  strip->reset();
  EXPECT_EQ(pnl->trades(), 0);
  strip->cleanup();
  strip->cleanup();  // twice is safe
  check_dies_with(strip);
}

TEST_F(NeighbourRegistrationsTest, EngineFollowersReadTheLatestEngine) {
  const NeighbourFactories& f = neighbour_factories();
  auto first = std::make_shared<const FakeView>();
  auto second = std::make_shared<const FakeView>();
  std::weak_ptr<const FakeView> first_gone = first;

  auto console = f.signal_debug(EngineHandle{nullptr, first}, &parent);
  auto* console_window = check_owned<DynamicSignalDebugPopup>(console);
  ASSERT_NE(console_window, nullptr);
  EXPECT_EQ(console_window->trading_app(), first.get());

  auto picker = f.strategy_picker(EngineHandle{nullptr, first}, &parent);
  auto* picker_window = check_owned<StrategyPickerSidebar>(picker);
  ASSERT_NE(picker_window, nullptr);
  EXPECT_EQ(picker_window->trading_app(), first.get());

  // The handles passed above were temporaries, so from here on the windows hold the last
  // references to the first view.
  first.reset();
  EXPECT_FALSE(first_gone.expired());  // both still point at it
  // first_gone expires when both windows have let go; one that kept the old view would show up
  // below.
  console->set_trading_app(EngineHandle{nullptr, second});
  picker->set_trading_app(EngineHandle{nullptr, second});
  EXPECT_TRUE(first_gone.expired());
  EXPECT_EQ(console_window->trading_app(), second.get());
  EXPECT_EQ(picker_window->trading_app(), second.get());

  // The picker's two signals reach the latest callbacks.
  QStringList seen;
  // Registering again replaces the earlier callback; if both were kept, an old: entry would appear
  // in seen.
  picker->on_strategy_activated([&](const QString& slug) { seen << "old:" + slug; });
  picker->on_strategy_activated([&](const QString& slug) { seen << "activated:" + slug; });
  picker->on_open_editor_requested([&] { seen << "editor"; });
  emit picker_window->strategy_activated("trend");
  emit picker_window->open_editor_requested();
  EXPECT_EQ(seen, (QStringList{"activated:trend", "editor"}));

  check_dies_with(console);
  check_dies_with(picker);
}

class BacktestRegistrationTest : public test::TradingAppTest {};

TEST_F(BacktestRegistrationTest, BacktestWindowGetsEachEngineAndKeepsTheStrategyStore) {
  ASSERT_TRUE(run_startup_check()->ok);
  QWidget parent;
  // make_shared here is the fixture's own function and builds a real engine; it is not the std
  // template.
  auto engine = make_shared();
  auto strategies = std::make_shared<StrategyManager>();
  std::weak_ptr<StrategyManager> store = strategies;
  auto window = neighbour_factories().backtest_window(engine_handle(engine), strategies, &parent);
  ASSERT_TRUE(window);
  auto* backtest = qobject_cast<BacktestWindow*>(window->widget());
  ASSERT_NE(backtest, nullptr);
  EXPECT_EQ(backtest->trading_app(), engine);
  strategies.reset();
  EXPECT_FALSE(store.expired());  // the window reads it through a plain pointer

  auto next = make_shared();
  window->set_trading_app(engine_handle(next));
  EXPECT_EQ(backtest->trading_app(), next);

  // Dropping the owner must end both the widget and the last reference to the store, so neither
  // outlives it.
  QPointer<QWidget> alive(backtest);
  window.reset();
  EXPECT_TRUE(alive.isNull());
  EXPECT_TRUE(store.expired());
}

}  // namespace
}  // namespace kestrelvane
