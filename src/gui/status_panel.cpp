/*
 * Shows the trading state in a narrow side panel: a header with dot, clock and market state, a tab
 * of value cards with exit, SL and TP buttons, and a tab of account rows. A refresh takes a pair
 * of snapshots, decides whether a position is open, dims or wakes the trade cards to match, and
 * then writes the texts. Card texts pass through a cache of text and colour, so an unchanged value
 * costs no redraw. Live ticks touch the index card alone, between refreshes. Once cleanup has set
 * the closing flag, refreshes, ticks and the clock do nothing more.
 */
#include "gui/status_panel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/quoted_mark.h"
#include "gui/second_clock.h"
#include "gui/status_format.h"
#include "gui/token_template.h"
#include "gui/widget_sheet.h"

namespace kestrelvane {
namespace {

const Logger& status_panel_log() {
  static const Logger logger = get_logger("gui.status_panel");
  return logger;
}

const QString PANEL_DASH = QStringLiteral("—");
const QString PRICE_AWAITED = QStringLiteral("Waiting");

// Looks the token up in the palette at each call, so the result is a fixed colour of the theme
// active at that moment and goes stale when the theme changes.
QString panel_colour(std::string_view token) { return to_qstring((*theme_manager().palette())[token]); }

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The day's closed trades as the risk summary gives them: the history's
// figure, whether it holds a quote's estimate, and the loss limit's own view.
struct ClosedDay {
  double pnl = 0.0;
  bool estimate = false;
  // Empty when the summary has no numeric "pnl_today"; the tooltip then leaves out the loss
  // limit's line.
  std::optional<double> limit;
};

// Empty when the summary does not carry the day (its rows could not be read).
std::optional<ClosedDay> closed_day_of(const Json& summary) {
  const auto day = summary.find("day_pnl");
  // Only "day_pnl" decides whether the day is known. The two keys read below are optional and
  // merely add detail.
  if (day == summary.end() || !day->is_number()) return std::nullopt;
  ClosedDay out;
  out.pnl = day->get<double>();
  const auto estimate = summary.find("day_pnl_estimate");
  // Only a boolean true marks an estimate; a missing key or a value of another type leaves the
  // figure unmarked.
  out.estimate = estimate != summary.end() && estimate->is_boolean() && estimate->get<bool>();
  const auto limit = summary.find("pnl_today");
  if (limit != summary.end() && limit->is_number()) out.limit = limit->get<double>();
  return out;
}

// The card's tooltip: why the figure is an estimate, and the loss limit's
// view where it counts the day otherwise (told apart to the paisa).
QString closed_day_tip(const ClosedDay& day) {
  QStringList lines;
  if (day.estimate) lines << QString::fromUtf8(QUOTED_SUM_TIP);
  if (day.limit) {
    // An empty view adds no line. With no estimate either, the joined tip is empty, and set_tip
    // then removes the card's tooltip.
    if (const std::string view = loss_limit_view(day.pnl, *day.limit); !view.empty()) lines << to_qstring(view);
  }
  return lines.join(QLatin1Char('\n'));
}

// Indian wall time with each part padded to two digits, so the width stays steady: five past nine
// and seven seconds is "09:05:07".
QString clock_text() {
  const DateTime now = ist_now();
  return QString("%1:%2:%3")
      .arg(now.hour(), 2, 10, QChar('0'))
      .arg(now.minute(), 2, 10, QChar('0'))
      .arg(now.second(), 2, 10, QChar('0'));
}

}  // namespace

// --- StatusCard ---

StatusCard::StatusCard(const QString& icon, const QString& label, QWidget* parent) : QFrame(parent) {
  // The style sheet selects the frame by this name. QLabel is itself a QFrame, so a bare QFrame
  // rule would put the card's border and background on both labels too.
  setObjectName("statusCard");
  auto* col = new QVBoxLayout(this);
  title_ = new QLabel(icon + "  " + label, this);
  value_ = new QLabel(PANEL_DASH, this);
  value_->setWordWrap(true);
  col->addWidget(title_);
  col->addWidget(value_);
  // Has to come last: the styling reaches for the layout and both labels.
  apply_theme();
}

QString StatusCard::value_text() const { return value_->text(); }
QString StatusCard::title_text() const { return title_->text(); }

void StatusCard::apply_theme(const QString&) {
  try {
    const auto sp = _sp();
    layout()->setContentsMargins((*sp)["PAD_SM"], (*sp)["PAD_XS"], (*sp)["PAD_SM"], (*sp)["PAD_XS"]);
    layout()->setSpacing((*sp)["GAP_XS"]);
    // A dimmed card has its own sheet without a hover rule and ignores last_color_, so it looks
    // the same whatever value it held before.
    if (dimmed_) {
      setStyleSheet(fill_active_tokens(
          "QFrame#statusCard { background-color: ${BG_ROW_B}; border: ${SEPARATOR}px solid ${BORDER}; "
          "border-radius: ${RADIUS_MD}px; }"));
      title_->setStyleSheet(fill_active_tokens("color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt;"));
      value_->setStyleSheet(fill_active_tokens("color: ${TEXT_DISABLED}; font-size: ${SIZE_SM}pt;"));
      return;
    }
    setStyleSheet(fill_active_tokens(
        "QFrame#statusCard { background-color: ${BG_CARD}; border: ${SEPARATOR}px solid ${BORDER}; "
        "border-radius: ${RADIUS_MD}px; } "
        "QFrame#statusCard:hover { background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${BORDER_STRONG}; }"));
    title_->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt;"));
    // last_color_ is a resolved colour, not a token, so after a theme change the card keeps the
    // old shade until set_value brings the new one. An empty colour means the theme's main text
    // colour.
    const QString c = last_color_.isEmpty() ? panel_colour("TEXT_MAIN") : last_color_;
    value_->setStyleSheet(fill_active_tokens("color: ${C}; font-size: ${SIZE_BODY}pt; font-weight: ${WEIGHT_BOLD};",
                                             {{"C", to_std(c)}}));
  } catch (const std::exception& e) {
    status_panel_log().debug("[StatusCard.apply_theme] {}", e.what());
  }
}

void StatusCard::set_value(const QString& text, const QString& color) {
  if (text == last_value_ && color == last_color_) return;
  // Compared before last_color_ is overwritten below; afterwards the two would always be equal and
  // the card would never be restyled.
  const bool recolour = color != last_color_;
  last_value_ = text;
  last_color_ = color;
  ++updates_;
  value_->setText(dimmed_ ? PANEL_DASH : text);
  // A new text alone keeps the style sheet: restyling costs far more than the text.
  if (!dimmed_ && recolour) apply_theme();
}

void StatusCard::set_tip(const QString& tip) {
  // Refresh calls this each time, so an equal tip is left alone rather than set again.
  if (toolTip() != tip) setToolTip(tip);
}

void StatusCard::set_dimmed(bool dimmed) {
  if (dimmed == dimmed_) return;
  dimmed_ = dimmed;
  if (dimmed) {
    value_->setText(PANEL_DASH);
    // Forgetting the old value and colour matters when the card wakes. If it held "120.50" and the
    // next trade brings "120.50" again, set_value would otherwise see no change and the dash would
    // stay.
    last_value_.clear();
    last_color_.clear();
  }
  apply_theme();
}

// --- StatusPanel ---

const std::vector<StatusPanel::Field> StatusPanel::FIELDS = {
    {"position", "🟢", "Position", false},  {"signal", "📊", "Signal", false},
    {"balance", "🏦", "Balance", false},    {"derivative", "📈", "Index", false},
    {"daily_pnl", "📉", "Daily P&L", false}, {"trades_today", "🎯", "Trades", false},
    {"symbol", "💹", "Symbol", true},       {"buy_price", "🛒", "Entry", true},
    {"current_price", "💰", "Current", true}, {"target_price", "🎯", "Target", true},
    {"stoploss_price", "🛑", "Stop", true}, {"pnl", "💵", "P&L", true},
};

// Has to name the same keys as the entries flagged true in FIELDS. The flag dims a card at build
// time, while this list is what set_trade_open goes through, so a card flagged there but absent
// here would stay dimmed for good.
const std::vector<const char*> StatusPanel::_TRADE_ONLY = {"symbol",        "buy_price",      "current_price",
                                                           "target_price",  "stoploss_price", "pnl"};

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent) {
  // The widgets must exist before the theme is applied, since apply_theme styles the labels and
  // buttons through their pointers.
  build();
  apply_theme();
  // Passing the panel as context ends the connection with it, so a later theme change can't call
  // into a destroyed panel. Density changes take the same path because paddings and sizes come
  // from the theme as well.
  connect(&theme_manager(), &ThemeManager::theme_changed, this, [this](const QString& s) { apply_theme(s); });
  connect(&theme_manager(), &ThemeManager::density_changed, this, [this](const QString& s) { apply_theme(s); });
  market_timer_ = new QTimer(this);
  // The market label depends on the time of day and not on snapshots, so it has its own one-minute
  // timer and can lag an opening or closing by up to a minute.
  market_timer_->setInterval(60000);
  connect(market_timer_, &QTimer::timeout, this, &StatusPanel::update_market_status);
  market_timer_->start();
  update_market_status();
  status_panel_log().info("[StatusPanel] Initialized");
}

