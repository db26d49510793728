// The connection monitor: the engine's market-data WebSocket, the broker
// connection and the subscribed market data in one popup, with connection
// statistics and two actions, reconnect the WebSocket and test the broker.
//
// GUI thread only, but the network is never waited on there: the broker's
// liveness check (a profile request at the broker, sharing the order path's
// rate limit) runs on a worker of the popup, one at a time and at most once
// per broker_check_interval_ms while shown, and the row shows the last answer;
// Test Connection and Reconnect run on workers too, their buttons disabled
// (Test reading "Testing...") until the work ends; a failed test names its
// cause: the connection, a time-out, the broker's HTTP status or the token.
// cleanup() and the destructor join the workers.
#pragma once

#include <optional>

#include <QLabel>
#include <QPushButton>

#include "Utils/clock.h"
#include "gui/popups/popup_kit.h"

namespace kestrelvane {

struct ConnectionMonitorSettings {
  int refresh_interval_ms = 2000;
  int broker_check_interval_ms = 10000;
  int reconnect_hold_ms = 3000;  // least time Reconnect stays disabled
  PopupTestHooks hooks;
};

class ConnectionMonitorPopup : public PopupBase {
  Q_OBJECT

 public:
  explicit ConnectionMonitorPopup(const TradingAppView* trading_app = nullptr, QWidget* parent = nullptr,
                                  ConnectionMonitorSettings settings = {});
  ~ConnectionMonitorPopup() override;

  void refresh() override;
  void cleanup() override;
  void _reconnect();
  void _test_connection();
  void _refresh_connection_tab();
  void _refresh_statistics_tab();
  void _update_status_badges();

  // Whether a worker of the popup is still at work.
  bool broker_check_running() const { return broker_worker_.busy(); }
  bool reconnect_running() const { return reconnect_worker_.busy(); }
  bool test_running() const { return test_worker_.busy(); }

  QPushButton* reconnect_btn = nullptr;
  QPushButton* test_btn = nullptr;
  QPushButton* refresh_btn = nullptr;
  StatusBadge* ws_status_badge = nullptr;
  QLabel* ws_status_label = nullptr;
  QLabel* ws_connected_since = nullptr;
  QLabel* ws_last_message = nullptr;
  QLabel* ws_msg_count = nullptr;
  QLabel* ws_reconnects = nullptr;
  QLabel* ws_errors = nullptr;
  StatusBadge* broker_status_badge = nullptr;
  QLabel* broker_status_label = nullptr;
  QLabel* token_expiry_label = nullptr;
  QLabel* last_api_call = nullptr;
  QLabel* rate_limit = nullptr;
  QLabel* symbols_subscribed = nullptr;
  QLabel* active_symbols = nullptr;
  QLabel* option_chain_size = nullptr;
  QLabel* uptime_label = nullptr;
  QLabel* msg_rate = nullptr;
  QLabel* peak_rate = nullptr;
  QLabel* data_received = nullptr;
  QLabel* conn_events = nullptr;
  QLabel* last_disconnect = nullptr;

 protected:
  void _safe_defaults_init() override;
  QTabWidget* _create_modern_tabs() override;
  std::vector<QPushButton*> _create_action_buttons() override;
  void _update_button_styles() override;
  void _apply_state_styles() override;

 private:
  QLabel* add_row(QGridLayout* grid, int row, const QString& label, const QString& initial);
  std::pair<StatusBadge*, QLabel*> add_status_row(QGridLayout* grid, int row);
  void request_broker_check();
  void finish_reconnect();

  ConnectionMonitorSettings settings_;
  double peak_rate_ = 0.0;
  std::optional<Instant> last_broker_check_;
  bool reconnect_hold_over_ = true;
  bool reconnect_work_done_ = true;
  PopupWorker broker_worker_;
  PopupWorker reconnect_worker_;
  PopupWorker test_worker_;
};

}  // namespace kestrelvane
