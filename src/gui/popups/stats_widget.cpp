/*
 * Builds the trading dashboard as a tabbed widget and a popup that wraps it, and keeps its texts,
 * bars and plot in step with snapshots of the trade state. The constructor builds the tabs and
 * registers value labels and bars in maps by key; refresh() then takes one pair of snapshots,
 * hands it to an update method per page, and these write through the maps. The figures themselves
 * come from free functions near the top that need no widget. A stand-alone widget carries its own
 * style sheet and clock, while the popup embeds it and takes its rules into the window's sheet.
 * cleanup() empties the maps, after which the update methods find nothing to write to.
 */
#include "gui/popups/stats_widget.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "gui/card_looks.h"
#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"
#include "settings/risk_limits.h"

namespace kestrelvane {

namespace {

// The function-local static makes the logger on first use and shares it from then on, so nothing
// here depends on the order in which global objects are set up.
const Logger& stats_widget_log() {
  static const Logger logger = get_logger("gui.popups.stats");
  return logger;
}

QString dp(double v, int decimals) { return QString::fromStdString(fixed(v, decimals)); }
QString grouped(double v, int decimals) { return QString::fromStdString(with_thousands(v, decimals)); }

// The price rows: two decimals, "--" when empty or zero.
QString price(const std::optional<double>& v) { return v && *v != 0.0 ? dp(*v, 2) : QStringLiteral("--"); }

QString hms_of(const DateTime& t) {
  return QString::fromStdString(fmt_display(t, false, true));
}

// Seconds from the start's wall-clock time to the present Indian wall-clock time.
long long seconds_since(const DateTime& start) {
  // Both times are reduced to whole seconds of their local() reading before subtracting. A start
  // later than now gives a negative result, which duration_text and active_time_text fold back
  // into one day.
  const DateTime now = ist_now();
  const auto wall = [](const DateTime& t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.local().time_since_epoch()).count();
  };
  return wall(now) - wall(start);
}

// The snapshot's keys with their plain values (nested values as text).
QVariantMap variant_map(const Json& map) {
  QVariantMap out;
  for (const auto& [k, v] : map.items()) {
    QVariant q;
    // The order of the tests matters: is_number() also holds for integers, so the integer test
    // must come first or whole numbers would arrive as doubles.
    if (v.is_boolean()) q = v.get<bool>();
    else if (v.is_number_integer()) q = static_cast<qlonglong>(v.get<long long>());
    else if (v.is_number()) q = v.get<double>();
    else if (v.is_string()) q = QString::fromStdString(v.get<std::string>());
    else if (!v.is_null()) q = QString::fromStdString(py_str(v));
    // A null is inserted as well, as an invalid QVariant, so a receiver of data_refreshed still
    // finds the key.
    out.insert(QString::fromStdString(k), q);
  }
  return out;
}

// Pairs the key under which a group's confidence is looked up with the heading of its card.
struct GroupTitle {
  const char* group;
  const char* title;
};
// The first string of each row becomes the key in conf_bars and conf_labels and is looked up
// unchanged in the confidence object, so it must match the key used there; the title is display
// text and free to change. The array's order is the order of the cards on the page.
constexpr GroupTitle kSignalCards[] = {
    {"BUY_CALL", "📈 BUY CALL"}, {"BUY_PUT", "📉 BUY PUT"}, {"EXIT_CALL", "🚪 EXIT CALL"},
    {"EXIT_PUT", "🚪 EXIT PUT"}, {"HOLD", "⏸️ HOLD"},
};

}  // namespace

// ------------------------------------------------------------ formulas

std::optional<RiskFigures> risk_figures(double p, double L, long long M, long long T) {
  // p is the profit or loss, L the daily loss limit, M the trade limit and T the trades made. Two
  // cases have no answer because they would divide by zero: a loss against a limit of 0, and a
  // trade limit of 0. A limit of 0 without a loss is fine, since the loss share is then set to 0
  // and not computed.
  if ((L == 0.0 && p < 0) || M == 0) return std::nullopt;
  RiskFigures r;
  // The sign of L is ignored here. With p = -1250 and L = -5000 the remainder is 5000 - 1250 =
  // 3750; a loss past the limit stops at 0, and a profit does not enlarge the remainder beyond
  // 5000.
  r.remaining = p < 0 ? std::max(0.0, std::fabs(L) - std::fabs(p)) : std::fabs(L);
  // The share is cut toward zero and held at 100: 1250 of 5000 gives 25, and 4999 of 5000 gives
  // 99, so 100 is not shown before the limit is reached. The cap is applied before the cast to
  // int, which keeps a huge ratio within the type's range.
  r.loss_used = p < 0 ? static_cast<int>(std::min(100.0, std::trunc(std::fabs(p) / std::fabs(L) * 100.0))) : 0;
  // Held at 0 when more trades were made than allowed: M = 10 and T = 12 give 0, not -2.
  r.trades_remaining = std::max<long long>(0, M - T);
  r.trade_usage = static_cast<int>(std::trunc(static_cast<double>(T) / static_cast<double>(M) * 100.0));
  // Reaching the limit exactly counts as blocked: with L = -5000, a p of -5000 blocks and -4999.99
  // does not. This test uses the signed limit, so it needs L below zero, unlike the figures above
  // that take its absolute value.
  r.blocked = L < 0 && p < 0 && p <= L;
  return r;
}

// Returns the text and the style class for the agreement label. The two buy signals each have a
// direction to agree with; for others, such as WAIT or an exit, there is no target and the plain
// "0/3" comes back. For BUY_CALL with two BULLISH entries and one NEUTRAL, k is 2 and the result
// is "2/3 ✓" as "positive"; one match gives "1/3 ⚠️" as "warning", and none "0/3 ⚠️" as "value".
std::pair<QString, QString> mtf_agreement(const Json& results, const std::string& signal) {
  std::string target;
  if (signal == "BUY_CALL") target = "BULLISH";
  if (signal == "BUY_PUT") target = "BEARISH";
  if (target.empty()) return {"0/3", "value"};
  int k = 0;
  // Entries are counted whatever their key, and the 3 in the text is fixed, so the figure reads
  // correctly for results that hold the three timeframes. Values that are not strings are passed
  // over.
  if (results.is_object())
    for (const auto& [key, v] : results.items())
      if (v.is_string() && v.get<std::string>() == target) ++k;
  const QString text = QString::number(k) + "/3 " + (k >= 2 ? "✓" : "⚠️");
  return {text, k >= 2 ? "positive" : (k == 1 ? "warning" : "value")};
}

// Whole days are dropped, so the result is a time within one day. 3725 seconds give h = 1 and m =
// 2, shown as "01:02"; 125 seconds have no hour and show as "02m".
QString duration_text(long long seconds) {
  long long s = seconds % 86400;
  // The remainder of a negative number is negative in C++, so a day is added to bring it into
  // 0..86399: -60 becomes 86340, shown as "23:59".
  if (s < 0) s += 86400;
  const long long h = s / 3600;
  const long long m = (s % 3600) / 60;
  if (h > 0) return QString("%1:%2").arg(h, 2, 10, QChar('0')).arg(m, 2, 10, QChar('0'));
  return QString("%1m").arg(m, 2, 10, QChar('0'));
}

