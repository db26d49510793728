// Views of the trading dashboard (every tab flat, and with a position near
// its loss limit and signal confidences; the compact tabs) and of the daily
// P&L strip at zero, in profit and in loss.
#include "gui/gui_logging.h"

#include <QTabWidget>

#include <cmath>

#include "config.h"
#include "data/trade_state_manager.h"
#include "gui/popups/stats_widget.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include "support/singletons.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Puts a losing call position into the shared state. The reset comes first because that state
// outlives a view, and values from an earlier one would show up in this picture.
void fill_position() {
  TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  auto& s = state_manager().get_state();
  s.set_current_position("Call");
  s.set_current_trade_confirmed(true);
  s.set_positions_hold(195);
  // Three lots of 65.
  s.set_lot_size(65);
  s.set_current_buy_price(120.5);
  // The numbers around this price agree: (101.25 - 120.5) / 120.5 is -15.98 %, the stop at 96.4 is
  // 20 % below and the target at 144.6 is 20 % above. The P&L is set on its own, at 90 % of the
  // daily loss limit.
  s.set_current_price(101.25);
  s.set_highest_current_price(124.0);
  s.set_current_pnl(-450.0);
  s.set_percentage_change(-15.98);
  s.set_max_daily_loss(-500.0);
  s.set_stop_loss(96.4);
  s.set_tp_point(144.6);
  s.set_current_pcr(1.125);
  s.set_market_trend(1);
  // Two of the three timeframes are bullish, which the summary text below repeats; change both
  // together.
  s.set_mtf_results(Json{{"1", "BULLISH"}, {"5", "BULLISH"}, {"15", "BEARISH"}});
  s.set_use_mtf_filter(true);
  s.set_last_mtf_summary(std::string("1m BULLISH, 5m BULLISH, 15m BEARISH: 2 of 3 agree with BUY_CALL"));
  SignalResult r;
  r.available = true;
  r.signal_value = "BUY_CALL";
  r.signal = OptionSignal::BUY_CALL;
  // BUY_CALL at 0.72 matches the 72% in the explanation. The other values include a plain zero, to
  // show an empty confidence too.
  r.set_confidence({{"BUY_CALL", 0.72}, {"BUY_PUT", 0.41}, {"EXIT_CALL", 0.5}, {"EXIT_PUT", 0.0}, {"HOLD", 0.2}});
  r.set_explanation("BUY_CALL: 3/4 rules (72%) | resolved BUY_CALL");
  s.set_option_signal_result(std::make_shared<const SignalResult>(r));
}

// A morning of three trades for the P&L plot.
std::vector<ExitPnl> sample_exits() {
  // Times are seconds since midnight: 9 * 3600 + 48 * 60 = 35280 is 09:48. The running total goes
  // 1250, -650, 170, so the plot crosses zero twice.
  return {{9 * 3600 + 48 * 60, 1250.0}, {10 * 3600 + 35 * 60, -1900.0}, {11 * 3600 + 20 * 60, 820.0}};
}

// The shared state is filled or reset before the popup is built and refreshed, so the widgets read
// the state meant for this view.
std::unique_ptr<QWidget> dashboard(bool filled, int tab, int width = 0) {
  if (filled) fill_position();
  else TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  StatsSettings settings;
  // Both branches turn into the same plain function pointer type. A lambda with a capture could
  // not, and the conditional would no longer compile.
  settings.today_exits = filled ? sample_exits : [] { return std::vector<ExitPnl>{}; };
  auto popup = std::make_unique<StatsPopup>(nullptr, nullptr, settings);
  popup->refresh();
  popup->stats_widget->tab_widget()->setCurrentIndex(tab);
  // A width of 0 keeps the popup's own size. Otherwise the minimum is lowered first, since
  // resize() cannot go below it.
  if (width > 0) {
    popup->setMinimumSize(width, 600);
    popup->resize(width, 700);
    // Qt holds back the resize event of a hidden widget until it is shown, so the layout switch is
    // called by hand, with 480 for a popup of 560.
    popup->stats_widget->_handle_resize(width - 80);
  }
  return popup;
}

// The argument is the open P&L alone; closed trades are added to match its sign. A profit has 1800
// - 400 = 1400 closed, a loss has 1000 - 4200 = -3200, and zero takes neither branch.
std::unique_ptr<QWidget> strip(double pnl) {
  TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  auto w = std::make_unique<DailyPnLWidget>(std::make_shared<Config>());
  if (pnl > 0) {
    w->on_trade_closed(1800.0, true);
    w->on_trade_closed(-400.0, false);
    w->on_unrealized_update(pnl);
  } else if (pnl < 0) {
    w->on_trade_closed(1000.0, true);
    w->on_trade_closed(-4200.0, false);
    w->on_unrealized_update(pnl);
  }
  return w;
}


const ViewRegistration d0({"dashboard-flat-position", [] { return dashboard(false, 0); }});
const ViewRegistration d1({"dashboard-live-position", [] { return dashboard(true, 0); }});
// The plot reads its day once it is on screen.
const ViewRegistration d2({"dashboard-live-performance", [] { return dashboard(true, 1); }, {}, 0, [](QWidget* w) {
                             // The cast holds because dashboard() returns a StatsPopup as its
                             // QWidget. The refresh is repeated on each check until the curve has
                             // more than two points.
                             auto* popup = static_cast<StatsPopup*>(w);
                             popup->refresh();
                             return popup->stats_widget->pnl_today_plot()->curve().x.size() > 2;
                           }});
const ViewRegistration d3({"dashboard-live-risk", [] { return dashboard(true, 2); }});
// A stored loss limit that could not be read: the gate closed, with its reason.
const ViewRegistration dg({"dashboard-risk-gate-closed", [] {
                             // Built by hand because dashboard() has no way to change the state
                             // between the reset and the popup.
                             TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
                             // Every ordered comparison with NaN is false, so an unread limit
                             // cannot be tested like a number.
                             state_manager().get_state().set_max_daily_loss(std::nan(""));
                             StatsSettings settings;
                             settings.today_exits = [] { return std::vector<ExitPnl>{}; };
                             auto popup = std::make_unique<StatsPopup>(nullptr, nullptr, settings);
                             popup->refresh();
                             popup->stats_widget->tab_widget()->setCurrentIndex(2);
                             return std::unique_ptr<QWidget>(std::move(popup));
                           }});
const ViewRegistration d4({"dashboard-live-market", [] { return dashboard(true, 3); }});
const ViewRegistration d5({"dashboard-live-mtf", [] { return dashboard(true, 4); }});
const ViewRegistration d6({"dashboard-live-signal", [] { return dashboard(true, 5); }});
const ViewRegistration d7({"dashboard-live-advanced", [] { return dashboard(true, 6); }});
const ViewRegistration d8({"dashboard-live-debug", [] { return dashboard(true, 7); }});
// Shows the same tab as the risk view above, at 560 px, so the two layouts can be compared.
const ViewRegistration dc({"dashboard-compact", [] { return dashboard(true, 2, 560); }});
// The strip is wide and low, so its three views give a size of their own.
const ViewRegistration s0({"pnl-strip-zero", [] { return strip(0.0); }, QSize(1200, 110)});
const ViewRegistration s1({"pnl-strip-profit", [] { return strip(250.0); }, QSize(1200, 110)});
const ViewRegistration s2({"pnl-strip-loss", [] { return strip(-300.0); }, QSize(1200, 110)});

}  // namespace
}  // namespace kestrelvane::shots
