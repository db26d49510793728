// Views of the signal console and the log viewer: the console before its
// first refresh and with a full result (a blocker row, a disabled group, the
// raw JSON tab); the log viewer with a line of each level and a trace, paused
// and filtered, a log file while loading and loaded, and its statistics.
#include "gui/gui_logging.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <QCoreApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include "data/trade_state_manager.h"
#include "gui/popups/log_viewer.h"
#include "gui/popups/signal_console.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_cache.h"
#include "support/singletons.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Builds signal console and log viewer popups with made-up data and registers each under a view
// name. The console path resets the trade state, stores a hand-written signal result in it, then
// builds the popup and refreshes it; the start view leaves out the result and the refresh. The
// live log views and the statistics view start from log_popup(), while the file views write a log
// to the temporary folder and open it. The console reads its engine through a raw ConsoleView
// pointer, so the view has to outlive the popup.
class ConsoleView : public TradingAppView {
 public:
  // Zero is a known queue size, unlike the statistics below, which are reported as absent.
  std::optional<long long> tick_queue_size() const override { return 0; }
  std::optional<Json> websocket_statistics() const override { return std::nullopt; }
  std::shared_ptr<DynamicSignalEngine> signal_engine() const override { return engine; }
  std::shared_ptr<DynamicSignalEngine> engine = std::make_shared<DynamicSignalEngine>();
};

// Makes one evaluated rule row. Rows weigh 1.0 unless told otherwise; the MACD row passes 0.5,
// which is what moves the BUY_CALL confidence away from a plain share of rules.
Json entry(const char* rule, bool result, Json lhs, Json rhs, double weight = 1.0) {
  return Json{{"rule", rule}, {"result", result}, {"lhs_value", lhs}, {"rhs_value", rhs}, {"weight", weight}};
}

// The state reference is taken after the reset, so the writes land in the fresh state. The figures
// are typed by hand and must agree with each other: nothing here evaluates a rule.
void fill_signal_state() {
  TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  auto& s = state_manager().get_state();
  SignalResult r;
  r.available = true;
  r.signal = OptionSignal::BUY_CALL;
  r.signal_value = "BUY_CALL";
  r.set_fired({{"BUY_CALL", true}, {"BUY_PUT", false}, {"EXIT_CALL", false}, {"EXIT_PUT", false}, {"HOLD", false}});
  // Both BUY groups use the same readings, so RSI 61.23 passes "> 55.0" and fails "< 45.0". The
  // SUPERTREND row is written out instead of using entry() because it carries an error in place of
  // the two values.
  r.set_rule_results({
      {"BUY_CALL", Json::array({entry("RSI(length=14) > 55.0", true, 61.23, 55.0),
                                entry("CLOSE > EMA(length=21)", true, 25012.5, 24980.25),
                                entry("MACD[SIGNAL] > 0.0 (w=0.5)", false, -1.25, 0.0, 0.5)})},
      {"BUY_PUT", Json::array({entry("RSI(length=14) < 45.0", false, 61.23, 45.0),
                               entry("CLOSE < EMA(length=21)", false, 25012.5, 24980.25),
                               Json{{"rule", "SUPERTREND.DIRECTION == -1"}, {"result", false},
                                    {"error", "indicator window longer than the bars held"}}})},
      {"EXIT_CALL", Json::array()},
      {"EXIT_PUT", Json::array()},
      {"HOLD", Json::array()},
  });
  // BUY_CALL is the passed weight over the total weight: (1.0 + 1.0) / (1.0 + 1.0 + 0.5) = 0.8,
  // above the threshold of 0.6. No BUY_PUT row passed, hence 0.0.
  r.set_confidence({{"BUY_CALL", 0.8}, {"BUY_PUT", 0.0}, {"EXIT_CALL", 0.0}, {"EXIT_PUT", 0.0}, {"HOLD", 0.0}});
  r.threshold = 0.6;
  // The text counts rules (2 of 3) but gives the weighted percentage (80%), so a change to the
  // rows or weights above has to be repeated here.
  r.set_explanation("BUY_CALL: 2/3 rules (80%) | BUY_PUT: blocked by rule 1 | resolved BUY_CALL");
  Json values = Json::object();
  // Keys are made by indicator_side_key() from the full parameter set, including drift and scalar,
  // which the rule text "RSI(length=14)" does not mention. Each "last" repeats the value used in
  // the matching rule row.
  values[indicator_side_key("rsi", Json{{"drift", 1}, {"length", 14}, {"scalar", 100.0}}, 0, nullptr)] = {
      {"last", 61.23}, {"prev", 58.4}};
  values[indicator_side_key("ema", Json{{"length", 21}}, 0, nullptr)] = {{"last", 24980.25}, {"prev", 24975.5}};
  // An indicator with several outputs also names the one it means, here SIGNAL; the RSI and EMA
  // keys pass null instead.
  values[indicator_side_key("macd", Json{{"fast", 12}, {"signal", 9}, {"slow", 26}}, 0, "SIGNAL")] = {
      {"last", -1.25}, {"prev", -0.8}};
  values[indicator_side_key("supertrend", Json{{"drift", 1}, {"length", 7}, {"multiplier", 3.0}}, 0, "DIRECTION")] =
      {{"last", 1.0}, {"prev", 1.0}};
  r.set_indicator_values(values);
  // The state gets its own constant copy, so r must be complete by now: a later change to it would
  // not show.
  s.set_option_signal_result(std::make_shared<const SignalResult>(r));
  s.set_derivative_trend(Json{{"name", "NIFTY"}, {"close", Json::array({24990.5, 25001.0, 25012.5})}});
}

