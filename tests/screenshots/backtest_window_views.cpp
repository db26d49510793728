// Views of the backtest window: before a run, after a run on each result tab
// and each settings tab, and the boxes that refuse a run.
#include "backtest/gui/backtest_window.h"

#include <QMessageBox>

#include "gui/theme_manager.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Start of five-minute bar i: bar 0 is 09:30 and bar 59 is 14:25.
DateTime window_bar_time(int i) { return DateTime::naive(2025, 2, 5, 9, 30) + std::chrono::minutes(5 * i); }

// Makes a finished run of 60 bars and eleven trades. The trades, the curve and the dates are
// filled first, then finalize runs on the complete result.
BacktestResultPtr demo_result() {
  auto r = std::make_shared<BacktestResult>();
  r->config.derivative = "NIFTY";
  r->config.lot_size = 65;
  r->config.tp_pct = 0.3;
  r->config.sl_pct = 0.25;
  double equity = 100000;
  for (int i = 0; i < 60; ++i) {
    const int k = i / 5;
    // A trade closes on the last bar of each group of five: bar 4 gives trade 1 and bar 54 gives
    // trade 11. The limit on k leaves the last five bars without a trade, so the curve ends flat.
    if (i % 5 == 4 && k < 11) {
      BacktestTrade t;
      t.trade_no = k + 1;
      t.direction = k % 3 == 1 ? "PE" : "CE";
      // The entry lies three bars before the exit, inside the same group, so trades never overlap.
      // Trade 1 runs from 09:35 to 09:50.
      t.entry_time = window_bar_time(i - 3);
      t.exit_time = window_bar_time(i);
      t.spot_entry = 22480 + 6.5 * i;
      t.spot_exit = t.spot_entry + (k % 4 == 2 ? -18 : 24);
      t.strike = 22500;
      t.option_entry = 112.4 + k;
      // Trades 3, 7 and 11 lose. The same test on k picks the spot move, the option exit and the
      // exit reason, so the three must change together.
      t.option_exit = k % 4 == 2 ? 84.3 : 146.1;
      t.lots = 1;
      t.lot_size = 65;
      // The 65 repeats lot_size for a single lot. Trade 1 makes (146.1 - 112.4) * 65 = 2190.5, or
      // 2110.5 after brokerage; trade 3 loses 1956.5, or 2036.5 with it.
      t.gross_pnl = (t.option_exit - t.option_entry) * 65;
      t.brokerage = 80;
      t.net_pnl = t.gross_pnl - 80;
      t.entry_source = PriceSource::REAL;
      t.exit_source = k == 3 || k == 4 || k == 9 ? PriceSource::SYNTHETIC : PriceSource::REAL;
      t.exit_reason = k % 4 == 2 ? "SL" : "TP";
      t.signal_name = t.direction == "CE" ? "BUY_CALL" : "BUY_PUT";
      equity += t.net_pnl;
      r->trades.push_back(t);
    }
    // Pushed after the trade is added, so the bar of an exit already shows its result. Bars
    // without an exit repeat the last equity, which gives one point per bar.
    r->equity_curve.push_back({window_bar_time(i), equity});
  }
  r->data_start = window_bar_time(0);
  r->data_end = window_bar_time(59);
  r->finalize();
  // The conditional picks one of the two counters and the ++ raises it, so each trade counts once,
  // as synthetic or as real.
  for (const auto& t : r->trades) (EquityChart::_is_synthetic(t) ? r->synthetic_bars : r->real_bars)++;
  return r;
}

// A negative result_tab leaves the window as built, which is the state before a run. The settings
// tab is chosen separately and applies in both states.
std::unique_ptr<BacktestWindow> window(int result_tab, int sidebar_tab) {
  auto w = std::make_unique<BacktestWindow>();
  if (result_tab >= 0) {
    // No run takes place here: the timeframe choice and its label are set by hand, then the finish
    // handler gets the demo result directly. The tab is picked after that, once the results are
    // in.
    w->_selected_analysis_tfs = {"5m"};
    w->_timeframe_info->setText("Analysing timeframes: 5m");
    w->_on_finished(demo_result());
    w->_status_lbl->setText(w->_status_lbl->text());
    w->_tabs->setCurrentIndex(result_tab);
  }
  if (sidebar_tab >= 0) w->settings_sidebar->setCurrentIndex(sidebar_tab);
  return w;
}

// Builds the box without a parent or a window behind it; the refusal itself is not acted out.
std::unique_ptr<QWidget> box(const char* title, const char* text) {
  return make_themed_message_box(nullptr, title, text, QMessageBox::Ok, QMessageBox::Warning);
}

const QSize WINDOW_SIZE(1500, 900);
const ViewRegistration before({"backtest-window-before-run", [] { return window(-1, 0); }, WINDOW_SIZE});
// From here to r5 the result tab and the settings tab move together, so six pictures cover six
// tabs of each. A new tab on either side needs a view of its own.
const ViewRegistration r0({"backtest-window-overview", [] { return window(0, 0); }, WINDOW_SIZE});
const ViewRegistration r1({"backtest-window-trade-log", [] { return window(1, 1); }, WINDOW_SIZE});
const ViewRegistration r2({"backtest-window-analysis", [] { return window(2, 2); }, WINDOW_SIZE});
const ViewRegistration r3({"backtest-window-equity", [] { return window(3, 3); }, WINDOW_SIZE});
const ViewRegistration r4({"backtest-window-debug", [] { return window(4, 4); }, WINDOW_SIZE});
const ViewRegistration r5({"backtest-window-help", [] { return window(5, 5); }, WINDOW_SIZE});
// The texts of these boxes are written out here, so a wording changed elsewhere does not reach
// these pictures.
const ViewRegistration b1({"backtest-box-no-broker",
                           [] {
                             return box("No Broker",
                                        "Trading app / broker not initialised.\n\nPlease connect to a broker first, "
                                        "then open the backtester.");
                           }});
const ViewRegistration b2({"backtest-box-trading-active",
                           [] {
                             return box("Trading Active",
                                        "Stop trading before running a backtest: its history requests would share "
                                        "the broker's request limit with live trading.");
                           }});
const ViewRegistration b3({"backtest-box-empty-strategy",
                           [] {
                             return box("Empty Strategy",
                                        "The selected strategy has no rules. Add rules in the Strategy Editor first.");
                           }});
const ViewRegistration b4({"backtest-box-invalid-dates",
                           [] { return box("Invalid Date Range", "The From date is after the To date."); }});

}  // namespace
}  // namespace kestrelvane::shots
