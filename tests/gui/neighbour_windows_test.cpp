/*
 * Exercises the table of window factories and the objects those factories return. A returned
 * object owns its window: deleting it deletes the window, and when the Qt parent deletes the
 * window first, the object must notice. Engines arrive as an EngineHandle, which pairs the engine
 * with a view; passing a new handle moves a window to the new view and releases the old one. A
 * test may swap the whole table for doubles, so the fixture restores it on teardown.
 */
#include "gui/neighbour_windows.h"
#include "gui/gui_logging.h"
#include "support/trading_app_test.h"

#include <QPointer>
#include <QWidget>

#include "gui/popups/connection_monitor.h"
#include "gui/popups/system_monitor.h"
#include "gui/trading_app_view.h"
#include "strategy/gui/strategy_editor_window.h"
#include "db/db_installer.h"
#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

class NeighbourWindowsTest : public test::PopupTest {
 protected:
  NeighbourWindowsTest() { EXPECT_TRUE(run_startup_check()->ok); }  // the editor reads the strategy store
  // Restoring here also covers a test that stops at a failed ASSERT: a double may capture locals
  // of the test body by reference, and left in the table it would refer to variables that are
  // gone.
  ~NeighbourWindowsTest() override { reset_neighbour_factories(); }
  test::TempDataDir data_dir;
  QWidget parent;
};

TEST_F(NeighbourWindowsTest, EditorRelaysItsSignalsToTheLatestCallbacks) {
  const auto& make = neighbour_factories().strategy_editor;
  ASSERT_TRUE(make);
  auto editor = make(&parent);
  auto* window = qobject_cast<StrategyEditorWindow*>(editor->widget());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->parentWidget(), &parent);

  QStringList seen;
  emit window->strategy_activated("before");  // no callback yet: nothing to call
  editor->on_strategy_activated([&](const QString& slug) { seen << "old:" + slug; });
  // One slot per signal: the second callback takes the place of the first, so old:trend must not
  // appear.
  editor->on_strategy_activated([&](const QString& slug) { seen << "activated:" + slug; });
  editor->on_strategy_saved([&](const QString& slug) { seen << "saved:" + slug; });
  emit window->strategy_activated("trend");
  emit window->strategy_saved("scalp");
  EXPECT_EQ(seen, (QStringList{"activated:trend", "saved:scalp"}));

  QPointer<QWidget> alive(window);
  editor.reset();
  EXPECT_TRUE(alive.isNull());  // the caller's object owns the window
}

TEST_F(NeighbourWindowsTest, MonitorsFollowEachNewEngineAndSurviveTheirParent) {
  struct FakeView : TradingAppView {
    std::optional<long long> tick_queue_size() const override { return 0; }
    std::optional<Json> websocket_statistics() const override { return std::nullopt; }
  };
  auto first = std::make_shared<const FakeView>();
  auto second = std::make_shared<const FakeView>();
  std::weak_ptr<const FakeView> first_gone = first;

  auto connection = neighbour_factories().connection_monitor(EngineHandle{nullptr, first}, &parent);
  auto system = neighbour_factories().system_monitor(EngineHandle{nullptr, first}, &parent);
  auto* connection_popup = qobject_cast<ConnectionMonitorPopup*>(connection->widget());
  auto* system_popup = qobject_cast<SystemMonitorPopup*>(system->widget());
  ASSERT_NE(connection_popup, nullptr);
  ASSERT_NE(system_popup, nullptr);
  EXPECT_EQ(connection_popup->trading_app(), first.get());

  // A weak_ptr does not count as an owner, so first_gone tells whether a monitor still holds the
  // view once the test has dropped its own reference.
  first.reset();
  EXPECT_FALSE(first_gone.expired());  // the monitor still reads it
  connection->set_trading_app(EngineHandle{nullptr, second});
  system->set_trading_app(EngineHandle{nullptr, second});
  EXPECT_TRUE(first_gone.expired());
  EXPECT_EQ(connection_popup->trading_app(), second.get());
  EXPECT_EQ(system_popup->trading_app(), second.get());

  connection->set_trading_app({});
  EXPECT_EQ(connection_popup->trading_app(), nullptr);
  connection->refresh();  // without an engine: nothing to read, nothing fails

  // The window's Qt parent may go first; the owner's object then ends quietly.
  auto owner = std::make_unique<QWidget>();
  auto orphan = neighbour_factories().system_monitor({}, owner.get());
  // Qt deletes child widgets with their parent, so the window dies here. The object must then
  // report null, and its own reset below must not delete the window again.
  owner.reset();
  EXPECT_EQ(orphan->widget(), nullptr);
  orphan.reset();
}

TEST_F(NeighbourWindowsTest, ReplacedFactoriesAndTheNotAvailableBox) {
  NeighbourFactories doubles;
  int built = 0;
  doubles.exit_confirm = [&](QWidget*) {
    ++built;
    return true;
  };
  // The whole table is replaced, not merged: factories that doubles leaves unset become empty, as
  // strategy_editor shows.
  set_neighbour_factories(doubles);
  EXPECT_FALSE(neighbour_factories().strategy_editor);
  ASSERT_TRUE(neighbour_factories().exit_confirm);
  EXPECT_TRUE(neighbour_factories().exit_confirm(&parent));
  EXPECT_EQ(built, 1);

  reset_neighbour_factories();
  EXPECT_TRUE(neighbour_factories().strategy_editor);
  EXPECT_TRUE(neighbour_factories().exit_confirm);  // the real dialog again

  show_not_available(&parent, "📊 Backtester");
  ASSERT_EQ(prompts->shown.size(), 1u);
  EXPECT_EQ(prompts->shown[0].kind, BoxKind::Information);
  EXPECT_EQ(prompts->shown[0].title, "Not Available");
  EXPECT_EQ(prompts->shown[0].text, "📊 Backtester is not part of this build yet.");
}

class EngineHandleTest : public test::TradingAppTest {};

TEST_F(EngineHandleTest, ViewReadsTheEngineItWasMadeFor) {
  // No engine gives an empty handle, with no view over a null pointer.
  EXPECT_FALSE(engine_handle(nullptr).app);
  EXPECT_FALSE(engine_handle(nullptr).view);

  auto engine = std::make_shared<TradingApp>(config, nullptr, nullptr, sleeper);
  const EngineHandle handle = engine_handle(engine);
  ASSERT_EQ(handle.app, engine);
  ASSERT_TRUE(handle.view);
  EXPECT_EQ(handle.view->tick_queue_size(), 0);
  EXPECT_EQ(handle.view->broker(), nullptr);
  EXPECT_EQ(handle.view->websocket_statistics(), std::nullopt);  // no manager before the run
  EXPECT_EQ(handle.view->risk_summary(), std::nullopt);

  // The handle was made before the broker existed, yet its view returns the broker now, so the
  // view asks the engine at the time of the call and keeps no copy from its creation.
  ASSERT_TRUE(engine->create_broker_only());
  EXPECT_EQ(handle.view->broker(), broker);
}

}  // namespace
}  // namespace kestrelvane
