// The backtester's own window: strategy and run settings in the sidebar, a
// run on its own thread with progress, and the outcome in six result tabs
// (overview cards, trade log, strategy analysis, equity curve, candle debug
// records, help).
//
// Built once by the main window with its engine, strategy manager and itself
// as parent; closing hides it. A run replays on a trade state of its own, and
// is refused while the trading engine runs (the probe the main window sets);
// the main window in turn refuses to start the engine while a run is on.
//
// GUI thread only; the run's thread reaches it through queued signals. The
// window never destroys a running thread: closing stops the run and waits up
// to 2000 ms, destruction stops it and waits until it ends.
//
// A finished run's analysis and candle-debug records are read on a loader
// thread with their progress shown (Run waits for them): the debug file is
// indexed, not held, and the table shows summaries, a candle's detail being
// read from the file when opened. Closing the window stops a load and gives
// back the memory of the result, its analysis and its records; shown again,
// it tells of the run whose cards it shows, with no load's progress left.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backtest/backtest_analysis.h"
#include "backtest/candle_debug_index.h"
#include "backtest/gui/backtest_candle_debug_tab.h"
#include "backtest/gui/backtest_help_tab.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>

#include "backtest/gui/analysis_tab.h"
#include "backtest/gui/backtest_thread.h"
#include "backtest/gui/backtest_widgets.h"
#include "backtest/gui/equity_chart.h"
#include "backtest/gui/settings_sidebar.h"
#include "gui/popups/popup_kit.h"

namespace kestrelvane {

class TradingApp;
class StrategyManager;

class BacktestWindow : public QMainWindow, protected ThemedMixin {
  Q_OBJECT

 public:
  using ThreadFactory =
      std::function<BacktestThread*(std::shared_ptr<BaseBroker> broker, BacktestConfig config, QObject* parent)>;

  // Any of the three may be empty; without a strategy manager the window
  // keeps one of its own.
  explicit BacktestWindow(std::shared_ptr<TradingApp> trading_app = nullptr,
                          StrategyManager* strategy_manager = nullptr, QWidget* parent = nullptr);
  ~BacktestWindow() override;

  // The main window hands over each engine it builds.
  void set_trading_app(std::shared_ptr<TradingApp> trading_app);
  std::shared_ptr<TradingApp> trading_app() const { return _trading_app; }
  // Asked before every run: whether the trading engine runs now.
  void set_trading_active_probe(std::function<bool()> probe) { _trading_active = std::move(probe); }
  // How each run's thread is made (tests wrap the engine).
  void set_thread_factory(ThreadFactory factory) { _thread_factory = std::move(factory); }
  // Called on the loader after each step of a debug load it shows, with its
  // percent (tests hold the load there).
  void set_load_gate(std::function<void(int percent)> gate) { _load_gate = std::move(gate); }

  void _load_strategies();
  void _refresh_strategy_info();
  void _apply_engine_defaults();
  void _clear_results();
  void _fill_results(const BacktestResult& result);
  // A finished run's analysis and debug records are being read on the side.
  bool loading() const { return _loader.busy() || _load_cancel != nullptr; }
  // What a finished run left that takes memory (its result, analysis and
  // debug records) goes; the cards, the trade log and the curve stay.
  void release_results();

  bool is_running() const;

  // --- members ---
  std::shared_ptr<TradingApp> _trading_app;
  StrategyManager* _strategy_manager = nullptr;
  QPointer<BacktestThread> _thread;
  BacktestResultPtr _result;
  AnalysisData _analysis_data;
  std::vector<std::string> _selected_analysis_tfs;
  std::vector<DebugRecordPtr> _debug_records;

  SettingsSidebar* settings_sidebar = nullptr;
  QTabWidget* _tabs = nullptr;
  std::vector<std::pair<std::string, StatCard*>> _cards;
  QLabel* _timeframe_info = nullptr;
  QLabel* _cfg_summary = nullptr;
  QTableWidget* _trade_table = nullptr;
  EquityChart* _equity_chart = nullptr;
  QLabel* _equity_note = nullptr;
  MultiTimeframeAnalysisTab* _analysis_tab = nullptr;
  CandleDebugTab* _debug_tab = nullptr;
  BacktestHelpTab* _help_tab = nullptr;
  QWidget* _synth_banner = nullptr;
  QLabel* _synth_banner_lbl = nullptr;
  QLabel* _status_lbl = nullptr;
  QProgressBar* _progress = nullptr;
  QPushButton* run_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  backtest_ui::ModernCard* main_card = nullptr;
  QWidget* _title_bar = nullptr;
  QLabel* _title_lbl = nullptr;
  QPushButton* _close_btn = nullptr;
  QSplitter* _splitter = nullptr;
  QWidget* _bottom_bar = nullptr;

  StatCard* card(const std::string& key) const;

 public slots:
  void _on_run();
  void _on_stop();
  void _on_progress(double percent, const QString& message);
  void _on_finished(kestrelvane::BacktestResultPtr result);
  void _on_error(const QString& message);
  void apply_theme(const QString& unused = {});
  // The looks of every widget of the window, set as one sheet on its central widget.
  QString window_sheet() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_layout();
  QWidget* build_overview_tab();
  QWidget* build_trade_log_tab();
  QWidget* build_equity_tab();
  void set_idle();
  void start_thread(BacktestConfig config);

  // The trade log, cards and curve of a result; its analysis is read apart.
  void fill_summary(const BacktestResult& result);
  // Reads the finished run's analysis and debug records on the loader, with
  // progress, then shows them and enables Run again.
  void load_finished_run(BacktestResultPtr result, QString status);

  std::unique_ptr<StrategyManager> _own_strategy_manager;
  std::shared_ptr<const CandleDebugIndex> _debug_index;
  std::shared_ptr<std::atomic<bool>> _load_cancel;  // set while a load runs; true stops it
  std::function<bool()> _trading_active;
  ThreadFactory _thread_factory;
  std::function<void(int percent)> _load_gate;
  // The status line of the finished run whose cards the window shows.
  std::optional<QString> _run_status;
  std::optional<QString> _escaped_error;  // shown by _on_error; its finished result shows no second box
  std::optional<QPoint> _drag_offset;
  PopupWorker _loader;  // last: its answers go before the widgets they touch
};

}  // namespace kestrelvane
