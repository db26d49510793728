// The main window with everything a trader opens: the theme and the density
// switched with every View-menu window and the backtest window (after a run)
// open, shown or closed again; and the CPU an idle main window burns while
// its chart waits for data.
//
// The idle figure needs the web chart on a real display: scripts/idle-cpu.sh
// runs it under a virtual X display; offscreen it reports that it was skipped.
#include "gui/gui_logging.h"
#include "TradingGUI.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include "backtest/backtest_engine.h"
#include "backtest/gui/backtest_window.h"
#include "broker/BrokerFactory.h"
#include "data/candle_store_manager.h"
#include "db/db_installer.h"
#include "gui/chart_panel.h"
#include "gui/neighbour_windows.h"
#include "gui/prompter.h"
#include "gui/theme_manager.h"
#include "support/backtest_run_fixture.h"
#include "support/fake_broker.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

// Runs the event loop until `done` or the bound.
template <typename F>
bool pump_until(F&& done, int bound_ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > bound_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void run_events_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// A fresh data folder and settings store, the fake broker standing in for the
// configured one, boxes answered at once.
struct Desk {
  test::TempDataDir data;
  test::SettingsSandbox settings;
  std::shared_ptr<test::NiceFakeBroker> broker = std::make_shared<test::NiceFakeBroker>();
  Desk() {
    test::reset_all_singletons();
    (void)run_startup_check();
    broker->set_history(test::trend_day());
    broker->set_price("NIFTY50", 22513.45);
    broker->set_balance(254310.5);
    auto b = broker;
    BrokerFactory::register_broker(BrokerType::FYERS, [b](TradeState*, std::shared_ptr<BrokerageSetting>)
                                                           -> std::shared_ptr<BaseBroker> { return b; });
    set_prompter(std::make_shared<ScriptedPrompter>());
    reset_neighbour_factories();
  }
  ~Desk() {
    set_prompter(nullptr);
    test::reset_all_singletons();
  }
};

TradingGuiOptions options(const Desk& desk, bool with_chart) {
  TradingGuiOptions o;
  o.log_folder = (desk.data.path() / "logs").string();
  o.backup_folder = (desk.data.path() / "backups").string();
  if (!with_chart) o.chart_factory = [](QWidget*) { return nullptr; };
  else o.chart_factory = [](QWidget* parent) { return new SimpleChartWidget(parent, KESTREL_PLOTLY_DIR); };
  return o;
}

// One day's backtest of the rising-close strategy over the fake broker's history.
BacktestResultPtr one_run(const Desk& desk) {
  BacktestConfig c;
  c.start_date = DateTime::naive(2025, 2, 5);
  c.end_date = DateTime::naive(2025, 2, 5, 23, 59, 59);
  c.signal_engine_cfg = test::rising_close_strategy();
  c.execution_interval_minutes = 1;
  c.use_vix = false;
  c.debug_candles = true;
  c.debug_output_path = (desk.data.path() / "debug.json").string();
  BacktestEngine engine(desk.broker, c);
  auto result = std::make_shared<BacktestResult>(engine.run());
  candle_store_manager().reset();
  return result;
}

// Every View-menu window and the backtest window, after one run; closed again
// (kept, as the main window keeps them) unless `shown`.
void open_everything(TradingGUI& w, const Desk& desk, bool shown) {
  w.resize(1400, 850);
  w.show();
  pump_until([&] { return w.trading_app != nullptr; });
  w._show_log_popup();
  w._show_history_popup();
  w._show_stats_popup();
  w._show_signal_debug_popup();
  w._show_connection_monitor();
  w._show_system_monitor();
  w._open_backtest();
  if (auto* bt = w._backtest_window ? qobject_cast<BacktestWindow*>(w._backtest_window->widget()) : nullptr) {
    bt->_on_finished(one_run(desk));
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  if (!shown) {
    for (QWidget* kept : {w.log_popup ? w.log_popup->widget() : nullptr,
                          w.history_popup ? w.history_popup->widget() : nullptr,
                          w.stats_popup ? w.stats_popup->widget() : nullptr,
                          w.signal_debug_popup ? w.signal_debug_popup->widget() : nullptr,
                          w.connection_monitor_popup ? w.connection_monitor_popup->widget() : nullptr,
                          w.system_monitor_popup ? w.system_monitor_popup->widget() : nullptr,
                          w._backtest_window ? w._backtest_window->widget() : nullptr}) {
      if (kept) kept->hide();
    }
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

std::size_t widget_count() { return static_cast<std::size_t>(QApplication::allWidgets().size()); }

// Arg: 1 every window shown, 0 opened once and closed again.
void BM_ThemeChangeEveryWindowOpen(benchmark::State& st) {
  Desk desk;
  TradingGUI w(options(desk, false));
  open_everything(w, desk, st.range(0) == 1);
  for (auto _ : st) {
    w._toggle_theme();
    // What the user waits for: the change and the event loop's turn after it.
    QCoreApplication::processEvents();
  }
  st.counters["widgets"] = static_cast<double>(widget_count());
}
BENCHMARK(BM_ThemeChangeEveryWindowOpen)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_DensityChangeEveryWindowOpen(benchmark::State& st) {
  Desk desk;
  TradingGUI w(options(desk, false));
  open_everything(w, desk, true);
  const QString order[] = {"compact", "relaxed", "normal"};
  int i = 0;
  for (auto _ : st) {
    w._set_density(order[i++ % 3]);
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_DensityChangeEveryWindowOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// A window opened after theme changes: what the deferred restyle costs it.
void BM_ShowKeptWindowAfterThemeChange(benchmark::State& st) {
  Desk desk;
  TradingGUI w(options(desk, false));
  open_everything(w, desk, false);
  for (auto _ : st) {
    st.PauseTiming();
    w._toggle_theme();
    QCoreApplication::processEvents();
    st.ResumeTiming();
    w._open_backtest();
    QCoreApplication::processEvents();
    st.PauseTiming();
    w._backtest_window->widget()->hide();
    QCoreApplication::processEvents();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ShowKeptWindowAfterThemeChange)->Unit(benchmark::kMillisecond)->Iterations(4);

// CPU time (user + system, seconds) of this process and every process under it
// (the web engine's renderer and GPU processes).
double tree_cpu_seconds() {
  std::map<long, long> parent;
  std::map<long, double> cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) continue;
    const long pid = std::stol(name);
    parent[pid] = std::stol(f[1]);
    cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  const long self = getpid();
  double total = 0;
  for (const auto& [pid, seconds] : cpu) {
    for (long p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == self) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

// The main window on screen, its chart waiting for data that never comes (no
// broker answers): the share of one core it uses over 10 s.
void BM_IdleMainWindowCpu(benchmark::State& st) {
  if (QGuiApplication::platformName() != "xcb") {
    st.SkipWithError("needs a display: run under xvfb-run with QT_QPA_PLATFORM=xcb");
    return;
  }
  Desk desk;
  TradingGUI w(options(desk, true));
  w.resize(1400, 850);
  w.show();
  // A fetch that never returns: the waiting page and the loading overlay.
  if (w.chart_widget) w.chart_widget->show_loading();
  run_events_for(5000);
  for (auto _ : st) {
    const double before = tree_cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    run_events_for(10000);
    const double used = tree_cpu_seconds() - before;
    st.counters["core_percent"] = 100.0 * used / (static_cast<double>(wall.elapsed()) / 1000.0);
  }
}
BENCHMARK(BM_IdleMainWindowCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrelvane
