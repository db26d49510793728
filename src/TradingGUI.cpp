/*
 * Runs the main window: it builds the settings, menus, layout and tray in separate steps, creates
 * the trading engine, and turns engine and worker results into status texts and button states.
 * Slow work goes to worker threads or to a TradingThread, and its results return to the window's
 * thread as posted calls or queued signals. Callbacks that the engine holds reach the window
 * through a WindowLink, which the destructor empties. One engine serves one run, so a later start
 * or a broker reload makes a new one and hands it to the windows that are kept open. The _closing
 * flag turns most slots into no-ops during shutdown.
 */
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <spdlog/sinks/basic_file_sink.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QDate>
#include <QDialog>
#include <QVBoxLayout>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/errors.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "Utils/threads.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "broker/brokerage_setting.h"
#include "config.h"
#include "data/candle_store.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/settings_crud.h"
#include "gui/broker_dialogs.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/chart_panel.h"
#include "gui/log_handler.h"
#include "gui/post_to.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/screen_fit.h"
#include "gui/status_bar.h"
#include "gui/status_panel.h"
#include "gui/theme_manager.h"
#include "gui/thread_keeper.h"
#include "gui/token_expiry_handler.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/trading_mode_setting.h"
#include "strategy/strategy_manager.h"
#include "strategy/trend_detector.h"
#include "trade/expected_position.h"
#include "trade/order_executor.h"
#include "trading_thread.h"

namespace kestrelvane {
namespace {

// Made at the first use, so no logger is requested while the program's static objects are still
// being set up.
const Logger& trading_gui_log() {
  static const Logger log = get_logger("TradingGUI");
  return log;
}

// These four short helpers ask the theme manager at each call and keep nothing, so a sheet that is
// built again after a theme or density change gets the new colours and sizes.
std::string c_tok(std::string_view name) { return (*theme_manager().palette())[name]; }
QString qc(std::string_view name) { return QString::fromStdString(c_tok(name)); }
int sp(std::string_view name) { return (*theme_manager().spacing())[name]; }
int ty(std::string_view name) { return theme_manager().typography()->size(name); }

// The handler the last window added to the root outputs; a new window removes it.
std::shared_ptr<QtLogHandler>& window_log_handler() {
  static std::shared_ptr<QtLogHandler> handler;
  return handler;
}
// The file output has the same process-wide slot as the handler above: without it a second window
// would add a second output and write each record twice.
std::shared_ptr<spdlog::sinks::sink>& window_file_sink() {
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

// A shorter text comes back whole, so callers need no length test before they cut a message for
// the status bar.
QString first_chars(const QString& text, int n) { return text.left(n); }

// The central area's looks. On the central area, not on the window: a sheet
// on the window restyles every kept popup (its children, shown or not) at
// each change.
QString main_central_sheet() {
  // Each arg() fills the lowest-numbered marker still left, so the calls must follow the numbers:
  // %1 to %3 are the backgrounds, %4 the line width (used three times), %5 and %6 the border and
  // radius, %7 and %8 the splitter colours. The frameShape value 5 is QFrame::VLine, which makes
  // the rule match vertical separator lines.
  return QStringLiteral("QWidget#mainCentral { background: %1; }"
                        "QFrame#buttonPanel { background: qlineargradient(x1:0, y1:0, x2:0, "
                        "y2:1, stop:0 %2, stop:1 %3); border: %4px solid %5; "
                        "border-radius: %6px; }"
                        "QFrame[frameShape=\"5\"] { border: none; background: %7; "
                        "min-width: %4px; max-width: %4px; }"
                        "QSplitter::handle { background: %7; }"
                        "QSplitter::handle:hover { background: %8; }")
      .arg(qc("BG_MAIN"), qc("BG_CARD"), qc("BG_PANEL"))
      .arg(sp("SEPARATOR"))
      .arg(qc("BORDER"))
      .arg(sp("RADIUS_LG"))
      .arg(qc("BORDER_DIM"), qc("BLUE"));
}

// Runs `on_resize` after each resize of the widget it filters.
class ResizeWatch : public QObject {
 public:
  // The parent owns the watcher, so a callback that captures the window is dropped together with
  // the panel it watches.
  ResizeWatch(QObject* parent, std::function<void()> on_resize) : QObject(parent), on_resize_(std::move(on_resize)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) on_resize_();
    // False lets the event go on to the widget; true would swallow the resize and the panel would
    // not lay itself out.
    return false;
  }

 private:
  std::function<void()> on_resize_;
};

}  // namespace

// What engine threads hold of the window: its signals may be emitted only
// while the window lives, so every use takes the lock.
struct WindowLink {
  // Held for the whole call in with(), so the destructor, which clears the pointer under the same
  // lock, waits until a running use has ended.
  std::mutex mutex;
  TradingGUI* window = nullptr;
  template <typename F>
  void with(F&& f) {
    // The lock is not recursive: f must not call with() again or destroy the window. Emitting from
    // an engine thread is fine, because the slots are then queued to the window's thread and the
    // lock is soon released.
    std::lock_guard lock(mutex);
    if (window) f(*window);
  }
};

namespace {

// The construction failure that turns the window into the error window.
struct FatalStep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// Takes 80% of the free screen area, capped at 1400 x 850. An area of 1366 x 728 gives 1092 x 582,
// since the fractions are cut off; one of 1920 x 1200 gives the full 1400 x 850. Without a screen
// the cap itself is used.
QSize TradingGUI::initial_size(const std::optional<QRect>& available) {
  if (!available) return {1400, 850};
  return {std::min(1400, static_cast<int>(available->width() * 0.8)),
          std::min(850, static_cast<int>(available->height() * 0.8))};
}

// The same scheme with 60% of the width and 50% of the height, capped at 800 x 600: an area of
// 1366 x 728 gives 800 x 364, before the minimum size set by the error window applies.
QSize TradingGUI::error_size(const std::optional<QRect>& available) {
  if (!available) return {800, 600};
  return {std::min(800, static_cast<int>(available->width() * 0.6)),
          std::min(600, static_cast<int>(available->height() * 0.5))};
}

// A background thread with its finished flag. The flag is shared because the thread's function
// holds a copy of its own, so it does not depend on where this object lives in the list.
struct TradingGUI::Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

TradingGUI::TradingGUI(TradingGuiOptions options)
    : QMainWindow(nullptr), options_(std::move(options)), link_(std::make_shared<WindowLink>()) {
  // Set before construct(), since callbacks given to the engine during a run find the window only
  // through this link.
  link_->window = this;
  // Options left empty get the real screen, engine and chart here, so the rest of the class calls
  // the factories without testing them.
  if (!options_.screen_area) {
    options_.screen_area = []() -> std::optional<QRect> {
      if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
      return std::nullopt;
    };
  }
  if (!options_.engine_factory) {
    options_.engine_factory = [](std::shared_ptr<Config> cfg, std::shared_ptr<BrokerageSetting> broker,
                                 std::shared_ptr<TradingModeSetting> mode) {
      // The order changes here: the factory takes config, broker, mode, while TradingApp takes
      // config, mode, broker.
      return std::make_shared<TradingApp>(std::move(cfg), std::move(mode), std::move(broker));
    };
  }
  if (!options_.chart_factory) {
    options_.chart_factory = [](QWidget* parent) { return new SimpleChartWidget(parent); };
  }
  construct();
}

// Shuts down in a fixed order: first the flags and the link, so nothing new starts; then the
// workers, which use the window directly; then the trading thread; last the log outputs, so that
// the earlier steps can still be logged.
TradingGUI::~TradingGUI() {
  _closing = true;
  // The twin of _closing for other threads: the cache warm-up worker reads it through the link,
  // while the slots on the window's thread read _closing.
  _closing_flag_ = true;
  {
    // Waits for an engine callback that is using the window at this moment; later ones find null
    // and do nothing. It also lets the warm-up worker notice the end at its next 100 ms check, so
    // the join below need not wait its full 3 seconds.
    std::lock_guard lock(link_->mutex);
    link_->window = nullptr;
  }
  // Workers report through queued calls on this window: none may outlive it.
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  workers_.clear();
  if (TradingThread* thread = trading_thread.data()) {
    // Cut first, so that the stop and cleanup below cannot call slots of a window that is being
    // taken apart.
    thread->disconnect(this);
    if (thread->isRunning()) thread->request_stop();
    thread->cleanup();  // a thread still running then belongs to the thread keeper
    // A thread that deletes itself must not be deleted here as well, or it would be freed twice.
    if (!thread->self_deleting()) delete thread;
  }
  if (_log_handler) {
    // Taken off the root outputs before it is closed, so no other thread's record is sent to a
    // closed handler.
    remove_root_sink(_log_handler);
    _log_handler->close();
    // A newer window may have put its own handler in the slot; that one has to stay.
    if (window_log_handler() == _log_handler) window_log_handler().reset();
  }
  if (window_file_sink()) {
    remove_root_sink(window_file_sink());
    window_file_sink().reset();
  }
  // Others may still hold the engine, such as a thread passed to the keeper, so it must not keep a
  // callback made by this window.
  if (trading_app) trading_app->set_price_callback(nullptr);
}

// Throws when the options name this step. Each call marks a place where the failure path can be
// set off on purpose.
void TradingGUI::maybe_fail(const char* step_name) const {
  if (options_.fail_step == step_name) throw std::runtime_error(std::string("injected failure in ") + step_name);
}

// Runs one part of the construction and logs a failure instead of passing it on, so the steps
// after it still run. Members that a failed step should have made stay null, which is why the
// slots test their widgets. If _create_layout stops at its "layout" point, for example, there is
// no Start button, and _update_button_states() logs a warning and returns.
template <typename F>
void TradingGUI::step(const char* operation, F&& body) {
  try {
    maybe_fail(operation);
    body();
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI.{}] Failed: {}", operation, e.what());
  }
}

// Builds in two stages. Settings and the strategy manager are required: a failure there shows the
// error window and ends the construction. The steps that follow may fail one by one. The theme and
// the first status message are required again, so their failure also leads to the error window.
void TradingGUI::construct() {
  try {
    setWindowTitle(QStringLiteral("Kestrelvane"));
    const QSize size = initial_size(options_.screen_area());
    resize(size);
    // Set after the resize: Qt enlarges a window that is below its new minimum, so the 1092 x 582
    // of a small screen becomes 1100 x 700.
    setMinimumSize(1100, 700);
    keep_on_screen(this);
    _load_settings();
    maybe_fail("strategy_manager");
    strategy_manager = std::make_shared<StrategyManager>();
  } catch (const std::exception& e) {
    trading_gui_log().critical("[TradingGUI.__init__] Initialization failed: {}", e.what());
    _create_error_window();
    return;
  }
  step("_apply_active_strategy", [&] { _apply_active_strategy(); });
  // Comes early so that the messages of the later steps already reach the log buffer and the log
  // file.
  step("_setup_log_handler", [&] { _setup_log_handler(); });
  step("_create_menu_bar", [&] { _create_menu_bar(); });
  step("_create_layout", [&] { _create_layout(); });
  step("_create_shortcuts", [&] { _create_shortcuts(); });
  step("_init_timers", [&] { _init_timers(); });
  // Must come before the engine is made in the next step, so that the engine starts from the state
  // this step resets.
  step("_initialize_infrastructure", [&] { _initialize_infrastructure(); });
  step("_init_trading_app", [&] { _init_trading_app(); });
  step("_setup_system_tray", [&] { _setup_system_tray(); });
  // Has to run before the first status_updated below; a signal emitted without its slot connected
  // is lost.
  step("_setup_internal_signals", [&] { _setup_internal_signals(); });
  // Needs the engine from _init_trading_app and returns at once when that step left none.
  step("_start_broker_init", [&] { _start_broker_init(); });
  try {
    maybe_fail("theme");
    // Connected before the preference is loaded, so a change announced by the load already reaches
    // apply_theme(). Both signals use the same slot because it reads everything anew.
    connect(&theme_manager(), &ThemeManager::theme_changed, this, [this](const QString& t) { apply_theme(t); });
    connect(&theme_manager(), &ThemeManager::density_changed, this, [this](const QString& d) { apply_theme(d); });
    theme_manager().load_preference();
    maybe_fail("status");
    emit status_updated(QStringLiteral("Application initialized successfully"));
    trading_gui_log().info("[TradingGUI.__init__] Initialized successfully");
  } catch (const std::exception& e) {
    trading_gui_log().critical("[TradingGUI.__init__] Initialization failed: {}", e.what());
    _create_error_window();
  }
}

// Loads one settings object after another with no handler of its own: the first exception reaches
// construct(), which then shows the error window instead of a window with some settings missing.
void TradingGUI::_load_settings() {
  maybe_fail("settings");
  config = std::make_shared<Config>();
  brokerage_setting = std::make_shared<BrokerageSetting>();
  brokerage_setting->load();
  daily_setting = std::make_shared<DailyTradeSetting>();
  daily_setting->load();
  profit_loss_setting = std::make_shared<ProfitStoplossSetting>();
  profit_loss_setting->load();
  reentry_setting = std::make_shared<ReEntrySetting>();
  reentry_setting->load();
  trading_mode_setting = std::make_shared<TradingModeSetting>();
  trading_mode_setting->load();
}

void TradingGUI::_apply_active_strategy() {
  // Config keeps its values in storage and has no indicator fields of its own:
  // the active strategy reaches the engine when a run loads it.
  if (!strategy_manager) return;
  const auto slug = strategy_manager->get_active_slug();
  trading_gui_log().debug("[TradingGUI._apply_active_strategy] Active strategy: {}", slug.value_or("<none>"));
}

// ---------------------------------------------------------------- log intake

void TradingGUI::_setup_log_handler() {
  auto handler = std::make_shared<QtLogHandler>(nullptr, LogLevel::Debug);
  handler->set_formatter(make_record_formatter(LOG_FORMAT));
  // With the window as receiver, Qt queues the call when another thread logs, so the slot touches
  // widgets on the window's thread alone.
  connect(handler->signaller(), &QtLogSignaller::log_message, this,
          [this](const QString& text, int, const QString&) { _on_log_message(text); });
  set_root_level(LogLevel::Info);
  // The handler of an earlier window is removed before the new one is added; otherwise records
  // would still go to a window that has been replaced.
  if (auto& previous = window_log_handler()) {
    remove_root_sink(previous);
    previous->close();
  }
  add_root_sink(handler);
  window_log_handler() = handler;
  _log_handler = handler;
  trading_gui_log().info("[TradingGUI._setup_log_handler] Logging system initialized");
  // The file has a handler of its own here: an unwritable folder costs the log file, while the log
  // inside the window goes on.
  try {
    _setup_file_logging();
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._setup_file_logging] Failed: {}", e.what());
  }
}