// Folds the seconds into one day as duration_text does, but names both units and pads neither:
// 3725 seconds give "1h 2m".
QString active_time_text(long long seconds) {
  long long s = seconds % 86400;
  if (s < 0) s += 86400;
  return QString("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

// Each full lot counts 20 percent, so five lots fill the bar. 150 units at a lot size of 75 are 2
// lots and give 40; 400 units are 5 lots after integer division and give 100. Without a positive
// lot size the units are taken as lots, which also avoids dividing by zero. Negative units give 0.
int utilisation_percent(long long units, long long lot_size) {
  const long long n = lot_size > 0 ? units / lot_size : units;
  return static_cast<int>(std::min<long long>(100, std::max<long long>(0, n) * 20));
}

// The two names are palette tokens for the ends of the bar's gradient, as set_chunk expects them.
// The bounds are exclusive: 80 is still YELLOW to ORANGE and 81 turns RED, while 50 is still BLUE.
std::pair<const char*, const char*> level_chunk(int value) {
  if (value > 80) return {"RED", "RED_BRIGHT"};
  if (value > 50) return {"YELLOW", "ORANGE"};
  return {"BLUE", "BLUE"};
}

// c is a whole percentage while t is a fraction, hence the factors: GREEN starts at the threshold
// and YELLOW at 70 percent of it. With t = 0.6 these are 60 and 42, so 50 is YELLOW and 30 is RED.
std::pair<const char*, const char*> confidence_chunk(int c, double t) {
  if (c >= t * 100.0) return {"GREEN", "GREEN_BRIGHT"};
  if (c >= t * 70.0) return {"YELLOW", "ORANGE"};
  return {"RED", "RED_BRIGHT"};
}

// A string is shown as it is; other values go through py_str. Beyond 50 characters the text is cut
// and three dots are added, so a long nested value cannot blow up its row; exactly 50 characters
// stay whole.
QString debug_value_text(const Json& value) {
  QString text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                   : QString::fromStdString(py_str(value));
  if (text.size() > 50) text = text.left(50) + "...";
  return text;
}

// ------------------------------------------------------------ widget

StatsWidget::StatsWidget(QWidget* parent, bool embedded, StatsSettings settings)
    : QWidget(parent), settings_(std::move(settings)), _embedded(embedded) {
  // This name is the id that the style sheet's QWidget#statsRoot selector and window_rules() refer
  // to, so it must be set before either is used, and changing it means changing the sheet too.
  setObjectName("statsRoot");
  // A failure while building is logged and not passed on, so the object exists but may lack parts.
  // That is why later methods test members such as tab_widget_ and pnl_today_ before using them.
  try {
    auto* col = new QVBoxLayout(this);
    const auto sp = _sp();
    col->setContentsMargins((*sp)["PAD_MD"], (*sp)["PAD_MD"], (*sp)["PAD_MD"], (*sp)["PAD_MD"]);
    col->setSpacing((*sp)["GAP_MD"]);
    // The header with title and clock belongs to the stand-alone form; embedded, time_label_ is
    // not created and the host supplies its own title.
    if (!_embedded) {
      auto* header = new QHBoxLayout();
      header->setContentsMargins((*sp)["PAD_XS"], 0, (*sp)["PAD_XS"], (*sp)["PAD_XS"]);
      auto* title = new QLabel("📊 TRADING DASHBOARD", this);
      title->setObjectName("header");
      time_label_ = new QLabel("", this);
      time_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      follow_sheet(time_label_, [] { return fill_active_tokens("QLabel { color: ${TEXT_DIM}; }"); });
      header->addWidget(title);
      header->addStretch();
      header->addWidget(time_label_);
      col->addLayout(header);
      auto* sep = new QFrame(this);
      sep->setObjectName("separator");
      col->addWidget(sep);
    }
    // The create_ methods run here and fill the label and bar maps as they go, so the tabs must
    // exist before the first refresh has anything to write to.
    tab_widget_ = new QTabWidget(this);
    tab_widget_->setDocumentMode(true);
    tab_widget_->setUsesScrollButtons(true);
    tab_widget_->addTab(create_position_tab(), "📊 POSITION");
    tab_widget_->addTab(create_performance_tab(), "📈 PERFORMANCE");
    tab_widget_->addTab(create_risk_tab(), "⚠️ RISK");
    tab_widget_->addTab(create_market_tab(), "📉 MARKET");
    tab_widget_->addTab(create_mtf_tab(), "📊 MTF");
    tab_widget_->addTab(create_signal_tab(), "🎯 SIGNAL");
    tab_widget_->addTab(create_advanced_tab(), "📊 ADVANCED");
    tab_widget_->addTab(create_debug_tab(), "⚙️ DEBUG");
    col->addWidget(tab_widget_, 1);
    // The clock runs apart from refresh(), so the time moves on even when no new data is asked
    // for. It is started under the same condition that creates its label.
    if (!_embedded) {
      time_timer_ = new QTimer(this);
      time_timer_->setInterval(settings_.clock_ms);
      connect(time_timer_, &QTimer::timeout, this, &StatsWidget::_update_time);
      time_timer_->start();
    }
    apply_theme();
    // The widget filters its own events, so that eventFilter() sees its resizes and can switch the
    // tabs to their compact look.
    installEventFilter(this);
    // The first refresh waits for the event loop, so the constructor returns before any trade
    // state is read. With this as the context object, Qt drops the call if the widget is destroyed
    // first.
    QTimer::singleShot(settings_.first_refresh_ms, this, &StatsWidget::refresh);
    stats_widget_log().info("StatsWidget initialized");
  } catch (const std::exception& e) {
    stats_widget_log().critical("[StatsWidget.__init__] Failed: {}", e.what());
  }
}

StatsWidget::~StatsWidget() = default;

// Builds the whole dashboard sheet from the palette and sizes active at the time of the call, so
// it must be called again after a theme change.
QString StatsWidget::_get_style_sheet() const {
  // The state labels are tints over the cards they stand on, their texts shaded to read.
  const QColor card(to_qstring((*_c())["BG_PANEL"]));
  // One tint recipe serves the three state colours: a faint fill over the panel colour and a text
  // colour that goes with that fill. The card colour is taken before the lambda because the tint
  // depends on what lies beneath it.
  const auto look = [&card](const char* token) { return tinted_look(QColor(to_qstring((*_c())[token])), 0x20, card); };
  const TintedLook green = look("GREEN");
  const TintedLook red = look("RED");
  const TintedLook yellow = look("YELLOW");
  // The second argument supplies the names that are computed here, such as GREEN_T for a fill and
  // GREEN_FG for its text. A new computed placeholder in the sheet needs an entry in that list.
  return fill_active_tokens(
      R"(StatsWidget, QWidget#statsRoot, QWidget { background-color: ${BG_MAIN}; color: ${TEXT_MAIN}; font-family: ${FONT_UI}; font-size: ${SIZE_SM}pt; }
QTabWidget::pane { border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_MD}px; background-color: ${BG_PANEL}; padding-top: ${PAD_SM}px; }
/* Qt sizes a tab in its bar's font: the bar carries the bold of the selected tab. */
QTabBar { font-size: ${SIZE_BODY}pt; font-weight: ${WEIGHT_BOLD}; }
QTabBar::tab { background-color: ${BG_HOVER}; color: ${TEXT_DIM}; padding: ${PAD_SM}px ${PAD_XL}px; min-width: 100px; border: ${SEPARATOR}px solid ${BORDER}; border-bottom: none; border-top-left-radius: ${RADIUS_SM}px; border-top-right-radius: ${RADIUS_SM}px; font-size: ${SIZE_BODY}pt; font-weight: ${WEIGHT_NORMAL}; margin-right: ${PAD_XS}px; }
QTabBar::tab:selected { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; border-bottom: ${PAD_XS}px solid ${BLUE}; font-weight: ${WEIGHT_BOLD}; }
QTabBar::tab:hover:!selected { background-color: ${BORDER}; color: ${TEXT_MAIN}; }
QLabel { color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; padding: ${PAD_XS}px; background: transparent; }
QLabel[cssClass="value"] { color: ${TEXT_MAIN}; font-weight: 600; background-color: ${BG_HOVER}; padding: ${PAD_XS}px ${PAD_SM}px; border-radius: ${RADIUS_SM}px; }
QLabel[cssClass="positive"] { color: ${GREEN_FG}; font-weight: 700; background-color: ${GREEN_T}; padding: ${PAD_XS}px ${PAD_SM}px; border-radius: ${RADIUS_SM}px; }
QLabel[cssClass="negative"] { color: ${RED_FG}; font-weight: 700; background-color: ${RED_T}; padding: ${PAD_XS}px ${PAD_SM}px; border-radius: ${RADIUS_SM}px; }
QLabel[cssClass="warning"] { color: ${YELLOW_FG}; font-weight: 700; background-color: ${YELLOW_T}; padding: ${PAD_XS}px ${PAD_SM}px; border-radius: ${RADIUS_SM}px; }
QLabel#header { color: ${BLUE}; font-size: ${SIZE_LG}pt; font-weight: 600; }
QProgressBar { border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_SM}px; background-color: ${BG_HOVER}; text-align: center; color: ${TEXT_MAIN}; font-size: ${SIZE_XS}pt; min-height: ${PROGRESS_SM}px; max-height: ${PROGRESS_MD}px; }
QProgressBar::chunk { background-color: ${BLUE}; border-radius: ${RADIUS_SM}px; }
QScrollArea { border: none; background: transparent; }
QFrame#separator { background-color: ${BORDER}; min-height: ${SEPARATOR}px; max-height: ${SEPARATOR}px; }
)",
      {{"GREEN_T", to_std(green.fill.name())}, {"GREEN_FG", to_std(green.text.name())},
       {"RED_T", to_std(red.fill.name())}, {"RED_FG", to_std(red.text.name())},
       {"YELLOW_T", to_std(yellow.fill.name())}, {"YELLOW_FG", to_std(yellow.text.name())}});
}

