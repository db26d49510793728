/*
 * Builds a six-tab panel of backtest settings and leaves the finished controls in public members,
 * where the owning window reads them. The constructor walks a table of tab labels and builder
 * methods, so a control's pointer stays null until its builder has run. The builders put their
 * controls together with the small factories of the unnamed namespace, which take styles from
 * theme tokens. After construction, data leaves through get_selected_timeframes, and a strategy
 * record comes in through update_strategy_stats, which writes three labels. The panel's own look
 * is returned as text by window_rules and takes effect through the object name set in the
 * constructor.
 */
#include "Utils/OptionUtils.h"
#include "Utils/guarded.h"
#include "Utils/time_utils.h"
#include "gui/gui_logging.h"

#include "backtest/gui/settings_sidebar.h"

#include <cmath>

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "gui/theme_manager.h"

namespace kestrelvane {
using backtest_ui::_card;
using backtest_ui::_label;
using backtest_ui::font_pt;
using backtest_ui::px;
using backtest_ui::tok;

namespace {

// The function-local static is created at the first call and then reused, so no logger is made
// during static initialisation.
const Logger& settings_sidebar_log() {
  static const Logger l = get_logger("backtest.backtest_window");
  return l;
}

// Keys looked up in a record's "engine" object by update_strategy_stats. The label there shows the
// total as a literal "/5", so a group added or removed here needs that text changed too.
const char* const SIDEBAR_RULE_GROUPS[] = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};

// The declarations shared by the four input types are put together first and then inserted as %1
// of the outer template.
QString input_ss() {
  const QString body = QString("color: %1; background: %2; border: 1px solid %3; border-radius: %4px; "
                               "min-height: %5px; padding: 0 %6px;")
                           .arg(tok("TEXT_MAIN"), tok("BG_INPUT"), tok("BORDER"))
                           .arg(px("RADIUS_MD"))
                           .arg(px("INPUT_HEIGHT"))
                           .arg(px("PAD_SM"));
  // The multi-argument arg fills %1 to %5 in one pass, so the inserted body is not itself searched
  // for place markers.
  return QString("QComboBox, QSpinBox, QDoubleSpinBox, QDateEdit { %1 }"
                 "QComboBox:hover { border-color: %2; }"
                 "QSpinBox:focus, QDoubleSpinBox:focus, QDateEdit:focus { border-color: %2; }"
                 "QComboBox QAbstractItemView { color: %3; background: %4; selection-background-color: %5; }")
      .arg(body, tok("BORDER_FOCUS"), tok("TEXT_MAIN"), tok("BG_INPUT"), tok("BG_SELECTED"));
}

// %2 is used for both width and height, which keeps the indicator square, and %4 for both fill and
// border of the ticked state.
QString check_ss() {
  return QString("QCheckBox { color: %1; background: transparent; }"
                 "QCheckBox::indicator { width: %2px; height: %2px; border: 2px solid %3; border-radius: 3px; }"
                 "QCheckBox::indicator:checked { background: %4; border-color: %4; }")
      .arg(tok("TEXT_MAIN"))
      .arg(px("ICON_MD", 16))
      .arg(tok("BORDER"), tok("BLUE"));
}

// Each single arg call replaces the lowest marker still present, so the calls must stand in the
// order of the numbers. %3 serves twice: as the border at rest and as the background under the
// mouse.
QString button_ss() {
  return QString("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: %4px; padding: 0 %5px; }"
                 "QPushButton:hover { background: %3; border-color: %6; }")
      .arg(tok("TEXT_MAIN"), tok("BG_HOVER"), tok("BORDER"))
      .arg(px("RADIUS_MD"))
      .arg(px("PAD_SM"))
      .arg(tok("BORDER_FOCUS"));
}

// Constructing the layout with the page installs it there and gives the page ownership. A widget
// holds one layout, so call this once for each page; the same goes for form_of.
QVBoxLayout* page_layout(QWidget* page) {
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(px("PAD_MD"), px("PAD_MD"), px("PAD_MD"), px("PAD_MD"));
  l->setSpacing(px("GAP_MD"));
  return l;
}

QFormLayout* form_of(QGroupBox* box) {
  auto* f = new QFormLayout(box);
  f->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  f->setSpacing(px("GAP_SM"));
  return f;
}

// The box has no parent yet; the layout it is added to gives it one. follow_sheet receives the
// function check_ss, not its result, so the text can be produced again from the tokens.
QCheckBox* check(const QString& text, bool checked) {
  auto* c = new QCheckBox(text);
  c->setChecked(checked);
  follow_sheet(c, check_ss);
  return c;
}

// The order of the setters matters. A spin box rounds to its decimals and clamps to its range when
// a value is set, and its default maximum is just under 100: an initial capital of 100000 set
// before the range would be cut to about 100.
QDoubleSpinBox* decimal(double lo, double hi, int decimals, double value, const QString& prefix = {},
                        const QString& suffix = {}, double step = 1.0) {
  auto* s = new QDoubleSpinBox();
  s->setDecimals(decimals);
  s->setRange(lo, hi);
  s->setSingleStep(step);
  s->setPrefix(prefix);
  s->setSuffix(suffix);
  s->setValue(value);
  follow_sheet(s, input_ss);
  return s;
}

// Range before value, as in decimal: a new QSpinBox accepts 0 to 99, so a larger lot size set
// first would be clamped to 99.
QSpinBox* whole(int lo, int hi, int value) {
  auto* s = new QSpinBox();
  s->setRange(lo, hi);
  s->setValue(value);
  follow_sheet(s, input_ss);
  return s;
}

// `current` must be spelled as in `items`. With a combo box that is not editable, setCurrentText
// ignores a text it does not find, and the first item would stay selected.
QComboBox* choices(const QStringList& items, const QString& current) {
  auto* c = new QComboBox();
  c->addItems(items);
  c->setCurrentText(current);
  follow_sheet(c, input_ss);
  return c;
}

QLabel* note(const QString& text) {
  QLabel* l = _label(text, false, "TEXT_DIM", "SIZE_XS");
  l->setWordWrap(true);
  return l;
}

// Narrowed to int for the lot size box, whose range of 1 to 1800 then clamps whatever comes back.
int lot_size_of(const QString& derivative) {
  return static_cast<int>(OptionUtils::get_lot_size(to_std(derivative), 50));
}

}  // namespace

