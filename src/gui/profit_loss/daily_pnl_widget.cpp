/*
 * Shows the day's trading result as a strip: three money cards, a bar between the loss limit and
 * the target, and six small counters. The figures come from today's closed orders, or from the
 * saved row of the day when there are none, and the open position's P&L is polled on a timer.
 * Changes to them reach the screen through _refresh_ui, which feeds the cards, the bar and the
 * counters. _figures_date names the day the figures belong to; it decides which row is saved and
 * when the day starts again at zero. Once cleanup has set _closing, later events and timer ticks
 * do nothing.
 */
#include "gui/profit_loss/daily_pnl_widget.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <QCloseEvent>
#include <QColor>
#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "config.h"
#include "data/trade_state_manager.h"
#include "db/kv_crud.h"
#include "db/records_crud.h"
#include "db/storage_time.h"
#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "gui/popups/popup_kit.h"
#include "gui/quoted_mark.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"
#include "gui/widget_sheet.h"
#include "settings/daily_trade_setting.h"

namespace kestrelvane {

namespace {

const Logger& daily_pnl_widget_log() {
  static const Logger logger = get_logger("gui.profit_loss.daily_pnl");
  return logger;
}

// Limits a single P&L value handed in from outside, through bounded(); sums read from the order
// rows are not clamped.
constexpr double kBound = 1000000.0;

// Written by _check_daily_reset after a day roll and read back at construction.
constexpr const char* kResetKey = "daily_pnl_last_reset";

// NaN and infinities become 0, and 2,500,000 becomes 1,000,000. The finite test comes first
// because std::clamp would pass NaN through, and one NaN added to _realized would stay there for
// the rest of the day.
double bounded(double v) {
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, -kBound, kBound);
}

QString grouped0(double v) { return QString::fromStdString(with_thousands(v, 0)); }

// Days are compared as this text, so _figures_date must be filled from here and from no other
// format.
std::string today_iso() { return storage_time::date(0); }

// A figure's colour, shaded to read on what it stands on (and on its hover colour, if it has one).
std::string readable_figure(const char* token, const char* ground, const char* hover_ground = nullptr) {
  // The shared palette is held for the whole call, so the colours looked up here come from one
  // theme. Without a hover ground the same ground is passed twice, which adds no further demand.
  const auto palette = theme_manager().palette();
  const auto colour = [&palette](const char* name) { return QColor(QString::fromStdString((*palette)[name])); };
  return readable_on_all(colour(token), {colour(ground), colour(hover_ground ? hover_ground : ground)})
      .name()
      .toStdString();
}

// The receiver is the context object of both connections, so Qt drops them when it is destroyed
// and a callback that captures it cannot outlive it.
void connect_theme(QObject* receiver, std::function<void()> fn) {
  QObject::connect(&theme_manager(), &ThemeManager::theme_changed, receiver, [fn](const QString&) { fn(); });
  QObject::connect(&theme_manager(), &ThemeManager::density_changed, receiver, [fn](const QString&) { fn(); });
}

}  // namespace

// ------------------------------------------------------------ metric card

_MetricCard::_MetricCard(const QString& caption, QWidget* parent) : QFrame(parent), _label_text(caption) {
  // The QFrame#metricCard selectors in _apply_theme match this name; change them together, or the
  // card loses its background and border.
  setObjectName("metricCard");
  auto* col = new QVBoxLayout(this);
  caption_ = new QLabel(caption.toUpper(), this);
  value_ = new QLabel(_value_text, this);
  value_->setMinimumWidth(110);
  for (auto* l : {caption_, value_}) {
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    col->addWidget(l);
  }
  // The signals only report later changes, so the first styling is done by hand.
  _apply_theme();
  connect_theme(this, [this] { _apply_theme(); });
}

