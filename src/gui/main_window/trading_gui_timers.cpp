// The main window's periodic work: the timers and their handlers, the chart
// refresh with its background fetch. Handlers run on the GUI thread; anything
// that can wait on the broker or the disk (market status, heartbeat, order
// count, chart data) runs on an owned worker and reports back queued.
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <chrono>
#include <exception>
#include <string>

#include <QJsonDocument>
#include <QMetaObject>
#include <QTimer>

#include "Utils/Utils.h"
#include "Utils/date_time.h"
#include "Utils/errors.h"
#include "Utils/time_utils.h"
#include "broker/brokerage_setting.h"
#include "config.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "data/websocket_manager.h"
#include "db/connector.h"
#include "gui/chart_panel.h"
#include "gui/gui_logging.h"
#include "gui/main_window/trading_gui_guard.h"
#include "gui/post_to.h"
#include "gui/qt_convert.h"
#include "gui/status_bar.h"
#include "gui/status_panel.h"
#include "gui/trading_app_view.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "trade/risk_manager.h"
#include "trading_thread.h"

namespace kestrelvane {

namespace {

const Logger& trading_gui_timers_log() { return trading_gui_logger(); }

// The status panel's "Trades" and "Daily P&L" cards read the engine's risk
// summary through this: the last one a worker read, so the GUI thread never
// waits on the risk manager's read of the day's rows.
class LastRiskSummary : public RiskSummarySource {
 public:
  explicit LastRiskSummary(Json summary) : summary_(std::move(summary)) {}
  Json get_risk_summary() override { return summary_; }

 private:
  Json summary_;
};

// Goes through JSON text, because queued Qt calls carry a QVariantMap. Anything but an object
// comes out as an empty map.
QVariantMap to_variant_map(const Json& data) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(data.dump())).toVariant().toMap();
}

// The way back from the signal's map. Parsing runs with exceptions off, so unreadable text gives a
// discarded value instead of a throw.
Json to_json(const QVariantMap& data) {
  const QByteArray text = QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact);
  return Json::parse(text.toStdString(), nullptr, false);
}

}  // namespace

// One row per timer: its name, the window member that holds it, its period in milliseconds and its
// handler. The table is built once, on first use. A new periodic job needs a row here as well as
// its member and handler.
const std::vector<TradingGUI::TimerEntry>& TradingGUI::timer_table() {
  static const std::vector<TimerEntry> table = {
      {"timer_fast", &TradingGUI::timer_fast, 1000, &TradingGUI::_tick_fast},
      {"timer_chart", &TradingGUI::timer_chart, 5000, &TradingGUI::_tick_chart},
      {"timer_app_status", &TradingGUI::timer_app_status, 500, &TradingGUI::_update_app_status},
      {"timer_connection_check", &TradingGUI::timer_connection_check, 10000, &TradingGUI::_check_connection},
      {"timer_market_status", &TradingGUI::timer_market_status, 2000, &TradingGUI::_update_market_status},
      {"_timer_db_flush", &TradingGUI::_timer_db_flush, 60000, &TradingGUI::_on_db_flush_tick},
      {"_timer_candle_cleanup", &TradingGUI::_timer_candle_cleanup, 3600000, &TradingGUI::_on_candle_cleanup_tick},
  };
  return table;
}

void TradingGUI::_init_timers() {
  for (const TimerEntry& entry : timer_table()) {
    // Parented to the window, so Qt deletes the timers with it and the members only borrow them.
    // No handler can run before its member is set, since ticks wait for the event loop.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, entry.handler);
    timer->start(entry.period_ms);
    this->*entry.field = timer;
  }
  // Asks for the market status soon after start instead of leaving it blank until the first 2000
  // ms tick.
  QTimer::singleShot(100, this, &TradingGUI::_update_market_status);
}

// ---------------------------------------------------------------- fast and status ticks