// Picks the file name once, at start-up: a session that runs past midnight goes on writing to the
// file of the day it began.
void TradingGUI::_setup_file_logging() {
  const std::filesystem::path folder(options_.log_folder);
  // Does nothing when the folder exists already; a real failure throws and is logged by the
  // caller.
  std::filesystem::create_directories(folder);
  // The machine's own date, as the file has always been named.
  const std::string today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString();
  const std::filesystem::path file = folder / ("trading_" + today + ".log");
  // The false means append, so a second start on the same day continues the file. The _mt sink
  // locks for each write, which is needed because engine and worker threads log too.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  sink->set_formatter(make_record_formatter(LOG_FORMAT));
  // The old output goes only after the new file has been opened: if opening throws, the earlier
  // one stays in place.
  if (auto& previous = window_file_sink()) remove_root_sink(previous);
  add_root_sink(sink);
  window_file_sink() = sink;
  _log_file_path = file.string();
  trading_gui_log().info("[TradingGUI._setup_file_logging] File logging setup: {}", _log_file_path);
}

// Must not log: the record would come back through the handler as another message for this same
// slot.
void TradingGUI::_on_log_message(const QString& text) {
  if (_closing) return;
  // Kept even while no log popup is open. The oldest lines are dropped once MAX_BUFFER_SIZE is
  // passed, so a long session does not grow the memory without limit.
  _log_buffer.push_back(text);
  while (_log_buffer.size() > static_cast<std::size_t>(MAX_BUFFER_SIZE)) _log_buffer.pop_front();
  // A hidden popup gets no text, which saves the work of filling a view that nobody sees.
  if (log_popup && log_popup->widget() && log_popup->widget()->isVisible()) log_popup->append_log(text);
}

// ---------------------------------------------------------------- menus

void TradingGUI::_create_menu_bar() {
  QMenuBar* bar = menuBar();
  // Empties the bar first, so that building it again does not add every menu a second time.
  bar->clear();
  QMenu* file = bar->addMenu(QStringLiteral("File"));
  file->addAction(QStringLiteral("🔄 Restart Application"));
  file->addSeparator();
  QAction* exit = file->addAction(QStringLiteral("❌ Exit"));
  exit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  // Goes through the window's close(), like the tray's Quit and the error window's button, so the
  // close event is the one way out.
  connect(exit, &QAction::triggered, this, &QWidget::close);

  QMenu* view = bar->addMenu(QStringLiteral("View"));
  const auto popup_entry = [&](const QString& text, const QString& tip) {
    QAction* a = view->addAction(text);
    a->setToolTip(tip);
    return a;
  };
  popup_entry(QStringLiteral("📝 Show Logs"), QStringLiteral("View application logs"));
  popup_entry(QStringLiteral("📊 Show Trade History"), QStringLiteral("View trade history"));
  popup_entry(QStringLiteral("📈 Show Statistics"), QStringLiteral("View trading statistics"));
  popup_entry(QStringLiteral("🔬 Dynamic Signal Debug"), QStringLiteral("Debug signal generation"));
  popup_entry(QStringLiteral("🌐 Connection Monitor"), QStringLiteral("Monitor broker connections"));
  popup_entry(QStringLiteral("💻 System Monitor"), QStringLiteral("Monitor system performance"));
  view->addSeparator();
  view->addAction(QStringLiteral("⚡ Strategy Picker"));
  view->addAction(QStringLiteral("📋 Strategy Editor"));
  view->addSeparator();
  // Text and check mark show the theme in force, not the one a click would switch to;
  // apply_theme() sets both again after each change.
  _theme_action = view->addAction(theme_manager().is_dark() ? QStringLiteral("🌙  Dark Theme")
                                                            : QStringLiteral("☀️  Light Theme"));
  _theme_action->setCheckable(true);
  _theme_action->setChecked(theme_manager().is_dark());
  _theme_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+T")));
  _density_menu = view->addMenu(QStringLiteral("📏 Display Density"));
  // The list points at actions of the menus just cleared, so it is emptied before it is filled
  // again.
  _compact_menu_actions.clear();
  for (const auto& [text, value] : std::vector<std::pair<QString, QString>>{
           {QStringLiteral("🔹 Compact"), QStringLiteral("compact")},
           {QStringLiteral("🔸 Normal"), QStringLiteral("normal")},
           {QStringLiteral("🔹 Relaxed"), QStringLiteral("relaxed")}}) {
    QAction* a = _density_menu->addAction(text);
    a->setCheckable(true);
    // The value is stored beside the action because the visible text carries an icon and capitals
    // that the setting does not have.
    _compact_menu_actions.emplace_back(a, value);
  }
  view->addSeparator();
  view->addAction(QStringLiteral("❌ Close All Popups"));

  QMenu* settings = bar->addMenu(QStringLiteral("Settings"));
  for (const char* text : {"⚙️ Strategy Settings", "📅 Daily Trade Settings", "💰 Profit & Loss Settings",
                           "🔄 Re-Entry Guard Settings", "🏦 Brokerage Settings", "🔑 Manual Broker Login",
                           "🎮 Trading Mode Settings"}) {
    // "&&": a menu entry would take a lone "&" for the mark of a shortcut letter.
    settings->addAction(QString::fromUtf8(text).replace('&', "&&"));
  }
  QMenu* tools = bar->addMenu(QStringLiteral("Tools"));
  tools->addAction(QStringLiteral("💾 Backup Configuration"));
  tools->addAction(QStringLiteral("📂 Restore Configuration"));
  tools->addSeparator();
  tools->addAction(QStringLiteral("🗑️ Clear Cache"));
  tools->addSeparator();
  tools->addAction(QStringLiteral("📊 Strategy Backtester"))->setShortcut(QKeySequence(QStringLiteral("Ctrl+B")));
  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("ℹ️ About"));
  help->addAction(QStringLiteral("📚 Documentation"));
  help->addSeparator();
  help->addAction(QStringLiteral("🔄 Check for Updates"));
  // Runs last, when all the entries, the theme action and the density list exist.
  connect_menu_actions();
}

// Start's tooltip names Ctrl+R; the set-up wizard's tips name Ctrl+L (the log
// viewer) and F5 (fresh market data: the chart fetched again). Ctrl+R is the
// window's, not the button's: a button's setText drops its shortcut, and
// Start's text follows the market.
void TradingGUI::_create_shortcuts() {
  // Adding the action to the window itself makes the shortcut work without a menu entry, whichever
  // child widget has the focus.
  const auto key = [this](const char* keys, const std::function<void()>& handler) {
    auto* action = new QAction(this);
    action->setShortcut(QKeySequence(QString::fromLatin1(keys)));
    connect(action, &QAction::triggered, this, handler);
    addAction(action);
  };
  // Goes through the button's click, so the key follows the same path as the mouse and does
  // nothing while Start is disabled. The pointer is tested because the layout step may have
  // failed.
  key("Ctrl+R", [this] {
    if (btn_start && btn_start->isEnabled()) btn_start->click();
  });
  key("Ctrl+L", [this] { _show_log_popup(); });
  key("F5", [this] { _force_chart_refresh(); });
}

// ---------------------------------------------------------------- layout