StatusPanel::~StatusPanel() = default;

void StatusPanel::build() {
  setMinimumWidth(220);
  setMaximumWidth(320);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName("statusHeader");
  header->setAttribute(Qt::WA_StyledBackground);
  auto* header_row = new QHBoxLayout(header);
  dot_ = new QLabel(QStringLiteral("●"), header);
  clock_ = new QLabel("--:--:--", header);
  market_label_ = new QLabel(PANEL_DASH, header);
  header_row->addWidget(dot_);
  header_row->addWidget(host_clock(clock_, header));
  on_each_second(this, [this] {
    // Pausing the refresh or hiding the panel also stops the clock. When shown again, it keeps the
    // old time until the next call of this function.
    if (!closing_ && refresh_enabled_ && isVisible()) clock_->setText(clock_text());
  });
  header_row->addStretch();
  header_row->addWidget(market_label_);
  outer->addWidget(header);

  tabs_ = new QTabWidget(this);
  auto* trade = new QWidget(tabs_);
  auto* trade_col = new QVBoxLayout(trade);
  trade_col->setContentsMargins(4, 4, 4, 4);
  auto* scroll = new QScrollArea(trade);
  scroll->setObjectName("statusScroll");
  // The card host follows the viewport's width; with the horizontal bar off, long values have to
  // wrap inside their cards.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* card_host = new QWidget(scroll);
  auto* cards_col = new QVBoxLayout(card_host);
  cards_col->setContentsMargins(0, 0, 0, 0);
  for (const auto& f : FIELDS) {
    auto* c = new StatusCard(QString::fromUtf8(f.icon), QString::fromUtf8(f.label), card_host);
    // The host widget owns the card as its Qt parent; cards_ only finds it by key. That is why
    // cleanup can clear the map without deleting a widget.
    cards_[f.key] = c;
    cards_col->addWidget(c);
    if (f.trade_only) c->set_dimmed(true);
  }
  // Takes up the spare height, so the cards stay packed at the top instead of spreading out.
  cards_col->addStretch();
  scroll->setWidget(card_host);
  trade_col->addWidget(scroll, 1);

  conflict_ = new QLabel(QStringLiteral("⚠ Signal Conflict"), trade);
  conflict_->setVisible(false);
  trade_col->addWidget(conflict_);

  auto* buttons = new QHBoxLayout();
  exit_btn_ = new QPushButton("Exit Position", trade);
  sl_btn_ = new QPushButton("SL", trade);
  tp_btn_ = new QPushButton("TP", trade);
  buttons->addWidget(exit_btn_, 2);
  buttons->addWidget(sl_btn_, 1);
  buttons->addWidget(tp_btn_, 1);
  // There is no known trade at this point. set_trade_open enables the buttons when a refresh first
  // finds an open position.
  for (auto* b : {exit_btn_, sl_btn_, tp_btn_}) b->setEnabled(false);
  connect(exit_btn_, &QPushButton::clicked, this, &StatusPanel::exit_position_clicked);
  connect(sl_btn_, &QPushButton::clicked, this, &StatusPanel::modify_sl_clicked);
  connect(tp_btn_, &QPushButton::clicked, this, &StatusPanel::modify_tp_clicked);
  trade_col->addLayout(buttons);
  tabs_->addTab(trade, QStringLiteral("📊 Trade"));

  auto* account = new QWidget(tabs_);
  auto* form = new QFormLayout(account);
  const std::pair<const char*, const char*> rows[] = {{"Balance", "balance"},      {"Margin", "margin"},
                                                      {"Buying Power", "buying_power"}, {"M2M", "m2m"},
                                                      {"Day Trades", "day_trades"}, {"Open Pos", "open_positions"}};
  for (const auto& [label, key] : rows) {
    // Counts start as "0" and money rows as "₹0", so a row already has the right form before the
    // first refresh.
    const bool count = std::string_view(key) == "day_trades" || std::string_view(key) == "open_positions";
    auto* value = new QLabel(count ? "0" : QStringLiteral("₹0"), account);
    value->setObjectName("accountValue");
    auto* name = new QLabel(QString(label) + ":", account);
    name->setObjectName("accountLabel");
    form->addRow(name, value);
    account_[key] = value;
  }
  tabs_->addTab(account, QStringLiteral("🏦 Account"));
  // Connected after both tabs are added, because adding the first tab already emits currentChanged
  // and would flash the busy cursor at start-up.
  connect(tabs_, &QTabWidget::currentChanged, this, [] {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // Override cursors form a stack, so each change of tab must undo exactly its own push, even
    // when several fall within 120 ms. The timer has no receiver object, so the cursor is restored
    // even if the panel is gone by then.
    QTimer::singleShot(120, [] { QApplication::restoreOverrideCursor(); });
  });
  outer->addWidget(tabs_, 1);
}