// The row order is the tab order. A new tab needs a row here and a builder that takes nothing and
// returns its page; the constructor does the rest.
const std::vector<std::pair<QString, SettingsSidebar::TabBuilder>>& SettingsSidebar::_TABS() {
  static const std::vector<std::pair<QString, TabBuilder>> tabs = {
      {"📋  Strategy", &SettingsSidebar::build_strategy_tab},
      {"⏱  Timeframes", &SettingsSidebar::build_timeframes_tab},
      {"📊  Instrument", &SettingsSidebar::build_instrument_tab},
      {"🛡  Risk", &SettingsSidebar::build_risk_tab},
      {"💰  Costs", &SettingsSidebar::build_costs_tab},
      {"⚙  Execution", &SettingsSidebar::build_execution_tab},
  };
  return tabs;
}

// The check boxes are not made from this list but from the sections in build_timeframes_tab, which
// repeat the same ten labels in the same order. Change both together.
const std::vector<QString>& SettingsSidebar::TIMEFRAME_LABELS() {
  static const std::vector<QString> labels = {"1m", "2m", "3m", "5m", "10m", "15m", "30m", "60m", "120m", "240m"};
  return labels;
}

SettingsSidebar::SettingsSidebar(QWidget* win, QWidget* parent, std::function<void()> on_refresh)
    : QTabWidget(parent), _win(win), _on_refresh(std::move(on_refresh)) {
  // If a builder throws, the loop ends there: the later tabs are not added and their control
  // members stay null.
  guarded_void(settings_sidebar_log(), "SettingsSidebar.__init__", [&] {
    // Its looks come with its window's sheet (window_rules).
    setObjectName(QStringLiteral("btSidebar"));
    setTabPosition(QTabWidget::North);
    setDocumentMode(true);
    // addTab makes the returned page a child of this widget, so the pages and the controls in them
    // are destroyed along with the sidebar.
    for (const auto& [label, build] : _TABS()) addTab((this->*build)(), label);
  });
}