void TradingGUI::_create_layout() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("mainCentral"));
  setCentralWidget(central);
  // Put together with the theme's sheet at each change, so the central area
  // is restyled once per change rather than once more for its own looks.
  set_part_sheet(central, [] { return main_central_sheet(); });
  central_layout_ = new QVBoxLayout(central);
  central_layout_->setContentsMargins(sp("PAD_SM"), sp("PAD_SM"), sp("PAD_SM"), sp("PAD_SM"));
  central_layout_->setSpacing(sp("GAP_SM"));
  maybe_fail("layout");

  _splitter = new QSplitter(Qt::Horizontal, central);
  _splitter->setHandleWidth(sp("SPLITTER"));
  auto* left = new QWidget(_splitter);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->setSpacing(sp("GAP_SM"));
  // The factory may return null. The stretch then takes the chart's place and keeps the button
  // panel at the bottom.
  chart_widget = options_.chart_factory(left);
  if (chart_widget) {
    chart_widget->setMinimumWidth(800);
    chart_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    left_layout->addWidget(chart_widget, 1);
  } else {
    left_layout->addStretch(1);
  }
  left_layout->addWidget(_create_button_panel());

  status_panel = new StatusPanel(_splitter);
  // The panel only reports the clicks; the market check, the confirmation and the exit itself
  // happen in this window's slots.
  connect(status_panel, &StatusPanel::exit_position_clicked, this, &TradingGUI::_on_sidebar_exit);
  connect(status_panel, &StatusPanel::modify_sl_clicked, this, &TradingGUI::_on_sidebar_modify_sl);
  connect(status_panel, &StatusPanel::modify_tp_clicked, this, &TradingGUI::_on_sidebar_modify_tp);
  status_panel->setMinimumWidth(260);
  status_panel->setMaximumWidth(420);

  _splitter->addWidget(left);
  _splitter->addWidget(status_panel);
  // Extra width is shared 3 to 1 between chart and status panel, until the panel reaches its 420
  // px limit and the chart takes the rest.
  _splitter->setStretchFactor(0, 3);
  _splitter->setStretchFactor(1, 1);
  // The two widths add up to 1400, the full default width of the window; at another width Qt
  // scales them in proportion.
  _splitter->setSizes({1060, 340});
  central_layout_->addWidget(_splitter, 1);

  // The strip is optional: with no factory registered, or when it returns nothing, the layout goes
  // on without it, and the profit slots test the pointer.
  if (const auto& make = neighbour_factories().daily_pnl) {
    daily_pnl_widget = make(config, daily_setting, central);
    if (QWidget* strip = daily_pnl_widget ? daily_pnl_widget->widget() : nullptr) {
      strip->setMinimumHeight(84);
      strip->setMaximumHeight(130);
      strip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      central_layout_->addWidget(strip);
    }
  }

  app_status_bar = new AppStatusBar(central);
  // Eight pixels of play on either side of the theme's height let a larger font fit without the
  // bar growing freely.
  app_status_bar->setMinimumHeight(sp("STATUS_BAR_H") - 8);
  app_status_bar->setMaximumHeight(sp("STATUS_BAR_H") + 8);
  central_layout_->addWidget(app_status_bar);
}

// Builds two rows in a fixed order: item 0 holds the mode controls and the main buttons, item 1
// the manual order buttons. _fit_button_panel() finds the rows by these positions and the mode
// controls by object name, so neither may change here alone.
QFrame* TradingGUI::_create_button_panel() {
  btn_panel = new QFrame(this);
  btn_panel->setObjectName(QStringLiteral("buttonPanel"));
  // The manual buttons get a row of their own: beside the others they do not
  // fit a window of 1400 px.
  auto* rows = new QVBoxLayout(btn_panel);
  rows->setContentsMargins(sp("PAD_LG"), sp("PAD_SM"), sp("PAD_LG"), sp("PAD_SM"));
  rows->setSpacing(sp("GAP_SM"));
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(sp("GAP_MD"));
  rows->addLayout(row);

  auto* mode_frame = new QFrame(btn_panel);
  mode_frame->setObjectName(QStringLiteral("modeFrame"));
  mode_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  mode_frame->setStyleSheet(QStringLiteral("QFrame { border: none; background: transparent; }"));
  auto* mode_row = new QHBoxLayout(mode_frame);
  mode_row->setContentsMargins(0, 0, 0, 0);
  auto* caption = new QLabel(QStringLiteral("MODE"), mode_frame);
  caption->setObjectName(QStringLiteral("modeCaption"));
  caption->setToolTip(QStringLiteral("Current trading mode"));
  mode_label = new QLabel(mode_frame);
  mode_label->setToolTip(QStringLiteral("Current trading mode - LIVE, PAPER, or BACKTEST"));
  const QString radio_tip = QStringLiteral("Switch between automated and manual trading");
  radio_algo = new QRadioButton(QStringLiteral("⚡ Algo"), mode_frame);
  radio_algo->setToolTip(radio_tip);
  // Checked before the signal below is connected; otherwise _on_mode_change() would run while the
  // buttons it updates do not exist yet.
  radio_algo->setChecked(true);
  radio_manual = new QRadioButton(QStringLiteral("🖐 Manual"), mode_frame);
  radio_manual->setToolTip(radio_tip);
  // One of the two is enough: radio buttons with the same parent exclude each other, so this one
  // toggles at each change. Connecting both would handle every change twice.
  connect(radio_algo, &QRadioButton::toggled, this, [this](bool) { _on_mode_change(); });
  mode_row->addWidget(caption);
  mode_row->addWidget(mode_label);
  mode_row->addWidget(radio_algo);
  mode_row->addWidget(radio_manual);
  row->addWidget(mode_frame);

  auto* line = new QFrame(btn_panel);
  // Named so that _fit_button_panel() can find it and hide it when the mode controls move to the
  // second row.
  line->setObjectName(QStringLiteral("modeSeparator"));
  line->setFrameShape(QFrame::VLine);
  line->setFixedWidth(1);
  row->addWidget(line);

  const auto button = [&](const QString& text, const char* name, const QString& tip, bool enabled, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromUtf8(name));
    b->setToolTip(tip);
    b->setEnabled(enabled);
    return b;
  };
  btn_strategy = button(QStringLiteral("⚡ Strategy"), "strategyBtn",
                        QStringLiteral("Select and configure trading strategies"), true, btn_panel);
  btn_start = button(QStringLiteral("▶  Start"), "startBtn", QStringLiteral("Start the trading engine (Ctrl+R)"), true,
                     btn_panel);
  // Starts disabled, because stopping makes sense only once a run has set app_running.
  btn_stop = button(QStringLiteral("■  Stop"), "stopBtn", QStringLiteral("Stop the trading engine"), false, btn_panel);
  btn_connection = button(QStringLiteral("🔌 Disconnected"), "connectionBtn",
                          QStringLiteral("View connection status and details"), true, btn_panel);
  for (QPushButton* b : {btn_strategy, btn_start, btn_stop, btn_connection}) row->addWidget(b);
  row->addStretch(1);

  manual_buttons_container = new QWidget(btn_panel);
  auto* manual_row = new QHBoxLayout(manual_buttons_container);
  manual_row->setContentsMargins(0, 0, 0, 0);
  manual_row->setSpacing(sp("GAP_MD"));
  btn_call = button(QStringLiteral("📈  Buy Call"), "callBtn", QStringLiteral("Buy a CALL option (manual mode only)"),
                    false, manual_buttons_container);
  btn_put = button(QStringLiteral("📉  Buy Put"), "putBtn", QStringLiteral("Buy a PUT option (manual mode only)"),
                   false, manual_buttons_container);
  btn_exit = button(QStringLiteral("🚪  Exit"), "exitBtn", QStringLiteral("Exit current position"), false,
                    manual_buttons_container);
  for (QPushButton* b : {btn_call, btn_put, btn_exit}) manual_row->addWidget(b);
  connect(btn_strategy, &QPushButton::clicked, this, &TradingGUI::_show_strategy_picker);
  connect(btn_start, &QPushButton::clicked, this, &TradingGUI::_start_app);
  connect(btn_stop, &QPushButton::clicked, this, &TradingGUI::_stop_app);
  connect(btn_call, &QPushButton::clicked, this, [this] { _manual_buy(QStringLiteral("Call")); });
  connect(btn_put, &QPushButton::clicked, this, [this] { _manual_buy(QStringLiteral("Put")); });
  connect(btn_exit, &QPushButton::clicked, this, &TradingGUI::_manual_exit);
  connect(btn_connection, &QPushButton::clicked, this, &TradingGUI::_show_connection_monitor);
  // Hidden until manual mode is chosen; _update_button_states() shows it.
  manual_buttons_container->setVisible(false);
  auto* manual_line = new QHBoxLayout();
  manual_line->setContentsMargins(0, 0, 0, 0);
  // The stretch comes first and pushes the manual buttons to the right edge.
  manual_line->addStretch(1);
  manual_line->addWidget(manual_buttons_container);
  rows->addLayout(manual_line);
  // Fits the panel again at each change of its width. The filter is a child of the panel and goes
  // with it.
  btn_panel->installEventFilter(new ResizeWatch(btn_panel, [this] { _fit_button_panel(); }));

  // Comes after both rows exist, since styling also fits the panel and reads the rows.
  _style_button_panel();
  _update_connection_button();
  return btn_panel;
}

// Called while the panel is built and after each theme or density change. It fits the panel first,
// because new spacings can change whether the mode controls still have room in the first row.
void TradingGUI::_style_button_panel() {
  if (!btn_panel) return;
  _fit_button_panel();
  btn_panel->setStyleSheet(QStringLiteral("QFrame#buttonPanel { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                          "stop:0 %1, stop:1 %2); border: %3px solid %4; border-radius: %5px; }")
                               .arg(qc("BG_CARD"), qc("BG_PANEL"))
                               .arg(sp("SEPARATOR"))
                               .arg(qc("BORDER"))
                               .arg(sp("RADIUS_LG")));
  // The caption is not kept as a member, so it is looked up by its object name; a missing one is
  // skipped.
  if (auto* caption = btn_panel->findChild<QLabel*>(QStringLiteral("modeCaption"))) {
    caption->setStyleSheet(QStringLiteral("color: %1; font-size: %2pt; font-weight: bold; letter-spacing: 0.8px;")
                               .arg(qc("TEXT_MUTED"))
                               .arg(ty("SIZE_XS")));
  }
}

// ---------------------------------------------------------------- timers and infrastructure

void TradingGUI::_initialize_infrastructure() {
  state_manager().reset_for_backtest();
  // There is no broker at this point. _on_trading_app_initialized() calls this again with the live
  // one once a run has it.
  candle_store_manager().initialize(nullptr);
  trading_gui_log().info("[TradingGUI._initialize_infrastructure] Infrastructure managers initialized");
}

// ---------------------------------------------------------------- tray

void TradingGUI::_setup_system_tray() {
  maybe_fail("tray");
  // A desktop without a tray is no error: the icon and its menu stay null, and the code that uses
  // them tests for that.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  _system_tray_icon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_ComputerIcon), this);
  _tray_menu = new QMenu(this);
  const auto entry = [&](const QString& text, const QString& tip) {
    QAction* a = _tray_menu->addAction(text);
    a->setToolTip(tip);
    return a;
  };
  connect(entry(QStringLiteral("Show Window"), QStringLiteral("Show the main application window")),
          &QAction::triggered, this, &TradingGUI::show_normal);
  _tray_menu->addSeparator();
  connect(entry(QStringLiteral("Start Trading"), QStringLiteral("Start the trading engine")), &QAction::triggered, this,
          &TradingGUI::_start_app);
  connect(entry(QStringLiteral("Stop Trading"), QStringLiteral("Stop the trading engine")), &QAction::triggered, this,
          &TradingGUI::_stop_app);
  _tray_menu->addSeparator();
  connect(entry(QStringLiteral("Quit"), QStringLiteral("Exit the application")), &QAction::triggered, this,
          &QWidget::close);
  // Qt does not take ownership of the context menu, which is why the menu was created as a child
  // of the window.
  _system_tray_icon->setContextMenu(_tray_menu);
  _style_tray_menu();
  _system_tray_icon->show();
  trading_gui_log().info("[TradingGUI._setup_system_tray] System tray icon created");
}