namespace {

// `sheet` with each rule confined to the widget named `id` and those under it,
// as if it were that widget's own: a rule without an id of its own also
// outranks the theme's rules it meets in the same sheet.
QString stats_scoped_sheet(QString sheet, const QString& id) {
  // Comments must go first: the loop below takes all text before a "{" as selectors, so a comment,
  // with its commas and colons, would end up inside one. A comment that is not closed takes the
  // rest of the sheet with it.
  for (int open = sheet.indexOf("/*"); open >= 0; open = sheet.indexOf("/*")) {
    const int close = sheet.indexOf("*/", open + 2);
    sheet.remove(open, close < 0 ? sheet.size() - open : close + 2 - open);
  }
  QString out;
  int at = 0;
  // Walks the sheet rule by rule, with `at` standing just past the last "}". It looks for plain
  // braces and commas, so the sheet must not nest blocks or hold a comma or brace inside an
  // attribute value.
  for (int open = sheet.indexOf('{'); open >= 0; open = sheet.indexOf('{', at)) {
    const int close = sheet.indexOf('}', open);
    // A rule without its closing brace ends the walk; it and what follows are left out, and the
    // rules scoped so far are returned.
    if (close < 0) break;
    QStringList scoped;
    for (QString selector : sheet.mid(at, open - at).split(',')) {
      selector = selector.trimmed();
      if (selector.isEmpty()) continue;
      // The blank makes this a descendant selector. With the id statsRoot, "QLabel" becomes
      // "#statsRoot QLabel", which reaches the labels inside the dashboard but not those elsewhere
      // in the window.
      scoped << "#" + id + " " + selector;
      // The widget itself, which a rule of its own sheet also reaches.
      if (!selector.contains(' ') && !selector.contains('>') && !selector.contains('#')) {
        // The id has to stand right after the type name, before any pseudo-state, sub-control or
        // attribute, so the earliest ":" or "[" marks the place. "QTabBar::tab:selected" is split
        // at 7 and gives "QTabBar#statsRoot::tab:selected"; a bare "QLabel" has no mark and gets
        // the id at its end.
        int end = selector.size();
        for (const QChar mark : {QChar(':'), QChar('[')})
          if (const int i = selector.indexOf(mark); i >= 0) end = std::min(end, i);
        scoped << selector.left(end) + "#" + id + selector.mid(end);
      }
    }
    // The scoped selectors are joined again in front of the untouched body, braces included, so
    // one input rule stays one output rule.
    out += scoped.join(", ") + " " + sheet.mid(open, close + 1 - open) + "\n";
    at = close + 1;
  }
  return out;
}

}  // namespace

// Hands the styling over to the host window. The flag makes later apply_theme() calls return at
// once, and the empty sheet removes the one set by the constructor, which would otherwise compete
// with the window's. The host must then put window_rules() into its own sheet.
void StatsWidget::take_looks_from_window() {
  _looks_in_window = true;
  setStyleSheet(QString());
}

// Rendered afresh at each call, so the host gets the current theme's colours by asking again.
QString StatsWidget::window_rules() const { return stats_scoped_sheet(_get_style_sheet(), objectName()); }

void StatsWidget::apply_theme(const QString&) {
  if (_looks_in_window) return;
  try {
    setStyleSheet(_get_style_sheet());
    stats_widget_log().debug("[StatsWidget.apply_theme] Applied theme");
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsWidget.apply_theme] Failed: {}", e.what());
  }
}

// Makes one scrollable tab page. The callback runs before this method returns, so callers may
// capture locals by reference; it receives the column into which card() places its cards.
QWidget* StatsWidget::page(const std::function<void(QVBoxLayout*)>& cards) {
  auto* w = new QWidget();
  w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* outer = new QVBoxLayout(w);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(w);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget();
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing((*_sp())["GAP_LG"]);
  cards(col);
  // The stretch comes after the cards so that spare height gathers below them and they keep to the
  // top.
  col->addStretch();
  // The layout is filled before the content is handed over, as QScrollArea sizes its widget by the
  // layout it has then. The area takes ownership of the content.
  area->setWidget(content);
  outer->addWidget(area);
  return w;
}

// Adds a titled card to the page. With `grid` given, a new grid is placed under the title and its
// pointer written there, so a caller can reuse one variable for card after card. With nullptr the
// card holds the title alone and the caller adds its own parts to the returned card's layout,
// which is a QVBoxLayout.
QWidget* StatsWidget::card(const QString& title, QVBoxLayout* page, QGridLayout** grid) {
  auto* c = new ModernCard(nullptr, false);
  auto* col = new QVBoxLayout(c);
  col->setSpacing((*_sp())["GAP_MD"]);
  auto* t = new QLabel(title, c);
  follow_sheet(t, [] {
    return fill_active_tokens(
        "QLabel { color: ${BLUE}; font-size: ${SIZE_MD}pt; font-weight: ${WEIGHT_BOLD}; background: transparent; }");
  });
  col->addWidget(t);
  if (grid) {
    *grid = new QGridLayout();
    (*grid)->setVerticalSpacing((*_sp())["GAP_SM"]);
    (*grid)->setHorizontalSpacing((*_sp())["PAD_MD"]);
    col->addLayout(*grid);
  }
  page->addWidget(c);
  return c;
}

// The map holds plain pointers: the labels are owned by their Qt parents, and a second label under
// the same key takes the place of the first.
void StatsWidget::_add_label(const QString& key, QLabel* label) { _labels[key] = label; }

void StatsWidget::_add_progress(const QString& key, QProgressBar* bar) { _progress_bars[key] = bar; }

// Gives nullptr for an unknown key, and for every key after cleanup() has emptied the map. The two
// lookups below work the same way.
QLabel* StatsWidget::label(const QString& key) const {
  auto it = _labels.find(key);
  return it == _labels.end() ? nullptr : it->second;
}

QProgressBar* StatsWidget::progress(const QString& key) const {
  auto it = _progress_bars.find(key);
  return it == _progress_bars.end() ? nullptr : it->second;
}

QProgressBar* StatsWidget::confidence_bar(const std::string& group) const {
  auto it = conf_bars.find(group);
  return it == conf_bars.end() ? nullptr : it->second;
}

// Adds a name and a value cell and registers the value under `value_key`, by which _update_label
// finds it later. The key is repeated as plain text in the matching update method, so both places
// must change together. Returns the value label for further settings.
QLabel* StatsWidget::_create_metric_row(QGridLayout* layout, int row, const QString& label_text,
                                        const QString& value_key, const QString& unit,
                                        std::map<QString, QLabel*>* label_dict) {
  auto* name = new QLabel(label_text);
  name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  name->setMinimumWidth(80);
  auto* value = new QLabel("--");
  value->setProperty("cssClass", "value");
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  value->setMinimumWidth(60);
  layout->addWidget(name, row, 0);
  // With a unit, value and unit share column 1 through a nested row, so the grid keeps two columns
  // whether or not a row has one.
  if (unit.isEmpty()) {
    layout->addWidget(value, row, 1);
  } else {
    auto* box = new QHBoxLayout();
    box->setSpacing((*_sp())["GAP_XS"]);
    auto* u = new QLabel(unit);
    follow_sheet(u, [] { return fill_active_tokens("QLabel { color: ${TEXT_DIM}; }"); });
    u->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    u->setMaximumWidth(20);
    box->addWidget(value);
    box->addWidget(u);
    layout->addLayout(box, row, 1);
  }
  // Without a key the label is shown but cannot be reached by later updates; the extra map is
  // filled as well when the caller passes one.
  if (!value_key.isEmpty()) {
    if (label_dict) (*label_dict)[value_key] = value;
    _labels[value_key] = value;
  }
  return value;
}

// Like _create_metric_row, but with a start text and style class chosen by the caller and without
// a unit. The pair takes `column` and the one after it, so two pairs fit side by side at columns 0
// and 2. The start text stands until an update writes to the key.
QLabel* StatsWidget::plain_row(QGridLayout* grid, int row, const QString& name, const QString& start,
                               const QString& css_class, const QString& key, std::map<QString, QLabel*>* dict,
                               int column) {
  auto* n = new QLabel(name);
  auto* v = new QLabel(start);
  v->setProperty("cssClass", css_class);
  grid->addWidget(n, row, column);
  grid->addWidget(v, row, column + 1);
  // The general map is what _update_label searches. The page's own map is an extra index whose
  // emptiness tells the update methods that the page is not there.
  _labels[key] = v;
  if (dict) (*dict)[key] = v;
  return v;
}

// The range 0..100 makes the bar's value the percentage itself, which is why "%v%" prints the
// value followed by a percent sign.
QProgressBar* StatsWidget::bar_row(QGridLayout* grid, int row, const QString& name, const QString& key) {
  auto* bar = new QProgressBar();
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setFormat("%v%");
  grid->addWidget(new QLabel(name), row, 0);
  grid->addWidget(bar, row, 1);
  _add_progress(key, bar);
  return bar;
}

