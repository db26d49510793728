/*
 * Builds the backtester window, checks and starts a run, and shows what comes back. _on_run()
 * turns the sidebar's values into a BacktestConfig and start_thread() runs it on a BacktestThread,
 * whose queued signals lead to _on_progress(), _on_error() and _on_finished(). A good result fills
 * the cards, table and chart at once; load_finished_run() then prepares the analysis and debug
 * records on a worker, and the buttons stay disabled until its answer is applied. A shared cancel
 * flag marks a load as outdated when another load starts or the window closes, and large results
 * are freed on a pool thread.
 */
#include "Utils/guarded.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "gui/gui_logging.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "strategy/strategy_manager.h"

#include "backtest/gui/backtest_window.h"

#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <tuple>
#include <utility>

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QThreadPool>
#include <QVBoxLayout>

#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/screen_fit.h"
#include "gui/theme_manager.h"
#include "gui/theme_follow.h"
#include "gui/wheel_guard.h"

namespace kestrelvane {
using backtest_ui::_label;
using backtest_ui::font_pt;
using backtest_ui::px;
using backtest_ui::qcolor;
using backtest_ui::tok;

namespace {

const Logger& backtest_window_log() {
  static const Logger l = get_logger("backtest.backtest_window");
  return l;
}

// One summary card: `key` is the name by which card() and fill_summary() find it, so a renamed key
// must change in both places. `color` is the token the card starts with; later updates bring their
// own.
struct CardEntry {
  const char* key;
  const char* caption;
  const char* color;
};
// The order here is the order of the cards in the overview grid, filled row by row.
const CardEntry CARD_TABLE[] = {
    {"net_pnl", "Net P&L", "TEXT_MAIN"},           {"total_trades", "Total Trades", "TEXT_MAIN"},
    {"win_rate", "Win Rate", "TEXT_MAIN"},          {"profit_factor", "Profit Factor", "TEXT_MAIN"},
    {"best_trade", "Best Trade", "GREEN"},          {"worst_trade", "Worst Trade", "RED"},
    {"avg_pnl", "Avg Net P&L/Trade", "TEXT_MAIN"}, {"max_dd", "Max Drawdown", "YELLOW"},
    {"sharpe", "Sharpe Ratio", "BLUE"},             {"winners", "Winners", "GREEN"},
    {"losers", "Losers", "RED"},                    {"data_quality", "Data Source", "TEXT_MAIN"},
};

// The order must match the put() calls in fill_summary(), which count their column upwards, and
// the number of entries must match the 15 columns the table is created with.
const char* const TRADE_HEADERS[] = {"#",         "Dir",      "Entry Time", "Exit Time", "Spot In",
                                     "Spot Out",  "Strike",   "Opt Entry",  "Opt Exit",  "Lots",
                                     "Gross P&L", "Net P&L",  "Exit",       "Signal",    "Src"};

// The keys of the engine settings whose rules _on_run() counts before it lets a run start.
const char* const RULE_GROUPS[] = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};

const QString NO_RESULTS = "No results yet — configure settings on the right and press ▶ Run.";

// "₹+100,000", "₹-850", "₹+0".
std::string money_signed(double x) {
  // A small loss such as -0.4 rounds to negative zero; adding 0.0 makes it a plain zero, so the
  // text is "₹+0" and carries no minus sign. Negative amounts bring their own sign from
  // with_thousands(), which is why only the plus is added here.
  const double r = round_half_even(x, 0) + 0.0;
  return std::string("₹") + (r >= 0 ? "+" : "") + with_thousands(r == 0 ? 0.0 : r, 0);
}
std::string money(double x) {
  const double r = round_half_even(x, 0);
  return "₹" + with_thousands(r == 0 ? 0.0 : r, 0);
}

// Sorts by the number it carries, not by its text.
class NumericItem : public QTableWidgetItem {
 public:
  // The number is kept beside the shown text because text order would put "1,000" before "200".
  // Both items compared must carry a number under this role, so a sortable numeric column should
  // hold this type in all its rows.
  NumericItem(const QString& text, double value) : QTableWidgetItem(text) { setData(Qt::UserRole, value); }
  bool operator<(const QTableWidgetItem& other) const override {
    return data(Qt::UserRole).toDouble() < other.data(Qt::UserRole).toDouble();
  }
};

std::string first_chars(const std::string& text, int n, const char* ellipsis = "") {
  // Counts code points instead of bytes, so the cut cannot split a multi-byte character such as
  // "₹". A text of exactly `n` characters comes back whole, and the ellipsis is added only after a
  // real cut, on top of the `n` characters.
  const QVector<uint> ucs = QString::fromStdString(text).toUcs4();
  if (ucs.size() <= n) return text;
  return QString::fromUcs4(ucs.constData(), n).toStdString() + ellipsis;
}

std::string date_short(const std::optional<DateTime>& t) { return t ? t->strftime("%d/%m/%y") : std::string(); }

QString colored_button_ss(const QString& button, const char* bg, const char* hover) {
  // The selector fills %7 and so is the last argument. It appears three times, which gives the
  // normal, hover and disabled looks to the same button.
  return QString("%7 { color: white; background: %1; border: none; border-radius: %2px; font-weight: bold; "
                 "padding: 0 %3px; }"
                 "%7:hover { background: %4; }"
                 "%7:disabled { color: %5; background: %6; }")
      .arg(tok(bg))
      .arg(px("RADIUS_MD"))
      .arg(px("PAD_MD"))
      .arg(tok(hover), tok("TEXT_DISABLED"), tok("BG_HOVER"), button);
}

}  // namespace

BacktestWindow::BacktestWindow(std::shared_ptr<TradingApp> trading_app, StrategyManager* strategy_manager,
                               QWidget* parent)
    : QMainWindow(parent) {
  try {
    // Registered before the layout exists, so apply_theme() has to cope with widgets that are not
    // there yet.
    follow_theme(this, [this] { apply_theme(); });
    _trading_app = std::move(trading_app);
    if (!strategy_manager) {
      // Without a manager from the caller the window creates and owns one. A manager that was
      // passed in is kept as a plain pointer and must outlive the window.
      _own_strategy_manager = std::make_unique<StrategyManager>();
      strategy_manager = _own_strategy_manager.get();
    }
    _strategy_manager = strategy_manager;
    setWindowTitle("📊  Strategy Backtester");
    setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setMinimumSize(1500, 900);
    keep_on_screen(this);
    guard_wheel(this);
    build_layout();
    // These two steps write into the sidebar's controls, so they have to come after
    // build_layout(). The defaults touch the trade settings and the strategy loading touches the
    // combo box.
    _apply_engine_defaults();
    _load_strategies();
    apply_theme();
    // The sheet sits on the central widget and is given as a closure, so it can be built again
    // from the current theme's tokens.
    set_part_sheet(centralWidget(), [this] { return window_sheet(); });
  } catch (const std::exception& e) {
    backtest_window_log().critical("[BacktestWindow.__init__] Failed: {}", e.what());
  }
}