void TradingGUI::_style_tray_menu() {
  if (!_tray_menu) return;
  // Qt reads up to two digits after the percent sign, so %10 is the tenth marker and not %1
  // followed by a zero. The calls follow the numbers: two colours, line width, border, radius,
  // three paddings, font size, and last the hover and disabled colours.
  _tray_menu->setStyleSheet(
      QStringLiteral("QMenu { background: %1; color: %2; border: %3px solid %4; border-radius: %5px; "
                     "padding: %6px 0px; }"
                     "QMenu::item { padding: %7px %8px; font-size: %9pt; }"
                     "QMenu::item:selected { background: %10; }"
                     "QMenu::item:disabled { color: %11; }"
                     "QMenu::separator { height: %3px; background: %4; margin: %6px %7px; }")
          .arg(qc("BG_PANEL"), qc("TEXT_MAIN"))
          .arg(sp("SEPARATOR"))
          .arg(qc("BORDER"))
          .arg(sp("RADIUS_MD"))
          .arg(sp("PAD_XS"))
          .arg(sp("PAD_SM"))
          .arg(sp("PAD_XL"))
          .arg(ty("SIZE_SM"))
          .arg(qc("BG_HOVER"), qc("TEXT_DISABLED")));
}

// ---------------------------------------------------------------- signals

void TradingGUI::_setup_internal_signals() {
  // Signals of the window connected to its own slots: emitted on the window's thread they run at
  // once, emitted from an engine thread they are queued. That is how price ticks and closed trades
  // cross over without the slots needing a lock.
  connect(this, &TradingGUI::error_occurred, this, &TradingGUI::_on_error_signal);
  connect(this, &TradingGUI::status_updated, this, &TradingGUI::_on_status_updated);
  connect(this, &TradingGUI::app_state_changed, this, &TradingGUI::_on_app_state_changed);
  connect(this, &TradingGUI::strategy_changed, this, [](const QString&) {});
  connect(this, &TradingGUI::log_message_received, this, &TradingGUI::_on_log_message);
  connect(this, &TradingGUI::trade_closed, this, &TradingGUI::_on_trade_closed);
  connect(this, &TradingGUI::unrealized_pnl_updated, this, &TradingGUI::_on_unrealized_pnl_updated);
  connect(this, &TradingGUI::_price_updated, this, &TradingGUI::_on_price_tick);
  connect(this, &TradingGUI::_chart_data_ready, this, &TradingGUI::_on_chart_data_ready);
  connect(this, &TradingGUI::_broker_ready, this, &TradingGUI::_on_broker_ready);
  connect(this, &TradingGUI::_broker_failed, this, &TradingGUI::_on_broker_failed);
  connect(this, &TradingGUI::_balance_fetched, this, &TradingGUI::_on_balance_fetched);
  trading_gui_log().debug("[TradingGUI._setup_internal_signals] Signals connected");
}

// ---------------------------------------------------------------- controls

void TradingGUI::_fit_button_panel() {
  // Decides between one and two rows by comparing the width that the first row needs with the
  // width the panel has, then moves the mode controls and sets the height to match.
  if (!btn_panel) return;
  // The mode controls lead the first row while it holds them beside every
  // button whole; a narrower window moves them to the front of the second.
  auto* rows = qobject_cast<QVBoxLayout*>(btn_panel->layout());
  auto* mode_frame = btn_panel->findChild<QFrame*>(QStringLiteral("modeFrame"));
  auto* separator = btn_panel->findChild<QFrame*>(QStringLiteral("modeSeparator"));
  bool mode_below = false;
  if (rows && rows->count() >= 2 && mode_frame && separator) {
    auto* first = qobject_cast<QHBoxLayout*>(rows->itemAt(0)->layout());
    auto* second = qobject_cast<QHBoxLayout*>(rows->itemAt(1)->layout());
    if (first && second) {
      // indexOf() gives -1 when the frame is not in that row, so this tells where the mode
      // controls are now.
      const bool above = first->indexOf(mode_frame) >= 0;
      int need = first->sizeHint().width();
      // While the controls sit below, their width, the separator and two gaps are added, so the
      // need is measured as if they were back on top. With a row of 700, controls of 250, a
      // separator of 1 and gaps of 12, the need is 975: a room of 960 keeps them below, 980 brings
      // them up. Without the addition the controls would jump up and down.
      if (!above) need += mode_frame->sizeHint().width() + separator->width() + 2 * first->spacing();
      const QMargins margins = rows->contentsMargins();
      // Measured inside the frame's border and the layout's margins, which is the space the rows
      // really get.
      const int room = btn_panel->contentsRect().width() - margins.left() - margins.right();
      mode_below = need > room;
      if (mode_below && above) {
        // Inserting the frame takes it out of the row it was in, so no separate removal is needed.
        second->insertWidget(0, mode_frame);
        // Hidden rather than removed: a hidden widget takes no width in the row and can simply be
        // shown again later.
        separator->hide();
      } else if (!mode_below && !above) {
        first->insertWidget(0, mode_frame);
        first->insertWidget(1, separator);
        separator->show();
      }
    }
  }
  // Asks isHidden(), not isVisible(): before the window is first shown nothing is visible, yet the
  // row already has to be counted once it was switched on.
  const bool two_rows = mode_below || (manual_buttons_container && !manual_buttons_container->isHidden());
  // Two rows share their inner padding, so one PAD_SM comes off the doubled height. With a panel
  // height of 60 and a padding of 6 this gives 114, hence limits of 106 and 122; one row gives 52
  // and 68.
  const int height = two_rows ? 2 * sp("BUTTON_PANEL_H") - sp("PAD_SM") : sp("BUTTON_PANEL_H");
  // Only the height changes here, while the choice of rows rests on the width, so the resize that
  // this sets off through ResizeWatch settles by itself.
  btn_panel->setMinimumHeight(height - 8);
  btn_panel->setMaximumHeight(height + 8);
}

// Derives all button states from scratch out of four facts: running or not, algo or manual,
// backtest or not, market open or not. Callers change the fact first and then call this, so no
// slot has to know which buttons it affects.
void TradingGUI::_update_button_states() {
  if (_closing) return;
  ++button_update_runs_;
  try {
    // Normal after a failed layout step: without the controls there is nothing to set.
    if (!btn_start || !btn_stop || !btn_call || !btn_put || !btn_exit || !manual_buttons_container) {
      trading_gui_log().warning("[TradingGUI._update_button_states] Attribute error (normal during init): controls not built");
      return;
    }
    const bool has_position = state_manager().get_position_snapshot().current_position.has_value();
    const bool manual = trading_mode == QStringLiteral("manual");
    const bool backtest = trading_mode_setting && trading_mode_setting->mode() == TradingMode::BACKTEST;
    const bool market_open = _market_status == QStringLiteral("OPEN");

    btn_start->setEnabled(!app_running);
    btn_stop->setEnabled(app_running);
    // Depends on the mode alone, so the manual buttons show before a run as well, but they stay
    // disabled until one is under way.
    manual_buttons_container->setVisible(manual && !backtest);
    // Showing or hiding the manual row changes how many rows there are, so the height is worked
    // out again.
    _fit_button_panel();
    // A backtest takes no manual orders and does not wait for market hours, so the rest does not
    // apply. The caption stays untouched during a run.
    if (backtest) {
      if (!app_running) btn_start->setText(QStringLiteral("▶  Start Backtest"));
      return;
    }
    if (app_running) {
      if (manual) {
        btn_call->setEnabled(!has_position);
        btn_put->setEnabled(!has_position);
        // Enabled only with a position and no exit under way, so a second press cannot ask for the
        // same exit twice.
        btn_exit->setEnabled(has_position && !manual_exit_running());
        // Comes after the position rules and overrides them: with the market closed, all three are
        // off even if a position is open.
        if (!market_open) {
          for (QPushButton* b : {btn_call, btn_put, btn_exit}) {
            b->setEnabled(false);
            b->setToolTip(QStringLiteral("Market is closed - manual trading unavailable"));
          }
        }
      }
      return;
    }
    for (QPushButton* b : {btn_call, btn_put, btn_exit}) b->setEnabled(false);
    // Start stays enabled with the market closed; the caption says so, and _start_app() asks
    // before it goes on.
    if (!market_open) {
      btn_start->setText(QStringLiteral("▶  Start (Market Closed)"));
      btn_start->setToolTip(QStringLiteral("Market is closed - trading will start when market opens"));
    } else {
      btn_start->setText(QStringLiteral("▶  Start"));
      btn_start->setToolTip(QStringLiteral("Start trading engine (Ctrl+R)"));
    }
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._update_button_states] Failed: {}", e.what());
  }
}

// Joins a burst of requests into one update: starting a running single-shot timer begins its delay
// again, so the update comes BUTTON_DEBOUNCE_MS after the last request.
void TradingGUI::_schedule_button_update() {
  if (_closing) return;
  try {
    if (!_btn_update_timer) {
      _btn_update_timer = new QTimer(this);
      _btn_update_timer->setSingleShot(true);
      connect(_btn_update_timer, &QTimer::timeout, this, &TradingGUI::_update_button_states);
    }
    _btn_update_timer->start(BUTTON_DEBOUNCE_MS);
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._schedule_button_update] Failed: {}", e.what());
    // If the timer cannot be used, the update is done directly so that the buttons do not keep an
    // old state.
    _update_button_states();
  }
}

// Shows any status other than the exact text "Connected" as disconnected.
void TradingGUI::_update_connection_button() {
  if (_closing || !btn_connection) return;
  if (_connection_status == QStringLiteral("Connected")) {
    btn_connection->setText(QStringLiteral("🔗 WebSocket Connected"));
    btn_connection->setToolTip(QStringLiteral("Connected to broker Live data fetching- click for details"));
    btn_connection->setObjectName(QStringLiteral("connectionBtnConnected"));
  } else {
    btn_connection->setText(QStringLiteral("🔌 Disconnected"));
    btn_connection->setToolTip(QStringLiteral("Disconnected from broker Live data fetching - click for details"));
    btn_connection->setObjectName(QStringLiteral("connectionBtnDisconnected"));
  }
  // Sheet rules that select by object name are looked up when a widget is polished, so after the
  // name change the old look is taken off and the new one applied by hand.
  btn_connection->style()->unpolish(btn_connection);
  btn_connection->style()->polish(btn_connection);
}

void TradingGUI::_update_mode_display() {
  if (_closing || !trading_mode_setting || !mode_label) return;
  mode_label->setText(QString::fromUtf8(trading_mode_text(trading_mode_setting->mode()).data()));
  // Red marks live trading, where real orders go out; the other modes share the green.
  const QString colour = trading_mode_setting->is_live() ? qc("RED_BRIGHT") : qc("GREEN_BRIGHT");
  mode_label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; background: transparent;").arg(colour));
}

// Serves the theme and the density signal alike and ignores the name they carry: colours and sizes
// are read again from the theme manager. Each widget is tested, since a construction step may have
// failed.
void TradingGUI::apply_theme(const QString&) {
  if (_closing) return;
  try {
    if (central_layout_) {
      central_layout_->setContentsMargins(sp("PAD_SM"), sp("PAD_SM"), sp("PAD_SM"), sp("PAD_SM"));
      central_layout_->setSpacing(sp("GAP_SM"));
    }
    _style_button_panel();
    if (_splitter) _splitter->setHandleWidth(sp("SPLITTER"));
    if (app_status_bar) app_status_bar->apply_theme();
    if (_theme_action) {
      const bool dark = theme_manager().is_dark();
      _theme_action->setText(dark ? QStringLiteral("🌙  Dark Theme") : QStringLiteral("☀️  Light Theme"));
      _theme_action->setChecked(dark);
    }
    _style_tray_menu();
    _update_connection_button();
    _update_mode_display();
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI.apply_theme] Failed: {}", e.what());
  }
}

