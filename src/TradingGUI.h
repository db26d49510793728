// TradingGUI: the application's one main window. It owns the flat settings,
// the five settings models, the strategy store, the engine of the current run
// and its thread, the dashboard (index chart with the button panel, status
// panel, daily P&L strip, status bar), the tray icon and the windows it opens.
//
// Threads: every member runs on the GUI thread. Other threads reach the window
// only through its signals (queued): the feed thread (`_price_updated`), the
// broker, balance and chart workers (`_broker_ready`, `_broker_failed`,
// `_balance_fetched`, `_chart_data_ready`), the engine's close callback
// (`trade_closed`). Workers the window starts are owned, never touch a widget
// and hold the engine by shared_ptr; the price callback and the trade-closed
// wrapper hold only a weak reference to the window.
//
// Failures: every operation catches its own and logs
// "[TradingGUI.<operation>] Failed: <error>"; a failure while the window is
// being built that leaves nothing usable turns it into the error window.
#pragma once

#include <atomic>
#include <deque>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVariantMap>

#include "Utils/value.h"
#include "gui/neighbour_windows.h"

class QAction;
class QCloseEvent;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class QSplitter;
class QSystemTrayIcon;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace kestrelvane {

class AppStatusBar;
class BrokerageSetting;
class Config;
class DailyTradeSetting;
class ProfitStoplossSetting;
class QtLogHandler;
class ReEntrySetting;
class RiskManager;
class SimpleChartWidget;
class StatusPanel;
class StrategyManager;
class TradingApp;
class TradingModeSetting;
class TradingAppView;
class TradingThread;
struct CandleFrame;
struct WindowLink;

// What the window is built with; the defaults are the real program's.
struct TradingGuiOptions {
  // The primary screen's available area; nothing without a screen.
  std::function<std::optional<QRect>()> screen_area;
  // Builds an engine (no network work); default: TradingApp.
  std::function<std::shared_ptr<TradingApp>(std::shared_ptr<Config>, std::shared_ptr<BrokerageSetting>,
                                            std::shared_ptr<TradingModeSetting>)>
      engine_factory;
  // Builds the index chart; default: the web chart panel. May give null (no chart).
  std::function<SimpleChartWidget*(QWidget* parent)> chart_factory;
  // The folder of the daily log file; default "logs" under the working folder.
  std::string log_folder = "logs";
  // Tests: the construction step that throws ("settings", "layout", "tray", …).
  std::string fail_step;
  // The folder of configuration backups; default "backups" under the working folder.
  std::string backup_folder = "backups";
  // Tests: the step that throws: the market check ("market") or a chart fetch step ("start", "fetch", "resample", "seed").
  std::string fault_at;
};

class TradingGUI : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int MAX_BUFFER_SIZE = 5000;
  static constexpr int BUTTON_DEBOUNCE_MS = 200;
  static inline const char* const LOG_FORMAT = "%(asctime)s | %(levelname)-8s | %(name)s:%(lineno)d | %(message)s";

  explicit TradingGUI(TradingGuiOptions options = {});
  ~TradingGUI() override;

  // The size the window asks for from an available area (none: no screen).
  static QSize initial_size(const std::optional<QRect>& available);
  static QSize error_size(const std::optional<QRect>& available);

  void apply_theme(const QString& unused = {});
  void show_normal();
  void _update_button_states();
  void _schedule_button_update();
  void _update_connection_button();
  void _update_mode_display();

  // ---- engine control ----
  void _init_trading_app();
  // Refused while a backtest runs (the two never run at once).
  void _start_app();
  void _stop_app();
  // From Start until the run's thread has ended.
  bool trading_running() const;
  // `option_type` "Call" or "Put".
  void _manual_buy(const QString& option_type);
  void _manual_exit();
  void _on_sidebar_exit();
  void _on_sidebar_modify_sl();
  void _on_sidebar_modify_tp();
  void _open_login_for_token_expiry(const QString& reason = {});
  void _open_login();
  void _reload_broker();
  void _on_broker_ready();
  void _on_broker_failed(const QString& message, bool token_expired);
  void _on_balance_fetched(double balance);
  void _on_thread_started();
  void _on_trading_app_initialized();
  void _on_engine_finished();
  void _on_token_expired(const QString& message);
  void _on_engine_error(const QString& message);
  void _on_engine_notice(const QString& message);
  void _on_position_left_open(const QString& message);
  void _on_rows_not_written(const QString& message);
  void _on_risk_breach(const QString& reason);
  // Workers the window started that have not ended yet.
  int running_workers() const;
  // Waits (bounded) for the window's workers; true when none is left.
  bool wait_for_workers(int timeout_ms);
  bool _is_live_mode() const;
  void _reset_mode_to_paper();
  // True when the stored session token must be renewed (expires within `margin_minutes`).
  bool _check_token_expired(double margin_minutes = 1.0);

  // ---- slots of the window's signals ----
  void _on_status_updated(const QString& text);
  void _on_error_signal(const QString& text);
  void _on_app_state_changed(bool running, const QString& control_mode);
  void _on_log_message(const QString& text);
  void _on_price_tick(const QString& symbol, double price);
  void _on_trade_closed(double pnl, bool is_winner);
  void _on_unrealized_pnl_updated(double pnl);
  void _on_mode_change();

  // ---- timers and refresh ----
  void _tick_fast();
  // The status panel drawn from the last risk summary read for `risk`.
  void _refresh_status_panel(const std::shared_ptr<RiskManager>& risk);
  // Reads `risk`'s summary on a worker (the read may wait on the disk) and
  // hands it back to the panel; one read at a time.
  void _read_risk_summary(const std::shared_ptr<RiskManager>& risk);
  void _tick_chart();
  void _update_app_status();
  void _update_market_status();
  void _check_connection();
  void _on_db_flush_tick();
  void _on_candle_cleanup_tick();
  void _update_trade_history();
  void _update_chart_if_needed();
  void _do_chart_update();
  void _on_chart_data_ready(const QVariantMap& data);
  // A fetch that ended without data: `failure` says why, empty when nothing failed
  // (no broker yet, no bars); the fetch worker queues it.
  void _on_chart_fetch_ended(const QString& failure, bool no_broker = false);
  void _force_chart_refresh();
  void _on_timeframe_changed(int minutes);
  // The chart fetch's work (the fetch worker runs it; tests call it directly).
  void chart_fetch(const std::string& symbol, int minutes, const std::optional<std::string>& broker_type);
  // The map handed to the chart for `bars` at `minutes`.
  static Json chart_data_map(const CandleFrame& bars, int minutes);
  struct TimerEntry {
    const char* name;
    QTimer* TradingGUI::*field;
    int period_ms;
    void (TradingGUI::*handler)();
  };
  static const std::vector<TimerEntry>& timer_table();

  // ---- menus, settings, strategies, backup and close ----
  void _restart_application();
  void _show_log_popup();
  void _show_history_popup();
  void _show_stats_popup();
  void _show_signal_debug_popup();
  void _show_connection_monitor();
  void _show_system_monitor();
  void _show_strategy_picker();
  void _open_strategy_editor();
  void _toggle_theme();
  void _set_density(const QString& value);
  void _close_all_popups();
  void _open_daily();
  void _open_pnl();
  void _on_settings_saved();
  void _open_reentry();
  void _open_brokerage();
  void _open_trading_mode();
  void _backup_config();
  void _restore_config();
  void _clear_cache();
  void _open_backtest();
  void _show_about();
  void _show_documentation();
  void _check_updates();
  void _on_strategy_saved(const QString& slug);
  void _on_strategy_changed(const QString& slug);
  void _apply_active_strategy_deferred();
  // Releases everything without a close event (an owner disposing of the window).
  void cleanup();
  static QString about_text();
  // The backup file's object (secrets protected).
  Json backup_document() const;
  // The groups a backup text restores, fully checked; raises with the reason.
  Json checked_restore(const std::string& text) const;
  // This process's own argument vector, as a restart runs it again.
  static std::vector<std::string> restart_argv();