void StatusPanel::apply_theme(const QString&) {
  try {
    const auto sp = _sp();
    setStyleSheet(fill_active_tokens(R"(
StatusPanel, QWidget#statusHeader { background-color: ${BG_MAIN}; }
QWidget#statusHeader { background-color: ${BG_PANEL}; border-bottom: ${SEPARATOR}px solid ${BORDER}; }
QTabWidget::pane { border: none; background-color: ${BG_MAIN}; }
QTabBar::tab { background-color: ${BG_CARD}; color: ${TEXT_DIM}; padding: ${PAD_XS}px ${PAD_MD}px; min-width: 80px; }
QTabBar::tab:selected { background-color: ${BG_MAIN}; color: ${TEXT_BRIGHT}; border-bottom: 2px solid ${BLUE}; }
QTabBar::tab:hover:!selected { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER_STRONG}; }
QScrollArea#statusScroll { background: transparent; }
QScrollBar:vertical { background: ${BG_PANEL}; width: 6px; border: none; }
QScrollBar::handle:vertical { background: ${BORDER}; border-radius: 3px; }
QScrollBar::handle:vertical:hover { background: ${BORDER_STRONG}; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QLabel#accountLabel { color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; }
QLabel#accountValue { color: ${TEXT_MAIN}; font-size: ${SIZE_SM}pt; font-weight: bold; }
)"));
    if (auto* header = findChild<QWidget*>("statusHeader")) {
      header->setFixedHeight((*sp)["HEADER_H"]);
      header->layout()->setContentsMargins((*sp)["PAD_SM"], (*sp)["PAD_SM"], (*sp)["PAD_SM"], (*sp)["PAD_SM"]);
      header->layout()->setSpacing((*sp)["GAP_SM"]);
    }
    // Takes the colour from the remembered connection state, so a change of theme doesn't lose
    // what set_connection_status last reported.
    dot_->setStyleSheet(fill_active_tokens("color: ${C}; font-size: ${SIZE_MD}pt;",
                                           {{"C", (*_c())[connected_ ? "GREEN" : "RED"]}}));
    // The header's own colour under the clock: the clock paints its whole self.
    clock_->setStyleSheet(
        fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt; background-color: ${BG_PANEL};"));
    conflict_->setStyleSheet(fill_active_tokens("color: ${RED_BRIGHT}; font-size: ${SIZE_XS}pt;"));
    exit_btn_->setStyleSheet(fill_active_tokens(R"(QPushButton { background-color: ${RED}; color: ${TEXT_INVERSE};
 border: none; border-radius: ${RADIUS_SM}px; min-height: ${BTN_HEIGHT_SM}px; max-height: ${BTN_HEIGHT_SM}px;
 padding: 0px; font-size: ${SIZE_SM}pt; font-weight: bold; }
QPushButton:hover { background-color: ${RED_BRIGHT}; }
QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; })"));
    const QString small = fill_active_tokens(R"(QPushButton { background-color: ${BG_HOVER}; color: ${TEXT_MAIN};
 border: 1px solid ${BORDER}; border-radius: ${RADIUS_SM}px; min-height: ${BTN_HEIGHT_SM}px;
 max-height: ${BTN_HEIGHT_SM}px; padding: 0px; font-size: ${SIZE_SM}pt; font-weight: bold; }
QPushButton:hover { border: 1px solid ${BORDER_STRONG}; }
QPushButton:disabled { color: ${TEXT_DISABLED}; })");
    sl_btn_->setStyleSheet(small);
    tp_btn_->setStyleSheet(small);
    for (auto& [key, c] : cards_) c->apply_theme();
    // The market label's sheet carries palette colours as well, so it is rebuilt here instead of
    // waiting up to a minute for the timer.
    update_market_status();
    // Colours of the values come from the palette: draw them again.
    std::lock_guard lock(cache_mutex_);
    card_cache_.clear();
  } catch (const std::exception& e) {
    status_panel_log().debug("[StatusPanel.apply_theme] {}", e.what());
  }
}