void TradingGUI::show_normal() {
  if (_closing) return;
  // Restores a minimised window first; raising it alone would leave it minimised.
  showNormal();
  activateWindow();
  raise();
}

// ---------------------------------------------------------------- status slots

void TradingGUI::update_status(Json record, bool running) {
  // Keeps the latest 50 records; older ones are dropped from the front.
  status_records_.push_back(record);
  while (status_records_.size() > 50) status_records_.pop_front();
  // The record goes on together with the algo or manual mode and the running flag, because the bar
  // shows all three. A window without a bar still keeps the record.
  if (app_status_bar) app_status_bar->update_status(record, trading_mode, running);
}

void TradingGUI::_on_status_updated(const QString& text) {
  if (_closing) return;
  trading_gui_log().info("[TradingGUI._on_status_updated] Status update: {}", text.toStdString());
  setWindowTitle(QStringLiteral("Kestrelvane - ") + text);
}

void TradingGUI::_on_error_signal(const QString& text) {
  if (_closing) return;
  try {
    trading_gui_log().error("[TradingGUI._on_error_signal] Error signal received: {}", text.toStdString());
    // Cuts the text to 50 characters for the bar and adds the dots even to a short message; the
    // full text is in the log line above.
    update_status(Json{{"status", "Error: " + first_chars(text, 50).toStdString() + "..."}, {"error", true}},
                  app_running);
    const QString lower = text.toLower();
    // Only messages with one of these words, in any case, also open a box that has to be closed.
    // "Exit failed" stays in the status bar, while "Engine CRASHED" opens the box.
    if (lower.contains(QStringLiteral("critical")) || lower.contains(QStringLiteral("fatal")) ||
        lower.contains(QStringLiteral("crash"))) {
      critical(this, QStringLiteral("Critical Error"), text);
    }
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_error_signal] Failed: {}", e.what());
  }
}

// Where the start, end and mode changes of a run meet: the buttons, the mode label and the tray
// tooltip are brought up to date together.
void TradingGUI::_on_app_state_changed(bool running, const QString& control_mode) {
  if (_closing) return;
  _update_button_states();
  _update_mode_display();
  if (_system_tray_icon) {
    _system_tray_icon->setToolTip((running ? QStringLiteral("Trading App - Running (")
                                           : QStringLiteral("Trading App - Stopped (")) +
                                  control_mode + QStringLiteral(" mode)"));
  }
}

// Runs for each price tick, so it does nothing but pass the numbers on and writes no log line.
void TradingGUI::_on_price_tick(const QString& symbol, double price) {
  if (_closing) return;
  if (status_panel) status_panel->update_live_price(symbol, price);
  if (app_status_bar) app_status_bar->update_live_price(price);
}

void TradingGUI::_on_trade_closed(double pnl, bool is_winner) {
  if (_closing) return;
  try {
    if (daily_pnl_widget) daily_pnl_widget->on_trade_closed(pnl, is_winner);
    trading_gui_log().info("[TradingGUI._on_trade_closed] Trade closed - P&L: ₹{:.2f}, Winner: {}", pnl,
                  is_winner ? "True" : "False");
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_trade_closed] Failed: {}", e.what());
  }
}

// Logs failures only: this follows the open position, and a line for each update would drown the
// log.
void TradingGUI::_on_unrealized_pnl_updated(double pnl) {
  if (_closing) return;
  try {
    if (daily_pnl_widget) daily_pnl_widget->on_unrealized_update(pnl);
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_unrealized_pnl_updated] Failed: {}", e.what());
  }
}

void TradingGUI::_on_mode_change() {
  if (_closing) return;
  try {
    // Derived from the one radio button; if the layout step failed and there is none, the mode
    // counts as manual.
    trading_mode = radio_algo && radio_algo->isChecked() ? QStringLiteral("algo") : QStringLiteral("manual");
    // An empty record carries no new status; it makes the bar show the changed mode.
    update_status(Json::object(), app_running);
    _update_button_states();
    _update_mode_display();
    trading_gui_log().info("[TradingGUI._on_mode_change] Trading mode changed to: {}", trading_mode.toStdString());
    emit app_state_changed(app_running, trading_mode);
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_mode_change] Failed: {}", e.what());
  }
}

// ---------------------------------------------------------------- engine

void TradingGUI::_init_trading_app() {
  if (_closing) return;
  try {
    trading_gui_log().info("[TradingGUI._init_trading_app] Initializing TradingApp with settings:");
    if (brokerage_setting)
      trading_gui_log().info("  Brokerage: client_id={}...", brokerage_setting->client_id().substr(0, 5));
    if (daily_setting)
      trading_gui_log().info("  Daily: derivative={}, lot_size={}", daily_setting->derivative(), daily_setting->lot_size());
    if (profit_loss_setting)
      trading_gui_log().info("  P&L: tp={}%, sl={}%", py_str(Json(profit_loss_setting->tp_percentage())),
                    py_str(Json(profit_loss_setting->stoploss_percentage())));
    if (trading_mode_setting) trading_gui_log().info("  Mode: {}", trading_mode_text(trading_mode_setting->mode()));
    // Makes the engine without a connection: the broker is created later by the worker of
    // _start_broker_init(), so building the window does not wait for the network.
    trading_app = options_.engine_factory(config, brokerage_setting, trading_mode_setting);
    // A chart that refuses its symbol is just a warning: the engine exists by now and must not be
    // reported as failed.
    try {
      if (chart_widget && daily_setting) chart_widget->set_symbol(to_qstring(daily_setting->derivative()));
    } catch (const std::exception& e) {
      trading_gui_log().warning("[TradingGUI._init_trading_app] Could not set chart config: {}", e.what());
    }
    update_status(Json{{"initialized", true}, {"status", "Connecting to broker…"}}, false);
    trading_gui_log().info("[TradingGUI._init_trading_app] TradingApp shell created — starting background broker init");
  } catch (const std::exception& e) {
    const std::string error = e.what();
    trading_gui_log().critical("[TradingGUI._init_trading_app] Failed to create TradingApp: {}", error);
    const QString lower = to_qstring(error).toLower();
    // Token expiry is recognised by its text: either "Token expired" as written, or "token"
    // together with "expir" in any case, so "access TOKEN has expired" and "token is expiring"
    // both lead to the login.
    if (to_qstring(error).contains(QStringLiteral("Token expired")) ||
        (lower.contains(QStringLiteral("token")) && lower.contains(QStringLiteral("expir")))) {
      trading_gui_log().warning("[TradingGUI._init_trading_app] Token expiry detected during init, prompting re-authentication");
      // Delayed, so that the construction can finish before the login popup opens its own event
      // loop. With the window as context, the call is dropped when the window is gone by then.
      QTimer::singleShot(500, this, [this, reason = to_qstring(error)] { _open_login_for_token_expiry(reason); });
    } else {
      critical(this, QStringLiteral("Init Error"),
               QStringLiteral("Could not connect to broker:\n") + to_qstring(error) +
                   QStringLiteral("\n\nCheck credentials via Settings → Brokerage Settings."));
    }
  }
}

bool TradingGUI::_is_live_mode() const {
  try {
    return trading_mode_setting && trading_mode_setting->is_live();
  } catch (const std::exception& e) {
    trading_gui_log().warning("[TradingGUI._is_live_mode] Failed: {}", e.what());
    // When the mode cannot be read the answer is not live, and the live balance is then not
    // fetched.
    return false;
  }
}

// Makes live trading a choice for one session: it runs after each finished run and at each broker
// reload.
void TradingGUI::_reset_mode_to_paper() {
  try {
    // A paper or backtest mode is left as it is, and nothing is saved for it.
    if (!trading_mode_setting || trading_mode_setting->mode() != TradingMode::LIVE) return;
    trading_mode_setting->set_mode(TradingMode::PAPER);
    trading_mode_setting->set_allow_live_trading(false);
    // Written to storage as well, so the next start of the program also begins in paper mode.
    trading_mode_setting->save();
    _update_mode_display();  // a reload resets here too, with no run end to refresh the label
    trading_gui_log().info(
        "[TradingGUI._reset_mode_to_paper] Mode reset to PAPER and saved. User must explicitly re-select LIVE before "
        "next session.");
    emit status_updated(QStringLiteral("Trading mode reset to PAPER for safety."));
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._reset_mode_to_paper] Failed: {}", e.what());
  }
}

// Answers yes whenever it is in doubt: no record, an unreadable expiry or an exception all count
// as expired. The cost of a wrong yes is one question to the user, while a wrong no would start a
// run that cannot reach the broker.
bool TradingGUI::_check_token_expired(double margin_minutes) {
  try {
    const Json record = tokens().get();
    if (!record.is_object() || record.empty()) return true;
    const auto text_of = [&](const char* key) {
      const auto it = record.find(key);
      // A missing key and a value that is not text both read as empty, so a number or null in the
      // record does not throw.
      return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string expires = std::string(trim(text_of("expires_at")));
    // Without an expiry time the token is taken as good if there is one at all.
    if (expires.empty()) return text_of("access_token").empty();
    const auto expiry = DateTime::parse_iso(expires);
    if (!expiry) {
      trading_gui_log().error("[TradingGUI._check_token_expired] Could not parse expiry: {}", expires);
      return true;
    }
    const auto left = expiry->instant() - now_utc();
    const auto margin = std::chrono::duration<double>(margin_minutes * 60.0);
    // A token that ends within the margin counts as expired already. With a margin of 5 minutes,
    // 300 seconds left is expired and 301 is not.
    if (left <= margin) {
      trading_gui_log().info("[TradingGUI._check_token_expired] Token expired or expiring soon");
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._check_token_expired] Failed: {}", e.what());
    return true;
  }
}

// ---------------------------------------------------------------- workers

void TradingGUI::start_worker(const std::string& name, std::function<void()> work) {
  // Clears out finished workers at each start, so the list does not grow with every order or
  // balance request. The list has no lock, so workers must be started from the window's thread.
  join_finished_workers();
  auto worker = std::make_unique<Worker>();
  // The thread takes the work and the shared flag but no pointer to the Worker, which may
  // therefore move into the list while the thread already runs.
  worker->thread = start_named_thread(name, [work = std::move(work), done = worker->done] {
    try {
      work();
    } catch (const std::exception& e) {
      trading_gui_log().error("[TradingGUI.worker] Failed: {}", e.what());
    }
    // The last thing the thread does: a join after this flag is set returns almost at once.
    done->store(true);
  });
  workers_.push_back(std::move(worker));
}

void TradingGUI::join_finished_workers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done->load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      // erase() returns the next element; stepping on from the erased one would use an invalid
      // iterator.
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts by the flags, so a worker that has finished but is not joined yet is no longer included.
int TradingGUI::running_workers() const {
  int n = 0;
  for (const auto& w : workers_) n += w->done->load() ? 0 : 1;
  return n;
}

// Waits without freezing the window: events keep being handled, so results that the workers post
// are delivered during the wait. The steady clock keeps the limit right when the system time
// changes. True means that no worker is left running.
bool TradingGUI::wait_for_workers(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running_workers() > 0 && std::chrono::steady_clock::now() < until) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  join_finished_workers();
  return running_workers() == 0;
}

