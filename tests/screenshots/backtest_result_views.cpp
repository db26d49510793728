// Views of the backtest result widgets: the twelve stat cards before and after
// a run, the equity chart with bands and markers, the painted fallback, and
// the strategy analysis tab with a selected bar.
#include "backtest/gui/analysis_tab.h"
#include "backtest/gui/equity_chart.h"

#include <QGridLayout>

#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// One stat card in both states. The colours are token names such as GREEN, handed to StatCard as
// they stand, not colour codes.
struct CardEntry {
  const char* caption;
  const char* before_color;
  const char* after_text;
  const char* after_color;
};

// The order here is the order on screen. The texts are fixed samples and are not worked out from
// demo_curve or demo_trades, so changing those leaves the cards as they are.
const CardEntry CARDS[] = {
    {"Net P&L", "TEXT_MAIN", "₹+12,480", "GREEN"},        {"Total Trades", "TEXT_MAIN", "23", "TEXT_MAIN"},
    {"Win Rate", "TEXT_MAIN", "56.5%", "GREEN"},          {"Profit Factor", "TEXT_MAIN", "1.84", "GREEN"},
    {"Best Trade", "GREEN", "₹+4,125", "GREEN"},          {"Worst Trade", "RED", "₹-1,890", "RED"},
    {"Avg Net P&L/Trade", "TEXT_MAIN", "₹+543", "GREEN"}, {"Max Drawdown", "YELLOW", "₹-3,260", "YELLOW"},
    {"Sharpe Ratio", "BLUE", "1.37", "GREEN"},            {"Winners", "GREEN", "13", "GREEN"},
    {"Losers", "RED", "10", "RED"},                       {"Data Source", "TEXT_MAIN", "18R / 5S", "YELLOW"},
};

// Lays the table out four cards to a row: entry 5, "Worst Trade", lands in row 5 / 4 = 1, column 5
// % 4 = 1. The twelve entries fill three rows.
std::unique_ptr<QWidget> cards(bool after_run) {
  auto view = std::make_unique<QWidget>();
  view->setStyleSheet(QString("background: %1;").arg(backtest_ui::tok("BG_MAIN")));
  auto* grid = new QGridLayout(view.get());
  int i = 0;
  for (const CardEntry& c : CARDS) {
    // Each card starts with the dash, so the after-run view goes through update_value instead of
    // being built finished. The grid belongs to the view and addWidget makes the view the card's
    // parent, which then deletes it.
    auto* card = new StatCard(c.caption, "—", c.before_color);
    if (after_run) card->update_value(c.after_text, c.after_color);
    grid->addWidget(card, i / 4, i % 4);
    ++i;
  }
  return view;
}

// Start of five-minute bar i: bar 0 is 09:30 and bar 29 is 11:55. The curve, the trades and the
// analysis rows share this clock, which keeps the trade times on points of the curve.
DateTime bar_time(int i) { return DateTime::naive(2025, 1, 6, 9, 30) + std::chrono::minutes(5 * i); }

std::vector<EquityPoint> demo_curve() {
  std::vector<EquityPoint> curve;
  double equity = 100000;
  // One step per point, so the loop bound of 30 must match this list. The first step is 0 to start
  // the curve at exactly 100000; the next points are 100120 and 100060, and the last is 104950.
  const double steps[] = {0, 120, -60, 340, 280, -150, -420, 90, 610, 450, -230, 180, 720, -90, 310,
                          -510, 260, 830, 140, -320, 410, 560, -180, 240, 390, 120, -60, 470, 300, 150};
  for (int i = 0; i < 30; ++i) {
    equity += steps[i];
    curve.push_back({bar_time(i), equity});
  }
  return curve;
}

std::vector<BacktestTrade> demo_trades() {
  std::vector<BacktestTrade> trades;
  // Bar numbers of the entries. Each trade leaves two bars later and before the next one enters;
  // the last leaves at bar 27, still inside the 30 points of demo_curve.
  const int entries[] = {2, 6, 9, 13, 17, 21, 25};
  for (int k = 0; k < 7; ++k) {
    BacktestTrade t;
    t.trade_no = k + 1;
    t.direction = k % 3 == 1 ? "PE" : "CE";
    t.entry_time = bar_time(entries[k]);
    t.exit_time = bar_time(entries[k] + 2);
    // Trades 3 and 6 lose, the other five win. These amounts are not tied to the steps of the
    // curve.
    t.net_pnl = k == 2 || k == 5 ? -420.0 : 610.0;
    t.entry_source = PriceSource::REAL;
    // Synthetic exits fall on trades 2, 3 and 7, two winners and a loser, so both outcomes appear
    // with both price sources. The entries are all real.
    t.exit_source = k == 1 || k == 2 || k == 6 ? PriceSource::SYNTHETIC : PriceSource::REAL;
    trades.push_back(t);
  }
  return trades;
}

