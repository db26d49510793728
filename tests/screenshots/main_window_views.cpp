// Views of the main window: the dashboard idle, during a paper run on the fake
// broker (its candles on the chart, a position, the day's P&L), the error
// window, and the boxes and questions the window asks.
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <QMessageBox>
#include <QRadioButton>
#include <QTimer>

#include <chrono>
#include <cmath>

#include "Utils/clock.h"
#include "broker/BrokerFactory.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "gui/chart_panel.h"
#include "gui/chart_widget.h"
#include "gui/neighbour_windows.h"
#include "gui/prompter.h"
#include "gui/status_panel.h"
#include "gui/theme_manager.h"
#include "support/fake_broker.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// A swinging morning of 1-minute index bars from 09:15 India time of today.
CandleFrame swinging_morning(int bars) {
  using namespace std::chrono;
  const long long now = floor<seconds>(now_utc()).time_since_epoch().count();
  const long long ist_midnight = (now + 19800) / 86400 * 86400 - 19800;
  const Instant open = Instant{} + seconds(ist_midnight + 9 * 3600 + 15 * 60);
  CandleFrame f;
  for (int i = 0; i < bars; ++i) {
    const double c = 22500 + 60 * std::sin(i / 9.0) + 25 * std::sin(i / 2.3);
    f.push_back(Candle{open + minutes(i), c - 2, c + 4, c - 6, c, 1000 + 400 * std::abs(std::sin(i / 3.0)),
                       std::nullopt});
  }
  return f;
}

// The fake broker stands in for the configured one: nothing leaves the machine.
std::shared_ptr<test::NiceFakeBroker> fake_broker() {
  static const auto broker = [] {
    auto b = std::make_shared<test::NiceFakeBroker>();
    b->set_history(swinging_morning(150));
    b->set_price("NIFTY50", 22513.45);
    b->set_balance(254310.5);
    return b;
  }();
  // A fresh data folder configures no broker: the factory's default is built.
  BrokerFactory::register_broker(BrokerType::FYERS, [](TradeState*, std::shared_ptr<BrokerageSetting>)
                                                           -> std::shared_ptr<BaseBroker> { return broker; });
  return broker;
}

TradingGuiOptions quiet_options() {
  TradingGuiOptions o;
  o.log_folder = (std::filesystem::temp_directory_path() / "kestrel-shots-logs").string();
  o.chart_factory = [](QWidget* parent) {
    auto* chart = new SimpleChartWidget(parent, KESTREL_PLOTLY_DIR);
    chart->set_frame_source([](const std::string&, int) -> std::optional<CandleFrame> { return swinging_morning(150); });
    if (auto* view = chart->findChild<SpotChartWidget*>()) {
      QObject::connect(view, &QWebEngineView::loadFinished, view, [view](bool ok) {
        if (ok) view->setProperty("kv_loaded", view->pages_shown());
      });
    }
    return chart;
  };
  return o;
}

std::unique_ptr<QWidget> dashboard(bool running) {
  fake_broker();
  // The window's store holds the bars its chart draws: the chart tick finds
  // its history there, as in a session that has loaded it, rather than
  // fetching it again over the drawn chart.
  candle_store_manager().create_from_dataframe("NIFTY50", swinging_morning(150));
  auto w = std::make_unique<TradingGUI>(quiet_options());
  auto& s = state_manager().get_state();
  s.set_account_balance(254310.5);
  s.set_derivative("NIFTY50");
  s.set_derivative_current_price(22513.45);
  w->_market_status = "OPEN";
  if (running) {
    s.set_current_position("Call");
    s.set_current_trading_symbol("NIFTY24DEC22500CE");
    s.set_positions_hold(75);
    s.set_current_buy_price(112.4);
    s.set_current_price(121.9);
    s.set_tp_point(129.25);
    s.set_stop_loss(104.55);
    s.set_current_pnl(712.5);
    s.set_percentage_change(8.45);
    w->radio_manual->setChecked(true);
    w->app_running = true;
    // No trading thread runs under the view: the status check would call the
    // run stopped unexpectedly and show that instead of the run.
    w->timer_app_status->stop();
    w->_connection_status = "Connected";
    w->_update_connection_button();
    w->_on_price_tick("NIFTY50", 22513.45);
    w->status_panel->set_connection_status(true);
    w->status_panel->update_market_status();
    // The day's closed trades as the strip below shows them: +1,250 and -420.
    struct DaySummary : RiskSummarySource {
      Json get_risk_summary() override {
        return {{"trades_today", 2}, {"pnl_today", 830.0}, {"day_pnl", 830.0}, {"day_pnl_estimate", false}};
      }
    } day;
    w->status_panel->refresh(&day);
    emit w->status_updated("Trading engine running");
    if (w->daily_pnl_widget) {
      w->daily_pnl_widget->reset();
      w->daily_pnl_widget->on_trade_closed(1250.0, true);
      w->daily_pnl_widget->on_trade_closed(-420.0, false);
      w->daily_pnl_widget->on_unrealized_update(712.5);
    }
  }
  w->_update_button_states();
  return w;
}