void TradingGUI::_tick_fast() {
  if (_closing) return;
  guarded("_tick_fast", [&] {
    if (status_panel && status_panel->isVisible()) {
      status_panel->set_price_awaited(trading_app && trading_app->_held_price_awaited());
      const auto risk = trading_app ? trading_app->risk_manager() : nullptr;
      // Draws the last known summary at once, then asks a worker for a newer one. The worker's
      // answer redraws the panel itself when it lands.
      _refresh_status_panel(risk);
      if (risk) _read_risk_summary(risk);
    }
    if (!trading_app) return;
    // A popup may be missing, have no widget yet or be hidden, and refreshing it is worth the work
    // only when none of these holds.
    const auto visible = [](NeighbourWindow* w) { return w && w->widget() && w->widget()->isVisible(); };
    if (visible(stats_popup.get())) stats_popup->refresh();
    if (visible(signal_debug_popup.get())) signal_debug_popup->refresh();
    if (visible(connection_monitor_popup.get())) connection_monitor_popup->refresh();
    _schedule_button_update();
  });
}

void TradingGUI::_refresh_status_panel(const std::shared_ptr<RiskManager>& risk) {
  if (!status_panel) return;
  // The cached figures count only while they belong to the risk manager now in use. After the
  // engine is replaced, lock() gives another pointer or null, and the panel gets no source instead
  // of the old engine's numbers.
  if (risk && last_risk_summary_ && last_risk_summary_of_.lock() == risk) {
    // This source lives on the stack, so the panel must not keep the pointer after refresh()
    // returns.
    LastRiskSummary source(*last_risk_summary_);
    status_panel->refresh(&source);
  } else {
    status_panel->refresh(nullptr);
  }
}

void TradingGUI::_read_risk_summary(const std::shared_ptr<RiskManager>& risk) {
  // One read at a time: exchange() sets the flag and tells whether it was set already. The flag
  // falls only in the posted callback, so ticks that come during a slow read are dropped, not
  // queued up.
  if (risk_summary_in_flight_.exchange(true)) return;
  // The weak pointer lets the risk manager go while the worker has yet to start. Once locked, it
  // stays alive for the whole read; if it is already gone, the fallback summary is sent instead.
  start_worker("RiskSummaryRead", [this, weak = std::weak_ptr<RiskManager>(risk)] {
    Json summary = RiskManager::fallback_summary();
    if (const auto held = weak.lock()) summary = held->get_risk_summary();
    post_to(this, [this, weak, summary = std::move(summary)] {
      risk_summary_in_flight_ = false;
      if (_closing) return;
      last_risk_summary_ = summary;
      // Stored together with the summary, since _refresh_status_panel compares this owner before
      // it shows the figures.
      last_risk_summary_of_ = weak;
      // Looked up again, because the engine may have changed while the read ran.
      const auto risk = trading_app ? trading_app->risk_manager() : nullptr;
      if (status_panel && status_panel->isVisible()) _refresh_status_panel(risk);
    });
  });
}

void TradingGUI::_tick_chart() {
  if (_closing || !trading_app) return;
  guarded("_tick_chart", [&] {
    _update_chart_if_needed();
    _update_trade_history();
  });
}

void TradingGUI::_update_app_status() {
  if (_closing || !trading_app) return;
  guarded("_update_app_status", [&] {
    // The bar takes a raw pointer, so the view is kept in status_bar_view_ beside the engine it
    // was made for. It is rebuilt only when the engine pointer changes, not on each 500 ms tick.
    if (app_status_bar && status_bar_view_.first != trading_app.get()) {
      status_bar_view_ = {trading_app.get(), engine_handle(trading_app).view};
      app_status_bar->set_trading_app(status_bar_view_.second.get());
    }
    const bool thread_running = trading_thread && trading_thread->isRunning();
    const bool running = app_running && thread_running;
    // The thread ended without the window clearing app_running. Clearing it here makes this a
    // single report: on the next tick both are false and the ordinary record goes out.
    if (app_running && !thread_running) {
      trading_gui_timers_log().warning(
          "[TradingGUI._update_app_status] App state inconsistency: app_running=True but thread not running");
      app_running = false;
      update_status(Json{{"status", "Stopped (unexpected)"}}, false);
      return;
    }
    // One snapshot feeds the whole record, so the fields below are not gathered by separate reads
    // of the state.
    const PositionSnapshot snap = state_manager().get_position_snapshot();
    Json record = {
        {"fetching_history", false},
        {"processing", !trading_app->_tick_queue().empty()},
        {"order_pending", snap.order_pending},
        {"has_position", snap.current_position.has_value()},
        {"trade_confirmed", snap.current_trade_confirmed},
        {"last_exit_reason", snap.reason_to_exit ? Json(*snap.reason_to_exit) : Json(nullptr)},
        {"connection_status", _connection_status.toStdString()},
        {"market_status", _market_status.toStdString()},
    };
    // These two keys are present only when the snapshot has a value, so a reader must treat them
    // as optional. The signal below sends 0.0 when there is no P&L.
    if (snap.current_position) record["position_type"] = *snap.current_position;
    if (snap.current_pnl) record["current_pnl"] = *snap.current_pnl;
    emit unrealized_pnl_updated(snap.current_pnl.value_or(0.0));
    update_status(std::move(record), running);
  });
}