// Gives null for an unknown key, and for every key once cleanup has emptied the map, so callers
// must check the result.
StatusCard* StatusPanel::card(const QString& key) const {
  auto it = cards_.find(key);
  return it == cards_.end() ? nullptr : it->second;
}

QString StatusPanel::account_value(const QString& key) const {
  auto it = account_.find(key);
  return it == account_.end() ? QString() : it->second->text();
}

void StatusPanel::_set_card(const QString& key, const QString& text, const std::string& color_token) {
  StatusCard* c = card(key);
  if (!c) return;
  const QString shown = text.isEmpty() ? PANEL_DASH : text;
  // The token is resolved before the comparison, so the same text under a new palette counts as a
  // change and is drawn again.
  const QString col = panel_colour(color_token);
  std::lock_guard lock(cache_mutex_);
  auto& cached_v = card_cache_[key + "_v"];
  auto& cached_c = card_cache_[key + "_c"];
  // The shown text is never empty, since an empty one became the dash above. A newly created,
  // empty cache entry therefore can't match, and the first value after a clear always reaches the
  // card.
  if (cached_v == shown && cached_c == col) return;
  cached_v = shown;
  cached_c = col;
  c->set_value(shown, col);
}

void StatusPanel::set_account(const QString& key, const QString& text) {
  auto it = account_.find(key);
  if (it == account_.end()) return;
  // Account rows have no cache entry; the label's own text serves for the comparison.
  if (it->second->text() != text) it->second->setText(text);
}