// Has to follow each replacement of trading_app: the popups live longer than one engine and would
// go on showing the old one.
void TradingGUI::hand_engine_to_kept_windows() {
  const EngineHandle handle = engine_handle(trading_app);
  for (EngineFollower* follower : std::initializer_list<EngineFollower*>{
           connection_monitor_popup.get(), system_monitor_popup.get(), signal_debug_popup.get(),
           strategy_picker.get(), _backtest_window.get()}) {
    if (!follower) continue;
    // Caught for each window separately, so one that fails does not leave those after it with the
    // old engine.
    try {
      follower->set_trading_app(handle);
    } catch (const std::exception& e) {
      trading_gui_log().error("[TradingGUI.hand_engine_to_kept_windows] Failed: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------- broker creation

void TradingGUI::_start_broker_init(const char* thread_name) {
  if (_closing || !trading_app) return;
  // The worker holds the engine by its own shared pointer, so a reload that replaces trading_app
  // meanwhile does not destroy it under the call.
  start_worker(thread_name, [this, app = trading_app] {
    try {
      app->create_broker_only();
      // The signal is emitted on the window's thread: the worker posts the call and does not touch
      // the window itself.
      post_to(this, [this] { emit _broker_ready(); });
    } catch (const TokenExpiredError& e) {
      const QString text = to_qstring(e.what());
      post_to(this, [this, text] { emit _broker_failed(text, true); });
    } catch (const std::exception& e) {
      trading_gui_log().error("[TradingGUI._init_broker_bg] Broker init failed: {}", e.what());
      const QString text = to_qstring(e.what());
      post_to(this, [this, text] { emit _broker_failed(text, false); });
    }
  });
}

// Starts what needs a broker: the first chart, a cache warm-up 3 seconds later, and in live mode
// the account balance. The last two run as workers, so this slot returns quickly.
void TradingGUI::_on_broker_ready() {
  if (_closing) return;
  try {
    trading_gui_log().info("[TradingGUI._on_broker_ready] Broker ready — triggering initial chart load");
    update_status(Json{{"initialized", true}, {"status", "App initialized"}}, false);
    const std::string symbol = daily_setting ? daily_setting->derivative() : std::string();
    try {
      if (chart_widget && !symbol.empty()) {
        chart_widget->set_symbol(to_qstring(symbol));
        chart_widget->refresh();
      }
    } catch (const std::exception&) {
    }
    if (!symbol.empty()) {
      // Takes the symbol by value and the link instead of the window, so its checks work even
      // after the window has let go.
      start_worker("CacheWarmupThread", [symbol, link = link_] {
        for (int i = 0; i < 30; ++i) {  // 3 s, cut short when the window goes
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // Starts as true because with() skips the function when there is no window any more;
          // only a living window can set it to false.
          bool gone = true;
          link->with([&](TradingGUI& w) { gone = w._closing_flag_.load(); });
          if (gone) return;
        }
        try {
          const auto store = candle_store_manager().get_store(symbol);
          // With no candles there is nothing to resample, so an empty store is left alone.
          if (store && !store->is_empty()) {
            store->resample(5);
            store->resample(15);
            store->resample(60);
            trading_gui_log().info("[CacheWarmup] Pre-built resample cache for {}: 5m, 15m, 1h", symbol);
          }
        } catch (const std::exception& e) {
          trading_gui_log().debug("[CacheWarmup] Failed: {}", e.what());
        }
      });
    }
    // Paper and backtest runs do not need the broker's balance, so no request is made for them.
    if (_is_live_mode()) {
      start_worker("BalanceFetchThread", [this, app = trading_app] {
        if (!app) return;
        const auto broker = app->broker();
        if (!broker) {
          trading_gui_log().warning("[TradingGUI._fetch_live_balance_bg] No broker — skipping balance fetch");
          return;
        }
        try {
          const double reserve = state_manager().get_state().capital_reserve();
          const double balance = broker->get_balance(reserve);
          // Zero, a negative number and NaN all fail this test, so a bad reply is logged and does
          // not overwrite the balance in the trade state.
          if (balance > 0) {
            post_to(this, [this, balance] { emit _balance_fetched(balance); });
          } else {
            trading_gui_log().warning("[TradingGUI._fetch_live_balance_bg] Broker returned invalid balance: {}",
                             py_str(Json(balance)));
          }
        } catch (const TokenExpiredError& e) {
          trading_gui_log().warning("[TradingGUI._fetch_live_balance_bg] Token expired: {}", e.what());
          const QString text = to_qstring(e.what());
          post_to(this, [this, text] { emit _broker_failed(text, true); });
        } catch (const std::exception& e) {
          trading_gui_log().error("[TradingGUI._fetch_live_balance_bg] Failed: {}", e.what());
        }
      });
    }
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_broker_ready] Failed: {}", e.what());
  }
}

void TradingGUI::_on_balance_fetched(double balance) {
  if (_closing) return;
  try {
    // Written here rather than in the worker, so the value is set on the window's thread and not
    // after closing has begun.
    state_manager().get_state().set_account_balance(balance);
    trading_gui_log().info("[TradingGUI._on_balance_fetched] Live balance loaded: ₹{}", py_str(Json(balance)));
    emit status_updated(QStringLiteral("Account balance: ") + to_qstring(format_inr(balance)));
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_balance_fetched] Failed: {}", e.what());
  }
}

void TradingGUI::_on_broker_failed(const QString& message, bool token_expired) {
  if (_closing) return;
  try {
    if (token_expired) {
      trading_gui_log().warning("[TradingGUI._on_broker_failed] Token expired — forcing login dialog");
      update_status(Json{{"status", "⚠️ Token expired — please login"}, {"error", true}}, false);
      // The delay lets this slot return before the popup opens its own event loop. The user reads
      // a fixed sentence; the broker's own text is not shown here.
      QTimer::singleShot(200, this, [this] {
        _open_login_for_token_expiry(QStringLiteral("Your broker token has expired. Please login to continue."));
      });
    } else {
      trading_gui_log().error("[TradingGUI._on_broker_failed] Broker init error: {}", message.toStdString());
      // Other failures are only shown, cut to 60 characters, and nothing is tried again by itself.
      update_status(Json{{"status", "⚠️ Broker error: " + first_chars(message, 60).toStdString()}, {"error", true}},
                    false);
    }
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_broker_failed] Failed: {}", e.what());
  }
}

// ---------------------------------------------------------------- run control

void TradingGUI::install_trade_closed_chain(const std::shared_ptr<TradingApp>& app) {
  if (!app) return;
  // On the engine, before its run: a trade the restart settles while the run
  // starts reaches the P&L strip as well as one an exit closes later.
  app->set_trade_closed_listener([link = link_](const ClosedTrade& t) {
    // Holds the link and not the window: a trade that closes after the window has gone finds null
    // and emits nothing.
    link->with([&](TradingGUI& w) { emit w.trade_closed(t.pnl, t.won); });
  });
  trading_gui_log().info("[TradingGUI._start_app] on_trade_closed_callback chained (each closed trade reaches the window: P&L strip and trade history)");
}

// The flag alone is not enough: an engine error or an expired token clears it while the thread may
// still be finishing its shutdown. Until the thread has ended, no second run may start.
bool TradingGUI::trading_running() const { return app_running || (trading_thread && trading_thread->isRunning()); }

// Works in three parts: questions that can still call the start off, replacing the engine and
// thread of an earlier run, and connecting the new thread before it starts. The order of the last
// two matters, since the slots compare against the new thread.
void TradingGUI::_start_app() {
  if (_closing) return;
  if (trading_running()) return;
  // Refused while the backtester window is busy, so the two do not run at the same time.
  if (_backtest_window && _backtest_window->backtest_running()) {
    warning(this, QStringLiteral("Backtest Running"),
            QStringLiteral("A backtest is running in the Strategy Backtester.\n\nStop it or let it finish, then start "
                           "the trading engine."));
    return;
  }
  try {
    if (!trading_app) {
      trading_gui_log().error("[TradingGUI._start_app] Start failed: Trading app not initialized");
      critical(this, QStringLiteral("Error"), QStringLiteral("Trading app not initialised."));
      return;
    }
    const bool backtest = trading_mode_setting && trading_mode_setting->mode() == TradingMode::BACKTEST;
    // A backtest skips this question because it does not depend on market hours.
    if (!backtest && _market_status != QStringLiteral("OPEN")) {
      if (!question(this, QStringLiteral("Market Closed"),
                    QStringLiteral("The market is currently closed.\n\nThe trading engine can still start but will "
                                   "wait for market open.\nDo you want to continue?")))
        return;
    }
    // Answering yes opens the login and ends this start, so the user presses Start again
    // afterwards. Answering no goes on with the token as it is.
    if (_check_token_expired()) {
      if (question(this, QStringLiteral("Token Expired"),
                   QStringLiteral("Your token appears to be expired. Would you like to login now?"))) {
        _open_login_for_token_expiry(QStringLiteral("Token expired"));
        return;
      }
    }
    // An engine serves a single run. The first start uses the one from the construction or the
    // last reload; a later start makes a new one from the current settings.
    if (engine_has_run_) {
      // The old engine may still be held elsewhere, so its prices are cut off before the new one
      // takes over.
      if (trading_app) trading_app->set_price_callback(nullptr);
      trading_app = options_.engine_factory(config, brokerage_setting, trading_mode_setting);
      engine_has_run_ = false;
      hand_engine_to_kept_windows();
    }
    if (TradingThread* old = trading_thread.data()) {
      // Disconnected before the cleanup, so whatever the old thread still reports does not change
      // the state of the new run.
      old->disconnect(this);
      old->cleanup();
      // deleteLater() leaves the deletion to the event loop, so it is not destroyed while one of
      // its own signals is being handled. A thread that deletes itself is left alone.
      if (!old->self_deleting()) old->deleteLater();
    }
    auto* thread = new TradingThread(trading_app);
    trading_thread = thread;
    if (status_panel) status_panel->set_exit_busy(false);  // a busy flag belonged to the replaced run
    // Set before the run starts: even a run that fails at once has used up its engine.
    engine_has_run_ = true;
    install_trade_closed_chain(trading_app);
    // Tells whether a signal comes from the run the window shows now. Signals cross threads
    // through a queue and can arrive late; without this test the end of an old run would mark the
    // new one as stopped.
    const auto current = [this, thread] { return trading_thread.data() == thread; };
    connect(thread, &TradingThread::error_occurred, this, [this, current](const QString& m) {
      if (current()) _on_engine_error(m);
      else trading_gui_log().info("[TradingGUI] Error of a replaced run: {}", m.toStdString());
    });
    connect(thread, &TradingThread::engine_notice, this, [this, current](const QString& m) {
      if (current()) _on_engine_notice(m);
    });
    // This signal and the next are handled without asking whether the run is current: an open
    // position or a missing order row matters to the user whichever run left it behind.
    connect(thread, &TradingThread::position_left_open, this, [this](const QString& m) { _on_position_left_open(m); });
    connect(thread, &TradingThread::rows_not_written, this, [this](const QString& m) { _on_rows_not_written(m); });
    connect(thread, &TradingThread::token_expired, this, [this, current](const QString& m) {
      if (current()) _on_token_expired(m);
      else trading_gui_log().info("[TradingGUI] Token expiry of a replaced run: {}", m.toStdString());
    });
    connect(thread, &TradingThread::run_finished, this, [this, current] {
      if (current()) _on_engine_finished();
      else trading_gui_log().info("[TradingGUI] A replaced run has finished");
    });
    connect(thread, &TradingThread::run_started, this, [this, current] {
      if (current()) _on_thread_started();
    });
    connect(thread, &TradingThread::initialized, this, [this, current] {
      if (current()) _on_trading_app_initialized();
    });
    connect(thread, &TradingThread::risk_breach, this, [this, current](const QString& r) {
      if (current()) _on_risk_breach(r);
    });
    connect(thread, &TradingThread::manual_exit_finished, this, [this, current](bool ok, const QString& status) {
      if (current()) _on_manual_exit_finished(ok, status);
    });
    // Set before the thread starts, so that the buttons already refuse a second start while the
    // run is coming up.
    app_running = true;
    update_status(Json{{"status", "Starting..."}}, true);
    _update_button_states();
    try {
      // Called on an engine thread for each price. It goes through the link, and the signal
      // carries the value over to the window's thread.
      trading_app->set_price_callback([link = link_](const std::string& symbol, double price) {
        link->with([&](TradingGUI& w) { emit w._price_updated(to_qstring(symbol), price); });
      });
    } catch (const std::exception& e) {
      trading_gui_log().warning("[_start_app] Price callback setup failed: {}", e.what());
    }
    emit status_updated(backtest ? QStringLiteral("Starting backtest...") : QStringLiteral("Starting trading engine..."));
    // Comes after all connections; a signal sent earlier, such as run_started, would find no slot
    // and be lost.
    thread->start();
    trading_gui_log().info("[TradingGUI._start_app] Trading engine thread started (mode: {})",
                  backtest ? "BACKTEST" : "LIVE/PAPER");
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._start_app] Failed: {}", e.what());
    // The error slot runs at once, while app_running is still set; the two lines after it put the
    // window back to stopped and leave the final status text.
    emit error_occurred(QStringLiteral("Failed to start trading engine: ") + to_qstring(e.what()));
    app_running = false;
    update_status(Json{{"status", "Start failed: " + first_chars(to_qstring(e.what()), 50).toStdString()}}, false);
  }
}