BacktestWindow::~BacktestWindow() {
  // Program end: the run's every call has its own time-out, so this ends.
  if (_thread) {
    // Ends the run while the window's members still exist; the QObject base would otherwise come
    // to the thread later, when it deletes the window's children.
    _thread->stop();
    _thread->wait();
  }
}

void BacktestWindow::set_trading_app(std::shared_ptr<TradingApp> trading_app) {
  _trading_app = std::move(trading_app);
}

bool BacktestWindow::is_running() const { return _thread && _thread->isRunning(); }

StatCard* BacktestWindow::card(const std::string& key) const {
  // Returns null for an unknown key, which the setter in fill_summary() takes as nothing to do.
  for (const auto& [k, c] : _cards)
    if (k == key) return c;
  return nullptr;
}

// --- layout ---

void BacktestWindow::build_layout() {
  // The outer widget is transparent and leaves a 20 px margin around the main card, so the visible
  // window is the rounded card. Inside it the title bar, a one-pixel rule and the content are
  // stacked without gaps.
  auto* outer = new QWidget(this);
  outer->setAttribute(Qt::WA_TranslucentBackground);
  auto* ol = new QVBoxLayout(outer);
  ol->setContentsMargins(20, 20, 20, 20);
  main_card = new backtest_ui::ModernCard(outer, true, false);
  // window_sheet() picks the outer card by this property, and the cards inside it through this
  // one; without the property the card would get no look, as it was created without a sheet of its
  // own.
  main_card->setProperty("windowCard", true);
  ol->addWidget(main_card);
  setCentralWidget(outer);

  auto* cl = new QVBoxLayout(main_card);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->setSpacing(0);

  _title_bar = new QWidget(main_card);
  _title_bar->setObjectName("btTitleBar");
  _title_bar->setFixedHeight(40);
  // A frameless window has no system title bar to drag, so eventFilter() watches this one and
  // moves the window.
  _title_bar->installEventFilter(this);
  auto* tl = new QHBoxLayout(_title_bar);
  tl->setContentsMargins(px("PAD_MD"), 0, px("PAD_SM"), 0);
  _title_lbl = new QLabel("📊 Strategy Backtester", _title_bar);
  _title_lbl->setObjectName("btTitleLbl");
  tl->addWidget(_title_lbl);
  tl->addStretch();
  _close_btn = new QPushButton("✕", _title_bar);
  _close_btn->setObjectName("btCloseBtn");
  _close_btn->setFixedSize(30, 30);
  connect(_close_btn, &QPushButton::clicked, this, [this] { close(); });
  tl->addWidget(_close_btn);
  cl->addWidget(_title_bar);
  auto* rule = new QFrame(main_card);
  rule->setObjectName("btRule");
  rule->setFixedHeight(1);
  cl->addWidget(rule);

  auto* content = new QWidget(main_card);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(px("PAD_XL"), px("PAD_XL"), px("PAD_XL"), px("PAD_XL"));
  col->setSpacing(px("GAP_LG"));

  _synth_banner = new QWidget(content);
  _synth_banner->setObjectName("synthBanner");
  auto* bl = new QVBoxLayout(_synth_banner);
  _synth_banner_lbl = new QLabel(_synth_banner);
  _synth_banner_lbl->setObjectName("synthBannerLbl");
  _synth_banner_lbl->setWordWrap(true);
  bl->addWidget(_synth_banner_lbl);
  // Stays hidden until fill_summary() meets a result with synthetic prices.
  _synth_banner->hide();
  col->addWidget(_synth_banner);

  _splitter = new QSplitter(Qt::Horizontal, content);
  _splitter->setObjectName("btSplitter");
  _tabs = new QTabWidget(_splitter);
  _tabs->setObjectName("btTabs");
  _tabs->setDocumentMode(true);
  // The overview has to stay the first tab: _on_run() switches to index 0 when a run starts.
  _tabs->addTab(build_overview_tab(), "📈  Overview");
  _tabs->addTab(build_trade_log_tab(), "📋  Trade Log");
  _analysis_tab = new MultiTimeframeAnalysisTab();
  _tabs->addTab(_analysis_tab, "🔬  Strategy Analysis");
  _tabs->addTab(build_equity_tab(), "📉  Equity Curve");
  _debug_tab = new CandleDebugTab(this);
  _tabs->addTab(_debug_tab, "🔍 Candle Debug");
  _help_tab = new BacktestHelpTab(this);
  _tabs->addTab(_help_tab, "❓ Help");
  // The callback lets the sidebar ask for the strategy list to be read again without knowing the
  // manager.
  settings_sidebar = new SettingsSidebar(this, _splitter, [this] { _load_strategies(); });
  settings_sidebar->setFixedWidth(420);
  _splitter->addWidget(_tabs);
  _splitter->addWidget(settings_sidebar);
  // Extra width goes to the tabs, while the sidebar keeps its fixed 420 px.
  _splitter->setStretchFactor(0, 1);
  _splitter->setStretchFactor(1, 0);
  col->addWidget(_splitter, 1);
  connect(settings_sidebar->strategy_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this] { _refresh_strategy_info(); });

  _bottom_bar = new QWidget(content);
  _bottom_bar->setObjectName("btBottomBar");
  _bottom_bar->setFixedHeight(px("BUTTON_PANEL_H", 64));
  auto* bb = new QHBoxLayout(_bottom_bar);
  bb->setContentsMargins(px("PAD_XL"), px("PAD_MD"), px("PAD_XL"), px("PAD_MD"));
  auto* status_col = new QVBoxLayout();
  _status_lbl = new QLabel("Ready", _bottom_bar);
  _status_lbl->setObjectName("btStatusLbl");
  _progress = new QProgressBar(_bottom_bar);
  _progress->setObjectName("btProgress");
  // The bar counts in percent, the unit in which both the engine's progress and the loading of the
  // debug records arrive.
  _progress->setRange(0, 100);
  _progress->setValue(0);
  _progress->setTextVisible(false);
  status_col->addWidget(_status_lbl);
  status_col->addWidget(_progress);
  bb->addLayout(status_col, 1);
  run_btn = new QPushButton("▶  Run Backtest", _bottom_bar);
  run_btn->setObjectName("btRunBtn");
  run_btn->setMinimumWidth(160);
  stop_btn = new QPushButton("■  Stop", _bottom_bar);
  stop_btn->setObjectName("btStopBtn");
  stop_btn->setMinimumWidth(100);
  stop_btn->setEnabled(false);
  bb->addWidget(run_btn);
  bb->addWidget(stop_btn);
  connect(run_btn, &QPushButton::clicked, this, [this] { _on_run(); });
  connect(stop_btn, &QPushButton::clicked, this, [this] { _on_stop(); });
  col->addWidget(_bottom_bar);
  cl->addWidget(content, 1);
}