// Can run again at each theme or density change. A failure is only logged, and the card keeps
// whatever styling it had by then.
void _MetricCard::_apply_theme() {
  try {
    const auto sp = _sp();
    layout()->setContentsMargins((*sp)["PAD_MD"], (*sp)["PAD_SM"], (*sp)["PAD_MD"], (*sp)["PAD_SM"]);
    layout()->setSpacing((*sp)["GAP_XS"]);
    setStyleSheet(fill_active_tokens(
        "QFrame#metricCard { background-color: ${BG_CARD}; border: ${SEPARATOR}px solid ${BORDER}; "
        "border-radius: ${RADIUS_MD}px; }"
        "QFrame#metricCard:hover { background-color: ${BG_PANEL}; border-color: ${BORDER_STRONG}; }"));
    caption_->setStyleSheet(fill_active_tokens(
        "QLabel { color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt; font-weight: ${WEIGHT_BOLD}; "
        "letter-spacing: 0.6px; background: transparent; border: none; }"));
    // Replays the current figure, because its colour is worked out from the palette and must
    // follow the new theme.
    set_value(_value_text, _positive);
  } catch (const std::exception& e) {
    daily_pnl_widget_log().debug("[_MetricCard._apply_theme] {}", e.what());
  }
}

// Keeps the text and sign so that _apply_theme can replay them. The text is set outside the try,
// so a failed colour lookup cannot hold back a new figure.
void _MetricCard::set_value(const QString& text, bool positive) {
  _value_text = text;
  _positive = positive;
  value_->setText(text);
  try {
    // The figures are refreshed twice a second: the sheet only when it changes.
    set_sheet(value_, fill_active_tokens(
        "QLabel { color: ${COLOUR}; font-size: ${SIZE_2XL}pt; font-weight: ${WEIGHT_HEAVY}; "
        "font-family: ${FONT_NUMERIC}; background: transparent; border: none; }",
        {{"COLOUR", readable_figure(positive ? "GREEN_BRIGHT" : "RED_BRIGHT", "BG_CARD", "BG_PANEL")}}));
  } catch (const std::exception&) {
    // The text stands; the colour follows at the next theme pass.
  }
}

// ------------------------------------------------------------ progress bar

_PnLProgressBar::_PnLProgressBar(QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  bar_ = new QProgressBar(this);
  bar_->setOrientation(Qt::Horizontal);
  // The percentage is shown by pct_ under the bar instead.
  bar_->setTextVisible(false);
  bar_->setRange(0, 100);
  bar_->setMinimumHeight(8);
  bar_->setMaximumHeight(12);
  col->addWidget(bar_);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  loss_ = new QLabel(this);
  pct_ = new QLabel(this);
  target_lbl_ = new QLabel(this);
  row->addWidget(loss_);
  row->addStretch();
  row->addWidget(pct_);
  row->addStretch();
  row->addWidget(target_lbl_);
  col->addLayout(row);
  // Fills the remembered values before _apply_theme replays them. Zero between limits of 5000 and
  // 5000 puts the bar at 50.
  set_values(0.0, 5000.0, 5000.0);
  _apply_theme();
  connect_theme(this, [this] { _apply_theme(); });
}

// Places the result on a scale from the full loss (0) to the target (100). With both limits at
// 5000, a gain of 1000 gives (1000 + 5000) / 10000, so 60, and a loss of 5000 gives 0. Limits
// below 1 count as 1, which keeps the divisor at 2 or more.
int _PnLProgressBar::bar_percent(double current, double target, double max_loss) {
  const double t = std::max(1.0, target);
  const double l = std::max(1.0, max_loss);
  const double v = std::trunc((current + l) / (t + l) * 100.0);
  // Must come before the cast, since converting NaN or infinity to int is undefined. Such a value
  // shows an empty bar.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, 0.0, 100.0));
}

// Measures a gain against the target and a loss against the loss limit: -1250 with a limit of 5000
// reads 25% of max loss. The share is cut, not rounded, so 1999 of 5000 reads 39%. It is not
// capped: 7500 of 5000 reads 150% while the bar stops at 100. A limit of zero gives no text
// instead of a division by zero.
QString _PnLProgressBar::middle_text(double current, double target, double max_loss) {
  if (current >= 0) {
    if (target == 0) return {};
    return QString::number(static_cast<long long>(std::trunc(current / target * 100.0))) + "% of target";
  }
  if (max_loss == 0) return {};
  return QString::number(static_cast<long long>(std::trunc(std::fabs(current) / max_loss * 100.0))) + "% of max loss";
}