// The strategy list and the information label are left empty here and are filled from outside
// through their public members. The statistics labels show placeholders until
// update_strategy_stats gets a usable record.
QWidget* SettingsSidebar::build_strategy_tab() {
  auto* page = new QWidget();
  auto* l = page_layout(page);
  QGroupBox* active = _card("Active Strategy", "BLUE");
  auto* al = new QVBoxLayout(active);
  strategy_combo = new QComboBox();
  strategy_combo->setMinimumHeight(px("BTN_HEIGHT_SM"));
  follow_sheet(strategy_combo, input_ss);
  al->addWidget(strategy_combo);
  refresh_btn = new QPushButton("🔄  Refresh List");
  refresh_btn->setMinimumHeight(36);
  follow_sheet(refresh_btn, button_ss);
  // The callback is optional and is tested at each click; without one the button does nothing.
  // Passing `this` as context ends the connection when the sidebar is destroyed.
  connect(refresh_btn, &QPushButton::clicked, this, [this] {
    if (_on_refresh) _on_refresh();
  });
  al->addWidget(refresh_btn);
  strategy_info = new QLabel();
  // Plain text keeps markup characters in a strategy's text visible; the default mode could render
  // something like <b> as formatting.
  strategy_info->setTextFormat(Qt::PlainText);
  strategy_info->setWordWrap(true);
  follow_sheet(strategy_info, [] {
    return QString("color: %1; font-size: %2pt; background: %3; padding: %4px; border-radius: %5px;")
        .arg(tok("TEXT_DIM"))
        .arg(font_pt("SIZE_XS"))
        .arg(tok("BG_HOVER"))
        .arg(px("PAD_SM"))
        .arg(px("RADIUS_SM"));
  });
  al->addWidget(strategy_info);
  l->addWidget(active);

  QGroupBox* stats = _card("Strategy Stats", "TEXT_DIM");
  QFormLayout* f = form_of(stats);
  rule_count_lbl = new backtest_ui::ValueLabel("0");
  min_conf_lbl = new backtest_ui::ValueLabel("—");
  enabled_grp_lbl = new backtest_ui::ValueLabel("—");
  f->addRow(_label("Rules:"), rule_count_lbl);
  f->addRow(_label("Min Confidence:"), min_conf_lbl);
  f->addRow(_label("Enabled Groups:"), enabled_grp_lbl);
  l->addWidget(stats);
  // The stretch takes the spare height, so the cards stay at the top at their natural size.
  l->addStretch();
  return page;
}

// Runs through three sections of labels and creates one check box for each label. Their order here
// becomes the order of timeframe_checkboxes and so of the list that get_selected_timeframes
// returns.
QWidget* SettingsSidebar::build_timeframes_tab() {
  auto* page = new QWidget();
  auto* l = page_layout(page);
  QGroupBox* group = _card("Analysis Timeframes", "PURPLE");
  auto* gl = new QVBoxLayout(group);
  gl->addWidget(_label("Select timeframes to analyse:", false, "TEXT_MAIN", "SIZE_XS"));
  auto* scroll = new QScrollArea();
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the inner widget follow the width of the view instead of staying at its own size hint.
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet("QScrollArea { background: transparent; }");
  auto* inner = new QWidget();
  inner->setStyleSheet("background: transparent;");
  auto* il = new QVBoxLayout(inner);
  const std::pair<const char*, std::vector<QString>> sections[] = {
      {"Short Term (1–5m)", {"1m", "2m", "3m", "5m"}},
      {"Medium Term (10–30m)", {"10m", "15m", "30m"}},
      {"Long Term (60–240m)", {"60m", "120m", "240m"}},
  };
  for (const auto& [title, labels] : sections) {
    il->addWidget(_label(title, false, "BLUE", "SIZE_XS"));
    for (const QString& tf : labels) {
      // 5m is the one timeframe ticked at the start.
      QCheckBox* box = check(tf, tf == "5m");
      timeframe_checkboxes.emplace_back(tf, box);
      il->addWidget(box);
    }
    il->addSpacing(px("PAD_SM"));
  }
  il->addStretch();
  // Called once the inner widget has its layout, as QScrollArea expects; the scroll area then owns
  // the widget.
  scroll->setWidget(inner);
  gl->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  select_all_btn = new QPushButton("Select All");
  deselect_all_btn = new QPushButton("Deselect All");
  for (QPushButton* b : {select_all_btn, deselect_all_btn}) {
    b->setMinimumHeight(32);
    follow_sheet(b, button_ss);
    buttons->addWidget(b);
  }
  // The lambdas fix the argument. Connected directly, _set_all_tfs would receive the signal's own
  // bool, which is false for a button that is not checkable.
  connect(select_all_btn, &QPushButton::clicked, this, [this] { _set_all_tfs(true); });
  connect(deselect_all_btn, &QPushButton::clicked, this, [this] { _set_all_tfs(false); });
  gl->addLayout(buttons);
  l->addWidget(group, 1);
  return page;
}