void TradingGUI::_on_thread_started() {
  if (_closing) return;
  // Already true from _start_app(); set again here because from now on the thread itself reports
  // that it runs.
  app_running = true;
  update_status(Json{{"status", "Running"}}, true);
  emit status_updated(QStringLiteral("Trading engine running"));
  trading_gui_log().info("[TradingGUI._on_thread_started] Trading thread started successfully");
  // Refreshes the buttons, the mode label and the tray tooltip through _on_app_state_changed().
  emit app_state_changed(true, trading_mode);
}

void TradingGUI::_on_trading_app_initialized() {
  if (_closing || !trading_app) return;
  try {
    const auto broker = trading_app->broker();
    if (!broker) {
      trading_gui_log().warning("[TradingGUI._on_trading_app_initialized] Broker still missing after initialisation");
      return;
    }
    // Replaces the empty start-up setting: until now the candle stores had no broker to fetch
    // from.
    candle_store_manager().initialize(broker);
    trading_gui_log().info("[TradingGUI._on_trading_app_initialized] candle_store_manager re-initialized with live broker");
    try {
      if (chart_widget && daily_setting) {
        chart_widget->set_symbol(to_qstring(daily_setting->derivative()));
        chart_widget->refresh();
      }
    } catch (const std::exception& e) {
      trading_gui_log().warning("[TradingGUI._on_trading_app_initialized] Could not update chart config: {}", e.what());
    }
    trading_gui_log().info("[TradingGUI._on_trading_app_initialized] Initial chart refresh triggered");
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._on_trading_app_initialized] Failed: {}", e.what());
  }
}

// Only asks for the stop. app_running stays true until _on_engine_finished() arrives, so the
// window does not claim to be stopped while an exit may still be under way.
void TradingGUI::_stop_app() {
  if (_closing || !app_running) return;
  try {
    // Disabled at once, so that an impatient second press does not ask again.
    if (btn_stop) btn_stop->setEnabled(false);
    update_status(Json{{"status", "Stopping..."}}, true);
    emit status_updated(QStringLiteral("Stopping trading engine..."));
    // stop() only raises flags and arms the watchdog on this thread: no waiting here.
    if (TradingThread* thread = trading_thread.data()) thread->stop();
    trading_gui_log().debug("[TradingGUI._threaded_stop] Stop thread completed — waiting for finished signal");
    trading_gui_log().info("[TradingGUI._stop_app] Trading engine stopping...");
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._stop_app] Failed: {}", e.what());
    emit error_occurred(QStringLiteral("Stop failed: ") + to_qstring(e.what()));
  }
}

void TradingGUI::_on_engine_finished() {
  if (_closing) return;
  // Cleared first, since the button update and the status below read it.
  app_running = false;
  // Before the button update, which depends on the mode: after a live run the buttons and label
  // already show paper.
  _reset_mode_to_paper();
  update_status(Json{{"status", "Stopped"}}, false);
  _update_button_states();
  emit status_updated(QStringLiteral("Trading engine stopped"));
  trading_gui_log().info("[TradingGUI._on_engine_finished] Trading engine stopped");
  emit app_state_changed(false, trading_mode);
}

void TradingGUI::_on_token_expired(const QString& message) {
  if (_closing) return;
  // The run is treated as over for the display, while trading_running() still looks at the thread
  // and holds back a new start until it has ended.
  app_running = false;
  update_status(Json{{"status", "🔐 Token expired — re-login required"}, {"error", true}}, false);
  _update_button_states();
  trading_gui_log().warning("[TradingGUI._on_token_expired] Token expired signal received: {}", message.toStdString());
  // The Telegram notice went out from the trading thread, before its run shut the notifier down.
  _open_login_for_token_expiry(message);
}

void TradingGUI::_on_engine_error(const QString& message) {
  if (_closing) return;
  app_running = false;
  // Status and buttons are set before the box opens: the box waits for the user, and the window
  // behind it should already show the stopped state.
  update_status(Json{{"status", "Error: " + first_chars(message, 50).toStdString() + "..."}, {"error", true}}, false);
  _update_button_states();
  critical(this, QStringLiteral("Engine Error"), QStringLiteral("Trading engine crashed:\n") + message);
  trading_gui_log().error("[TradingGUI._on_engine_error] Engine error: {}", message.toStdString());
  emit error_occurred(message);
}

// The shutdown's exit failed (the thread logged it): a box the user must
// close, since the position stays open at the broker.
void TradingGUI::_on_position_left_open(const QString& message) {
  // Unlike the slots around it, this one does not return early on _closing, so the box can still
  // appear while the window is closing.
  update_status(Json{{"status", "❌ " + message.toStdString()}, {"error", true}}, false);
  critical(this, QStringLiteral("Position still open"), message);
}

// The shutdown could not write the rows of some orders: the next start
// settles them from the broker, but the user must know which they are.
void TradingGUI::_on_rows_not_written(const QString& message) {
  update_status(Json{{"status", "❌ " + message.toStdString()}, {"error", true}}, false);
  critical(this, QStringLiteral("Order rows not written"), message);
}

// A report of the running engine (it logged the text itself): shown in the
// status bar, the run goes on.
void TradingGUI::_on_engine_notice(const QString& message) {
  if (_closing) return;
  // Passes app_running on unchanged, in contrast to the error slots, which report the run as
  // stopped.
  update_status(Json{{"status", "⚠️ " + message.toStdString()}, {"error", true}}, app_running);
}

// Reports the breach and does nothing else: app_running and the thread are left alone. The title
// gets the whole reason, the bar its first 60 characters.
void TradingGUI::_on_risk_breach(const QString& reason) {
  if (_closing) return;
  trading_gui_log().warning("[TradingGUI._on_risk_breach] Risk breach: {}", reason.toStdString());
  emit status_updated(QStringLiteral("⚠️ Risk limit breached: ") + reason);
  update_status(Json{{"status", "⚠️ Risk breach: " + first_chars(reason, 60).toStdString()}, {"error", true}},
                app_running);
}

// ---------------------------------------------------------------- manual orders

void TradingGUI::_manual_buy(const QString& option_type) {
  if (_closing) return;
  try {
    // Checked again although the buttons are hidden in algo mode, so the rule does not rest on the
    // state of the display.
    if (trading_mode != QStringLiteral("manual")) {
      information(this, QStringLiteral("Mode"), QStringLiteral("Switch to Manual mode first."));
      return;
    }
    if (!trading_app) return;
    if (_market_status != QStringLiteral("OPEN")) {
      warning(this, QStringLiteral("Market Closed"), QStringLiteral("Cannot place manual orders when market is closed."));
      return;
    }
    update_status(Json{{"status", "Placing " + option_type.toStdString() + " order..."}}, true);
    // The order goes to a worker because the broker's answer can take a while. Engine and option
    // type are copied in; the window pointer stays valid because the destructor joins the workers.
    start_worker("ManualBuy", [this, app = trading_app, type = option_type.toStdString()] {
      try {
        // Null until the engine has set up its trading side; the throw turns this into the same
        // error message as any other failure.
        const auto executor = app->executor();
        if (!executor) throw std::runtime_error("the engine has no order executor yet");
        std::string why_not;
        const bool placed = executor->buy_option(type, &why_not);
        // Bar and box belong to the window's thread, so the result is posted there. A refusal
        // comes back as false with its reason, an exception takes the handler below.
        post_to(this, [this, placed, type, why_not] {
          if (placed) {
            update_status(Json{{"status", type + " order placed"}}, true);
            return;
          }
          // The trader pressed the button: the reason is shown, not left in the log.
          const std::string text = type + " order failed: " + why_not;
          update_status(Json{{"status", text}, {"error", true}}, true);
          warning(this, QStringLiteral("Order Failed"), to_qstring(text));
        });
      } catch (const std::exception& e) {
        trading_gui_log().error("[TradingGUI._threaded_manual_buy] Error: {}", e.what());
        const QString text = QStringLiteral("Order failed: ") + to_qstring(e.what());
        post_to(this, [this, text] { emit error_occurred(text); });
      }
    });
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._manual_buy] Failed: {}", e.what());
  }
}

bool TradingGUI::manual_exit_running() const {
  const TradingThread* thread = trading_thread.data();
  // No thread means no exit under way, so the callers need no test of their own.
  return thread && thread->manual_exit_running();
}

// Hands the exit to the trading thread together with the trade the user meant, so that thread can
// compare it with the position it finds. Both the Exit button and the side panel end here; the
// result comes back in _on_manual_exit_finished().
void TradingGUI::run_manual_exit(const ExpectedPosition& expected) {
  TradingThread* thread = trading_thread.data();
  if (!thread) {
    update_status(Json{{"status", "Exit failed"}, {"error", true}}, true);
    emit error_occurred(QStringLiteral("Exit failed: the trading engine has not been started"));
    return;
  }
  if (thread->manual_exit_running()) {
    update_status(Json{{"status", "Exit already in progress"}}, true);
    return;
  }
  update_status(Json{{"status", "Exiting position..."}}, true);
  // Can be refused even after the test above. Asking again tells the two cases apart: an exit that
  // is under way by now is reported as such, anything else as a failure.
  if (!thread->request_manual_exit(expected)) {
    update_status(thread->manual_exit_running() ? Json{{"status", "Exit already in progress"}}
                                                : Json{{"status", "Exit failed"}, {"error", true}},
                  true);
    return;
  }
  // Stays set until the thread reports the end of the exit; it is not set on the refused paths
  // above, because no report would come to clear it.
  if (status_panel) status_panel->set_exit_busy(true);
  _update_button_states();
}