// Gives one bar its own gradient, looking up both names in the current palette. The bar's own
// sheet outranks the general chunk rule, while the frame and text rules from the dashboard sheet
// still apply. Because refreshes call this again, the bar also picks up a changed palette.
void StatsWidget::set_chunk(QProgressBar* bar, std::pair<const char*, const char*> tokens) {
  bar->setStyleSheet(fill_active_tokens(
      "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 ${A}, stop:1 ${B}); "
      "border-radius: ${RADIUS_SM}px; }",
      {{"A", (*_c())[tokens.first]}, {"B", (*_c())[tokens.second]}}));
}

void StatsWidget::_update_label(const QString& key, const QString& value, const QString& css_class) {
  try {
    auto it = _labels.find(key);
    // An unknown key is passed over silently, so an update can run while a page is missing or
    // after cleanup().
    if (it == _labels.end() || !it->second) return;
    QLabel* l = it->second;
    l->setText(value);
    // Qt does not look at property selectors again when a property changes, so the label is
    // unpolished and polished to take on the new colours. That is costly, hence it is done when
    // the class really differs and not for each new text.
    if (l->property("cssClass").toString() != css_class) {
      l->setProperty("cssClass", css_class);
      l->style()->unpolish(l);
      l->style()->polish(l);
    }
  } catch (const std::exception& e) {
    stats_widget_log().debug("Failed to update label {}: {}", key.toStdString(), e.what());
  }
}

// ---- pages

QWidget* StatsWidget::create_position_tab() {
  return page([this](QVBoxLayout* col) {
    // One pointer serves all cards of the page: each card() call below points it at a new grid, so
    // rows go to the card named just above them and their numbering starts again at 0.
    QGridLayout* g = nullptr;
    card("📊 POSITION STATUS", col, &g);
    _create_metric_row(g, 0, "Position:", "current_position");
    _create_metric_row(g, 1, "Confirmed:", "current_trade_confirmed");
    _create_metric_row(g, 2, "Pending:", "order_pending");
    _create_metric_row(g, 3, "Size:", "positions_hold");
    card("💰 PRICE LEVELS", col, &g);
    _create_metric_row(g, 0, "Entry:", "current_buy_price", "₹");
    _create_metric_row(g, 1, "Current:", "current_price", "₹");
    _create_metric_row(g, 2, "High:", "highest_current_price", "₹");
    card("📈 PROFIT & LOSS", col, &g);
    _create_metric_row(g, 0, "P&L:", "current_pnl", "₹");
    _create_metric_row(g, 1, "Change %:", "percentage_change", "%");
    _create_metric_row(g, 2, "Exit:", "reason_to_exit");
  });
}

QWidget* StatsWidget::create_performance_tab() {
  return page([this](QVBoxLayout* col) {
    QGridLayout* g = nullptr;
    card("💰 ACCOUNT OVERVIEW", col, &g);
    _create_metric_row(g, 0, "Balance:", "account_balance", "₹");
    _create_metric_row(g, 1, "Lot Size:", "lot_size");
    _create_metric_row(g, 2, "Reserve:", "capital_reserve", "₹");
    _create_metric_row(g, 3, "Max Opt:", "max_num_of_option");
    card("⏱️ TRADE TIMING", col, &g);
    _create_metric_row(g, 0, "Started:", "current_trade_started_time");
    _create_metric_row(g, 1, "Duration:", "trade_duration");
    // No grid is asked for, since the bar and the plot fill the width of their cards; they are
    // added straight to the card's layout.
    auto* c = card("📊 POSITION UTILIZATION", col, nullptr);
    pos_progress = new QProgressBar(c);
    pos_progress->setRange(0, 100);
    pos_progress->setValue(0);
    pos_progress->setFormat("%v%");
    pos_progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    c->layout()->addWidget(pos_progress);
    // Registered by hand because this bar is not made by bar_row(); _update_progress_bars looks it
    // up under this key.
    _add_progress("position_progress", pos_progress);
    auto* plot_card = card("📈 P&L TODAY", col, nullptr);
    pnl_today_ = new PnLTodayPlot(plot_card);
    plot_card->layout()->addWidget(pnl_today_);
  });
}

QWidget* StatsWidget::create_risk_tab() {
  return page([this](QVBoxLayout* col) {
    QGridLayout* g = nullptr;
    card("⚠️ DAILY RISK LIMITS", col, &g);
    // The texts here are placeholders that stand until the first refresh replaces them with the
    // figures from the snapshot.
    plain_row(g, 0, "Max Daily Loss:", "₹-5,000", "value", "risk_max_loss", &risk_labels);
    plain_row(g, 1, "Current P&L:", "₹0.00", "value", "risk_current_pnl", &risk_labels);
    plain_row(g, 2, "Loss Remaining:", "₹5,000", "value", "risk_loss_remaining", &risk_labels);
    loss_progress = bar_row(g, 3, "Loss Used:", "loss_progress");
    card("📊 TRADE LIMITS", col, &g);
    plain_row(g, 0, "Max Trades/Day:", "10", "value", "risk_max_trades", &risk_labels);
    plain_row(g, 1, "Trades Today:", "0", "value", "risk_trades_today", &risk_labels);
    plain_row(g, 2, "Trades Remaining:", "10", "value", "risk_trades_remaining", &risk_labels);
    trade_progress = bar_row(g, 3, "Trade Usage:", "trade_progress");
    // Wrapping is needed because this cell may later hold a whole sentence, the reason why trading
    // is blocked, instead of a single word.
    plain_row(g, 4, "Risk Blocked:", "No", "positive", "risk_blocked", &risk_labels)->setWordWrap(true);
    card("🛑 STOP LOSS & TAKE PROFIT", col, &g);
    plain_row(g, 0, "Stop Loss:", "None", "negative", "stop_loss", &risk_labels);
    plain_row(g, 1, "SL %:", "0.0%", "negative", "stoploss_percentage", &risk_labels);
    plain_row(g, 2, "Take Profit:", "None", "positive", "tp_point", &risk_labels);
    plain_row(g, 3, "TP %:", "0.0%", "positive", "tp_percentage", &risk_labels);
  });
}

QWidget* StatsWidget::create_market_tab() {
  return page([this](QVBoxLayout* col) {
    QGridLayout* g = nullptr;
    card("📈 INSTRUMENTS", col, &g);
    _create_metric_row(g, 0, "Derivative:", "derivative");
    _create_metric_row(g, 1, "Call:", "call_option");
    _create_metric_row(g, 2, "Put:", "put_option");
    _create_metric_row(g, 3, "Expiry:", "expiry");
    card("💰 PRICES", col, &g);
    _create_metric_row(g, 0, "Derivative:", "derivative_current_price", "₹");
    _create_metric_row(g, 1, "Call Close:", "call_current_close", "₹");
    _create_metric_row(g, 2, "Put Close:", "put_current_close", "₹");
    card("📊 INDICATORS", col, &g);
    _create_metric_row(g, 0, "PCR:", "current_pcr");
    _create_metric_row(g, 1, "PCR Vol:", "current_pcr_vol");
    _create_metric_row(g, 2, "Trend:", "market_trend");
  });
}

QWidget* StatsWidget::create_mtf_tab() {
  return page([this](QVBoxLayout* col) {
    QGridLayout* g = nullptr;
    card("📊 MTF FILTER STATUS", col, &g);
    plain_row(g, 0, "Enabled:", "No", "value", "mtf_enabled", &mtf_labels);
    plain_row(g, 1, "Signal:", "WAIT", "value", "option_signal", &mtf_labels);
    card("⏱️ TIMEFRAME ANALYSIS", col, &g);
    // The spacing set by card() is widened for this grid alone.
    g->setVerticalSpacing((*_sp())["GAP_MD"]);
    g->setHorizontalSpacing((*_sp())["PAD_XL"]);
    const std::pair<const char*, const char*> frames[] = {
        {"⚡ 1 MINUTE:", "mtf_1m"}, {"⏱️ 5 MINUTES:", "mtf_5m"}, {"📊 15 MINUTES:", "mtf_15m"}};
    int row = 0;
    for (const auto& [name, key] : frames) {
      QLabel* v = plain_row(g, row++, name, "NEUTRAL", "value", key, &mtf_labels);
      v->setAlignment(Qt::AlignCenter);
      v->setMinimumWidth(80);
    }
    // `row` has been counted past the timeframes by now, so the agreement lands just below them
    // and stays there if a timeframe is added above.
    plain_row(g, row, "✓ Agreement:", "0/3", "value", "mtf_agreement", &mtf_labels)->setAlignment(Qt::AlignCenter);
    auto* c = card("📝 LATEST DECISION", col, nullptr);
    mtf_decision_ = new QLabel("No MTF evaluation yet", c);
    mtf_decision_->setWordWrap(true);
    follow_sheet(mtf_decision_, [] {
      return fill_active_tokens(
          "QLabel { color: ${TEXT_DIM}; background-color: ${BG_HOVER}; padding: ${PAD_MD}px; "
          "border-radius: ${RADIUS_MD}px; }");
    });
    c->layout()->addWidget(mtf_decision_);
    // Not made by a row helper, so the label is entered in both maps by hand; _update_mtf_labels
    // writes to it through the member pointer.
    _labels["mtf_summary"] = mtf_decision_;
    mtf_labels["mtf_summary"] = mtf_decision_;
  });
}