QWidget* BacktestWindow::build_overview_tab() {
  auto* page = new QWidget();
  auto* l = new QVBoxLayout(page);
  auto* grid = new QGridLayout();
  int i = 0;
  for (const CardEntry& c : CARD_TABLE) {
    auto* stat = new StatCard(c.caption, "—", c.color, page);
    _cards.emplace_back(c.key, stat);
    // Four cards to a row: the eighth entry, with index 7, lands in row 1, column 3, and the
    // twelve entries fill three rows.
    grid->addWidget(stat, i / 4, i % 4);
    ++i;
  }
  l->addLayout(grid);
  _timeframe_info = new QLabel(page);
  _timeframe_info->setObjectName("btTimeframeInfo");
  l->addWidget(_timeframe_info);
  _cfg_summary = new QLabel(NO_RESULTS, page);
  _cfg_summary->setObjectName("btCfgSummary");
  _cfg_summary->setWordWrap(true);
  l->addWidget(_cfg_summary);
  l->addStretch();
  return page;
}

QWidget* BacktestWindow::build_trade_log_tab() {
  auto* page = new QWidget();
  auto* l = new QVBoxLayout(page);
  auto* legend = new QHBoxLayout();
  legend->addWidget(_label("⚗  Synthetic (Black-Scholes) price", false, "YELLOW", "SIZE_XS"));
  legend->addSpacing(px("GAP_LG"));
  legend->addWidget(_label("✓  Real broker data", false, "GREEN", "SIZE_XS"));
  legend->addStretch();
  l->addLayout(legend);
  _trade_table = new QTableWidget(0, 15, page);
  _trade_table->setObjectName("btTradeTable");
  QStringList headers;
  // The labels are set by position, so they follow the table's column order.
  for (const char* h : TRADE_HEADERS) headers << h;
  _trade_table->setHorizontalHeaderLabels(headers);
  _trade_table->setAlternatingRowColors(true);
  _trade_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _trade_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Rows keep the result's order (trade number ascending) until a header is clicked.
  _trade_table->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
  _trade_table->setSortingEnabled(true);
  _trade_table->verticalHeader()->setVisible(false);
  _trade_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  _trade_table->horizontalHeader()->setStretchLastSection(true);
  l->addWidget(_trade_table, 1);
  return page;
}

QWidget* BacktestWindow::build_equity_tab() {
  auto* page = new QWidget();
  auto* l = new QVBoxLayout(page);
  _equity_chart = new EquityChart(page);
  l->addWidget(_equity_chart, 1);
  _equity_note = new QLabel("⚗ Amber-shaded bars = Black-Scholes synthetic pricing (real option data unavailable).", page);
  _equity_note->setObjectName("btEquityNote");
  l->addWidget(_equity_note);
  return page;
}

// --- strategies and defaults ---

void BacktestWindow::_load_strategies() {
  QComboBox* combo = settings_sidebar->strategy_combo;
  // Clearing and filling the combo would otherwise fire currentIndexChanged for intermediate
  // states; the strategy details are refreshed once at the end instead.
  combo->blockSignals(true);
  combo->clear();
  try {
    const auto active = _strategy_manager->get_active_slug();
    for (const Json& s : _strategy_manager->list_strategies()) {
      const std::string slug = s.value("slug", "");
      const std::string name = s.contains("name") && s["name"].is_string() ? s["name"].get<std::string>() : "Unknown";
      // Three spaces stand in for the mark, so that the names of inactive strategies line up
      // roughly with the active one.
      const std::string text = (active && *active == slug ? "⚡ " : "   ") + name;
      // The slug travels as the item's data, because the shown text carries a prefix and names
      // need not be unique. _on_run() and _refresh_strategy_info() look the strategy up by it.
      combo->addItem(to_qstring(text), to_qstring(slug));
    }
    if (combo->count() > 0) combo->setCurrentIndex(0);
  } catch (const std::exception& e) {
    backtest_window_log().warning("[BacktestWindow._load_strategies] Failed: {}", e.what());
  }
  // Reached after a failure too, since the catch above does not rethrow; the combo therefore does
  // not stay silent.
  combo->blockSignals(false);
  _refresh_strategy_info();
}

void BacktestWindow::_refresh_strategy_info() {
  QComboBox* combo = settings_sidebar->strategy_combo;
  // An empty list has no current item, and the details shown before are left as they are.
  if (combo->currentIndex() < 0) return;
  try {
    const auto record = _strategy_manager->get(to_std(combo->currentData().toString()));
    if (!record) return;
    const std::string name = record->value("name", "Unknown");
    // Shown as 60% when the strategy has no engine settings, or when its min_confidence is absent
    // or not a number.
    double min_conf = 0.6;
    if (record->contains("engine") && (*record)["engine"].is_object()) {
      const Json& e = (*record)["engine"];
      if (e.contains("min_confidence") && e["min_confidence"].is_number()) min_conf = e["min_confidence"].get<double>();
    }
    // Rounded, not cut: 0.57 * 100 comes out just below 57 in floating point, and a plain cast
    // would show 56%.
    std::string text = "📊 " + name + "\nMin Confidence: " + std::to_string(std::llround(min_conf * 100)) + "%";
    const std::string description =
        record->contains("description") && (*record)["description"].is_string() ? (*record)["description"].get<std::string>() : "";
    // Shortened to 120 characters plus the ellipsis, which keeps a long description from
    // stretching the sidebar.
    if (!description.empty()) text += "\n" + first_chars(description, 120, "…");
    settings_sidebar->strategy_info->setText(to_qstring(text));
    settings_sidebar->update_strategy_stats(*record);
  } catch (const std::exception& e) {
    backtest_window_log().debug("[BacktestWindow._refresh_strategy_info] Failed: {}", e.what());
  }
}

void BacktestWindow::_apply_engine_defaults() {
  // A window opened without a trading app keeps the sidebar's own defaults.
  if (!_trading_app) return;
  try {
    if (auto trade = _trading_app->trade_config()) {
      const QString derivative = to_qstring(trade->derivative()).toUpper();
      if (!derivative.isEmpty()) {
        const int at = settings_sidebar->derivative->findText(derivative);
        // A derivative that the list does not offer gives -1 from findText() and leaves the
        // selection alone.
        if (at >= 0) settings_sidebar->derivative->setCurrentIndex(at);
      }
      // Zero counts as "not set" here and for the two percentages below, so it does not overwrite
      // the sidebar's default.
      if (const long long lot = trade->lot_size(); lot != 0) settings_sidebar->lot_size->setValue(static_cast<int>(lot));
    }
    if (auto pl = _trading_app->profit_loss_config()) {
      if (const double tp = pl->tp_percentage(); tp != 0) settings_sidebar->tp_pct->setValue(tp);
      if (const double sl = pl->stoploss_percentage(); sl != 0) settings_sidebar->sl_pct->setValue(sl);
    }
  } catch (const std::exception& e) {
    backtest_window_log().debug("[BacktestWindow._apply_engine_defaults] Failed: {}", e.what());
  }
}

