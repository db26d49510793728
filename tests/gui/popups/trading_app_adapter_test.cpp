/*
 * Checks the adapter through which windows read a trading engine, in three stages: without an
 * engine, with one not yet initialized, and after initialize(). Parts that do not exist yet come
 * back as empty optionals or null pointers. Afterwards the adapter must hand out the engine's own
 * broker, socket and signal engine. A signal console then reads that engine through the adapter.
 */
#include "gui/gui_logging.h"
#include "gui/trading_app_adapter.h"

#include "data/websocket_manager.h"
#include "gui/popups/signal_console.h"
#include "new_main.h"
#include "strategy/trend_detector.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

class TradingAppAdapterTest : public test::TradingAppTest {};

TEST_F(TradingAppAdapterTest, ViewOfARealEngine) {
  TradingAppAdapter none(nullptr);
  EXPECT_FALSE(none.tick_queue_size().has_value());
  EXPECT_FALSE(none.websocket_statistics().has_value());
  EXPECT_EQ(none.signal_engine(), nullptr);
  EXPECT_FALSE(none.risk_summary().has_value());

  auto& engine = make();
  // The window holds the engine the main window owns.
  std::shared_ptr<TradingApp> shared(&engine, [](TradingApp*) {});
  // The shared pointer's deleter does nothing, so dropping the view never destroys the engine, and
  // the engine must outlive the view.
  TradingAppAdapter view(shared);
  EXPECT_EQ(view.signal_engine(), nullptr);  // nothing assembled yet
  EXPECT_FALSE(view.risk_summary().has_value());
  ASSERT_TRUE(engine.initialize());
  EXPECT_EQ(view.tick_queue_size(), 0);
  EXPECT_EQ(view.broker(), engine.broker());
  EXPECT_EQ(view.ws(), engine.ws());
  ASSERT_TRUE(view.websocket_statistics().has_value());
  EXPECT_TRUE(view.websocket_statistics()->contains("message_count"));
  EXPECT_EQ(view.signal_engine(), engine.detector()->signal_engine());
  ASSERT_TRUE(view.risk_summary().has_value());
  EXPECT_EQ((*view.risk_summary())["trades_today"], 0);

  // The console reads the live engine's groups through the view.
  engine.signal_engine()->set_logic("BUY_PUT", "OR");
  SignalResult r;
  r.available = true;
  r.signal_value = "WAIT";
  state().set_option_signal_result(std::make_shared<const SignalResult>(r));
  DynamicSignalDebugPopup console(&view);
  console.refresh();
  EXPECT_TRUE(console.status_label()->text().startsWith("✓  "));
  EXPECT_EQ(console.header_value("STRATEGY")->text(), "Default");
  EXPECT_EQ(console.card("BUY_PUT")->logic_tag()->text(), "OR");
}

}  // namespace
}  // namespace kestrelvane