// Remembers its arguments first, because _apply_theme calls it again with them to recolour the
// chunk.
void _PnLProgressBar::set_values(double current, double target, double max_loss) {
  _current = current;
  _target = target;
  _max_loss = max_loss;
  bar_->setValue(bar_percent(current, target, max_loss));
  loss_->setText("−₹" + grouped0(max_loss));
  target_lbl_->setText("+₹" + grouped0(target));
  pct_->setText(middle_text(current, target, max_loss));
  try {
    const std::string colour = (*_c())[current >= 0 ? "GREEN" : "RED"];
    set_sheet(bar_, fill_active_tokens(
        "QProgressBar { background-color: ${BG_MAIN}; border: none; border-radius: ${RADIUS_SM}px; "
        "min-height: ${PROGRESS_MD}px; max-height: ${PROGRESS_LG}px; }"
        "QProgressBar::chunk { border-radius: ${RADIUS_SM}px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
        "stop:0 ${FADED}, stop:1 ${COLOUR}); }",
        {{"COLOUR", colour}, {"FADED", tint(colour, "88").toStdString()}}));
  } catch (const std::exception&) {
    // The value stands; the chunk follows at the next theme pass.
  }
}

void _PnLProgressBar::_apply_theme() {
  try {
    loss_->setStyleSheet(fill_active_tokens("QLabel { color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt; }"));
    target_lbl_->setStyleSheet(loss_->styleSheet());
    pct_->setStyleSheet(fill_active_tokens(
        "QLabel { color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt; font-weight: ${WEIGHT_BOLD}; }"));
    set_values(_current, _target, _max_loss);
  } catch (const std::exception& e) {
    daily_pnl_widget_log().debug("[_PnLProgressBar._apply_theme] {}", e.what());
  }
}

// ------------------------------------------------------------ strip

DailyPnLWidget::DailyPnLWidget(std::shared_ptr<Config> config, std::shared_ptr<DailyTradeSetting> daily_setting,
                               QWidget* parent, DailyPnLSettings settings)
    : QWidget(parent), settings_(settings) {
  // The figures are loaded before the widgets are built, so the refresh at the end of apply_theme
  // already shows real values. The timers start last, since their slots use what was set up above.
  // A failure on the way is logged and not thrown, so the object can exist without all its
  // widgets.
  try {
    setObjectName("DailyPnLWidget");
    // A QWidget subclass paints no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    // Both connections are kept so that cleanup can cut them while the widget still exists.
    theme_conn_ = connect(&theme_manager(), &ThemeManager::theme_changed, this,
                          [this](const QString& s) { apply_theme(s); });
    density_conn_ = connect(&theme_manager(), &ThemeManager::density_changed, this,
                            [this](const QString& s) { apply_theme(s); });
    config_ = std::move(config);
    daily_setting_ = std::move(daily_setting);
    // Needed before loading: on a day with no orders and no saved row, the loaders leave the
    // figures as they find them.
    _zero_figures();
    _figures_date = today_iso();
    _last_reset_date = _get_last_reset_date();
    _load_daily_data();
    _build_ui();
    apply_theme();
    _reset_timer = new QTimer(this);
    _reset_timer->setInterval(settings_.reset_check_ms);
    connect(_reset_timer, &QTimer::timeout, this, &DailyPnLWidget::_check_daily_reset);
    _reset_timer->start();
    _update_timer = new QTimer(this);
    _update_timer->setInterval(settings_.unrealized_ms);
    connect(_update_timer, &QTimer::timeout, this, &DailyPnLWidget::_update_unrealized);
    _update_timer->start();
    daily_pnl_widget_log().info("[DailyPnLWidget] Initialized");
  } catch (const std::exception& e) {
    daily_pnl_widget_log().critical("[DailyPnLWidget.__init__] Failed: {}", e.what());
  }
}

// Destruction saves nothing; the last save is made by cleanup.
DailyPnLWidget::~DailyPnLWidget() = default;

void DailyPnLWidget::_zero_figures() {
  _realized = 0.0;
  _unrealized = 0.0;
  _trades = 0;
  _winners = 0;
  _losers = 0;
  _estimates = 0;
  _max_dd = 0.0;
  _peak = 0.0;
}

// Falls back to today when the key is missing or its value is not a ten-character ISO date. A
// value that is not a string is turned into text first and then has to pass the same check.
std::string DailyPnLWidget::_get_last_reset_date() {
  try {
    const Json stored = kv().get(kResetKey);
    if (stored.is_null()) return today_iso();
    const std::string text = stored.is_string() ? stored.get<std::string>() : stored.dump();
    const QDate d = QDate::fromString(QString::fromStdString(text), "yyyy-MM-dd");
    // Thrown to reach the catch below, which logs the bad value and returns today.
    if (!d.isValid() || text.size() != 10) throw std::invalid_argument("not an ISO date: '" + text + "'");
    return text;
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._get_last_reset_date] {}", e.what());
    return today_iso();
  }
}

