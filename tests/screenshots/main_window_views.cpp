// Views of the main window: the dashboard (with a position on the state), the
// error window, and the boxes and questions the window asks.
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <QMessageBox>

#include "data/trade_state_manager.h"
#include "db/db_installer.h"
#include "gui/prompter.h"
#include "support/singletons.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

TradingGuiOptions quiet_options() {
  static const bool installed = run_startup_check()->ok;
  (void)installed;
  TradingGuiOptions o;
  o.log_folder = (std::filesystem::temp_directory_path() / "kestrel-shots-logs").string();
  return o;
}

std::unique_ptr<QWidget> dashboard(bool manual) {
  kestrelvane::test::reset_all_singletons();
  auto w = std::make_unique<TradingGUI>(quiet_options());
  auto& s = state_manager().get_state();
  s.set_account_balance(254310.5);
  s.set_derivative_current_price(22513.45);
  s.set_current_position("Call");
  s.set_current_trading_symbol("NIFTY24DEC22500CE");
  s.set_current_buy_price(112.4);
  s.set_current_price(121.9);
  s.set_tp_point(129.25);
  s.set_stop_loss(104.55);
  s.set_current_pnl(712.5);
  w->_market_status = "OPEN";
  if (manual) {
    w->radio_manual->setChecked(true);
    w->app_running = true;
    w->_connection_status = "Connected";
    w->_update_connection_button();
  }
  w->_update_button_states();
  return w;
}

const ViewRegistration idle{{"main-window", [] { return dashboard(false); }, QSize(1400, 850), 1500}};
const ViewRegistration manual{{"main-window-manual-running", [] { return dashboard(true); }, QSize(1400, 850), 1500}};
const ViewRegistration error_window{{"main-window-error", [] {
  kestrelvane::test::reset_all_singletons();
  auto o = quiet_options();
  o.fail_step = "settings";
  return std::make_unique<TradingGUI>(o);
}, QSize(800, 600)}};

std::unique_ptr<QWidget> box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto b = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok);
  b->setTextFormat(Qt::PlainText);
  return b;
}

const ViewRegistration engine_error{{"main-window-engine-error-box", [] {
  return box(QMessageBox::Critical, "Engine Error", "Trading engine crashed:\nTradingThread crashed: boom");
}}};
const ViewRegistration critical_error{{"main-window-critical-error-box", [] {
  return box(QMessageBox::Critical, "Critical Error", "TradingThread crashed: boom");
}}};
const ViewRegistration init_error{{"main-window-init-error-box", [] {
  return box(QMessageBox::Critical, "Init Error",
             "Could not connect to broker:\nHTTP 401: invalid app id\n\nCheck credentials via Settings → Brokerage "
             "Settings.");
}}};
const ViewRegistration mode_box{{"main-window-mode-box", [] {
  return box(QMessageBox::Information, "Mode", "Switch to Manual mode first.");
}}};
const ViewRegistration closed_box{{"main-window-market-closed-box", [] {
  return box(QMessageBox::Warning, "Market Closed", "Cannot place manual orders when market is closed.");
}}};
const ViewRegistration not_available{{"main-window-not-available-box", [] {
  return box(QMessageBox::Information, "Not Available", "📊 Strategy Backtester is not part of this build yet.");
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
