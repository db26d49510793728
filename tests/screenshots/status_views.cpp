// Views of the status panel, the status bar and the log views.
#include "gui/gui_logging.h"

#include <QVBoxLayout>

#include "data/trade_state_manager.h"
#include "gui/log_views.h"
#include "gui/status_bar.h"
#include "gui/status_panel.h"
#include "gui/theme_manager.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// The day's closed trades as the engine's risk summary gives them: +830, or
// +2,470 holding a quote's estimate that the loss limit counts at -1,300.
struct DaySummary : RiskSummarySource {
  // Picks the summary at each call, so it must be set before the panel's refresh asks for one.
  // With false, pnl_today and day_pnl agree; with true they part.
  bool estimate = false;
  Json get_risk_summary() override {
    return estimate ? Json{{"trades_today", 2}, {"pnl_today", -1300.0}, {"day_pnl", 2470.0}, {"day_pnl_estimate", true}}
                    : Json{{"trades_today", 2}, {"pnl_today", 830.0}, {"day_pnl", 830.0}, {"day_pnl_estimate", false}};
  }
};

// Writes the figures into the shared trade state, takes two snapshots of it and gives the panel
// those as its source. A position is written only when with_position is true and is not cleared
// here otherwise, so panel(false) relies on a state that holds none.
std::unique_ptr<QWidget> panel(bool with_position, bool price_awaited = false, bool estimate = false) {
  auto& s = state_manager().get_state();
  s.set_account_balance(254310.5);
  s.set_derivative_current_price(22513.45);
  if (with_position) {
    // The figures belong together: 121.9 - 112.4 is a gain of 9.5, which is 8.45 % of 112.4 and,
    // over 75 units, 712.5. Change one and the others must follow.
    s.set_current_position("Call");
    s.set_current_trading_symbol("NIFTY24DEC22500CE");
    s.set_current_buy_price(112.4);
    s.set_current_price(121.9);
    s.set_tp_point(129.25);
    s.set_stop_loss(104.55);
    s.set_percentage_change(8.45);
    s.set_current_pnl(712.5);
  }
  auto view = std::make_unique<StatusPanel>();
  auto state = state_manager().get_snapshot();
  auto position = state_manager().get_position_snapshot();
  // Set on the local snapshot and not on the shared state. An open position is shown with HOLD and
  // a signal conflict, no position with BUY_CALL and none.
  position.option_signal = with_position ? "HOLD" : "BUY_CALL";
  position.signal_conflict = with_position;
  // The lambda holds its own copies, so the panel gets the same pair at each call, also after this
  // function has returned.
  view->set_snapshot_source([state, position] { return std::make_pair(state, position); });
  view->set_price_awaited(price_awaited);
  DaySummary day;
  day.estimate = estimate;
  // Comes last, so that this one refresh finds the source and the price flag in place. The summary
  // is a local passed by address: the pointer is good for this call only.
  view->refresh(&day);
  return view;
}

// Answers the bar's two queries with constants, so the bar has figures to show while no trading
// app runs.
struct DemoApp : TradingAppView {
  std::optional<long long> tick_queue_size() const override { return 12; }
  std::optional<Json> websocket_statistics() const override { return Json{{"message_count", 4200}}; }
};

std::unique_ptr<QWidget> bar(bool running) {
  // Static because the bar is given its address and lives on after this function returns; a plain
  // local would leave it with a dangling pointer.
  static DemoApp app;
  auto view = std::make_unique<AppStatusBar>();
  view->set_trading_app(&app);
  if (running) {
    view->update_status({{"status", "Running"},
                         {"processing", true},
                         {"order_pending", true},
                         {"has_position", true},
                         {"connection_status", "Connected"},
                         {"market_status", "OPEN"}},
                        "algo", true);
    // The ticks are made by hand once the status is in place: two for the running bar, one for the
    // stopped one.
    view->tick();
    view->tick();
  } else {
    // Leaves out the processing, order, position and connection keys, so this view also depends on
    // the bar coping with a status that lacks them.
    view->update_status({{"status", "Stopped"}, {"market_status", "CLOSED"}}, "manual", false);
    view->tick();
  }
  return view;
}