// Both chart views get the same data, so their pictures differ by the use_plot choice alone.
std::unique_ptr<QWidget> chart(bool use_plot) {
  auto view = std::make_unique<EquityChart>(nullptr, use_plot);
  view->set_data(demo_curve(), demo_trades());
  return view;
}

// Builds nine bars that walk through a call trade and then a put trade, loads them into the tab
// and opens one row.
std::unique_ptr<QWidget> analysis() {
  auto view = std::make_unique<MultiTimeframeAnalysisTab>();
  std::vector<BarAnalysis> bars;
  const char* names[] = {"WAIT", "BUY_CALL", "HOLD", "HOLD", "EXIT_CALL", "WAIT", "BUY_PUT", "HOLD", "EXIT_PUT"};
  for (int i = 0; i < 9; ++i) {
    auto r = std::make_shared<SignalResult>();
    // Each entry and exit signal peaks on the bar that carries its name: BUY_CALL is 0.72 on bar 1
    // and otherwise climbs from 0.15 to 0.55 on bar 8. HOLD rises to 0.45 on bars 2 and 3 but
    // stays at 0.2 on bar 7.
    r->set_confidence({{"BUY_CALL", i == 1 ? 0.72 : 0.15 + 0.05 * i},
                     {"BUY_PUT", i == 6 ? 0.66 : 0.1},
                     {"EXIT_CALL", i == 4 ? 0.61 : 0.3},
                     {"EXIT_PUT", i == 8 ? 0.64 : 0.05},
                     {"HOLD", i == 2 || i == 3 ? 0.45 : 0.2}});
    // The rules cover a passed and a failed result, one that passes on bar 1 alone, and one
    // without a weight.
    r->set_rule_results({{"BUY_CALL",
                        {{{"rule", "RSI(14) > 55"}, {"result", true}, {"weight", 2.0}},
                         {{"rule", "EMA(9) crosses above EMA(21)"}, {"result", i == 1}, {"weight", 1.5}},
                         {{"rule", "close > VWAP"}, {"result", true}}}},
                       {"HOLD", {{{"rule", "ADX(14) > 20"}, {"result", false}, {"weight", 1.0}}}}});
    r->set_indicator_values({{"rsi_14", {{"last", 58.4 + i}, {"prev", 57.1 + i}}},
                           {"ema_9", {{"last", 22510.25 + 3 * i}, {"prev", 22506.5 + 3 * i}}}});
    bars.push_back({bar_time(i), 22500.0 + 7.5 * i, names[i], r, "5m"});
  }
  // The data goes in before the row is picked, because topLevelItem(1) needs a filled tree. The
  // bars copied under "15m" share their SignalResult with the "5m" ones.
  view->set_analysis_data({{"5m", bars}, {"15m", {bars[0], bars[3]}}});
  view->tree->setCurrentItem(view->tree->topLevelItem(1));
  // Making an item current sends no click signal in Qt, so the row handler is called by hand.
  view->_on_row_clicked(view->tree->topLevelItem(1));
  return view;
}

// These objects are set up before main, when no QApplication exists yet and no widget may be
// built. The lambda puts the building off until the view is asked for.
const ViewRegistration cards_before({"backtest-stat-cards-before-run", [] { return cards(false); }, QSize(900, 330)});
const ViewRegistration cards_after({"backtest-stat-cards-after-run", [] { return cards(true); }, QSize(900, 330)});
const ViewRegistration chart_plot({"backtest-equity-chart", [] { return chart(true); }, QSize(900, 420)});
const ViewRegistration chart_painter({"backtest-equity-painter", [] { return chart(false); }, QSize(900, 420)});
const ViewRegistration analysis_tab({"backtest-analysis-tab", analysis, QSize(1000, 720)});

}  // namespace
}  // namespace kestrelvane::shots