// ---------------------------------------------------------------- market and connection

void TradingGUI::_update_market_status() {
  if (_closing) return;
  guarded("_update_market_status", [&] {
    // The engine may ask the broker: never on this thread, and one question at a time.
    if (market_check_in_flight_.exchange(true)) return;
    // The worker holds its own copy of the engine pointer, so a change of trading_app on the GUI
    // thread does not alter which engine is asked.
    start_worker("MarketStatusCheck", [this, app = trading_app] {
      QString status;
      try {
        if (options_.fault_at == "market") throw std::runtime_error("injected market check failure");
        // Without an engine the answer comes from Utils::is_market_open().
        const bool open = app ? app->_check_market_status() : Utils::is_market_open();
        status = open ? QStringLiteral("OPEN") : QStringLiteral("CLOSED");
      } catch (const std::exception& e) {
        trading_gui_timers_log().error("[TradingGUI._update_market_status] Failed: {}", e.what());
        // A failed check still falls through to post_to below. That matters, because only the
        // posted callback lowers the in-flight flag, and without it no later tick would ask again.
        status = QStringLiteral("UNKNOWN");
      }
      post_to(this, [this, status] {
        market_check_in_flight_ = false;
        if (_closing) return;
        _market_status = status;
        if (app_status_bar) app_status_bar->update_market_status(status);
        _update_button_states();
      });
    });
  });
}

void TradingGUI::_check_connection() {
  if (_closing) return;
  guarded("_check_connection", [&] {
    const auto ws = trading_app ? trading_app->ws() : nullptr;
    // _update_app_status puts this stored text in its record, so what it reports is as old as the
    // last check here. No engine or no socket counts as disconnected.
    _connection_status = ws && ws->is_connected() ? QStringLiteral("Connected") : QStringLiteral("Disconnected");
    if (status_panel) status_panel->set_connection_status(_connection_status == QStringLiteral("Connected"));
    _update_connection_button();
  });
}

// ---------------------------------------------------------------- storage ticks

void TradingGUI::_on_db_flush_tick() {
  if (_closing || !trading_app) return;
  guarded("_on_db_flush_tick", [&] {
    const auto session = state_manager().get_position_snapshot().session_id;
    if (!session) return;
    // Taken before the worker starts, so the row tells when the tick happened and not when the
    // database got round to it.
    const std::string seen = ist_now().strftime(DISPLAY_FORMAT);
    // Captures only copies and no window pointer, so the write does not depend on the window. A
    // failure is logged, and the next tick writes a fresh time anyway.
    start_worker("SessionHeartbeat", [id = *session, seen] {
      try {
        get_db()->execute("UPDATE trade_sessions SET last_seen_at = ? WHERE id = ?", {Json(seen), Json(id)});
      } catch (const std::exception& e) {
        trading_gui_timers_log().error("[TradingGUI._on_db_flush_tick] Failed: {}", e.what());
      }
    });
  });
}

void TradingGUI::_on_candle_cleanup_tick() {
  if (_closing) return;
  guarded("_on_candle_cleanup_tick", [&] {
    const int released = candle_store_manager().cleanup_unused(60);
    if (released > 0)
      trading_gui_timers_log().info("[TradingGUI._on_candle_cleanup_tick] Released {} unused CandleStores", released);
  });
}