void TradingGUI::_on_manual_exit_finished(bool ok, const QString& status) {
  if (_closing) return;
  if (status_panel) status_panel->set_exit_busy(false);
  Json record{{"status", status.toStdString()}};
  // The key is added only on failure, so a successful exit does not carry an error entry at all.
  if (!ok) record["error"] = true;
  update_status(std::move(record), true);
  _update_button_states();
}

void TradingGUI::_manual_exit() {
  if (_closing || !trading_app) return;
  try {
    // Tested here as well as in the button state, which may lag behind a market that has just
    // closed.
    if (_market_status != QStringLiteral("OPEN")) {
      warning(this, QStringLiteral("Market Closed"), QStringLiteral("Cannot exit positions when market is closed."));
      return;
    }
    // No dialog on this path: the trade on screen is the one the trader meant.
    run_manual_exit(open_position_now());
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._manual_exit] Failed: {}", e.what());
  }
}

void TradingGUI::_on_sidebar_exit() {
  if (_closing || !trading_app) return;
  try {
    if (_market_status != QStringLiteral("OPEN")) {
      warning(this, QStringLiteral("Market Closed"), QStringLiteral("Cannot exit positions when market is closed."));
      return;
    }
    // The dialog comes from a replaceable factory. Without one the exit is refused with a notice
    // rather than done without confirmation.
    const auto& confirm = neighbour_factories().exit_confirm;
    if (!confirm) {
      show_not_available(this, QStringLiteral("Exit Confirmation"));
      return;
    }
    // The position can change while the dialog is open, so the answer may name the trade that was
    // confirmed, and that one is passed on.
    const ExitConfirmation answer = confirm(this);
    if (!answer) return;
    // A dialog that names no trade stands for the one open now.
    run_manual_exit(answer.expected ? *answer.expected : open_position_now());
  } catch (const std::exception& e) {
    emit error_occurred(QStringLiteral("Exit failed: ") + to_qstring(e.what()));
  }
}

void TradingGUI::_on_sidebar_modify_sl() {
  if (_closing) return;
  try {
    // Like the exit dialog, this one is optional, and the user is told when it is not there.
    const auto& modify = neighbour_factories().modify_sl;
    if (!modify) {
      show_not_available(this, QStringLiteral("Modify Stop-Loss"));
      return;
    }
    modify(this);
  } catch (const std::exception& e) {
    emit error_occurred(QStringLiteral("Modify SL failed: ") + to_qstring(e.what()));
  }
}

void TradingGUI::_on_sidebar_modify_tp() {
  if (_closing) return;
  try {
    // Works as the stop-loss slot does, with the target's dialog in place of the other.
    const auto& modify = neighbour_factories().modify_tp;
    if (!modify) {
      show_not_available(this, QStringLiteral("Modify Target"));
      return;
    }
    modify(this);
  } catch (const std::exception& e) {
    emit error_occurred(QStringLiteral("Modify TP failed: ") + to_qstring(e.what()));
  }
}

// ---------------------------------------------------------------- login and reload

void TradingGUI::_open_login_for_token_expiry(const QString& reason) {
  if (_closing) return;
  try {
    // One expiry, one popup: while the process handler is recovering, its popup is the one.
    if (token_expiry_handler_exists() && token_expiry_handler().is_recovery_in_progress()) {
      // A throw-away receiver for a single signal: it deletes itself at the first report, which
      // also removes the connection, and as a child of the window it goes with the window if no
      // report comes.
      auto* once = new QObject(this);
      connect(&token_expiry_handler(), &TokenExpiryHandler::recovery_completed, once, [this, once](bool success) {
        once->deleteLater();
        // A failed recovery leaves the engine as it is; a new one would meet the same expired
        // token.
        if (success) _reload_broker();
      });
      trading_gui_log().info("[TradingGUI._open_login_for_token_expiry] Recovery already in progress — waiting for it");
      return;
    }
    const QString text = reason.isEmpty() ? QStringLiteral("Your Broker access token has expired or is invalid.") : reason;
    auto popup = make_broker_login_popup(this, brokerage_setting, text,
                                         trading_app ? trading_app->notifier() : nullptr);
    bool completed = false;
    // The reload runs as soon as the login succeeds, while the popup is still open; a cancelled
    // popup therefore reloads nothing.
    connect(popup.get(), &BrokerLoginPopup::login_completed, this, [this, &completed](const QString&) {
      completed = true;
      // Clears the process-wide handler after a login made here, so that it does not go on
      // treating the token as expired.
      if (token_expiry_handler_exists()) token_expiry_handler().reset();
      _reload_broker();
    });
    // Blocks this function but not the window: the popup runs its own event loop, and signals are
    // still delivered meanwhile.
    if (popup->exec() == QDialog::Accepted) {
      trading_gui_log().info("[TradingGUI._open_login_for_token_expiry] Re-authentication completed successfully");
    } else {
      trading_gui_log().warning("[TradingGUI._open_login_for_token_expiry] Re-authentication cancelled");
      update_status(Json{{"status", "⚠️ Token expired — login required to resume"}, {"error", true}}, false);
    }
    // The slot above holds a reference to the local flag, so the connection has to end before this
    // function does.
    popup->disconnect(this);
    (void)completed;
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._open_login_for_token_expiry] Failed: {}", e.what());
  }
}

// The login the user asks for from the menu side. In contrast to the expiry popup, the broker is
// reloaded once the popup has closed, whether or not a login was completed.
void TradingGUI::_open_login() {
  if (_closing) return;
  try {
    auto popup = make_broker_login_popup(this, brokerage_setting, {}, trading_app ? trading_app->notifier() : nullptr);
    connect(popup.get(), &BrokerLoginPopup::login_completed, this, [](const QString&) {
      if (token_expiry_handler_exists()) token_expiry_handler().reset();
    });
    popup->exec();
    popup->disconnect(this);
    _reload_broker();
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._open_login] Failed: {}", e.what());
  }
}

// Swaps the engine for a new one that reads the fresh token: stop and release the old thread and
// engine, load the brokerage settings again, make the new engine, pass it round and create its
// broker in a worker. A failure while releasing the old engine is logged and does not prevent the
// new one.
void TradingGUI::_reload_broker() {
  if (_closing) return;
  try {
    // A new token may work where the old one failed, so chart requests are allowed again.
    _chart_fetch_blocked = false;
    if (trading_app) {
      try {
        bool engine_free = true;
        if (TradingThread* thread = trading_thread.data()) {
          // From here on the old run's finish no longer reaches the window, which is why the flag
          // and the mode are reset by hand further down.
          thread->disconnect(this);
          if (thread->isRunning()) {
            thread->request_stop();
            // Waits on the window's thread for at most 3 seconds. A run that is still closing a
            // position may need longer, and it is then left to finish by itself.
            if (!thread->wait_for_finished(3000)) {
              trading_gui_log().warning("[_reload_broker] Trading thread did not stop in 3s — leaving it to finish its exit");
              // Marks that the thread still uses the engine, so neither of the two may be cleaned
              // up here.
              engine_free = false;
              thread_keeper().adopt(thread);  // it keeps the engine until its own shutdown ends
            }
          }
          if (engine_free) {
            thread->cleanup();
            if (!thread->self_deleting()) thread->deleteLater();
          }
        }
        trading_thread = nullptr;
        // Done in both cases: prices of an engine that is left to finish must not show beside
        // those of the new one.
        trading_app->set_price_callback(nullptr);
        // Cleaning up an engine whose thread is still running would take the broker away from an
        // exit in progress.
        if (engine_free) {
          trading_app->cleanup();
          trading_gui_log().info("[TradingGUI._reload_broker] Old TradingApp stopped and cleaned up");
        }
      } catch (const std::exception& e) {
        trading_gui_log().error("[TradingGUI._reload_broker] Old app cleanup failed: {}", e.what());
      }
    }
    // Gives up the window's share; a thread handed to the keeper has its own hold on the engine.
    trading_app = nullptr;
    app_running = false;
    _reset_mode_to_paper();
    if (brokerage_setting) {
      // Read again from storage, because a login stores a new token; both calls come before the
      // factory, so the new engine starts with it.
      brokerage_setting->load();
      brokerage_setting->_load_token_info();
    }
    trading_app = options_.engine_factory(config, brokerage_setting, trading_mode_setting);
    // The new engine has not been used, so the next start may take it as it is.
    engine_has_run_ = false;
    hand_engine_to_kept_windows();
    trading_gui_log().info("[TradingGUI._reload_broker] New TradingApp created — starting broker init thread");
    update_status(Json{{"status", "Connecting to broker…"}}, false);
    // Start is enabled again even though the broker is not ready yet; _on_broker_ready() or
    // _on_broker_failed() reports the outcome.
    _update_button_states();
    _start_broker_init("BrokerReloadThread");
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._reload_broker] Failed: {}", e.what());
    critical(this, QStringLiteral("Reload Error"), to_qstring(e.what()));
  }
}

// ---------------------------------------------------------------- error window

void TradingGUI::_create_error_window() {
  // Builds the replacement content inside its own handler: this is the last resort of construct(),
  // and an exception from here would leave the constructor.
  try {
    error_window_ = true;
    setWindowTitle(QStringLiteral("Kestrelvane - ERROR"));
    const auto area = options_.screen_area ? options_.screen_area() : std::nullopt;
    // Lowered before the resize, since Qt does not shrink a window below its minimum and the 1100
    // x 700 of the normal window would hold. On a small screen it also lifts the computed 800 x
    // 364 to 800 x 400.
    setMinimumSize(600, 400);
    resize(error_size(area));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(sp("PAD_LG"), sp("PAD_LG"), sp("PAD_LG"), sp("PAD_LG"));
    layout->setSpacing(sp("GAP_MD"));
    auto* headline = new QLabel(QStringLiteral("⚠️ Application failed to initialize properly"), central);
    headline->setAlignment(Qt::AlignCenter);
    headline->setStyleSheet(QStringLiteral("color: %1; font-size: %2pt; font-weight: bold; padding: %3px;")
                                .arg(qc("RED_BRIGHT"))
                                .arg(ty("SIZE_XL"))
                                .arg(sp("PAD_XL")));
    auto* hint = new QLabel(QStringLiteral("Check the logs for more information."), central);
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2pt; padding: %3px;").arg(qc("TEXT_DIM")).arg(ty("SIZE_MD")).arg(sp("PAD_MD")));
    auto* close_button = new QPushButton(QStringLiteral("Close Application"), central);
    close_button->setObjectName(QStringLiteral("dangerBtn"));
    close_button->setToolTip(QStringLiteral("Exit the application"));
    close_button->setStyleSheet(button_stylesheet(QStringLiteral("RED"), QStringLiteral("RED_BRIGHT"), 200));
    close_button->setMinimumWidth(200);
    close_button->setMinimumHeight(sp("BTN_HEIGHT_MD"));
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(headline, 0, Qt::AlignCenter);
    layout->addWidget(hint, 0, Qt::AlignCenter);
    layout->addWidget(close_button, 0, Qt::AlignCenter);
    layout->addStretch(1);
    central->setStyleSheet(QStringLiteral("background: %1; color: %2;").arg(qc("BG_MAIN"), qc("TEXT_MAIN")));
    // Installed once it is complete. It takes the place of a normal central area when the failure
    // came late, after the layout had been built.
    setCentralWidget(central);
  } catch (const std::exception& e) {
    trading_gui_log().error("[TradingGUI._create_error_window] Failed: {}", e.what());
  }
}

}  // namespace kestrelvane