// Rebuilds the day from its closed orders. With no exits today it returns false and leaves the
// figures alone, which lets on_trade_closed count the trade itself and _load_daily_data turn to
// the saved row.
bool DailyPnLWidget::_load_today_pnl_from_orders() {
  try {
    // Exit order is the order the trades closed in, so peak and drawdown
    // agree with the live arithmetic.
    const auto exits = orders().pnl_by_exit("today");
    if (exits.empty()) return false;
    // Exits of +500, -300, +200 and -600 run through 500, 200, 400 and -200: the sum is -200, the
    // peak 500 and the drawdown 700. The peak starts at 0, so on a day of losses only the drawdown
    // is measured from zero. A trade of exactly 0 counts as a trade but neither as winner nor as
    // loser.
    double sum = 0.0;
    double running = 0.0;
    double peak = 0.0;
    double drawdown = 0.0;
    long long trades = 0;
    long long winners = 0;
    long long losers = 0;
    for (const auto& [exited_at, pnl] : exits) {
      sum += pnl;
      ++trades;
      if (pnl > 0) ++winners;
      if (pnl < 0) ++losers;
      running += pnl;
      peak = std::max(peak, running);
      drawdown = std::max(drawdown, peak - running);
    }
    _realized = sum;
    _trades = trades;
    _winners = winners;
    _losers = losers;
    // Above 0, this makes _refresh_ui mark the realized and total figures as holding estimates.
    _estimates = orders().period_statistics("today").quoted;
    _max_dd = drawdown;
    _peak = peak;
    _figures_date = today_iso();
    daily_pnl_widget_log().info("[DailyPnLWidget._load_today_pnl_from_orders] Loaded ₹{} from {} closed orders today", fixed(sum, 2),
               trades);
    return true;
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._load_today_pnl_from_orders] {}", e.what());
    return false;
  }
}

// Order rows come before the saved row, which is read only while the trade count is 0. The count
// is tested instead of the loader's result, so trades already counted live are not overwritten by
// a saved row.
void DailyPnLWidget::_load_daily_data() {
  try {
    _load_today_pnl_from_orders();
    if (_trades != 0) return;
    const std::string today = today_iso();
    if (auto row = daily_pnl().get(today)) {
      // A field that is missing or not a number reads as 0, so an incomplete row still loads.
      auto num = [&](const char* k) { return row->contains(k) && (*row)[k].is_number() ? (*row)[k].get<double>() : 0.0; };
      _realized = num("realized_pnl");
      _unrealized = num("unrealized_pnl");
      _trades = static_cast<long long>(num("trades_count"));
      _winners = static_cast<long long>(num("winners_count"));
      // The stored day keeps no count of losers: all but its winners.
      _losers = std::max(0LL, _trades - _winners);
      _max_dd = num("max_drawdown");
      _peak = num("peak");
      _figures_date = today;
    }
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._load_daily_data] {}", e.what());
  }
}

// Saves under the day the figures belong to, not the current date. A cleanup after midnight,
// before the day has rolled, therefore still writes to the earlier day's row. Exceptions are left
// to the callers, which catch them.
void DailyPnLWidget::_save_row() {
  if (_figures_date.empty()) _figures_date = today_iso();
  daily_pnl().upsert(_figures_date, _realized, _unrealized, _trades, _winners, _max_dd, _peak);
}

// Has to run before figures are added or loaded. Otherwise a first trade after midnight would be
// added to yesterday's sum, and a load that finds no exits would leave yesterday's figures
// standing. Unlike _check_daily_reset it does not wait for 09:15 and saves nothing.
void DailyPnLWidget::_start_day_if_new() {
  const std::string today = today_iso();
  if (_figures_date == today) return;
  _zero_figures();
  _figures_date = today;
}