void TradingGUI::_update_trade_history() {
  if (_closing) return;
  guarded("_update_trade_history", [&] {
    // Keeps a slow database from collecting one waiting query per chart tick.
    if (trade_count_in_flight_.exchange(true)) return;
    const std::string today = ist_now().strftime("%Y-%m-%d");
    start_worker("TradeHistoryCount", [this, today] {
      // Stays at -1 if the query throws, which the callback reads as "unknown" and ignores. A
      // missing row or a value that is not an integer counts as 0.
      long long count = -1;
      try {
        const auto row = get_db()->fetchone("SELECT COUNT(*) AS n FROM orders WHERE date(created_at) = ?", {Json(today)});
        count = row && row->contains("n") && (*row)["n"].is_number_integer() ? (*row)["n"].get<long long>() : 0;
      } catch (const std::exception& e) {
        trading_gui_timers_log().error("[TradingGUI._update_trade_history] Failed: {}", e.what());
      }
      post_to(this, [this, count] {
        trade_count_in_flight_ = false;
        // The reload hangs on the count alone: going from 3 to 4 orders reloads a visible popup,
        // while 4 and again 4 does nothing.
        if (_closing || count < 0 || count == _last_trade_count) return;
        _last_trade_count = count;
        if (history_popup && history_popup->widget() && history_popup->widget()->isVisible()) {
          try {
            history_popup->load_trades();
          } catch (const std::exception&) {
          }
        }
      });
    });
  });
}

// ---------------------------------------------------------------- chart

int TradingGUI::chart_minutes() const { return chart_widget ? chart_widget->get_current_timeframe() : 1; }

// Decides on each chart tick whether a redraw is due. It stands back while an update is pending,
// and also after an expired token, which sets _chart_fetch_blocked in chart_fetch.
// _force_chart_refresh does not come through here, so neither flag holds it up.
void TradingGUI::_update_chart_if_needed() {
  if (_closing || _chart_update_pending || _chart_fetch_blocked) return;
  const std::string symbol = daily_setting ? daily_setting->derivative() : std::string();
  if (symbol.empty()) return;
  try {
    const int minutes = chart_minutes();
    const auto last = candle_store_manager().last_bar_time(symbol);
    // No fingerprint is stored on this path, so an empty store is tried again on each tick once
    // the previous try has ended.
    if (!last) {
      trading_gui_timers_log().debug("[TradingGUI._update_chart_if_needed] No data in CandleStore for {}, scheduling fetch", symbol);
      // Raised before the dispatch, because _do_chart_update and the worker are the ones that
      // lower it.
      _chart_update_pending = true;
      ++chart_dispatches_;
      _do_chart_update();
      return;
    }
    const long long epoch = std::chrono::duration_cast<std::chrono::seconds>(last->time_since_epoch()).count();
    // Fingerprint of what the chart would show. A last bar at 1700000000 with 375 bars at 5
    // minutes gives "1700000000:375:5"; a new bar or another timeframe changes it, while a price
    // move inside the last bar does not.
    const QString fp = QStringLiteral("%1:%2:%3").arg(epoch).arg(candle_store_manager().bar_count(symbol)).arg(minutes);
    if (fp != _last_chart_fp) {
      // Stored at dispatch, so later ticks stay idle until the bars or the timeframe change or
      // _force_chart_refresh clears it.
      _last_chart_fp = fp;
      _chart_update_pending = true;
      ++chart_dispatches_;
      _do_chart_update();
    }
  } catch (const std::exception& e) {
    trading_gui_timers_log().error("[TradingGUI._update_chart_if_needed] Failed: {}", e.what());
    // If the check itself fails, the chart is updated anyway, unless an update is already under
    // way.
    if (!_chart_update_pending) {
      _chart_update_pending = true;
      ++chart_dispatches_;
      _do_chart_update();
    }
  }
}