// --- run ---

void BacktestWindow::_on_run() {
  // The checks run from the broker to the timeframes, and a failed one returns before anything in
  // the window has changed. The old results are cleared only after the last check, so a refused
  // start leaves them on screen.
  if (is_running()) return;
  SettingsSidebar* s = settings_sidebar;
  std::shared_ptr<BaseBroker> broker = _trading_app ? _trading_app->broker() : nullptr;
  if (!broker) {
    warning(this, "No Broker",
            "Trading app / broker not initialised.\n\nPlease connect to a broker first, then open the backtester.");
    return;
  }
  // The callback is optional; when none was set, this check is skipped.
  if (_trading_active && _trading_active()) {
    warning(this, "Trading Active",
            "Stop trading before running a backtest: its history requests would share the broker's request limit "
            "with live trading.");
    return;
  }
  if (s->strategy_combo->currentIndex() < 0) {
    warning(this, "No Strategy", "Please select a strategy.");
    return;
  }
  const std::string slug = to_std(s->strategy_combo->currentData().toString());
  const auto record = _strategy_manager->get(slug);
  if (!record) {
    warning(this, "Invalid Strategy", "Selected strategy not found.");
    return;
  }
  const Json engine_cfg =
      record->contains("engine") && (*record)["engine"].is_object() ? (*record)["engine"] : Json::object();
  // Adds up the rules of the enabled groups. With three rules in an enabled BUY_CALL and two in a
  // disabled BUY_PUT the total is 3. A strategy whose groups are all disabled gives 0 and is
  // refused like an empty one.
  std::size_t rules = 0;
  for (const char* g : RULE_GROUPS) {
    if (!engine_cfg.contains(g) || !engine_cfg[g].is_object()) continue;
    const Json& group = engine_cfg[g];
    // A group without the key counts as enabled. The value is compared as Json instead of being
    // converted, so a value of another type means disabled and does not throw.
    const bool enabled = !group.contains("enabled") || group["enabled"] == Json(true);
    if (enabled && group.contains("rules") && group["rules"].is_array()) rules += group["rules"].size();
  }
  if (rules == 0) {
    warning(this, "Empty Strategy", "The selected strategy has no rules. Add rules in the Strategy Editor first.");
    return;
  }
  // Equal dates are accepted: the range then covers that single day from its first to its last
  // second.
  if (s->date_from->date() > s->date_to->date()) {
    warning(this, "Invalid Date Range", "The From date is after the To date.");
    return;
  }
  const QStringList ticked = s->get_selected_timeframes();
  if (ticked.isEmpty() &&
      !question(this, "No Timeframes Selected", "No analysis timeframes selected. Run backtest anyway?"))
    return;

  BacktestConfig cfg;
  cfg.start_date = backtest_ui::_qdate_to_datetime(s->date_from->date(), false);
  cfg.end_date = backtest_ui::_qdate_to_datetime(s->date_to->date(), true);
  cfg.derivative = to_std(s->derivative->currentText());
  cfg.expiry_type = to_std(s->expiry_type->currentText());
  cfg.lot_size = s->lot_size->value();
  cfg.num_lots = s->num_lots->value();
  // The sidebar works in percent and the engine settings in fractions, so 25 becomes 0.25. An
  // unticked box leaves the optional empty, which the settings summary shows as "off".
  if (s->use_tp->isChecked()) cfg.tp_pct = s->tp_pct->value() / 100.0;
  if (s->use_sl->isChecked()) cfg.sl_pct = s->sl_pct->value() / 100.0;
  cfg.slippage_pct = s->slippage->value() / 100.0;
  cfg.brokerage_per_lot = s->brokerage->value();
  cfg.capital = s->capital->value();
  // The combo's texts must be bare minute counts, because toInt() returns 0 for a text such as
  // "5m".
  cfg.execution_interval_minutes = s->execution_interval->currentText().toInt();
  cfg.sideway_zone_skip = s->skip_sideway->isChecked();
  cfg.use_vix = s->use_vix->isChecked();
  cfg.strategy_slug = slug;
  cfg.signal_engine_cfg = engine_cfg;
  cfg.debug_candles = true;

  // The execution interval joins the analysis list even when it was not ticked. With an interval
  // of 5 and "15m" and "30m" ticked, the window keeps 5m, 15m, 30m, while the engine is given 15m
  // and 30m as extra timeframes. An interval that was ticked keeps its place in the list.
  const std::string exec = std::to_string(cfg.execution_interval_minutes) + "m";
  _selected_analysis_tfs.clear();
  for (const QString& tf : ticked) _selected_analysis_tfs.push_back(to_std(tf));
  if (std::find(_selected_analysis_tfs.begin(), _selected_analysis_tfs.end(), exec) == _selected_analysis_tfs.end())
    _selected_analysis_tfs.insert(_selected_analysis_tfs.begin(), exec);
  // The engine resamples the other labels itself.
  for (const std::string& tf : _selected_analysis_tfs)
    if (tf != exec) cfg.analysis_timeframes.push_back(tf);

  _clear_results();
  // Forgotten together with the cards, so that release_results() cannot bring back the status line
  // of a run whose figures are gone.
  _run_status.reset();
  run_btn->setEnabled(false);
  stop_btn->setEnabled(true);
  _progress->setValue(0);
  _status_lbl->setText("Starting backtest…");
  _tabs->setCurrentIndex(0);
  QStringList labels;
  for (const std::string& tf : _selected_analysis_tfs) labels << to_qstring(tf);
  _timeframe_info->setText("Analysing timeframes: " + labels.join(", "));
  // A message left from an earlier run could otherwise match this run's error and suppress its
  // warning.
  _escaped_error.reset();
  start_thread(std::move(cfg));
}

void BacktestWindow::start_thread(BacktestConfig config) {
  std::shared_ptr<BaseBroker> broker = _trading_app ? _trading_app->broker() : nullptr;
  // Deleted by the event loop, not here, so that events still on their way from the old thread can
  // be handled first.
  if (_thread) _thread->deleteLater();  // finished: is_running() was false
  // A factory, when set, supplies the thread in place of the real constructor and gets the window
  // as its parent.
  BacktestThread* thread = _thread_factory ? _thread_factory(broker, std::move(config), this)
                                           : new BacktestThread(broker, std::move(config), this);
  _thread = thread;
  // Connected before start(), so that no early signal is missed. The signals are emitted from the
  // backtest thread, and the queued connection makes the slots, which touch widgets, run on the
  // GUI thread.
  connect(thread, &BacktestThread::progress, this, &BacktestWindow::_on_progress, Qt::QueuedConnection);
  connect(thread, &BacktestThread::run_finished, this, &BacktestWindow::_on_finished, Qt::QueuedConnection);
  connect(thread, &BacktestThread::error, this, &BacktestWindow::_on_error, Qt::QueuedConnection);
  thread->start();
}