QWidget* StatsWidget::create_signal_tab() {
  return page([this](QVBoxLayout* col) {
    // One card per entry of kSignalCards, each with a confidence bar and a threshold label that
    // _update_signal_labels later finds by group.
    for (const auto& [group, title] : kSignalCards) {
      auto* c = card(title, col, nullptr);
      auto* row = new QHBoxLayout();
      auto* l = new QLabel("Confidence:");
      follow_sheet(l, [] { return fill_active_tokens("QLabel { color: ${TEXT_DIM}; }"); });
      auto* bar = new QProgressBar();
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setFormat("%p%");
      bar->setMinimumHeight((*_sp())["PROGRESS_MD"]);
      row->addWidget(l);
      row->addWidget(bar, 1);
      // The cast is needed because QLayout itself offers no addLayout(); it holds since card()
      // gives each card a QVBoxLayout.
      static_cast<QVBoxLayout*>(c->layout())->addLayout(row);
      auto* row2 = new QHBoxLayout();
      auto* thr = new QLabel("60%");
      thr->setProperty("cssClass", "value");
      row2->addWidget(new QLabel("Threshold:"));
      row2->addWidget(thr);
      row2->addStretch();
      static_cast<QVBoxLayout*>(c->layout())->addLayout(row2);
      conf_bars[group] = bar;
      conf_labels[group] = thr;
    }
    auto* c = card("📝 SIGNAL EXPLANATION", col, nullptr);
    conf_explanation_ = new QLabel("No signal evaluation yet", c);
    conf_explanation_->setWordWrap(true);
    follow_sheet(conf_explanation_, [] {
      return fill_active_tokens(
          "QLabel { color: ${TEXT_DIM}; background-color: ${BG_HOVER}; padding: ${PAD_MD}px; "
          "border-radius: ${RADIUS_MD}px; }");
    });
    c->layout()->addWidget(conf_explanation_);
    _labels["signal_explanation"] = conf_explanation_;
  });
}

QWidget* StatsWidget::create_advanced_tab() {
  return page([this](QVBoxLayout* col) {
    QGridLayout* g = nullptr;
    card("📊 TRADING METRICS", col, &g);
    const std::tuple<const char*, const char*, const char*, const char*, const char*, const char*> metrics[] = {
        {"Avg Win:", "₹0.00", "adv_avg_win", "Avg Loss:", "₹0.00", "adv_avg_loss"},
        {"Largest Win:", "₹0.00", "adv_max_win", "Largest Loss:", "₹0.00", "adv_max_loss"},
        {"Win/Loss Ratio:", "0.00", "adv_win_loss_ratio", "Profit Factor:", "0.00", "adv_profit_factor"},
        {"Sharpe Ratio:", "0.00", "adv_sharpe", "Max Drawdown:", "0%", "adv_max_dd"},
    };
    int row = 0;
    for (const auto& [n1, s1, k1, n2, s2, k2] : metrics) {
      // Each tuple fills one grid row with two name and value pairs, the first in columns 0 and 1,
      // the second in columns 2 and 3.
      plain_row(g, row, n1, s1, "value", k1, &adv_labels, 0);
      plain_row(g, row, n2, s2, "value", k2, &adv_labels, 2);
      ++row;
    }
    card("⏰ SESSION STATISTICS", col, &g);
    plain_row(g, 0, "Trading Since:", "--:--", "value", "adv_session_start", &adv_labels);
    plain_row(g, 1, "Active Time:", "0h 0m", "value", "adv_active_time", &adv_labels);
    plain_row(g, 2, "Trades/Hour:", "0.0", "value", "adv_trades_per_hour", &adv_labels);
    plain_row(g, 3, "Best Hour:", "--:--", "value", "adv_best_hour", &adv_labels);
    plain_row(g, 4, "Worst Hour:", "--:--", "value", "adv_worst_hour", &adv_labels);
  });
}

// Builds an empty frame without using page(): its rows depend on the snapshot's keys, which are
// not known yet, so _update_debug_tab fills it and needs the inner layout kept in a member.
QWidget* StatsWidget::create_debug_tab() {
  auto* w = new QWidget();
  auto* col = new QVBoxLayout(w);
  const int xs = (*_sp())["PAD_XS"];
  col->setContentsMargins(xs, xs, xs, xs);
  auto* title = new QLabel("🔧 DEBUG INFORMATION", w);
  follow_sheet(title, [] {
    return fill_active_tokens(
        "QLabel { color: ${BLUE}; font-size: ${SIZE_BODY}pt; font-weight: ${WEIGHT_BOLD}; padding: ${PAD_XS}px; }");
  });
  col->addWidget(title);
  auto* area = new QScrollArea(w);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget();
  content->setAttribute(Qt::WA_TranslucentBackground);
  debug_scroll_layout_ = new QVBoxLayout(content);
  debug_scroll_layout_->setSpacing((*_sp())["GAP_XS"]);
  debug_scroll_layout_->setContentsMargins(xs, xs, xs, xs);
  // This stretch stays the last item for the life of the layout. _update_debug_tab relies on it
  // when it takes count() - 1 as the number of rows and inserts new rows before it.
  debug_scroll_layout_->addStretch();
  area->setWidget(content);
  col->addWidget(area, 1);
  return w;
}

// ---- refresh

const StateSnapshot& StatsWidget::_get_cached_snapshot() {
  // Reads the state again when nothing was read yet or the last reading is older than the cache
  // duration in seconds; refreshes that follow closely share one reading. The reference points at
  // the cached member, which a later call or cleanup() may replace, so copy it to keep it.
  const Instant now = now_utc();
  const bool stale =
      !_last_snapshot_time || std::chrono::duration<double>(now - *_last_snapshot_time).count() > _snapshot_cache_duration;
  if (stale || !_last_snapshot) {
    // Both snapshots are renewed in the same step, whichever source is used, so that the pair
    // belongs together and no page mixes a new state with an old position.
    if (settings_.snapshot_source) {
      auto both = settings_.snapshot_source();
      _last_snapshot = std::move(both.first);
      _last_position_snapshot = std::move(both.second);
    } else {
      _last_snapshot = state_manager().get_snapshot();
      _last_position_snapshot = state_manager().get_position_snapshot();
    }
    _last_snapshot_time = now;
  }
  return *_last_snapshot;
}

void StatsWidget::refresh() {
  try {
    // This call must come first: it also renews _last_position_snapshot, which the next line
    // reads. Taking copies keeps both unchanged through the whole pass.
    const StateSnapshot s = _get_cached_snapshot();
    const PositionSnapshot p = _last_position_snapshot;
    // The label methods catch their own errors, so a failure on one of these pages is logged there
    // and the following pages are still updated.
    _update_position_labels(p, s);
    _update_performance_labels(s, p);
    _update_risk_labels(s, p);
    _update_market_labels(s);
    _update_mtf_labels(s, p);
    _update_signal_labels(s, p);
    _update_advanced_labels(s, p);
    _update_debug_tab(s);
    _update_progress_bars(p);
    _update_pnl_today(p);
    // Sent last, when labels, bars and plot already show the same snapshot that the signal
    // carries.
    emit data_refreshed(variant_map(s.to_json()));
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsWidget.refresh] Failed: {}", e.what());
  }
}

void StatsWidget::_update_pnl_today(const PositionSnapshot& p) {
  // Nothing is drawn or loaded while the plot is out of sight, for instance on another tab; the
  // first refresh after it is shown catches up.
  if (!pnl_today_ || !pnl_today_->isVisible()) return;
  try {
    // Without a position the open part is 0, so a leftover figure from a closed trade is not added
    // to the plot.
    open_pnl_ = p.current_position ? p.current_pnl.value_or(0.0) : 0.0;
    // Drawn at once with the exits loaded earlier, so the open profit moves at each refresh
    // although the exits are reloaded less often.
    _draw_pnl_today();
    const Instant at = now_utc();
    if (exits_read_at_ && std::chrono::duration<double>(at - *exits_read_at_).count() < settings_.exits_reload_seconds)
      return;
    // The reader is copied into a local and captured by value, so the job does not reach into
    // settings_ while it runs.
    auto source = settings_.today_exits ? settings_.today_exits : read_today_exits;
    const bool started = exits_worker_.start([this, source](const PopupWorker::Post& post) {
      // The exits are read inside the job, and the result reaches today_exits_ only through the
      // posted step, which then redraws. The shared pointer lets the posted function be copied
      // without copying the list.
      auto exits = std::make_shared<std::vector<ExitPnl>>(source());
      post([this, exits] {
        today_exits_ = std::move(*exits);
        _draw_pnl_today();
      });
    });
    // The time is noted only when the job was really started, so a refused start is tried again at
    // the next refresh instead of waiting out the interval.
    if (started) exits_read_at_ = at;
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsWidget._update_pnl_today] Failed: {}", e.what());
  }
}