QWidget* SettingsSidebar::build_instrument_tab() {
  auto* page = new QWidget();
  auto* l = page_layout(page);
  QGroupBox* inst = _card("Instrument", "ORANGE");
  QFormLayout* f = form_of(inst);
  derivative = choices({"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX"}, "NIFTY");
  expiry_type = choices({"weekly", "monthly"}, "weekly");
  // Starts with the lot size of NIFTY because that is the derivative selected above. The change
  // signal is connected further down, so it does not cover this first selection.
  lot_size = whole(1, 1800, lot_size_of("NIFTY"));
  num_lots = whole(1, 50, 1);
  // Each index trades in its own lot size; the user may still edit it.
  connect(derivative, &QComboBox::currentTextChanged, this,
          [this](const QString& d) { lot_size->setValue(lot_size_of(d)); });
  f->addRow(_label("Derivative:"), derivative);
  f->addRow(_label("Expiry:"), expiry_type);
  f->addRow(_label("Lot Size:"), lot_size);
  f->addRow(_label("# Lots:"), num_lots);
  l->addWidget(inst);

  QGroupBox* range = _card("Date Range", "BLUE");
  QFormLayout* rf = form_of(range);
  // The date comes from the Indian clock and not from the computer's own time zone, which may
  // already or still be on another day.
  const auto today_ymd = ist_now().date();
  // The calendar types for month and day convert explicitly to unsigned, hence the two casts on
  // the way to int.
  const QDate today(static_cast<int>(today_ymd.year()), static_cast<int>(static_cast<unsigned>(today_ymd.month())),
                    static_cast<int>(static_cast<unsigned>(today_ymd.day())));
  // Thirty days ending yesterday, both ends counted: on 31 July the fields start at 1 July and 30
  // July.
  date_from = new QDateEdit(today.addDays(-30));
  date_to = new QDateEdit(today.addDays(-1));
  for (QDateEdit* d : {date_from, date_to}) {
    // The C locale keeps the month names in English whatever the system's language.
    d->setLocale(QLocale::c());
    d->setDisplayFormat("dd MMM yyyy");
    d->setCalendarPopup(true);
    follow_sheet(d, input_ss);
  }
  rf->addRow(_label("From:"), date_from);
  rf->addRow(_label("To:"), date_to);
  l->addWidget(range);
  l->addStretch();
  return page;
}