void BacktestWindow::_on_stop() {
  if (_thread) _thread->stop();
  // A stop is a request, and the run may need a while to end. Run is enabled again by the slots
  // that handle the end of the run, not here.
  stop_btn->setEnabled(false);
  _status_lbl->setText("Stopping…");
}

void BacktestWindow::_on_progress(double percent, const QString& message) {
  _progress->setValue(static_cast<int>(percent));
  _status_lbl->setText(message);
}

void BacktestWindow::set_idle() {
  run_btn->setEnabled(true);
  stop_btn->setEnabled(false);
}

void BacktestWindow::_on_error(const QString& message) {
  set_idle();
  _status_lbl->setText("Error: " + message);
  // Remembered before the dialog opens: run_finished follows with the same text, and it may be
  // delivered while the dialog is up if that runs an event loop of its own. _on_finished()
  // compares the two texts to avoid a second dialog.
  _escaped_error = message;
  critical(this, "Backtest Failed", message);
}

void BacktestWindow::_on_finished(BacktestResultPtr result) {
  if (!result) return;
  // Kept for failed runs too, although their figures are not shown.
  _result = result;
  _progress->setValue(100);
  if (result->error_msg) {
    // No loading follows a failed run, so the buttons are released here; after a good run the
    // loader's answer does it.
    set_idle();
    const QString message = to_qstring(*result->error_msg);
    // The escaped failure was shown already.
    if (_escaped_error && *_escaped_error == message) {
      _escaped_error.reset();
      return;
    }
    // The debug tab keeps the last good run's records.
    _status_lbl->setText("⚠  " + message);
    warning(this, "Backtest Error", message);
    return;
  }
  // The format already has a ₹, so the one from money_signed() is removed: "₹-850" becomes "-850".
  // The sign takes several bytes in UTF-8, which is why its length is measured and not written as
  // 1.
  QString status = QString("✓  Done — %1 trades  |  Net P&L ₹%2  |  Win Rate %3%")
                       .arg(result->total_trades)
                       .arg(to_qstring(money_signed(result->total_net_pnl).substr(std::string("₹").size())))
                       .arg(to_qstring(fixed(result->win_rate, 1)));
  // Rules that could not be evaluated do not make the run fail, but they are mentioned because the
  // figures were reached without them.
  if (const std::size_t bad = result->unevaluable_rules.size())
    status += QString("  |  ⚠ %1 %2 could not be evaluated").arg(bad).arg(bad == 1 ? "rule" : "rules");
  _status_lbl->setText(status);
  // The cards, table and chart need nothing but the result, so they are filled before the slower
  // loading starts.
  fill_summary(*result);
  load_finished_run(std::move(result), status);
}

namespace {

// Lets go of `held` on a pool thread, then gives the freed memory back to the
// system (not only to the allocator): a run's records, millions of rules at
// the most, take long enough to free to stall the window.
template <typename T>
void release_aside(T held) {
  // The pool stores the task in a std::function, which must be copyable; the shared pointer allows
  // that even for a type that can only be moved. For a value that is itself a shared pointer this
  // drops one reference, so the memory is freed here only when nobody else holds it.
  QThreadPool::globalInstance()->start([held = std::make_shared<T>(std::move(held))]() mutable {
    held.reset();
    malloc_trim(0);
  });
}

// What the loader read of a finished run.
struct LoadedRun {
  // Stays empty when the analysis could not be built; the answer then leaves the analysis tab as
  // it is.
  AnalysisData analysis;
  std::shared_ptr<const CandleDebugIndex> index;
  std::vector<DebugRecordPtr> records;
  BacktestResultPtr result;  // without its in-memory records once the file is indexed
};

}  // namespace

void BacktestWindow::load_finished_run(BacktestResultPtr result, QString status) {
  // The flag belongs to one load. The previous load keeps its own flag, now true, and gives up
  // when it next looks at it, while the new load starts with a fresh one.
  if (_load_cancel) *_load_cancel = true;
  _loader.release();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  _load_cancel = cancel;
  _run_status = status;
  // Both buttons are off while the results load: the run is over, so there is nothing to stop, and
  // a new run would clear the data being loaded. The answer calls set_idle() when it has been
  // applied.
  run_btn->setEnabled(false);
  stop_btn->setEnabled(false);
  _status_lbl->setText(status + "  |  Loading results…");
  // Copied for the worker, because _selected_analysis_tfs belongs to the GUI thread and _on_run()
  // rewrites it.
  const std::vector<std::string> tfs = _selected_analysis_tfs;
  // The work has two halves. The lambda reads and computes, and returns a closure that puts the
  // outcome into the window. Widgets and the window's result members belong in that closure or in
  // a post(), not in the reading half.
  _loader.start_with_answer([this, result, tfs, status, cancel,
                             gate = _load_gate](const PopupWorker::Post& post) -> std::function<void()> {
    auto loaded = std::make_shared<LoadedRun>();
    loaded->result = result;
    try {
      loaded->analysis = _build_analysis_data(*result, tfs);
    } catch (const std::exception& e) {
      // A failed analysis costs only its own tab; the debug records are still loaded below.
      backtest_window_log().warning("[BacktestWindow] Strategy Analysis failed: {}", e.what());
    }
    const std::string path = result->debug_log_path.value_or("");
    std::error_code ec;
    // The error_code form reports a file system failure as "not there" instead of throwing out of
    // the worker.
    if (!path.empty() && std::filesystem::exists(path, ec)) {
      // Starts at -1 so that 0% is reported as well.
      int shown = -1;
      std::string error;
      auto index = CandleDebugIndex::build(
          path,
          [&](std::uint64_t done, std::uint64_t total) {
            // Whole percents limit the number of posts: 50 of 200 gives 25, and further calls that
            // still give 25 post nothing. A total of zero counts as finished, which avoids a
            // division by zero.
            const int percent = total ? static_cast<int>(done * 100 / total) : 100;
            if (percent != shown) {
              shown = percent;
              post([this, status, percent] {
                _progress->setValue(percent);
                // arg() is applied to the new piece alone, because the status in front holds
                // percent signs and free numbers of its own.
                _status_lbl->setText(status + QString("  |  Loading debug records… %1%").arg(percent));
              });
              if (gate) gate(percent);
            }
            // Tells build() whether to go on. A build given up this way also yields no index,
            // which is why the error is logged only when the load was not cancelled.
            return !cancel->load();
          },
          &error);
      if (index) {
        loaded->records = index->summaries();
        loaded->index = std::make_shared<const CandleDebugIndex>(std::move(*index));
        // The file holds the records now: the run's copies in memory go.
        auto light = std::make_shared<BacktestResult>(*result);
        // Emptied in a copy, since the published result is shared and constant. The closure later
        // puts this lighter copy in the place of the window's result.
        light->debugger_entries = {};
        loaded->result = std::move(light);
      } else if (!cancel->load()) {
        backtest_window_log().error("Failed to load debug file: {}", error);
      }
    }
    // Without an index, because there is no file or it could not be read, the debug tab works from
    // the records the run kept in memory.
    if (!loaded->index) loaded->records = result->debugger_entries;
    return [this, loaded, status, cancel] {
      // Compared by pointer: when a newer load has put its own flag there, that flag must stay, or
      // the newer load could no longer be cancelled.
      if (_load_cancel == cancel) _load_cancel.reset();
      // An outdated answer changes neither widgets nor buttons; whoever cancelled the load takes
      // care of those.
      if (cancel->load()) return;
      // The run's result with its records, which the file holds now, is let
      // go aside, once the finished run's thread (which holds it too) is gone.
      BacktestResultPtr full = std::exchange(_result, loaded->result);
      if (_thread && !_thread->isRunning()) {
        // The thread object has a reference of its own to the same result. `destroyed` is emitted
        // from the QObject base, after the thread's members are gone, so the reference held by
        // this closure is let go after the thread's and the freeing does not fall to the GUI
        // thread.
        connect(_thread, &QObject::destroyed, this, [full]() mutable { release_aside(std::move(full)); });
        _thread->deleteLater();
        _thread = nullptr;
      } else {
        release_aside(std::move(full));
      }
      if (!loaded->analysis.empty()) {
        _analysis_data = std::move(loaded->analysis);
        _analysis_tab->set_analysis_data(_analysis_data);
      }
      _debug_index = loaded->index;
      _debug_records = std::move(loaded->records);
      // The list is copied but its entries are shared pointers, so the window and the tab refer to
      // the same records.
      _debug_tab->load(std::make_shared<const std::vector<DebugRecordPtr>>(_debug_records), _debug_index);
      _progress->setValue(100);
      _status_lbl->setText(_debug_records.empty() ? status
                                                  : status + QString("  |  Debug: %1 candles").arg(_debug_records.size()));
      if (_debug_records.empty()) backtest_window_log().warning("No debug records for this run");
      set_idle();
      // Runs last, when the analysis is in place, and is skipped when there are no bars to write.
      if (settings_sidebar->auto_export->isChecked() && analysis_bar_count(_analysis_data) > 0)
        _export_analysis(this, _analysis_data, settings_sidebar->strategy_combo->currentText());
    };
  });
}