// The engine and the state are prepared before the popup is built, so it never sees them half set.
// The tab is chosen last, after any refresh.
std::unique_ptr<QWidget> console(bool filled, int tab) {
  TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  auto view = std::make_shared<ConsoleView>();
  view->engine->set_enabled("HOLD", false);
  if (filled) fill_signal_state();
  auto popup = std::make_unique<DynamicSignalDebugPopup>(view.get());
  if (filled) popup->refresh();
  popup->tabs()->setCurrentIndex(tab);
  // The empty handler exists for its capture, which shares ownership of the view. QObject emits
  // destroyed from its base destructor, so the view is still there while the popup's own
  // destructor runs.
  QObject::connect(popup.get(), &QObject::destroyed, [view] {});
  return popup;
}

// One sample per level. The traceback is part of the last string, so it arrives in a single
// append_log() call.
const char* kLines[] = {
    "DEBUG: 2026-12-15 10:00:00,101 | DEBUG    | gui.main:40 | [TradingGUI._tick] websocket queue 3",
    "INFO: 2026-12-15 10:00:01,202 | INFO     | trade.executor:88 | [OrderExecutor.place] executor placed 65 units",
    "WARNING: 2026-12-15 10:00:02,303 | WARNING  | trade.risk:51 | [RiskManager.check] risk_manager: 8 of 10 trades",
    "ERROR: 2026-12-15 10:00:03,404 | ERROR    | data.ws:120 | [WebSocketManager.on_close] websocket closed 1006",
    "CRITICAL: 2026-12-15 10:00:04,505 | CRITICAL | app:9 | [TradingApp.run] trading_app stopped\n"
    "Traceback (most recent call last)\n  File \"new_main.py\", line 412, in run\n    self._loop()",
};

// Calls _process_batch() directly after the appends, then runs pending events once, so the lines
// are handled before the popup is handed over.
std::unique_ptr<LogPopup> log_popup() {
  auto p = std::make_unique<LogPopup>();
  for (const char* l : kLines) p->append_log(l);
  p->_process_batch();
  QCoreApplication::processEvents();
  return p;
}

std::unique_ptr<QWidget> log_viewer(int variant) {
  auto p = log_popup();
  if (variant == 1) {
    // Pausing comes before the extra line, so that line arrives at a paused viewer.
    p->pause_button()->setChecked(true);
    p->append_log("INFO: waiting line");
    // The word occurs in two of the five sample lines, the DEBUG and the ERROR one.
    p->filter_box()->setText("websocket");
    // Called last, so the figures are taken with the pause, the extra line and the filter in
    // place.
    p->_update_stats();
  }
  return p;
}