void DailyPnLWidget::_build_ui() {
  try {
    auto* col = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    realized_card_ = new _MetricCard("Realized", this);
    unrealized_card_ = new _MetricCard("Unrealized", this);
    total_card_ = new _MetricCard("Total P&L", this);
    for (auto* c : {realized_card_, unrealized_card_, total_card_}) {
      c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      // The stretch factors share spare width 3:3:3:4 between the cards and the bar.
      top->addWidget(c, 3);
    }
    separator_ = new QFrame(this);
    separator_->setFixedWidth(1);
    top->addWidget(separator_);
    progress_ = new _PnLProgressBar(this);
    progress_->setMinimumWidth(140);
    progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    top->addWidget(progress_, 4);
    col->addLayout(top);
    auto* row = new QHBoxLayout();
    // The order is fixed: apply_theme colours index 4 red and index 5 green, and _refresh_ui
    // writes its texts in the same sequence.
    const char* starts[] = {"Trades: 0", "W: 0", "L: 0", "Win%: 0%", "MaxDD: ₹0", "Peak: ₹0"};
    for (int i = 0; i < 6; ++i) {
      figures_[i] = new QLabel(starts[i], this);
      figures_[i]->setToolTip(starts[i]);
      row->addWidget(figures_[i]);
    }
    row->addStretch();
    col->addLayout(row);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._build_ui] Failed: {}", e.what());
  }
}

QLabel* DailyPnLWidget::figure(int index) const { return index >= 0 && index < 6 ? figures_[index] : nullptr; }

void DailyPnLWidget::apply_theme(const QString&) {
  // A theme signal may arrive before the labels exist or after cleanup.
  if (_closing || !figures_[0]) return;
  try {
    const auto sp = _sp();
    setStyleSheet(fill_active_tokens(
        "QWidget#DailyPnLWidget { background-color: ${BG_PANEL}; border-top: ${SEPARATOR}px solid ${BORDER}; "
        "border-bottom: ${SEPARATOR}px solid ${BORDER}; }"));
    // The cast holds because _build_ui installs a QVBoxLayout on this widget.
    auto* col = static_cast<QVBoxLayout*>(layout());
    col->setContentsMargins((*sp)["PAD_MD"], (*sp)["PAD_SM"], (*sp)["PAD_MD"], (*sp)["PAD_XS"]);
    col->setSpacing((*sp)["GAP_SM"]);
    // The two rows are nested layouts with a spacing of their own, which the outer layout's
    // setting does not reach.
    for (int i = 0; i < col->count(); ++i)
      if (auto* l = col->itemAt(i)->layout()) l->setSpacing((*sp)["GAP_MD"]);
    separator_->setStyleSheet(fill_active_tokens("QFrame { background-color: ${BORDER}; border: none; }"));
    const QString dim = fill_active_tokens("QLabel { color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; }");
    for (int i = 0; i < 4; ++i) figures_[i]->setStyleSheet(dim);
    figures_[4]->setStyleSheet(fill_active_tokens("QLabel { color: ${FG}; font-size: ${SIZE_SM}pt; }",
                                                  {{"FG", readable_figure("RED", "BG_PANEL")}}));
    figures_[5]->setStyleSheet(fill_active_tokens("QLabel { color: ${FG}; font-size: ${SIZE_SM}pt; }",
                                                  {{"FG", readable_figure("GREEN", "BG_PANEL")}}));
    _refresh_ui();
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget.apply_theme] Failed: {}", e.what());
  }
}

// The plus sign goes after the currency mark, so a gain of 500 starts with ₹+500. Zero, negative
// zero included, carries no sign.
QString DailyPnLWidget::card_text(double amount) {
  if (amount == 0.0) return "₹0.00";
  return QString("₹") + (amount > 0 ? "+" : "") + QString::fromStdString(with_thousands(amount, 2));
}

