// Views of the candle debug tab (a run's records under a filter, and a candle
// whose record's file has gone) and of the candle detail popup on each of its tabs.
#include "gui/gui_logging.h"
#include <cmath>
#include <filesystem>
#include <fstream>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>

#include "backtest/candle_debug_index.h"
#include "backtest/gui/backtest_candle_debug_tab.h"
#include "backtest/gui/candle_detail_popup.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Builds one five-minute candle from its index alone, so every run gives the same figures. Minutes
// count from 9:00 starting at 15: index 25 gives 15 + 125 = 140, which is 11:20:00. Only the time
// and spot prices are filled in; callers add the decision.
CandleDebugRecord bar(long long index) {
  CandleDebugRecord r;
  r.bar_index = index;
  const int minute = 15 + static_cast<int>(index) * 5;
  r.time = "2025-01-06 " + std::to_string(9 + minute / 60) + ":" + (minute % 60 < 10 ? "0" : "") +
           std::to_string(minute % 60) + ":00";
  // A sine wave on a slow rise moves the close from bar to bar. The fixed offsets below keep each
  // candle valid, with the low under the open, the open under the close and the close under the
  // high.
  const double close = 23510.0 + 14.0 * std::sin(index / 3.0) + index * 1.5;
  r.spot_open = close - 4.25;
  r.spot_high = close + 9.5;
  r.spot_low = close - 11.0;
  r.spot_close = close;
  return r;
}

DebugRule rule(long long index, std::string text, bool passed, double lhs, double rhs, std::string detail,
               double weight = 1.0) {
  DebugRule r;
  r.index = index;
  r.rule = std::move(text);
  r.passed = passed;
  r.weight = weight;
  r.lhs = lhs;
  r.rhs = rhs;
  r.detail = std::move(detail);
  return r;
}

// An evaluated bar holding a call, with two groups and five indicators.
CandleDebugRecord holding_call(long long index) {
  // Only the bar's index, time and spot prices vary with the index. Everything set below is the
  // same for each call, the entry time and bars in trade included.
  CandleDebugRecord r = bar(index);
  r.resolved_signal = "BUY_CALL";
  r.action = "BUY_CALL";
  r.explanation = "BUY_CALL 0.75≥0.60 | RSI_14 > 60 ✓ (64.21) | EMA_9 > EMA_21 ✓ | MACD_hist > 0 ✗";
  r.bt_override = "";
  // The value pairs differ in kind: ema_21 has two equal values, macd_hist has values of opposite
  // sign, and atr_14 leaves its last field empty.
  r.indicators = {{"rsi_14", true, 64.2113, 58.904}, {"ema_9", true, 23541.2, 23538.75},
                  {"ema_21", true, 23528.4, 23528.4}, {"macd_hist", true, -1.25, 0.5},
                  {"atr_14", false, 18.7531, {}}};
  DebugGroup buy_call;
  buy_call.name = "BUY_CALL";
  // Typed in, not computed from the rules: weights 2, 1 and 1 with the first two passing give 3 /
  // 4 = 0.75, over the 0.6 threshold. A changed rule or weight needs this figure and the
  // explanation text above changed by hand.
  buy_call.confidence = 0.75;
  buy_call.threshold = 0.6;
  buy_call.fired = true;
  buy_call.rules = {rule(0, "RSI_14 > 60", true, 64.2113, 60, "64.21 > 60.00 ✓", 2.0),
                    rule(1, "EMA_9 > EMA_21", true, 23541.2, 23528.4, "23541.20 > 23528.40 ✓"),
                    rule(2, "MACD_hist > 0", false, -1.25, 0, "-1.25 > 0.00 ✗")};
  DebugGroup buy_put;
  buy_put.name = "BUY_PUT";
  buy_put.confidence = 0.25;
  buy_put.threshold = 0.6;
  buy_put.rules = {rule(0, "RSI_14 < 40", false, 64.2113, 40, "64.21 < 40.00 ✗"),
                   rule(1, "EMA_9 < EMA_21", false, 23541.2, 23528.4, "23541.20 < 23528.40 ✗")};
  buy_put.rules.back().error = "";
  DebugGroup exit_call;
  exit_call.name = "EXIT_CALL";
  exit_call.confidence = 0.65;
  exit_call.threshold = 0.6;
  exit_call.rules = {rule(0, "RSI_14 > 75", false, 64.2113, 75, "64.21 > 75.00 ✗")};
  r.signal_groups = {buy_call, buy_put, exit_call};
  r.option = DebugOptionBlock{"NIFTY23500CE", 121.4, 128.9, 119.05, 126.35, "synthetic"};
  r.position.current = "CALL";
  r.position.entry_time = "2025-01-06 10:05:00";
  r.position.entry_spot = 23498.6;
  r.position.entry_option = 112.8;
  r.position.strike = 23500;
  r.position.bars_in_trade = 4;
  r.position.buy_price = 112.8;
  r.position.trailing_high = 128.9;
  // These levels follow from the entry: 112.8 * 1.3 = 146.64, 112.8 * 0.8 = 90.24, and the index
  // level is 50 points under the entry spot. The current price equals the option block's 126.35
  // and lies between the two, so neither hit flag is set.
  r.tp_sl.tp_price = 146.64;
  r.tp_sl.sl_price = 90.24;
  r.tp_sl.index_sl_level = 23448.6;
  r.tp_sl.current_option_price = 126.35;
  r.tp_sl.tp_hit = false;
  r.tp_sl.sl_hit = false;
  return r;
}