void BacktestWindow::release_results() {
  // The load's answers still on their way are dropped with it.
  if (_load_cancel) *_load_cancel = true;
  _load_cancel.reset();
  _loader.release();
  // Nothing loaded is left to show: the line tells of the run whose cards stay.
  if (_run_status) {
    // Replaces a "Loading…" text that no answer would clear any more. It is set once a good run
    // has finished and removed when the next one starts.
    _status_lbl->setText(*_run_status);
    _progress->setValue(100);
  }
  // The window and the debug tab were both given the index, so both have to let go of it.
  _debug_index.reset();
  _debug_tab->cleanup();
  _analysis_tab->set_analysis_data({});
  if (_thread && !_thread->isRunning()) {
    // Deleted at once and not later, so that the thread's reference to the result is gone before
    // the window's own goes to the pool. A thread that is still running is left alone.
    delete _thread.data();
  }
  // The records go aside, with the memory they took.
  release_aside(std::make_tuple(std::exchange(_result, nullptr), std::exchange(_debug_records, {}),
                                std::exchange(_analysis_data, {})));
}

void BacktestWindow::_clear_results() {
  // Empties what fill_summary() and the analysis fill. The debug records are left out on purpose:
  // if the new run fails, the earlier ones can still be looked at.
  _synth_banner->hide();
  _equity_chart->clear();
  _trade_table->setRowCount(0);
  for (const auto& [key, c] : _cards) c->update_value("—", "TEXT_MAIN");
  _analysis_tab->set_analysis_data({});
  // The last run's analysis can be large: freed aside, as the other paths do.
  release_aside(std::exchange(_analysis_data, {}));
}