// Writes whole lines until the size is reached, so the file can exceed it by less than one line.
// The name is fixed and the file truncated, so each call replaces the last one's content. The
// stream closes on return, before the caller opens the path.
std::filesystem::path sample_file(std::size_t bytes) {
  auto path = std::filesystem::temp_directory_path() / "kestrel_shot_trading_20261215.log";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  static const char* levels[] = {"DEBUG   ", "INFO    ", "WARNING ", "ERROR   "};
  for (int i = 0; written < bytes; ++i) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "2026-12-15 10:%02d:%02d,%03d | %s | engine.trade:%d | [Src%d.run] record %d\n",
                          (i / 60) % 60, i % 60, i % 1000, levels[i % 4], i % 90, i % 3, i);
    out.write(line, n);
    written += static_cast<std::size_t>(n);
  }
  return path;
}

std::unique_ptr<QWidget> log_file(bool loaded) {
  // 1 MiB when the finished view is wanted, 8 MiB when the load has to be caught under way.
  const auto path = sample_file(loaded ? (1u << 20) : (8u << 20));
  LogViewerSettings s;
  if (!loaded) {
    // Held at its first progress report: the loading line and bar show.
    s.index_gate = [] { QThread::msleep(300); };
  }
  // The settings go in through the constructor, so the gate must be set before this line.
  auto p = std::make_unique<LogPopup>(nullptr, s);
  p->open_file(QString::fromStdString(path.string()));
  if (loaded) {
    // Loading reports back through the event loop, so this thread has to keep running events while
    // it waits. After 400 rounds of at least 10 ms, about 4 seconds, it goes on regardless.
    for (int i = 0; i < 400 && (!p->progress_bar()->isHidden() || p->file_busy()); ++i) {
      QThread::msleep(10);
      QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    p->_update_stats();
  }
  return p;
}

std::unique_ptr<QWidget> log_statistics() {
  auto p = log_popup();
  QDialog* shown = nullptr;
  p->on_statistics_dialog = [&shown](QDialog* d) {
    shown = d;
    // The zero timer fires on the next pass of an event loop, so a dialog run modally closes
    // without a user. With d as context, the timer is dropped if the dialog dies first.
    QTimer::singleShot(0, d, [d] { d->done(0); });
  };
  p->_show_statistics();
  // Rebuild it unrun, kept open for the picture.
  p->on_statistics_dialog = [](QDialog* d) {
    // The unique_ptr below becomes the owner. Deletion on close, or by a parent, would free the
    // dialog a second time, so both are switched off.
    d->setAttribute(Qt::WA_DeleteOnClose, false);
    d->setParent(nullptr);
    QTimer::singleShot(0, d, [d] { d->done(0); });
  };
  p->_show_statistics();
  std::unique_ptr<QWidget> dlg(p->last_statistics_dialog());
  // Ownership is turned round: the dialog now keeps the popup that made it alive until the dialog
  // itself is destroyed.
  QObject::connect(dlg.get(), &QObject::destroyed, [keep = std::shared_ptr<LogPopup>(std::move(p))] {});
  return dlg;
}

// These constants are set up before main() creates the QApplication, so they hand over callables
// and build no widget; render() calls them later.
const ViewRegistration console_start({"signal-console-start", [] { return console(false, 0); }});
const ViewRegistration console_full({"signal-console-result", [] { return console(true, 0); }});
const ViewRegistration console_raw({"signal-console-raw-json", [] { return console(true, 1); }});
const ViewRegistration logs_levels({"log-viewer-levels", [] { return log_viewer(0); }});
const ViewRegistration logs_paused({"log-viewer-paused-filtered", [] { return log_viewer(1); }});
const ViewRegistration logs_loading({"log-viewer-file-loading", [] { return log_file(false); }});
// The empty size leaves the popup at its own size. The 300 ms of settling also keeps this view out
// of a --check run, which skips views that need extra time.
const ViewRegistration logs_loaded({"log-viewer-file-loaded", [] { return log_file(true); }, {}, 300});
const ViewRegistration logs_stats({"log-viewer-statistics", log_statistics, QSize(420, 560)});

}  // namespace
}  // namespace kestrelvane::shots