void StatusPanel::take_snapshots() {
  const Instant now = now_utc();
  // Calls close together share one pair of snapshots: after a read at 0 ms, a call at 60 ms reuses
  // it and one at 120 ms reads again. Both snapshots must be present, whatever their age.
  if (snap_time_ && now - *snap_time_ < std::chrono::milliseconds(100) && state_snap_ && position_snap_) return;
  // A source set on the panel replaces the global state manager entirely and delivers both
  // snapshots in one call.
  if (snapshot_source_) {
    auto [state, position] = snapshot_source_();
    state_snap_ = std::move(state);
    position_snap_ = std::move(position);
  } else {
    auto& sm = state_manager();
    state_snap_ = sm.get_snapshot();
    position_snap_ = sm.get_position_snapshot();
  }
  // Set last, so a read that throws doesn't make the old snapshots look new, and the next call
  // tries again.
  snap_time_ = now;
}

void StatusPanel::set_trade_open(bool open) {
  // Only a change does any work, so the steps below run once at a trade's start and once at its
  // end, not on each refresh.
  if (open == trade_open_) return;
  trade_open_ = open;
  std::lock_guard lock(cache_mutex_);
  for (const char* key : _TRADE_ONLY) {
    if (auto* c = card(key)) c->set_dimmed(!open);
    // Dimming has put a dash on the card, which the cache doesn't know. If the entry stayed and
    // the next trade had the same entry price, _set_card would take it as already shown and the
    // dash would remain.
    card_cache_.erase(QString(key) + "_v");
    card_cache_.erase(QString(key) + "_c");
  }
  for (auto* b : {exit_btn_, sl_btn_, tp_btn_}) b->setEnabled(open);
  // Applied after the loop, which has just enabled all three buttons, so an exit still in progress
  // keeps its own button off. SL and TP don't depend on it.
  if (exit_busy_) exit_btn_->setEnabled(false);
}