void StatsWidget::_draw_pnl_today() {
  if (!pnl_today_) return;
  const DateTime now = ist_now();
  // The present moment is passed as seconds since midnight, Indian time: 09:15:30 gives 32400 +
  // 900 + 30 = 33330.
  pnl_today_->set_data(today_exits_, now.hour() * 3600.0 + now.minute() * 60.0 + now.second(), open_pnl_);
}

void StatsWidget::_update_position_labels(const PositionSnapshot& p, const StateSnapshot&) {
  try {
    _update_label("current_position", p.current_position ? QString::fromStdString(*p.current_position) : "None");
    _update_label("current_trade_confirmed", p.current_trade_confirmed ? "✓" : "✗",
                  p.current_trade_confirmed ? "positive" : "value");
    _update_label("order_pending", p.order_pending ? "⏳" : "✗", p.order_pending ? "warning" : "value");
    _update_label("positions_hold", QString::number(p.positions_hold));
    _update_label("current_buy_price", price(p.current_buy_price));
    // A position taken over shows no price until its contract sends one, not its fill.
    const bool awaited = p.current_position && settings_.price_awaited && settings_.price_awaited();
    _update_label("current_price", awaited ? QStringLiteral("Waiting") : price(p.current_price));
    _update_label("highest_current_price", price(p.highest_current_price));
    // Maps a figure to its style class: above zero "positive", below "negative", and both zero and
    // no value "value".
    auto signed_cls = [](const std::optional<double>& v) {
      return !v ? "value" : (*v > 0 ? "positive" : (*v < 0 ? "negative" : "value"));
    };
    // Unlike the prices, a profit of exactly zero is a real result and shows as "0.00"; "--" is
    // left for a missing value.
    _update_label("current_pnl", p.current_pnl ? dp(*p.current_pnl, 2) : "--", signed_cls(p.current_pnl));
    // While the price is awaited, the change against the entry would rest on no real quote, so
    // text and colour are both held neutral.
    _update_label("percentage_change", p.percentage_change && !awaited ? dp(*p.percentage_change, 2) : "--",
                  awaited ? "value" : signed_cls(p.percentage_change));
    _update_label("reason_to_exit", p.reason_to_exit ? QString::fromStdString(*p.reason_to_exit) : "None");
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update position labels: {}", e.what());
  }
}

void StatsWidget::_update_performance_labels(const StateSnapshot& s, const PositionSnapshot& p) {
  try {
    _update_label("account_balance", grouped(s.account_balance, 2));
    _update_label("lot_size", QString::number(s.lot_size));
    _update_label("capital_reserve", grouped(s.capital_reserve, 2));
    _update_label("max_num_of_option", QString::number(s.max_num_of_option));
    // Three cases: without a start the duration reads "0m"; with a start and a price other than
    // zero it is counted anew; with a start but no such price the label keeps its last text.
    const auto& started = s.current_trade_started_time;
    _update_label("current_trade_started_time", started ? hms_of(*started) : "--:--");
    if (!started) {
      _update_label("trade_duration", "0m");
    } else if (p.current_price && *p.current_price != 0.0) {
      _update_label("trade_duration", duration_text(seconds_since(*started)));
    }
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update performance labels: {}", e.what());
  }
}

void StatsWidget::_update_risk_labels(const StateSnapshot& s, const PositionSnapshot& p) {
  // An empty map means the page was not built or cleanup() has run; returning here also keeps the
  // bar pointers below from being used.
  if (risk_labels.empty()) return;
  try {
    const double pnl = p.current_pnl.value_or(0.0);
    const double L = s.max_daily_loss;
    const long long M = s.max_trades_per_day;
    // A held position counts as one trade until a better figure is known. The source's count
    // replaces it when there is one; an empty answer keeps the fallback.
    long long T = p.current_position ? 1 : 0;
    if (settings_.trades_today)
      if (auto t = settings_.trades_today()) T = *t;
    if (const auto closed = closed_gate_reason(L, M)) {
      // A limit the gate cannot enforce keeps it closed: said as the risk
      // manager says it, never shown as a number.
      const bool loss_bad = loss_limit_problem(L).has_value();
      const bool trades_bad = trade_limit_problem(M).has_value();
      // Both bars go to 0 and no figures are worked out in this branch, since a share of a limit
      // that cannot be enforced would mean nothing.
      loss_progress->setValue(0);
      trade_progress->setValue(0);
      // Each limit is judged by itself, so when one is at fault the other still shows its number.
      _update_label("risk_max_loss", loss_bad ? "⚠️ Invalid" : "₹" + grouped(std::fabs(L), 0),
                    loss_bad ? "negative" : "value");
      _update_label("risk_current_pnl", "₹" + grouped(pnl, 2), pnl > 0 ? "positive" : (pnl < 0 ? "negative" : "value"));
      _update_label("risk_loss_remaining", "--", "value");
      _update_label("risk_max_trades", trades_bad ? "⚠️ Invalid" : QString::number(M), trades_bad ? "negative" : "value");
      _update_label("risk_trades_today", QString::number(T));
      _update_label("risk_trades_remaining", "0");
      _update_label("risk_blocked", "⚠️ BLOCKED: " + QString::fromStdString(*closed), "negative");
    } else if (auto r = risk_figures(pnl, L, M, T); !r) {
      // No figures can be given, so the exception jumps to the handler at the end: the cause is
      // logged and all labels of this page, the stop and target rows included, keep their last
      // texts.
      throw std::runtime_error(M == 0 ? "the trade limit is 0" : "the daily loss limit is 0 with a loss");
    } else {
      // For a loss of 1250 against a limit of 5000 this sets 25, which level_chunk colours BLUE;
      // from 51 it turns YELLOW and from 81 RED.
      loss_progress->setValue(r->loss_used);
      set_chunk(loss_progress, level_chunk(r->loss_used));
      trade_progress->setValue(r->trade_usage);
      _update_label("risk_max_loss", "₹" + grouped(std::fabs(L), 0));
      _update_label("risk_current_pnl", "₹" + grouped(pnl, 2), pnl > 0 ? "positive" : (pnl < 0 ? "negative" : "value"));
      _update_label("risk_loss_remaining", "₹" + grouped(r->remaining, 2));
      _update_label("risk_max_trades", QString::number(M));
      _update_label("risk_trades_today", QString::number(T));
      _update_label("risk_trades_remaining", QString::number(r->trades_remaining));
      _update_label("risk_blocked", r->blocked ? "⚠️ BLOCKED" : "✅ Active", r->blocked ? "negative" : "positive");
    }
    // A level of 0 reads as not set, the same as a missing one.
    auto level = [](const std::optional<double>& v) { return v && *v != 0.0 ? dp(*v, 2) : QStringLiteral("None"); };
    _update_label("stop_loss", level(p.stop_loss), "negative");
    _update_label("stoploss_percentage", dp(s.stoploss_percentage, 1) + "%", "negative");
    _update_label("tp_point", level(p.tp_point), "positive");
    _update_label("tp_percentage", dp(s.tp_percentage, 1) + "%", "positive");
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update risk labels: {}", e.what());
  }
}

void StatsWidget::_update_market_labels(const StateSnapshot& s) {
  try {
    auto opt_text = [](const std::optional<std::string>& v) {
      return v ? QString::fromStdString(*v) : QStringLiteral("None");
    };
    _update_label("derivative", QString::fromStdString(s.derivative));
    _update_label("call_option", opt_text(s.call_option));
    _update_label("put_option", opt_text(s.put_option));
    _update_label("expiry", QString::number(s.expiry));
    _update_label("derivative_current_price", dp(s.derivative_current_price, 2));
    _update_label("call_current_close", price(s.call_current_close));
    _update_label("put_current_close", price(s.put_current_close));
    _update_label("current_pcr", dp(s.current_pcr, 3));
    // A missing or zero volume ratio shows "--", while the plain ratio above is printed even when
    // it is 0.
    _update_label("current_pcr_vol",
                  s.current_pcr_vol && *s.current_pcr_vol != 0.0 ? dp(*s.current_pcr_vol, 3) : QStringLiteral("--"));
    // No trend counts as 0, and any value other than 1 and -1 ends up as neutral.
    const long long trend = s.market_trend.value_or(0);
    if (trend == 1) _update_label("market_trend", "▲ BULL", "positive");
    else if (trend == -1) _update_label("market_trend", "▼ BEAR", "negative");
    else _update_label("market_trend", "◆ NEUT", "value");
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update market labels: {}", e.what());
  }
}