// Expects _chart_update_pending to be raised by the caller. Each way out that starts no worker
// lowers it again, or the tick would be shut out for good.
void TradingGUI::_do_chart_update() {
  try {
    if (_closing || !chart_widget) {
      _chart_update_pending = false;
      return;
    }
    const std::string symbol = daily_setting ? daily_setting->derivative() : std::string();
    if (symbol.empty()) {
      trading_gui_timers_log().warning("[TradingGUI._do_chart_update] No symbol set for chart");
      _chart_update_pending = false;
      return;
    }
    std::optional<std::string> broker_type;
    if (brokerage_setting) broker_type = brokerage_setting->broker_type();
    const int minutes = chart_minutes();
    // Symbol, timeframe and broker type are read on the GUI thread and passed as copies, so the
    // worker never reads the settings or the chart widget.
    start_worker("ChartFetchThread", [this, symbol, minutes, broker_type] { chart_fetch(symbol, minutes, broker_type); });
    try {
      // Only history still to come from the broker is worth the overlay: bars
      // the store holds are redrawn at once, over a chart that stays in sight.
      // A broker that came since the last try makes this a real fetch again.
      const bool fetching = candle_store_manager().is_empty(symbol);
      // After a fetch that ended without data, retries leave the overlay off. Example: the first
      // try finds no broker and sets both flags; once a broker is there, quiet becomes false and
      // the overlay shows. The worker already runs, but its hide_loading is queued to this thread
      // and so cannot come before this call.
      const bool quiet = _chart_fetch_quiet && !(_chart_fetch_had_no_broker && candle_store_manager().broker());
      if (fetching && !quiet) chart_widget->show_loading();
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    trading_gui_timers_log().error("[TradingGUI._do_chart_update] Failed: {}", e.what());
    _chart_update_pending = false;
  }
}

// Turns the bars into parallel columns, where entry i of each belongs to bar i. Volume is left
// empty when its length differs from the bars, since its entries could not be matched to them.
Json TradingGUI::chart_data_map(const CandleFrame& bars, int minutes) {
  Json data = {{"open", bars.open}, {"high", bars.high}, {"low", bars.low}, {"close", bars.close}};
  data["volume"] = bars.volume.size() == bars.size() ? Json(bars.volume) : Json::array();
  Json stamps = Json::array(), labels = Json::array(), times = Json::array();
  for (const Instant t : bars.time) {
    const DateTime ist = ist_from_instant(t);
    stamps.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    // The last argument depends on the timeframe: true at 15 minutes, false from 60 up.
    labels.push_back(fmt_display(ist, false, minutes < 60));
    times.push_back(fmt_iso(ist));
  }
  data["timestamps"] = std::move(stamps);
  data["time_labels"] = std::move(labels);
  data["datetime"] = std::move(times);
  return data;
}

// Runs on the fetch worker: touches no widget; the window only through queued calls and atomics.
void TradingGUI::chart_fetch(const std::string& symbol, int minutes, const std::optional<std::string>& broker_type) {
  // Every way out without data hands the chart back: a fetch that cannot
  // succeed must not leave it looking as if data were on its way.
  const auto ended = [this](const QString& failure, bool no_broker = false) {
    post_to(this, [this, failure, no_broker] { _on_chart_fetch_ended(failure, no_broker); });
  };
  try {
    // The worker reads this flag, not _closing, which belongs to the GUI thread.
    if (_closing_flag_) {
      _chart_update_pending = false;
      return;
    }
    if (options_.fault_at == "start") throw std::runtime_error("injected fault at start");
    CandleStoreManager& stores = candle_store_manager();
    // Only an empty store goes to the broker. With bars in hand the code goes straight to
    // resampling, so most redraws need no network.
    if (stores.is_empty(symbol)) {
      if (!stores.broker()) {
        trading_gui_timers_log().debug("[ChartFetch] Broker not ready yet for {}, skipping fetch", symbol);
        _chart_update_pending = false;
        // An empty text means there is no error to show. The true flag lets the overlay come back
        // once a broker exists.
        ended({}, true);
        return;
      }
      trading_gui_timers_log().info("[ChartFetch] CandleStore empty for {}, fetching...", symbol);
      if (options_.fault_at == "fetch") throw std::runtime_error("injected fault at fetch");
      const Json fetched = stores.fetch_all(2, {symbol}, broker_type);
      // Success is exactly a true under the symbol; a missing key, another type or false all count
      // as failure.
      if (!fetched.is_object() || !fetched.contains(symbol) || !fetched[symbol].is_boolean() ||
          !fetched[symbol].get<bool>()) {
        trading_gui_timers_log().warning("[ChartFetch] Failed to fetch data for {}", symbol);
        _chart_update_pending = false;
        ended(QStringLiteral("Failed to fetch data for %1").arg(to_qstring(symbol)));
        return;
      }
    }
    if (options_.fault_at == "resample") throw std::runtime_error("injected fault at resample");
    const auto bars = stores.resample(symbol, minutes);
    if (!bars || bars->empty()) {
      trading_gui_timers_log().debug("[ChartFetch] No data available for {} at {}m", symbol, minutes);
      _chart_update_pending = false;
      ended({});
      return;
    }
    // Converted here so that the work on a long history stays off the GUI thread.
    const QVariantMap data = to_variant_map(chart_data_map(*bars, minutes));
    post_to(this, [this, data] { emit _chart_data_ready(data); });
    trading_gui_timers_log().debug("[ChartFetch] Emitted {} bars for {} at {}m", bars->size(), symbol, minutes);
    try {
      if (options_.fault_at == "seed") throw std::runtime_error("injected fault at seed");
      TradeState& state = state_manager().get_state();
      // Seeds the price only while none is known, so a price already received is not overwritten
      // by an older one from history.
      if (state.get_position_snapshot().derivative_current_price <= 0.0) {
        const auto price = stores.get_current_price(symbol);
        if (price && *price > 0.0) {
          state.set_derivative_current_price(*price);
          trading_gui_timers_log().info("[ChartFetch] Seeded derivative_current_price {:.2f} from CandleStore history for {}", *price,
                        symbol);
        }
      }
    } catch (const std::exception& e) {
      trading_gui_timers_log().debug("[ChartFetch] Seeding derivative_current_price failed: {}", e.what());
    }
  } catch (const TokenExpiredError& e) {
    // Stops the chart tick from retrying with a token that cannot work. The two posts below tell
    // the window about the broker and release the chart.
    _chart_fetch_blocked = true;
    trading_gui_timers_log().critical("[ChartFetch] Token expired during chart fetch: {}", e.what());
    const QString text = to_qstring(e.what());
    post_to(this, [this, text] { emit _broker_failed(text, true); });
    ended(text);
  } catch (const std::exception& e) {
    trading_gui_timers_log().error("[ChartFetch] Background fetch failed: {}", e.what());
    ended(to_qstring(e.what()));
  }
  // Reached after success and after both handlers; the early returns above lower the flag
  // themselves.
  _chart_update_pending = false;
}

void TradingGUI::_on_chart_data_ready(const QVariantMap& data) {
  if (_closing || !chart_widget) return;
  guarded("_on_chart_data_ready", [&] {
    // Data arrived, so a later failure may show the overlay and its message again, even with the
    // same text as before.
    _chart_fetch_quiet = false;
    _chart_failure_shown.clear();
    try {
      chart_widget->hide_loading();
    } catch (const std::exception&) {
    }
    chart_widget->update_charts(to_json(data));
  });
}

void TradingGUI::_on_chart_fetch_ended(const QString& failure, bool no_broker) {
  if (_closing || !chart_widget) return;
  guarded("_on_chart_fetch_ended", [&] {
    _chart_fetch_quiet = true;
    _chart_fetch_had_no_broker = no_broker;
    try {
      chart_widget->hide_loading();
    } catch (const std::exception&) {
    }
    // A chart already drawn stays; an empty one says what failed, once, so the
    // tick's retries do not reload the page.
    SpotChartWidget* view = chart_widget->view();
    // Example: with an empty chart, the first "Failed to fetch data" is drawn and remembered; the
    // same text from the next retry returns here. A different text is drawn again.
    if (failure.isEmpty() || !view || !view->core().series().empty() || failure == _chart_failure_shown) return;
    _chart_failure_shown = failure;
    view->core()._show_error_placeholder(failure);
  });
}

void TradingGUI::_force_chart_refresh() {
  if (_closing) return;
  guarded("_force_chart_refresh", [&] {
    trading_gui_timers_log().info("[TradingGUI._force_chart_refresh] Forcing chart refresh");
    // Lowered and raised again so that a refresh starts even while another update is running. With
    // the fingerprint cleared, the next free tick also sees the bars as changed.
    _chart_update_pending = false;
    _last_chart_fp.clear();
    _chart_fetch_quiet = false;
    _chart_failure_shown.clear();
    if (chart_widget) chart_widget->clear_cache();
    _chart_update_pending = true;
    _do_chart_update();
  });
}

// The argument is only logged. The fetch takes its timeframe from the chart widget through
// chart_minutes(), so the widget must hold the new value before this runs.
void TradingGUI::_on_timeframe_changed(int minutes) {
  if (_closing) return;
  guarded("_on_timeframe_changed", [&] {
    trading_gui_timers_log().info("[TradingGUI._on_timeframe_changed] Timeframe changed to {}m", minutes);
    _last_chart_fp.clear();
    _force_chart_refresh();
  });
}

}  // namespace kestrelvane