void StatusPanel::set_exit_busy(bool busy) {
  // Kept as a flag, not just applied to the button, because set_trade_open has to honour it when
  // the position changes later.
  exit_busy_ = busy;
  if (exit_btn_) exit_btn_->setEnabled(trade_open_ && !busy);
}

void StatusPanel::refresh(RiskSummarySource* risk) {
  if (closing_ || !refresh_enabled_) return;
  try {
    take_snapshots();
    // These refer into the panel's own members, so nothing below may reset or retake the snapshots
    // before the method ends.
    const StateSnapshot& s = *state_snap_;
    const PositionSnapshot& p = *position_snap_;
    const Json position = s.current_position ? Json(*s.current_position) : Json(nullptr);
    const bool open = position_is_open(position);
    // Must come before any trade card is written: a card that is still dimmed shows the dash in
    // place of its new text.
    set_trade_open(open);

    // No signal is shown as "WAIT", which signal_color_token doesn't list and so paints in the
    // disabled colour.
    const Json signal = p.option_signal.empty() ? Json("WAIT") : Json(p.option_signal);
    _set_card("signal", to_qstring(signal.get<std::string>()), signal_color_token(signal));
    conflict_->setVisible(p.signal_conflict);

    const double balance = s.account_balance;
    const double index_price = s.derivative_current_price;
    // The open position's unrealised P&L.
    const Json pnl = p.current_pnl ? Json(*p.current_pnl) : Json(s.current_pnl.value_or(0.0));

    // A stand-by count: 1 with an open position, otherwise 0. The risk summary's own figure
    // replaces it when there is one.
    int trades = open ? 1 : 0;
    std::optional<ClosedDay> closed;
    if (risk) {
      // Has its own handler so that a failing risk source costs only the day's figures; without it
      // the outer handler would skip the remaining cards as well.
      try {
        const Json summary = risk->get_risk_summary();
        if (summary.contains("trades_today") && summary["trades_today"].is_number()) {
          trades = summary["trades_today"].get<int>();
        }
        closed = closed_day_of(summary);
      } catch (const std::exception&) {
        // The risk summary is optional: keep the count from the position.
      }
    }

    _set_card("position", open ? to_qstring(position.get<std::string>()) : "None", position_color_token(position));
    _set_card("balance", _fmt_currency(balance), "TEXT_MAIN");
    // A price of exactly 0 means none has been received, so the card shows the dash and not
    // "0.00".
    _set_card("derivative", index_price == 0 ? PANEL_DASH : _fmt(index_price), "BLUE");
    // The day's P&L: its closed trades and the position still open. Without
    // the closed trades (no engine yet, rows unread) the day is not known.
    if (closed) {
      // The open part counts only while a position is open. Closed trades of 1500 with an open
      // loss of 250 give 1250, shown as "₹1,250" in green.
      const double day = closed->pnl + (open && pnl.is_number() ? pnl.get<double>() : 0.0);
      // The estimate mark is part of the text, so the cache notices when it appears or goes even
      // if the amount is the same.
      _set_card("daily_pnl", _fmt_currency(day) + (closed->estimate ? QString::fromUtf8(QUOTED_MARK) : QString()),
                pnl_color_token(day));
      if (auto* c = card("daily_pnl")) c->set_tip(closed_day_tip(*closed));
    } else {
      _set_card("daily_pnl", PANEL_DASH, "TEXT_DIM");
      // Clears the tip of an earlier refresh, which would otherwise explain a figure that is no
      // longer shown.
      if (auto* c = card("daily_pnl")) c->set_tip({});
    }
    _set_card("trades_today", QString::number(trades), "TEXT_MAIN");

    // The trade cards are written only while open. Otherwise set_trade_open has dimmed them and
    // they already show the dash.
    if (open) {
      const auto or_state = [](const std::optional<double>& own, const std::optional<double>& full) {
        // A missing value and 0 are treated alike: a position snapshot with a stop of 0 and a full
        // state with 95.5 give 95.5. If both lack it the result is 0, which the target and stop
        // cards show as a dash.
        const double v = own.value_or(0.0);
        return v == 0 ? full.value_or(0.0) : v;
      };
      const double entry = p.current_buy_price.value_or(0.0);
      const double current = or_state(p.current_price, s.current_price);
      const double target = or_state(p.tp_point, s.tp_point);
      const double stop = or_state(p.stop_loss, s.stop_loss);
      const Json change = p.percentage_change.value_or(0.0);
      _set_card("symbol", s.current_trading_symbol ? to_qstring(*s.current_trading_symbol) : PANEL_DASH, "TEXT_MAIN");
      _set_card("buy_price", _fmt(entry), "TEXT_MAIN");
      // While a price is awaited, the number in hand is withheld, and so is the percentage in the
      // P&L card below.
      if (price_awaited_) {
        _set_card("current_price", PRICE_AWAITED, "TEXT_DIM");
      } else {
        _set_card("current_price", _fmt(current), "TEXT_MAIN");
      }
      _set_card("target_price", target == 0 ? PANEL_DASH : _fmt(target), "GREEN");
      _set_card("stoploss_price", stop == 0 ? PANEL_DASH : _fmt(stop), "RED");
      if (price_awaited_) {
        _set_card("pnl", PANEL_DASH, "TEXT_DIM");
      } else {
        // This card shows the change in percent, for example 2.5 as "+2.5%" in green; the amount
        // in rupees goes to the M2M row.
        _set_card("pnl", _fmt_percent(change), pnl_color_token(change));
      }
    }

    // The account rows reuse the values computed for the cards, so the two tabs agree after each
    // refresh.
    set_account("balance", _fmt_currency(balance));
    set_account("m2m", _fmt_currency(pnl));
    set_account("open_positions", open ? "1" : "0");
    set_account("day_trades", QString::number(trades));
  } catch (const std::exception& e) {
    // A failure ends this refresh where it stands: cards already written keep their new values and
    // the rest keep the old ones.
    status_panel_log().error("[StatusPanel.refresh] {}", e.what());
  }
}