// Copies the figures to the widgets without changing them, so it can be called at any time. The
// bar follows the total, open position included, while the six counters describe closed trades
// only. Zero counts as positive and shows green.
void DailyPnLWidget::_refresh_ui() {
  if (_closing || !total_card_) return;
  try {
    const double total = _realized + _unrealized;
    // A figure that holds a quote's estimate says so, as the history does.
    const QString mark = _estimates > 0 ? QString(QUOTED_MARK) : QString();
    const QString tip = _estimates > 0 ? QString::fromUtf8(QUOTED_SUM_TIP) : QString();
    realized_card_->set_value(card_text(_realized) + mark, _realized >= 0);
    unrealized_card_->set_value(card_text(_unrealized), _unrealized >= 0);
    total_card_->set_value(card_text(total) + mark, total >= 0);
    // Also clears the tooltip, as tip is empty when no estimate is left.
    for (auto* card : {realized_card_, total_card_}) card->setToolTip(tip);
    progress_->set_values(total, _get_daily_target(), _get_max_loss());
    const long long losses = _losers;
    // No trades gives 0% instead of a division by zero. The label rounds to the nearest whole
    // number, halves to even in the default rounding mode: 2 of 3 reads 67%, 1 of 8 (12.5) reads
    // 12%.
    const double win_pct = _trades > 0 ? static_cast<double>(_winners) / static_cast<double>(_trades) * 100.0 : 0.0;
    const QString texts[6] = {
        "Trades: " + QString::number(_trades),
        "W: " + QString::number(_winners),
        "L: " + QString::number(losses),
        "Win%: " + QString::number(static_cast<long long>(std::nearbyint(win_pct))) + "%",
        "MaxDD: ₹" + grouped0(_max_dd),
        "Peak: ₹" + grouped0(_peak),
    };
    for (int i = 0; i < 6; ++i) {
      figures_[i]->setText(texts[i]);
      figures_[i]->setToolTip(texts[i]);
    }
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._refresh_ui] Failed: {}", e.what());
  }
}

namespace {

// The first source whose value's size is above 0: setting, state, Config, 5000.
double limit_of(const DailyTradeSetting* setting, const Config* config, const char* key, bool target) {
  // The size is used, so a loss limit kept as -3000 or as 3000 gives 3000 either way. The result
  // is finite and above zero on each path, which the divisions in the progress bar rely on.
  try {
    if (setting) {
      const double v = target ? setting->daily_target() : setting->max_daily_loss();
      if (std::isfinite(v) && std::fabs(v) > 0) return std::fabs(v);
    }
    // Has its own try so that a failing snapshot still leaves the configuration to ask. An
    // exception from the setting or from Config goes to the outer catch and ends at 5000.
    try {
      const StateSnapshot s = state_manager().get_snapshot();
      const double v = target ? s.daily_target : s.max_daily_loss;
      if (std::isfinite(v) && std::fabs(v) > 0) return std::fabs(v);
    } catch (const std::exception&) {
      // On to the configuration.
    }
    if (config) {
      const Json v = config->get(key, 5000.0);
      if (v.is_number() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) > 0)
        return std::fabs(v.get<double>());
    }
  } catch (const std::exception&) {
  }
  return 5000.0;
}

}  // namespace

// The key is used for Config only, while the flag picks the field in the setting and the snapshot,
// so the two arguments must name the same limit.
double DailyPnLWidget::_get_daily_target() const {
  return limit_of(daily_setting_.get(), config_.get(), "daily_target", true);
}

double DailyPnLWidget::_get_max_loss() const {
  return limit_of(daily_setting_.get(), config_.get(), "max_daily_loss", false);
}

// The arguments matter only when today's order rows yield nothing; otherwise the whole day is
// recomputed from those rows and the passed amount is not added, which would count the trade
// twice.
void DailyPnLWidget::on_trade_closed(double pnl, bool is_winner) {
  if (_closing) return;
  try {
    _start_day_if_new();
    // One count of trades everywhere: the day's figures come from its order
    // rows, as a restart and the risk manager count them.
    if (!_load_today_pnl_from_orders()) {
      const double v = bounded(pnl);
      _realized += v;
      _trades += 1;
      if (is_winner) _winners += 1;
      if (v < 0) _losers += 1;
      // The peak is raised before the drawdown is measured, so a new high adds none. With a peak
      // of 500 and 300 realized, a loss of 400 leaves -100 and a drawdown of at least 600.
      _peak = std::max(_peak, _realized);
      _max_dd = std::max(_max_dd, _peak - _realized);
    }
    // The closed trade's open P&L is now part of the realized sum; leaving it here would count it
    // twice in the total until the next poll.
    _unrealized = 0.0;
    _save_row();
    _refresh_ui();
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget.on_trade_closed] {}", e.what());
  }
}

// Shows a pushed value at once. It is not saved here, and the next timer poll replaces it with the
// position snapshot's value.
void DailyPnLWidget::on_unrealized_update(double pnl) {
  if (_closing) return;
  _unrealized = bounded(pnl);
  _refresh_ui();
}