  // ---- state, for the other parts of the window and for tests ----
  bool _closing = false;
  std::shared_ptr<Config> config;
  std::shared_ptr<BrokerageSetting> brokerage_setting;
  std::shared_ptr<DailyTradeSetting> daily_setting;
  std::shared_ptr<ProfitStoplossSetting> profit_loss_setting;
  std::shared_ptr<ReEntrySetting> reentry_setting;
  std::shared_ptr<TradingModeSetting> trading_mode_setting;
  std::shared_ptr<StrategyManager> strategy_manager;
  bool app_running = false;
  QString trading_mode = QStringLiteral("algo");
  std::shared_ptr<TradingApp> trading_app;
  QPointer<TradingThread> trading_thread;

  std::unique_ptr<LogPopupApi> log_popup;
  std::unique_ptr<TradeHistoryApi> history_popup;
  std::unique_ptr<StatsPopupApi> stats_popup;
  std::unique_ptr<SignalDebugApi> signal_debug_popup;
  std::unique_ptr<ConnectionMonitorApi> connection_monitor_popup;
  std::unique_ptr<SystemMonitorApi> system_monitor_popup;
  std::unique_ptr<StrategyPickerApi> strategy_picker;
  std::unique_ptr<StrategyEditorApi> strategy_editor;
  std::unique_ptr<BacktestWindowApi> _backtest_window;

  SimpleChartWidget* chart_widget = nullptr;
  StatusPanel* status_panel = nullptr;
  std::unique_ptr<DailyPnLApi> daily_pnl_widget;
  AppStatusBar* app_status_bar = nullptr;

  QFrame* btn_panel = nullptr;
  QLabel* mode_label = nullptr;
  QRadioButton* radio_algo = nullptr;
  QRadioButton* radio_manual = nullptr;
  QPushButton* btn_strategy = nullptr;
  QPushButton* btn_start = nullptr;
  QPushButton* btn_stop = nullptr;
  QPushButton* btn_connection = nullptr;
  QWidget* manual_buttons_container = nullptr;
  QPushButton* btn_call = nullptr;
  QPushButton* btn_put = nullptr;
  QPushButton* btn_exit = nullptr;

  QSplitter* _splitter = nullptr;
  QSystemTrayIcon* _system_tray_icon = nullptr;
  QMenu* _tray_menu = nullptr;
  QAction* _theme_action = nullptr;
  QMenu* _density_menu = nullptr;
  std::vector<std::pair<QAction*, QString>> _compact_menu_actions;

  std::deque<QString> _log_buffer;
  std::shared_ptr<QtLogHandler> _log_handler;
  std::string _log_file_path;

  QTimer* timer_fast = nullptr;
  QTimer* timer_chart = nullptr;
  QTimer* timer_app_status = nullptr;
  QTimer* timer_connection_check = nullptr;
  QTimer* timer_market_status = nullptr;
  QTimer* _timer_db_flush = nullptr;
  QTimer* _timer_candle_cleanup = nullptr;
  QTimer* _btn_update_timer = nullptr;

  QString _last_chart_fp;
  std::atomic<bool> _chart_update_pending{false};
  std::atomic<bool> _chart_fetch_blocked{false};
  // The last fetch ended without data: the chart tick's retries run without the
  // loading overlay until data comes or the user asks again.
  bool _chart_fetch_quiet = false;
  bool _chart_fetch_had_no_broker = false;
  QString _chart_failure_shown;
  // Chart fetches the chart check decided on (tests).
  int chart_dispatches_ = 0;
  long long _last_trade_count = 0;
  QString _connection_status = QStringLiteral("Disconnected");
  QString _market_status = QStringLiteral("UNKNOWN");