void StatusPanel::update_live_price(const QString& symbol, double price) {
  if (closing_ || !refresh_enabled_) return;
  try {
    const std::string index = state_manager().get_state().derivative();
    // Without a configured index there is nothing to compare the tick's symbol with.
    if (index.empty()) return;
    // Only the index itself: an option of the index carries its premium, not the index price.
    if (!OptionUtils::symbols_match(to_std(symbol), index)) return;
    _set_card("derivative", price == 0 ? PANEL_DASH : _fmt(price), "BLUE");
  } catch (const std::exception&) {
    // A tick that cannot be shown is dropped; the next refresh shows the index again.
  }
}

void StatusPanel::set_connection_status(bool connected) {
  // Stored before styling, so even if the sheet can't be built the next theme change paints the
  // dot in the right state.
  connected_ = connected;
  try {
    set_sheet(dot_, fill_active_tokens("color: ${C}; font-size: ${SIZE_MD}pt;",
                                     {{"C", (*_c())[connected ? "GREEN" : "RED"]}}));
  } catch (const std::exception& e) {
    status_panel_log().debug("[StatusPanel.set_connection_status] {}", e.what());
  }
}

void StatusPanel::update_market_status() {
  try {
    // Tested first, because a holiday would otherwise appear as an ordinary closed market.
    if (is_holiday(ist_now())) {
      market_label_->setText("Holiday");
      set_sheet(market_label_,
          fill_active_tokens("color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt; font-weight: bold;"));
    } else if (Utils::is_market_open()) {
      market_label_->setText(QStringLiteral("● Open"));
      set_sheet(market_label_, fill_active_tokens("color: ${GREEN}; font-size: ${SIZE_XS}pt; font-weight: bold;"));
    } else {
      market_label_->setText(QStringLiteral("● Closed"));
      set_sheet(market_label_, fill_active_tokens("color: ${RED}; font-size: ${SIZE_XS}pt; font-weight: bold;"));
    }
  } catch (const std::exception& e) {
    status_panel_log().debug("[StatusPanel.update_market_status] {}", e.what());
  }
}

// Stops refreshes, live prices and the clock; the market label's timer keeps running.
void StatusPanel::pause_refresh() { refresh_enabled_ = false; }
void StatusPanel::resume_refresh() { refresh_enabled_ = true; }

void StatusPanel::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  card_cache_.clear();
  // Dropping the snapshots too makes the next refresh read the state anew, even within the 100 ms
  // in which it would have reused them.
  state_snap_.reset();
  position_snap_.reset();
  snap_time_.reset();
}

void StatusPanel::cleanup() {
  if (closing_) return;
  status_panel_log().info("[StatusPanel] Cleanup");
  // Set before anything is torn down. It is checked separately from refresh_enabled_, so a later
  // resume_refresh doesn't bring the panel back to life.
  closing_ = true;
  pause_refresh();
  clear_cache();
  // Only the lookup is emptied; the widgets live on until their Qt parent deletes them.
  cards_.clear();
  if (market_timer_) market_timer_->stop();
  status_panel_log().info("[StatusPanel] Cleanup done");
}

void StatusPanel::closeEvent(QCloseEvent* event) {
  // Does nothing if cleanup has already been called directly, since it runs only once.
  cleanup();
  QWidget::closeEvent(event);
}

}  // namespace kestrelvane