// The switches and their percentages are not connected: a spin box keeps its number while its box
// is unticked, so a reader has to look at both.
QWidget* SettingsSidebar::build_risk_tab() {
  auto* page = new QWidget();
  auto* l = page_layout(page);
  QGroupBox* tpsl = _card("Take Profit / Stop Loss", "YELLOW");
  QFormLayout* f = form_of(tpsl);
  use_tp = check("Enable Take Profit", true);
  tp_pct = decimal(0, 500, 1, 30, {}, " %");
  use_sl = check("Enable Stop Loss", true);
  sl_pct = decimal(0, 100, 1, 25, {}, " %");
  f->addRow(use_tp);
  f->addRow(_label("TP %:"), tp_pct);
  f->addRow(use_sl);
  f->addRow(_label("SL %:"), sl_pct);
  l->addWidget(tpsl);
  QGroupBox* opts = _card("Risk Options", "BLUE");
  auto* ol = new QVBoxLayout(opts);
  skip_sideway = check("Skip 12:00–14:00 (sideway zone)", true);
  ol->addWidget(skip_sideway);
  l->addWidget(opts);
  l->addStretch();
  return page;
}

QWidget* SettingsSidebar::build_costs_tab() {
  auto* page = new QWidget();
  auto* l = page_layout(page);
  QGroupBox* costs = _card("Execution Costs", "RED_BRIGHT");
  QFormLayout* f = form_of(costs);
  // Entered in percent, not as a fraction: 0.25 here means 0.0025 of the price.
  slippage = decimal(0, 5, 2, 0.25, {}, " %");
  brokerage = decimal(0, 500, 0, 40, "₹ ");
  f->addRow(_label("Slippage:"), slippage);
  f->addRow(_label("Brokerage/Lot:"), brokerage);
  l->addWidget(costs);
  QGroupBox* cap = _card("Capital", "BLUE");
  QFormLayout* cf = form_of(cap);
  // The empty braces are the suffix, given just to reach the step: one click moves the capital by
  // 10000.
  capital = decimal(10000, 100000000, 0, 100000, "₹ ", {}, 10000);
  cf->addRow(_label("Initial Capital:"), capital);
  l->addWidget(cap);
  l->addStretch();
  return page;
}

QWidget* SettingsSidebar::build_execution_tab() {
  auto* page = new QWidget();
  auto* l = page_layout(page);
  QGroupBox* exec = _card("Execution Options", "GREEN");
  auto* el = new QVBoxLayout(exec);
  el->addWidget(_label("Execution interval (minutes):", false, "TEXT_MAIN", "SIZE_XS"));
  // The entries are bare minute counts as text, so a reader has to convert them to numbers.
  execution_interval = choices({"1", "2", "3", "5", "10", "15", "30"}, "5");
  execution_interval->setToolTip(
      "Candle width used for signal evaluation and trade execution.\n"
      "Data is always fetched at 1-min resolution from the broker\n"
      "and resampled to this interval — no separate broker call needed.");
  el->addWidget(execution_interval);
  auto_export = check("Auto-export analysis after run", false);
  el->addWidget(auto_export);
  l->addWidget(exec);

  QGroupBox* vol = _card("Volatility Source", "BLUE");
  auto* vl = new QVBoxLayout(vol);
  use_vix = check("Use India VIX for option pricing", true);
  use_vix->setToolTip(
      "Checked: India VIX is fetched and used as the Black-Scholes volatility.\n"
      "Unchecked: a rolling historical volatility is computed from the spot candles\n"
      "(no download, faster start, fully offline).");
  vl->addWidget(use_vix);
  vix_note = note(
      "Uncheck to use rolling historical volatility (HV) computed\n"
      "from the spot candles — no VIX download required.\n"
      "HV updates every bar using the last 20 closes.");
  // The left margin sets the note in beneath the check box it explains.
  vix_note->setContentsMargins(px("PAD_XL"), 0, 0, 0);
  vl->addWidget(vix_note);
  l->addWidget(vol);

  QGroupBox* notes = _card("Notes", "TEXT_DIM");
  auto* nl = new QVBoxLayout(notes);
  notes_text = note(
      "• Spot data is always fetched at 1-min resolution\n"
      "  and resampled to the execution interval above\n"
      "• Analysis timeframes are independent of execution\n"
      "• Synthetic (BS) pricing used for all option bars\n"
      "  (marked ⚗ in Trade Log)\n"
      "• HV mode: no network calls, fully offline capable");
  nl->addWidget(notes_text);
  l->addWidget(notes);
  l->addStretch();
  return page;
}