void StatsWidget::_update_mtf_labels(const StateSnapshot& s, const PositionSnapshot& p) {
  if (mtf_labels.empty()) return;
  try {
    // Something other than an object is replaced by an empty one, so the lookups below see missing
    // timeframes instead of failing on a wrong type.
    const Json results = s.mtf_results.is_object() ? s.mtf_results : Json::object();
    const std::string g = p.option_signal.empty() ? "WAIT" : p.option_signal;
    const std::pair<const char*, const char*> frames[] = {{"1", "mtf_1m"}, {"5", "mtf_5m"}, {"15", "mtf_15m"}};
    for (const auto& [tf, key] : frames) {
      std::string d = "NEUTRAL";
      // The key is tested before it is read because a const object must not be indexed with a key
      // it lacks. A missing or non-text result stays NEUTRAL.
      if (results.contains(tf) && results[tf].is_string()) d = results[tf].get<std::string>();
      const char* icon = d == "BULLISH" ? "▲" : (d == "BEARISH" ? "▼" : "◆");
      _update_label(key, QString(icon) + " " + QString::fromStdString(d),
                    d == "BULLISH" ? "positive" : (d == "BEARISH" ? "negative" : "value"));
    }
    // Takes the same signal text as the option_signal label, with an empty one already turned into
    // WAIT, which yields "0/3".
    const auto [agreement, cls] = mtf_agreement(results, g);
    _update_label("mtf_agreement", agreement, cls);
    _update_label("mtf_enabled", s.use_mtf_filter ? "✅ ON" : "⭕ OFF", s.use_mtf_filter ? "positive" : "value");
    _update_label("option_signal", QString::fromStdString(g));
    mtf_decision_->setText(s.last_mtf_summary ? QString::fromStdString(*s.last_mtf_summary) : "None");
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update MTF labels: {}", e.what());
  }
}

void StatsWidget::_update_signal_labels(const StateSnapshot&, const PositionSnapshot&) {
  // The two snapshots are not used here: the confidence comes from the live state, and may
  // therefore be newer than what the other pages show in the same pass.
  if (conf_bars.empty()) return;
  try {
    Json confidence = Json::object();
    double t = 0.6;
    std::string explanation = "No signal evaluation yet";
    // The inner handler covers only the reading of the signal. Should that fail, the page is still
    // drawn, with whatever was assigned before the failure and the defaults for the rest.
    try {
      if (auto r = state_manager().get_state().get_option_signal_snapshot()) {
        confidence = r->confidence();
        t = r->threshold;
        explanation = r->explanation();
      }
    } catch (const std::exception&) {
      // The defaults stand.
    }
    for (auto& [group, bar] : conf_bars) {
      // A group that is missing or not a number counts as 0, so its bar empties instead of keeping
      // an old value.
      double v = 0.0;
      if (confidence.is_object() && confidence.contains(group) && confidence[group].is_number())
        v = confidence[group].get<double>();
      // Cut toward zero, not rounded: 0.456 gives 45. With a threshold of 0.6 that lies between 42
      // and 60, so confidence_chunk returns YELLOW.
      const int c = static_cast<int>(std::trunc(v * 100.0));
      bar->setValue(c);
      set_chunk(bar, confidence_chunk(c, t));
    }
    // One threshold applies to all groups, so the text is made once and written to each card; 0.6
    // gives "60%".
    const QString thr = QString::number(static_cast<long long>(std::trunc(t * 100.0))) + "%";
    for (auto& [group, l] : conf_labels) l->setText(thr);
    conf_explanation_->setText(QString::fromStdString(explanation));
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update signal labels: {}", e.what());
  }
}

void StatsWidget::_update_advanced_labels(const StateSnapshot& s, const PositionSnapshot&) {
  if (adv_labels.empty()) return;
  try {
    const auto& started = s.current_trade_started_time;
    // Both rows follow the start time of the current trade and fall back to their start texts as
    // soon as there is none.
    if (started) {
      _update_label("adv_session_start", hms_of(*started));
      _update_label("adv_active_time", active_time_text(seconds_since(*started)));
    } else {
      _update_label("adv_session_start", "--:--");
      _update_label("adv_active_time", "0h 0m");
    }
  } catch (const std::exception& e) {
    stats_widget_log().error("Failed to update advanced labels: {}", e.what());
  }
}

void StatsWidget::_update_debug_tab(const StateSnapshot& s) {
  if (!debug_scroll_layout_) return;
  const Json all = s.to_json();
  std::vector<std::pair<std::string, Json>> rows;
  for (const auto& [k, v] : all.items()) {
    // Null values and keys ending in "_df" get no row. A value that turns null thus drops out of
    // the key set and causes a rebuild below. The length test keeps compare() from starting before
    // the beginning of a short key.
    if (v.is_null() || (k.size() >= 3 && k.compare(k.size() - 3, 3, "_df") == 0)) continue;
    rows.emplace_back(k, v);
  }
  // Sorting gives the rows a fixed order, which the position-by-position comparison below depends
  // on.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Rows are kept while the set of keys is unchanged; their texts change.
  const int existing = debug_scroll_layout_->count() - 1;  // the trailing stretch
  bool same = existing == static_cast<int>(rows.size());
  for (int i = 0; same && i < existing; ++i) {
    auto* w = debug_scroll_layout_->itemAt(i)->widget();
    // Each row widget carries its key as object name, so equal names at equal positions mean the
    // rows can be reused. The loop stops at the first difference.
    same = w && w->objectName() == QString::fromStdString(rows[static_cast<std::size_t>(i)].first);
  }
  if (!same) {
    // Stops at one remaining item, the stretch, which must survive for the inserts below.
    while (debug_scroll_layout_->count() > 1) {
      // takeAt() passes the layout item to the caller, who must delete it; the widget is a
      // separate object and goes through deleteLater(), which puts off its end until control is
      // back in the event loop.
      auto* item = debug_scroll_layout_->takeAt(0);
      if (item->widget()) item->widget()->deleteLater();
      delete item;
    }
    const int xs = (*_sp())["PAD_XS"];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto* row = new QWidget();
      row->setObjectName(QString::fromStdString(rows[i].first));
      row->setAttribute(Qt::WA_TranslucentBackground);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(xs, xs, xs, xs);
      line->setSpacing((*_sp())["GAP_XS"]);
      auto* key = new QLabel(QString::fromStdString(rows[i].first) + ":", row);
      key->setMinimumWidth(150);
      key->setStyleSheet(fill_active_tokens("QLabel { color: ${TEXT_DIM}; }"));
      auto* value = new QLabel(row);
      // All value labels share this name; the loop at the end finds each one by searching within
      // its own row.
      value->setObjectName("debugValue");
      value->setWordWrap(true);
      value->setStyleSheet(fill_active_tokens("QLabel { color: ${TEXT_MAIN}; }"));
      line->addWidget(key);
      line->addWidget(value, 1);
      // Inserting at position i puts the rows in sorted order ahead of the stretch.
      debug_scroll_layout_->insertWidget(static_cast<int>(i), row);
    }
  }
  // Runs for kept and new rows alike. At this point layout position i and rows[i] stand for the
  // same key, by the check or by the rebuild above.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto* w = debug_scroll_layout_->itemAt(static_cast<int>(i))->widget();
    if (auto* value = w->findChild<QLabel*>("debugValue")) value->setText(debug_value_text(rows[i].second));
  }
}

void StatsWidget::_update_progress_bars(const PositionSnapshot& p) {
  try {
    auto it = _progress_bars.find("position_progress");
    if (it == _progress_bars.end() || !it->second) return;
    // The lot size comes from the state snapshot that _get_cached_snapshot stored, so that must
    // have run before. Without it 0 is passed and the units count as lots.
    const int u = utilisation_percent(p.positions_hold, _last_snapshot ? _last_snapshot->lot_size : 0);
    it->second->setValue(u);
    set_chunk(it->second, level_chunk(u));
  } catch (const std::exception& e) {
    stats_widget_log().debug("Failed to update progress bars: {}", e.what());
  }
}

// Handles the resize and then passes the event on to the base class, so the widget and its layout
// still receive it.
bool StatsWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this && event->type() == QEvent::Resize)
    _handle_resize(static_cast<QResizeEvent*>(event)->size().width());
  return QWidget::eventFilter(watched, event);
}