// Forty records whose branch order decides overlaps: 0 to 13 are warm-up, even multiples of 5 or
// 9; then 18, 27 and 36 are SIDEWAY; 15, 20, 25, 30 and 35 hold a call; the other 18 wait or exit.
std::vector<DebugRecordPtr> run_records() {
  std::vector<DebugRecordPtr> out;
  for (long long i = 0; i < 40; ++i) {
    CandleDebugRecord r = bar(i);
    if (i < 14) {
      r.action = "SKIP";
      r.skip_reason = "WARMUP(" + std::to_string(i + 1) + "/15)";
    } else if (i % 9 == 0) {
      r.action = "SKIP";
      r.skip_reason = "SIDEWAY";
    } else if (i % 5 == 0) {
      // Replaces the whole record, which loses nothing because holding_call starts from the same
      // bar(i).
      r = holding_call(i);
    } else {
      r.resolved_signal = i % 4 == 0 ? "EXIT_CALL" : "WAIT";
      r.action = r.resolved_signal;
      r.explanation = "no group reached its threshold";
      // Reached with a multiple of 3 only at 21, 24, 33 and 39: 24 gets PUT, the odd ones CALL.
      if (i % 3 == 0) r.position.current = i % 2 ? "CALL" : "PUT";
    }
    out.push_back(std::make_shared<const CandleDebugRecord>(std::move(r)));
  }
  return out;
}

// Constructed during static initialisation, before main can create the QApplication that a QWidget
// needs, so the widget is made inside a lambda.
const ViewRegistration tab_view({"backtest-candle-debug-tab",
                                 [] {
                                   auto tab = std::make_unique<CandleDebugTab>();
                                   tab->load(run_records());
                                   tab->skip_filter()->setCurrentText("NONE");
                                   return tab;
                                 },
                                 QSize(1100, 620)});

// The run's file indexed, then gone before a candle is opened: the status line tells.
const ViewRegistration record_gone_view(
    {"backtest-candle-debug-record-gone",
     [] {
       auto tab = std::make_unique<CandleDebugTab>();
       QTemporaryDir folder;
       const std::filesystem::path path =
           std::filesystem::path(folder.path().toStdString()) / "backtest_debug_20250106_153000.json";
       // The unnamed stream is destroyed at the end of this statement, which flushes and closes
       // the file before the index is built from it.
       std::ofstream(path, std::ios::binary) << candle_debug_file_text(run_records(), DateTime::naive(2025, 1, 6, 15, 30));
       auto index = CandleDebugIndex::build(path);
       // The empty pointer is spelled with its type because both returns of the lambda must deduce
       // the same one.
       if (!index) return std::unique_ptr<CandleDebugTab>();
       auto shared = std::make_shared<const CandleDebugIndex>(std::move(*index));
       tab->load(std::make_shared<const std::vector<DebugRecordPtr>>(shared->summaries()), shared);
       // Must come after the index is built, which reads the file, and before the row is opened,
       // which then finds it gone.
       std::filesystem::remove(path);
       tab->_open_detail_for_row(20);
       return tab;
     },
     QSize(1100, 620), 0,
     [](QWidget* view) {
       // The cast is unchecked and relies on the builder above returning a CandleDebugTab.
       return static_cast<CandleDebugTab*>(view)->status_label()->text().startsWith(QStringLiteral("⚠"));
     },
     true});

// The page is a tab position, so reordering the popup's tabs changes what the registrations below
// show. The skipped record is bar 3, whose WARMUP(4/15) matches the index + 1 count in
// run_records.
std::unique_ptr<QWidget> popup_on(int page, bool skipped = false) {
  CandleDebugRecord r = holding_call(25);
  if (skipped) {
    r = bar(3);
    r.action = "SKIP";
    r.skip_reason = "WARMUP(4/15)";
  }
  auto popup = std::make_unique<CandleDetailPopup>(std::make_shared<const CandleDebugRecord>(std::move(r)));
  popup->tabs()->setCurrentIndex(page);
  return popup;
}

const ViewRegistration overview({"candle-detail-overview", [] { return popup_on(0); }});
const ViewRegistration signal_groups({"candle-detail-signals", [] { return popup_on(1); }});
const ViewRegistration indicators({"candle-detail-indicators", [] { return popup_on(2); }});
const ViewRegistration position({"candle-detail-position", [] { return popup_on(3); }});
const ViewRegistration raw_json({"candle-detail-raw-json", [] { return popup_on(4); }});
// Page 1 again, this time with a record that has no signal groups.
const ViewRegistration skipped({"candle-detail-skipped", [] { return popup_on(1, true); }});

}  // namespace
}  // namespace kestrelvane::shots