// The chart page inside the window has finished the load of its last page,
// and no fetch is on its way.
bool chart_loaded(QWidget* w) {
  auto* view = w->findChild<SpotChartWidget*>();
  const auto* panel = w->findChild<SimpleChartWidget*>();
  const bool fetching = panel && panel->overlay() && !panel->overlay()->isHidden();
  return view == nullptr || (view->pages_shown() > 0 && !view->core().update_pending() && !fetching &&
                             view->property("kv_loaded").toInt() == view->pages_shown());
}

const ViewRegistration idle{{"main-window", [] { return dashboard(false); }, {}, 2500, chart_loaded}};
// On screen while the theme changes away and back: the restyle of shown windows.
const ViewRegistration switched{{"main-window-theme-switched", [] {
  auto w = dashboard(false);
  w->show();
  const QString theme = theme_manager().current_theme();
  theme_manager().toggle();
  theme_manager().set_theme(theme);
  return w;
}, {}, 2500, chart_loaded}};
// In its widest density, also rendered at its least size (1100 px): the
// status bar's clock and badges whole.
const ViewRegistration relaxed{{"main-window-relaxed", [] {
  theme_manager().set_density("relaxed");
  theme_manager().save_preference();
  return dashboard(true);
}, {}, 2500, chart_loaded}};
const ViewRegistration paper_run{
    {"main-window-paper-run", [] { return dashboard(true); }, {}, 2500, chart_loaded}};
const ViewRegistration error_window{{"main-window-error", [] {
  auto o = quiet_options();
  o.fail_step = "settings";
  return std::make_unique<TradingGUI>(o);
}}};
std::unique_ptr<QWidget> window_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto b = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok);
  b->setTextFormat(Qt::PlainText);
  return b;
}

const ViewRegistration engine_error{{"main-window-engine-error-box", [] {
  return window_box(QMessageBox::Critical, "Engine Error", "Trading engine crashed:\nTradingThread crashed: boom");
}}};
const ViewRegistration critical_error{{"main-window-critical-error-box", [] {
  return window_box(QMessageBox::Critical, "Critical Error", "TradingThread crashed: boom");
}}};
const ViewRegistration init_error{{"main-window-init-error-box", [] {
  return window_box(QMessageBox::Critical, "Init Error",
             "Could not connect to broker:\nHTTP 401: invalid app id\n\nCheck credentials via Settings → Brokerage "
             "Settings.");
}}};
const ViewRegistration mode_box{{"main-window-mode-box", [] {
  return window_box(QMessageBox::Information, "Mode", "Switch to Manual mode first.");
}}};
const ViewRegistration closed_box{{"main-window-market-closed-box", [] {
  return window_box(QMessageBox::Warning, "Market Closed", "Cannot place manual orders when market is closed.");
}}};
const ViewRegistration backtest_running{{"main-window-backtest-running-box", [] {
  return window_box(QMessageBox::Warning, "Backtest Running",
             "A backtest is running in the Strategy Backtester.\n\nStop it or let it finish, then start the trading "
             "engine.");
}}};
const ViewRegistration closed_question{{"main-window-market-closed-question", [] {
  return std::unique_ptr<QWidget>(make_question_box(
      nullptr, "Market Closed",
      "The market is currently closed.\n\nThe trading engine can still start but will wait for market open.\nDo you "
      "want to continue?"));
}}};
const ViewRegistration token_question{{"main-window-token-expired-question", [] {
  return std::unique_ptr<QWidget>(
      make_question_box(nullptr, "Token Expired", "Your token appears to be expired. Would you like to login now?"));
}}};

}  // namespace
}  // namespace kestrelvane::shots