void StatsWidget::_handle_resize(int width) {
  const bool small = width < 600;
  // Acts only when the width crosses the bound: 599 is small and 600 is not. Resizing within one
  // range returns here, which saves setting a style sheet at each step of a drag.
  if (small == _is_small_window || !tab_widget_) return;
  _is_small_window = small;
  ++compact_switches_;
  if (small) {
    // The sheet is set on the tab widget itself, where it outranks the dashboard's tab rules. The
    // bar and its tabs both get the small font, since Qt measures tabs in the bar's font.
    tab_widget_->setStyleSheet(fill_active_tokens(
        "QTabBar { font-size: ${SIZE_XS}pt; }"
        "QTabBar::tab { font-size: ${SIZE_XS}pt; padding: ${PAD_XS}px ${PAD_SM}px; min-width: 50px; }"));
  } else {
    // An empty sheet lifts the override, and the dashboard's own rules apply again.
    tab_widget_->setStyleSheet("");
  }
}

void StatsWidget::_update_time() {
  // The embedded form has no time label, so a call there does nothing.
  if (time_label_) time_label_->setText("🕒 " + hms_of(ist_now()));
}

void StatsWidget::cleanup() {
  try {
    stats_widget_log().info("[StatsWidget] Starting cleanup");
    // The pointer is cleared after stopping, so a second cleanup() passes over this step.
    if (time_timer_) {
      time_timer_->stop();
      time_timer_->deleteLater();
      time_timer_ = nullptr;
    }
    // Only the pointers are dropped; the widgets stay with their Qt parents. With the maps empty,
    // _update_label finds no key and the page methods that test their maps return at once.
    _labels.clear();
    _progress_bars.clear();
    risk_labels.clear();
    mtf_labels.clear();
    adv_labels.clear();
    conf_bars.clear();
    conf_labels.clear();
    exits_worker_.release();
    // Forgetting both snapshots and the time makes a later _get_cached_snapshot() read the state
    // anew.
    _last_snapshot.reset();
    _last_position_snapshot = {};
    _last_snapshot_time.reset();
    // The layout still belongs to its widget; the null pointer makes _update_debug_tab return
    // early.
    debug_scroll_layout_ = nullptr;
    stats_widget_log().info("[StatsWidget] Cleanup completed");
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsWidget.cleanup] Error: {}", e.what());
  }
}

// ------------------------------------------------------------ popup

StatsPopup::StatsPopup(QWidget* parent, const TradingAppView* engine, StatsSettings settings, PopupTestHooks hooks)
    : ThemedDialog(parent, "TRADING DASHBOARD", "TD", QSize(1100, 800)) {
  // If building fails at any step, the handler swaps the half-built content for an error card, so
  // the window still opens and can be closed.
  try {
    if (hooks.fail_step == "_init_ui") throw std::runtime_error("injected failure in _init_ui");
    resize(1100, 800);
    setMinimumSize(500, 600);
    // The two callbacks are filled in before settings is moved into the dashboard further down.
    // One supplied by the caller is kept. Both capture the bare engine pointer, so the engine must
    // outlive the refreshes that call them.
    if (engine && !settings.trades_today) {
      settings.trades_today = [engine]() -> std::optional<long long> {
        auto summary = engine->risk_summary();
        // An absent summary, a missing key or a value that is no number all give an empty answer,
        // on which the risk page falls back to counting the held position.
        if (!summary || !summary->contains("trades_today") || !(*summary)["trades_today"].is_number())
          return std::nullopt;
        return (*summary)["trades_today"].get<long long>();
      };
    }
    if (engine && !settings.price_awaited) {
      settings.price_awaited = [engine] { return engine->held_price_awaited(); };
    }
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(0);
    main_card = new ModernCard(this, true);
    auto* col = new QVBoxLayout(main_card);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(_create_title_bar());
    auto* line = make_separator(main_card);
    line->setMaximumHeight(1);
    col->addWidget(line);
    auto* content = new QWidget(main_card);
    auto* body = new QVBoxLayout(content);
    const auto sp = _sp();
    body->setContentsMargins((*sp)["PAD_XL"], (*sp)["PAD_XL"], (*sp)["PAD_XL"], (*sp)["PAD_XL"]);
    body->setSpacing((*sp)["GAP_LG"]);
    // Made in embedded form, so it brings neither header nor clock; this window's title bar stands
    // in for the header.
    stats_widget = new StatsWidget(this, true, std::move(settings));
    body->addWidget(stats_widget, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    close_btn_ = _create_modern_button("Close", true, "✕");
    connect(close_btn_, &QPushButton::clicked, this, [this] { accept(); });
    buttons->addWidget(close_btn_);
    body->addLayout(buttons);
    col->addWidget(content, 1);
    root->addWidget(main_card);
    // The window's sheet carries the card's and the dashboard's looks.
    stats_widget->take_looks_from_window();
    hand_card_looks_to_window(main_card);
    // The sheet is passed as a function so that it can be rendered again with new colours. It
    // tests stats_widget because _create_error_dialog sets that to null while this function stays
    // registered.
    set_part_sheet(this,
                   [this] { return window_card_rule() + (stats_widget ? stats_widget->window_rules() : QString()); });
    apply_theme();
    stats_widget_log().info("StatsPopup initialized");
  } catch (const std::exception& e) {
    stats_widget_log().critical("[StatsPopup.__init__] Failed: {}", e.what());
    _create_error_dialog(this);
  }
}

QWidget* StatsPopup::_create_title_bar() { return build_title_bar("TRADING DASHBOARD", "TD", [this] { accept(); }); }

// The icon is put in front of the text by setting the label a second time; without an icon the
// text stands alone.
QPushButton* StatsPopup::_create_modern_button(const QString& text, bool primary, const QString& icon) {
  auto* b = create_modern_button(text, primary, {}, this);
  b->setText(icon.isEmpty() ? text : icon + " " + text);
  b->setMinimumWidth(100);
  return b;
}

// Clears this dialog and puts a message with a Close button in `parent`. The constructor passes
// the dialog itself, so the old content and the new share one widget.
void StatsPopup::_create_error_dialog(QWidget* parent) {
  try {
    error_card_ = true;
    // The old layout has to go at once: a widget holds one layout, and Qt would refuse the new one
    // while the old is still installed.
    delete layout();
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->deleteLater();
    // The widgets behind these pointers are now due for deletion. Clearing them keeps refresh(),
    // apply_theme() and the sheet function from touching them.
    stats_widget = nullptr;
    main_card = nullptr;
    // The message needs far less room than the dashboard, so the lower bound set by the
    // constructor is relaxed.
    setMinimumSize(400, 300);
    auto* root = new QVBoxLayout(parent);
    auto* card = new ModernCard(parent, true);
    auto* col = new QVBoxLayout(card);
    auto* msg = new QLabel("❌ Failed to initialize statistics dashboard.\nPlease check the logs.", card);
    msg->setWordWrap(true);
    msg->setStyleSheet(fill_active_tokens("QLabel { color: ${RED_BRIGHT}; font-size: ${SIZE_MD}pt; }"));
    col->addWidget(msg);
    close_btn_ = _create_modern_button("Close", false);
    connect(close_btn_, &QPushButton::clicked, this, [this] { accept(); });
    col->addWidget(close_btn_, 0, Qt::AlignRight);
    root->addWidget(card);
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsPopup._create_error_dialog] Failed: {}", e.what());
  }
}

void StatsPopup::refresh() {
  try {
    // After a failed construction there is no dashboard, and the call does nothing.
    if (stats_widget) stats_widget->refresh();
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsPopup.refresh] Failed: {}", e.what());
  }
}

void StatsPopup::apply_theme(const QString&) {
  try {
    // Once the window has taken over the looks, this call returns early inside the dashboard; its
    // colours then come from window_rules() in the window's sheet.
    if (stats_widget) stats_widget->apply_theme();
    stats_widget_log().debug("[StatsPopup.apply_theme] Applied theme");
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsPopup.apply_theme] Failed: {}", e.what());
  }
}

// Hides the window first and then lets the base class finish the dialog, which happens even if
// hiding failed. The title bar and both Close buttons end up here.
void StatsPopup::accept() {
  try {
    hide();
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsPopup.accept] Failed: {}", e.what());
  }
  ThemedDialog::accept();
}

void StatsPopup::closeEvent(QCloseEvent* event) {
  try {
    ThemedDialog::closeEvent(event);
  } catch (const std::exception& e) {
    stats_widget_log().error("[StatsPopup.closeEvent] Failed: {}", e.what());
    // If the base class fails to handle the close, hiding still takes the window off the screen.
    hide();
  }
}

}  // namespace kestrelvane