// Serves both log widgets: View needs only a default constructor and an append_colored that takes
// the text, the level number and the source.
template <typename View>
std::unique_ptr<QWidget> log_view() {
  auto view = std::make_unique<View>();
  const std::pair<int, const char*> lines[] = {
      {10, "2026-12-15 10:15:00,120 | DEBUG    | data.candle_store:88 | bar closed at 10:15"},
      {20, "2026-12-15 10:15:00,233 | INFO     | core.trading_app:412 | [BUY] NIFTY24DEC22500CE x 75"},
      {30, "2026-12-15 10:15:01,004 | WARNING  | data.websocket_manager:230 | gap of 6 s between ticks"},
      {40, "2026-12-15 10:15:02,517 | ERROR    | trade.executor:301 | [ORDER] rejected: margin"},
      {50, "2026-12-15 10:15:03,990 | CRITICAL | broker.token:77 | token expired"},
  };
  // The loop below picks the source by the position of its line, so this array needs at least as
  // many entries as there are lines, five at present. Add to both together.
  const char* sources[] = {"data.candle_store", "core.trading_app", "data.websocket_manager", "trade.executor",
                           "gui.token_dialog"};
  int i = 0;
  for (const auto& [level, text] : lines) view->append_colored(QString::fromUtf8(text), level, sources[i++]);
  return view;
}

const ViewRegistration panel_empty({"status-panel-no-position", [] { return panel(false); }, QSize(300, 720)});
const ViewRegistration panel_open({"status-panel-position", [] { return panel(true); }, QSize(300, 720)});
// A position taken over at a restart, before its contract's first price.
const ViewRegistration panel_awaited({"status-panel-price-awaited", [] { return panel(true, true); },
                                      QSize(300, 720)});
const ViewRegistration panel_estimate({"status-panel-day-estimate", [] { return panel(false, false, true); },
                                       QSize(300, 720)});
const ViewRegistration bar_running({"status-bar-running", [] { return bar(true); }, QSize(1100, 44)});
const ViewRegistration bar_stopped({"status-bar-stopped", [] { return bar(false); }, QSize(1100, 44)});
// The bar as the main window holds it at its least width (1100 px, PAD_SM
// all round) in its widest density: the clock and the badges whole.
std::unique_ptr<QWidget> relaxed_bar(bool running) {
  // Set before anything is built, because both the padding read below and the bar itself come
  // after it. The density belongs to the shared theme manager, so it is still in force when the
  // view is returned.
  theme_manager().set_density("relaxed");
  auto host = std::make_unique<QWidget>();
  auto* column = new QVBoxLayout(host.get());
  const int pad = (*theme_manager().spacing())["PAD_SM"];
  column->setContentsMargins(pad, pad, pad, pad);
  // release() gives up the pointer because the layout hands the bar to host as its child, and host
  // then deletes it. Keeping the unique_ptr as well would delete the bar twice.
  column->addWidget(bar(running).release());
  return host;
}
// The 20 px over the bare bar's height of 44 leave room for the padding above and below.
const ViewRegistration relaxed_running({"status-bar-relaxed-running", [] { return relaxed_bar(true); },
                                        QSize(1100, 64)});
const ViewRegistration relaxed_stopped({"status-bar-relaxed-stopped", [] { return relaxed_bar(false); },
                                        QSize(1100, 64)});
// The template instance is itself a function that returns the widget, so no lambda is needed
// around it.
const ViewRegistration rich_log({"log-view-rich", log_view<ColoredLogWidget>, QSize(760, 170)});
const ViewRegistration plain_log({"log-view-plain", log_view<ColoredPlainTextWidget>, QSize(760, 170)});

}  // namespace
}  // namespace kestrelvane::shots