void DailyPnLWidget::_update_unrealized() {
  if (_closing) return;
  try {
    const auto p = state_manager().get_position_snapshot();
    // A snapshot without a P&L shows 0, so the last open amount does not linger.
    _unrealized = p.current_pnl ? bounded(*p.current_pnl) : 0.0;
    _refresh_ui();
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._update_unrealized] {}", e.what());
  }
}

// Runs on the reset timer and works at most once a day, because reset moves _figures_date to today
// and later ticks return early. Time is compared in minutes since midnight: 09:14 is 554 and still
// waits, 09:15 is 555 and rolls. Until then the earlier day's figures stay on show, unless a
// closed trade or a refresh starts the new day sooner.
void DailyPnLWidget::_check_daily_reset() {
  if (_closing) return;
  try {
    const DateTime now = ist_now();
    const std::string today = today_iso();
    const int minutes = std::stoi(now.strftime("%H")) * 60 + std::stoi(now.strftime("%M"));
    // From 09:15 on, figures of an earlier day start the day at zero (a
    // machine that slept through the morning too); today's are kept.
    if (minutes < 9 * 60 + 15 || _figures_date == today) return;
    reset();
    _last_reset_date = today;
    kv().set(kResetKey, today);
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget._check_daily_reset] {}", e.what());
  }
}

// Zeroes the figures even if they are today's, and overwrites today's saved row. The date moves
// before the save, so an earlier day's row is left as it was. Order rows are not touched, so the
// next closed trade or refresh can bring today's sums back from them.
void DailyPnLWidget::reset() {
  if (_closing) return;
  try {
    _zero_figures();
    _figures_date = today_iso();
    _save_row();
    _refresh_ui();
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget.reset] {}", e.what());
  }
}

// A null setting keeps the current one and only refreshes. The loader's result can be ignored:
// with no exits today the present figures stay.
void DailyPnLWidget::refresh_settings(std::shared_ptr<DailyTradeSetting> daily_setting) {
  if (_closing) return;
  try {
    if (daily_setting) daily_setting_ = std::move(daily_setting);
    _start_day_if_new();
    _load_today_pnl_from_orders();
    _refresh_ui();
    daily_pnl_widget_log().info("[DailyPnLWidget.refresh_settings] target=₹{} max_loss=₹{}", with_thousands(_get_daily_target(), 0),
               with_thousands(_get_max_loss(), 0));
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget.refresh_settings] {}", e.what());
  }
}

// The limits are looked up again at each refresh, so a redraw is enough to pick up new ones.
void DailyPnLWidget::update_config() {
  if (!_closing) _refresh_ui();
}

void DailyPnLWidget::manual_refresh() {
  if (_closing) return;
  try {
    _start_day_if_new();
    _load_daily_data();
    const auto p = state_manager().get_position_snapshot();
    // Read after the load, because the saved row may have put an older unrealized amount in place.
    _unrealized = p.current_pnl ? bounded(*p.current_pnl) : 0.0;
    _refresh_ui();
  } catch (const std::exception& e) {
    daily_pnl_widget_log().error("[DailyPnLWidget.manual_refresh] {}", e.what());
  }
}

// Saves the figures, then stops the timers and theme updates. A second call returns at once, so an
// explicit call followed by a close event saves only once. After it the widget stays as last drawn
// and does not start again.
void DailyPnLWidget::cleanup() {
  if (_closing) return;
  try {
    _save_row();
    _closing = true;
    for (QTimer** t : {&_reset_timer, &_update_timer}) {
      if (*t) {
        (*t)->stop();
        (*t)->deleteLater();
        *t = nullptr;
      }
    }
    disconnect(theme_conn_);
    disconnect(density_conn_);
    daily_pnl_widget_log().info("[DailyPnLWidget.cleanup] Done");
  } catch (const std::exception& e) {
    // Set here too, as the save may have thrown before the flag was reached. Timers left running
    // then find it set and do nothing.
    _closing = true;
    daily_pnl_widget_log().error("[DailyPnLWidget.cleanup] {}", e.what());
  }
}

// Qt sends this to the widget being closed, not to the children of a closing window, so an owner
// that embeds the strip has to call cleanup itself.
void DailyPnLWidget::closeEvent(QCloseEvent* event) {
  cleanup();
  QWidget::closeEvent(event);
}

}  // namespace kestrelvane