void BacktestWindow::fill_summary(const BacktestResult& r) {
  const int S = r.synthetic_bars;
  const int R = r.real_bars;
  const int T = S + R;
  // A positive S also makes the total positive, so the share below has no division by zero: 3
  // synthetic of 12 gives 25%. Hiding the banner again is left to _clear_results().
  if (S > 0) {
    _synth_banner_lbl->setText(
        QString("⚗  %1 of %2 trades used Black-Scholes synthetic pricing (%3%) — real option history unavailable for "
                "expired strikes. Prices approximated via India VIX. Trades with real data are marked ✓; synthetic "
                "trades are marked ⚗ and highlighted amber.")
            .arg(S)
            .arg(T)
            .arg(to_qstring(fixed(100.0 * S / T, 0))));
    _synth_banner->show();
  }

  // Goes through card(), so a key that has no card is passed over without an error.
  auto set = [this](const char* key, const std::string& text, const char* color) {
    if (StatCard* c = card(key)) c->update_value(to_qstring(text), color);
  };
  set("net_pnl", money_signed(r.total_net_pnl), r.total_net_pnl >= 0 ? "GREEN" : "RED");
  set("total_trades", std::to_string(r.total_trades), "TEXT_MAIN");
  set("win_rate", fixed(r.win_rate, 1) + "%", r.win_rate >= 50 ? "GREEN" : "YELLOW");
  // An infinite factor is shown as a sign instead of going through the number formatting.
  if (std::isinf(r.profit_factor))
    set("profit_factor", "∞", "GREEN");
  else
    set("profit_factor", fixed(r.profit_factor, 2), r.profit_factor >= 1 ? "GREEN" : "RED");
  set("best_trade", money_signed(r.best_trade), "GREEN");
  set("worst_trade", money_signed(r.worst_trade), "RED");
  set("avg_pnl", money_signed(r.avg_net_pnl), r.avg_net_pnl >= 0 ? "GREEN" : "RED");
  set("max_dd", money(r.max_drawdown), "YELLOW");
  set("sharpe", fixed(r.sharpe, 2), r.sharpe >= 1 ? "GREEN" : r.sharpe >= 0 ? "YELLOW" : "RED");
  set("winners", std::to_string(r.winners), "GREEN");
  set("losers", std::to_string(r.losers), "RED");
  // Small samples show counts, larger ones a share. With 20 real and 5 synthetic the text is "20R
  // / 5S" and the 80% share makes it green; with 30 and 70 it is "30% real data" in red. Without
  // data there is no share to compute.
  if (T > 0) {
    const double real_share = 100.0 * R / T;
    const char* color = real_share >= 80 ? "GREEN" : real_share >= 40 ? "YELLOW" : "RED";
    set("data_quality",
        T < 30 ? std::to_string(R) + "R / " + std::to_string(S) + "S" : fixed(real_share, 0) + "% real data", color);
  } else {
    set("data_quality", "N/A", "TEXT_DIM");
  }

  const BacktestConfig& c = r.config;
  // Turns the stored fraction back into percent, 0.25 into "25%". A missing value and a zero both
  // read "off".
  auto pct_or_off = [](const std::optional<double>& v) {
    return v && *v != 0 ? fixed(*v * 100, 0) + "%" : std::string("off");
  };
  std::string summary = "Derivative: " + c.derivative + "  |  Expiry: " + c.expiry_type +
                        "  |  Lot Size: " + std::to_string(c.lot_size) + "  |  Lots: " + std::to_string(c.num_lots) +
                        "  |  Base Interval: " + std::to_string(c.execution_interval_minutes) +
                        "m  |  Capital: ₹" + with_thousands(c.capital, 0) + "  |  Slippage: " +
                        fixed(c.slippage_pct * 100, 2) + "%  |  TP: " + pct_or_off(c.tp_pct) +
                        "  |  SL: " + pct_or_off(c.sl_pct);
  // Added only when both ends are known, so the line does not show half a range.
  if (r.data_start && r.data_end) summary += "  |  Data: " + date_short(r.data_start) + " – " + date_short(r.data_end);
  _cfg_summary->setText(to_qstring(summary));

  // With sorting on, filling a cell of the sorted column could move the row at once, and the
  // remaining cells of that trade would land in another row. Turning it on again below sorts the
  // finished table.
  _trade_table->setSortingEnabled(false);
  _trade_table->setRowCount(static_cast<int>(r.trades.size()));
  const QColor call_color = backtest_ui::signal_color("BUY_CALL");
  const QColor put_color = backtest_ui::signal_color("BUY_PUT");
  const QColor main = qcolor("TEXT_MAIN");
  for (std::size_t i = 0; i < r.trades.size(); ++i) {
    const BacktestTrade& t = r.trades[i];
    // Both spellings of a call are accepted; any other direction is shown as a put.
    const bool call = t.direction == "CE" || t.direction == "CALL";
    // Uses the chart's own test, so the table and the chart mark the same trades as synthetic.
    const bool synthetic = EquityChart::_is_synthetic(t);
    const QColor pnl = qcolor(t.net_pnl >= 0 ? "GREEN" : "RED");
    const QColor bg = qcolor(synthetic ? "BG_ROW_B" : "BG_MAIN");
    const int row = static_cast<int>(i);
    // Counts up with each put(), which ties the order of the calls below to TRADE_HEADERS. A
    // column added in one place must be added in the other.
    int col = 0;
    auto put = [&](QTableWidgetItem* item, const QColor& color) {
      item->setTextAlignment(Qt::AlignCenter);
      item->setForeground(color);
      item->setBackground(bg);
      // The table takes ownership of the item.
      _trade_table->setItem(row, col++, item);
    };
    auto text = [](const std::string& s) { return new QTableWidgetItem(to_qstring(s)); };
    auto number = [](const std::string& s, double v) { return new NumericItem(to_qstring(s), v); };
    put(number(std::to_string(t.trade_no), t.trade_no), main);
    put(text(call ? "📈 CE" : "📉 PE"), call ? call_color : put_color);
    put(text(fmt_display(t.entry_time)), main);
    put(text(fmt_display(t.exit_time)), main);
    // The text is rounded, but the sort value is the exact price, so two trades that look equal
    // still sort correctly.
    put(number(with_thousands(t.spot_entry, 0), t.spot_entry), main);
    put(number(with_thousands(t.spot_exit, 0), t.spot_exit), main);
    put(number(with_thousands(t.strike, 0), t.strike), main);
    put(number("₹" + fixed(t.option_entry, 2), t.option_entry), main);
    put(number("₹" + fixed(t.option_exit, 2), t.option_exit), main);
    put(number(std::to_string(t.lots), t.lots), main);
    put(number(money_signed(t.gross_pnl), t.gross_pnl), pnl);
    put(number(money_signed(t.net_pnl), t.net_pnl), pnl);
    put(text(t.exit_reason), qcolor(t.exit_reason == "SL" ? "YELLOW" : "TEXT_MAIN"));
    // Cut to 20 characters without an ellipsis, which keeps the column narrow; an empty name shows
    // a dash.
    put(text(t.signal_name.empty() ? "—" : first_chars(t.signal_name, 20)), qcolor("TEXT_DIM"));
    put(text(synthetic ? "⚗" : "✓"), qcolor(synthetic ? "YELLOW" : "GREEN"));
  }
  _trade_table->setSortingEnabled(true);

  _equity_chart->set_data(r.equity_curve, r.trades);
}

void BacktestWindow::_fill_results(const BacktestResult& r) {
  // Does the summary and the analysis in one go on the calling thread, without debug records.
  // load_finished_run() takes the worker's way for the analysis because it can be slow.
  fill_summary(r);
  AnalysisData data = _build_analysis_data(r, _selected_analysis_tfs);
  if (!data.empty()) {
    _analysis_data = std::move(data);
    _analysis_tab->set_analysis_data(_analysis_data);
  }
}

// --- window ---

void BacktestWindow::closeEvent(QCloseEvent* event) {
  if (is_running()) {
    _thread->stop();
    // Blocks the window for two seconds at the most. If the run has not ended by then, the window
    // closes anyway and release_results() leaves the thread object in place.
    if (!_thread->wait(2000)) backtest_window_log().warning("[BacktestWindow] Thread did not stop gracefully");
  }
  release_results();
  // A load cancelled by release_results() no longer reaches its own set_idle(), so the buttons are
  // put right here for the next time the window is shown.
  set_idle();
  event->accept();
}

bool BacktestWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _title_bar) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* e = static_cast<QMouseEvent*>(event);
      // The distance from the window's corner to the pointer, kept for the whole drag. A press at
      // (500, 300) on a window at (400, 250) gives (100, 50); moving the pointer to (520, 310)
      // then puts the window at (420, 260).
      if (e->button() == Qt::LeftButton) _drag_offset = e->globalPos() - frameGeometry().topLeft();
    } else if (event->type() == QEvent::MouseMove) {
      auto* e = static_cast<QMouseEvent*>(event);
      // Needs both a drag that began on the title bar and the left button still held, so plain
      // pointer movement does not move the window.
      if (_drag_offset && (e->buttons() & Qt::LeftButton)) move(e->globalPos() - *_drag_offset);
    } else if (event->type() == QEvent::MouseButtonRelease) {
      _drag_offset.reset();
    }
  }
  // The events are passed on, so the title bar still handles them in the usual way.
  return QMainWindow::eventFilter(watched, event);
}