  // Whether the window was turned into the error window.
  bool is_error_window() const { return error_window_; }
  // How often the enabling rules ran (tests of the debounce).
  int button_update_runs() const { return button_update_runs_; }
  // The status records handed to the status bar, newest last (kept 50).
  const std::deque<Json>& status_records() const { return status_records_; }

 signals:
  void error_occurred(const QString& message);
  void status_updated(const QString& status);
  void app_state_changed(bool running, const QString& control_mode);
  void strategy_changed(const QString& slug);
  void log_message_received(const QString& text);
  void trade_closed(double pnl, bool is_winner);
  void unrealized_pnl_updated(double pnl);
  void _price_updated(const QString& symbol, double price);
  void _chart_data_ready(const QVariantMap& data);
  void _broker_ready();
  void _broker_failed(const QString& message, bool token_expired);
  void _balance_fetched(double balance);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void construct();
  void _load_settings();
  void _apply_active_strategy();
  void _setup_log_handler();
  void _setup_file_logging();
  void _create_menu_bar();
  // The keys the window's texts promise beyond the menus' own.
  void _create_shortcuts();
  void _create_layout();
  QFrame* _create_button_panel();
  void _init_timers();
  void _initialize_infrastructure();
  void _setup_system_tray();
  void _style_tray_menu();
  void _setup_internal_signals();
  void _create_error_window();
  void _start_broker_init(const char* thread_name = "BrokerInitThread");
  // Runs `work` on an owned worker named `name`; it must not touch a widget.
  void start_worker(const std::string& name, std::function<void()> work);
  void join_finished_workers();
  // Each kept window that follows the engine gets the current one.
  void hand_engine_to_kept_windows();
  void install_trade_closed_chain(const std::shared_ptr<TradingApp>& app);
  // Hands the exit of `expected` to the trading thread (one at a time); the
  // outcome comes back through `_on_manual_exit_finished`.
  void run_manual_exit(const ExpectedPosition& expected);
  void _on_manual_exit_finished(bool ok, const QString& status);
  bool manual_exit_running() const;
  void _style_button_panel();
  // The button panel's height for one row, or two with the manual buttons shown.
  void _fit_button_panel();
  // Hands `record` to the status bar with the control mode and `running`.
  void update_status(Json record, bool running);
  // Runs one construction step: a failure is logged and construction goes on.
  template <typename F>
  void step(const char* operation, F&& body);
  void maybe_fail(const char* step_name) const;

  TradingGuiOptions options_;
  QVBoxLayout* central_layout_ = nullptr;
  bool error_window_ = false;
  int button_update_runs_ = 0;
  std::deque<Json> status_records_;
  std::shared_ptr<WindowLink> link_;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool engine_has_run_ = false;

  // Runs a handler's body: a failure is logged as the handler's own.
  template <typename F>
  void guarded(const char* handler, F&& body);
  int chart_minutes() const;
  void connect_menu_actions();
  bool engine_ready_or_say();
  void apply_restore(const Json& groups);
  void stop_timers(bool quiet);
  // Stops a running trading thread, waiting `wait_ms`; one that does not end goes to the thread keeper.
  bool stop_trading_thread(int wait_ms, const char* where);
  std::atomic<bool> _closing_flag_{false};  // `_closing` as the fetch worker reads it
  std::atomic<bool> market_check_in_flight_{false};
  std::atomic<bool> trade_count_in_flight_{false};
  std::atomic<bool> risk_summary_in_flight_{false};
  // The last risk summary a worker read, and the risk manager it is of: a
  // summary of an earlier engine is not shown.
  std::optional<Json> last_risk_summary_;
  std::weak_ptr<RiskManager> last_risk_summary_of_;
  std::pair<const TradingApp*, std::shared_ptr<const TradingAppView>> status_bar_view_;
};

}  // namespace kestrelvane