// Labels come in the order the boxes were built, whatever order they were ticked in: 15m ticked
// before 1m still gives 1m, 15m. With nothing ticked the list is empty.
QStringList SettingsSidebar::get_selected_timeframes() const {
  QStringList out;
  for (const auto& [label, box] : timeframe_checkboxes)
    if (box->isChecked()) out << label;
  return out;
}

void SettingsSidebar::_set_all_tfs(bool checked) {
  for (const auto& [label, box] : timeframe_checkboxes) box->setChecked(checked);
}

// Reads the rule groups of a strategy record into the three statistics labels. A record that is
// empty or no object changes nothing, so the figures of the previous strategy stay on show.
void SettingsSidebar::update_strategy_stats(const Json& record) {
  if (!record.is_object() || record.empty()) return;
  // A record without a usable "engine" is treated as one with an empty engine. The labels then
  // read 0 rules, 60% and 5/5.
  const Json engine = record.contains("engine") && record["engine"].is_object() ? record["engine"] : Json::object();
  long long rules = 0;
  int enabled = 0;
  for (const char* g : SIDEBAR_RULE_GROUPS) {
    // A missing group counts as enabled and adds no rules.
    if (!engine.contains(g) || !engine[g].is_object()) {
      ++enabled;
      continue;
    }
    const Json& group = engine[g];
    // Rules are counted whether or not their group is enabled.
    if (group.contains("rules") && group["rules"].is_array()) rules += static_cast<long long>(group["rules"].size());
    // Without an "enabled" key the group counts as enabled; with one, just the JSON value true
    // does.
    if (!group.contains("enabled") || group["enabled"] == Json(true)) ++enabled;
  }
  double min_conf = 0.6;
  if (engine.contains("min_confidence") && engine["min_confidence"].is_number())
    min_conf = engine["min_confidence"].get<double>();
  rule_count_lbl->setText(QString::number(rules));
  // Rounded, not cut: 0.29 times 100 is slightly below 29 in binary, and a plain cast would show
  // 28%.
  min_conf_lbl->setText(QString::number(std::llround(min_conf * 100)) + "%");
  enabled_grp_lbl->setText(QString::number(enabled) + "/5");
}

// Each rule once stood in the sidebar's own sheet, where it also reached the
// sidebar's descendants: the descendant selectors keep that reach.
QString SettingsSidebar::window_rules() {
  // Qt reads up to two digits after the percent sign, so %10 is not taken for %1 and a zero. The
  // arg calls below must keep the order of the numbers, and #btSidebar must match the object name
  // set in the constructor.
  return
      // A tab is sized in the bar's font: the bold of the selected tab, so that none is cut.
      QString("QTabWidget#btSidebar::pane, QTabWidget#btSidebar QTabWidget::pane { background: %1; border: %2px solid %3; }"
              "QTabWidget#btSidebar QTabBar { font-size: %7pt; font-weight: bold; }"
              "QTabWidget#btSidebar QTabBar::tab { color: %4; background: %5; border: 1px solid %3; "
              "border-top-left-radius: %6px; border-top-right-radius: %6px; font-size: %7pt; font-weight: normal; "
              "padding: %8px %9px; }"
              "QTabWidget#btSidebar QTabBar::tab:selected { color: %10; background: %1; font-weight: bold; "
              "border-bottom: %11px solid %12; }"
              "QTabWidget#btSidebar QTabBar::tab:hover { color: %10; background: %3; }")
          .arg(tok("BG_PANEL"))
          .arg(px("SEPARATOR", 1))
          .arg(tok("BORDER"), tok("TEXT_DIM"), tok("BG_HOVER"))
          .arg(px("RADIUS_MD"))
          .arg(font_pt("SIZE_BODY"))
          .arg(px("PAD_XS"))
          .arg(px("PAD_SM"))
          .arg(tok("TEXT_MAIN"))
          .arg(px("PAD_XS"))
          .arg(tok("BLUE"));
}

}  // namespace kestrelvane