void BacktestWindow::apply_theme(const QString&) {
  // The looks come from the window's sheet (window_sheet), which the theme
  // change itself sets; only the sizes the density sets are left here.
  guarded_void(backtest_window_log(), "BacktestWindow.apply_theme", [&] {
    // The widgets are tested because the theme callback is registered before build_layout()
    // creates them. The second argument of px() is the size used when the spacing table lacks the
    // token.
    if (_splitter) _splitter->setHandleWidth(px("SPLITTER", 4));
    if (_progress) _progress->setFixedHeight(px("PROGRESS_MD", 8));
    if (run_btn) run_btn->setFixedHeight(px("BTN_HEIGHT_LG", 40));
    if (stop_btn) stop_btn->setFixedHeight(px("BTN_HEIGHT_LG", 40));
  });
}

// Each rule once stood in the sheet of the widget it names, where it also
// reached that widget's descendants: the descendant selectors keep that reach.
QString BacktestWindow::window_sheet() const {
  // One rule with two selectors: the window's own card and the cards nested in it get the same
  // elevated look.
  QString sheet = backtest_ui::ModernCard::sheet(
      true, "QFrame#modernCard[windowCard=\"true\"], QFrame#modernCard[windowCard=\"true\"] QFrame#modernCard");
  // The upper corners repeat the card's radius; a square bar would paint over the card's rounded
  // corners.
  sheet += QString("QWidget#btTitleBar { background: %1; border-top-left-radius: %2px; "
                   "border-top-right-radius: %2px; }")
               .arg(tok("BG_PANEL"))
               .arg(px("RADIUS_LG"));
  sheet += QString("QLabel#btTitleLbl { color: %1; font-size: %2pt; font-weight: bold; background: transparent; }")
               .arg(tok("TEXT_MAIN"))
               .arg(font_pt("SIZE_LG"));
  // No padding: the application's button padding would leave the 30 px square no room for its ✕.
  sheet += QString("QPushButton#btCloseBtn { color: %1; background: %2; border: none; border-radius: %3px; "
                   "padding: 0px; min-height: 0px; }"
                   "QPushButton#btCloseBtn:hover { color: white; background: %4; }")
               .arg(tok("TEXT_DIM"), tok("BG_HOVER"))
               .arg(px("RADIUS_SM"))
               .arg(tok("RED"));
  sheet += QString("QFrame#btRule { background: %1; border: none; }").arg(tok("BORDER"));
  sheet += QString("QSplitter#btSplitter::handle, QSplitter#btSplitter QSplitter::handle { background: %1; }")
               .arg(tok("BORDER"));
  // The same background that fill_summary() gives to the rows of synthetic trades, so that the
  // banner and the rows it speaks of match.
  sheet += QString("QWidget#synthBanner { background: %1; border-bottom: 1px solid %2; }")
               .arg(tok("BG_ROW_B"), tok("YELLOW"));
  sheet += QString("QLabel#synthBannerLbl { color: %1; font-size: %2pt; background: transparent; }")
               .arg(tok("YELLOW"))
               .arg(font_pt("SIZE_XS"));
  // A tab is sized in the bar's font: the bold of the selected tab, so that none is cut.
  sheet += QString("QTabWidget#btTabs QTabBar { font-weight: bold; }"
                   "QTabWidget#btTabs QTabBar::tab { min-width: 130px; color: %1; background: %2; padding: %3px %4px; "
                   "font-weight: normal; }"
                   "QTabWidget#btTabs QTabBar::tab:selected { color: %5; background: %6; font-weight: bold; "
                   "border-bottom: %7px solid %8; }"
                   "QTabWidget#btTabs::pane, QTabWidget#btTabs QTabWidget::pane { background: %6; }")
               .arg(tok("TEXT_DIM"), tok("BG_HOVER"))
               .arg(px("PAD_SM"))
               .arg(px("PAD_MD"))
               .arg(tok("TEXT_MAIN"), tok("BG_PANEL"))
               .arg(px("PAD_XS"))
               .arg(tok("BLUE"));
  sheet += QString("QLabel#btTimeframeInfo { color: %1; font-size: %2pt; background: transparent; }")
               .arg(tok("BLUE"))
               .arg(font_pt("SIZE_BODY"));
  sheet += QString("QLabel#btCfgSummary { color: %1; font-size: %2pt; background: %3; padding: %4px; "
                   "border-radius: %5px; }")
               .arg(tok("TEXT_DIM"))
               .arg(font_pt("SIZE_XS"))
               .arg(tok("BG_HOVER"))
               .arg(px("PAD_SM"))
               .arg(px("RADIUS_SM"));
  sheet += QString("QLabel#btEquityNote { color: %1; font-size: %2pt; background: %3; padding: %4px; }")
               .arg(tok("YELLOW"))
               .arg(font_pt("SIZE_XS"))
               .arg(tok("BG_HOVER"))
               .arg(px("PAD_XS"));
  // %2 serves both the alternate rows and the header, and %4 both the grid lines and the border;
  // arg() replaces all places with the same number.
  sheet += QString("QTableWidget#btTradeTable { background: %1; alternate-background-color: %2; color: %3; "
                   "gridline-color: %4; border: 1px solid %4; }"
                   "QTableWidget#btTradeTable QHeaderView::section { background: %2; color: %5; border: none; "
                   "padding: 4px; }")
               .arg(tok("BG_MAIN"), tok("BG_PANEL"), tok("TEXT_MAIN"), tok("BORDER"), tok("TEXT_DIM"));
  // The counterpart of the title bar: the lower corners follow the card's radius.
  sheet += QString("QWidget#btBottomBar { background: %1; border-top: 1px solid %2; "
                   "border-bottom-left-radius: %3px; border-bottom-right-radius: %3px; }")
               .arg(tok("BG_PANEL"), tok("BORDER"))
               .arg(px("RADIUS_LG"));
  sheet += QString("QLabel#btStatusLbl { color: %1; font-size: %2pt; background: transparent; }")
               .arg(tok("TEXT_DIM"))
               .arg(font_pt("SIZE_XS"));
  // The radius is half of the height that apply_theme() sets from the same token, so 8 px gives 4
  // and round ends. The token and its default should stay the same in both places.
  sheet += QString("QProgressBar#btProgress { background: %1; border: none; border-radius: %2px; }"
                   "QProgressBar#btProgress::chunk { border-radius: %2px; background: qlineargradient(x1:0, "
                   "y1:0, x2:1, y2:0, stop:0 %3, stop:1 %4); }")
               .arg(tok("BG_HOVER"))
               .arg(px("PROGRESS_MD", 8) / 2)
               .arg(tok("GREEN"), tok("GREEN_BRIGHT"));
  sheet += colored_button_ss("QPushButton#btRunBtn", "GREEN", "GREEN_BRIGHT");
  sheet += colored_button_ss("QPushButton#btStopBtn", "RED", "RED_BRIGHT");
  // The sidebar supplies its own rules, but they live in this sheet, so one rebuild restyles the
  // window and the sidebar together.
  sheet += SettingsSidebar::window_rules();
  return sheet;
}

}  // namespace kestrelvane
