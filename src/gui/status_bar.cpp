/*
 * Draws a status bar in three zones: the pulsing dot, status text and clock, then badges and
 * operation indicators, then metric chips. Two feeds drive it: update_status applies a JSON record
 * as it arrives, and tick runs each second for the clock and, while running, the chips. Both read
 * the trade state through take_snapshots, which lets calls close together share one reading. The
 * last mode, connection and market status are kept so that apply_theme can redraw the badges in
 * new colours. fit_to_width gives up parts in a fixed order when the bar is too narrow.
 */
#include "gui/status_bar.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QStyle>
#include <QTimer>

#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "gui/popups/popup_kit.h"
#include "gui/qt_convert.h"
#include "gui/second_clock.h"
#include "gui/status_format.h"
#include "gui/token_template.h"
#include "gui/widget_sheet.h"

namespace kestrelvane {
namespace {

const Logger& bar_log() {
  static const Logger logger = get_logger("gui.status_bar");
  return logger;
}

// Looks the token up in the current palette on each call, so a colour fetched before a theme
// change is stale and has to be asked for again.
QString bar_colour(std::string_view token) { return to_qstring((*theme_manager().palette())[token]); }

// Accepts the form "#1a2b3c" only; a short "#abc", an eight-digit value or a colour name is
// refused.
bool is_hex6(const QString& c) {
  static const QRegularExpression re("^#[0-9a-fA-F]{6}$");
  return re.match(c).hasMatch();
}

// True only for a JSON true. A missing key, a null, the number 1 or the text "true" all read as
// false, and a record that is no object is accepted as well.
bool flag(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_boolean() && record[key].get<bool>();
}

// The badge's colour, or the nearest shade of it that reads on the badge as
// the bar shows it (a tint over the bar's background).
QString badge_text(const QString& colour, const QColor& background) {
  // left(7) keeps "#" and six digits of a longer colour string. The background is first laid over
  // the bar's own colour, because contrast has to be judged against what is actually seen.
  return readable_on(QColor(colour.left(7)), composite(background, QColor(bar_colour("BAR_BG")))).name();
}

// Without a border colour the sheet says "none"; with one it draws a line of 1 pixel.
QString pill(const QString& text_colour, const QString& background, const QString& border = {}) {
  return fill_active_tokens(
      "color: ${FG}; background-color: ${BG}; border: ${BORDER_CSS}; border-radius: ${RADIUS_PILL}px; "
      "padding: 1px ${PAD_SM}px; font-size: ${SIZE_XS}pt; font-weight: bold;",
      {{"FG", to_std(text_colour)},
       {"BG", to_std(background)},
       {"BORDER_CSS", border.isEmpty() ? std::string("none") : "1px solid " + to_std(border)}});
}

// The status text gives way first when the bar is short of room: cut with
// "…", its whole text in the tool tip, so that a long status never squeezes
// the clock over the zone beside it.
class StatusText : public QLabel {
 public:
  using QLabel::QLabel;
  // Caps the least width at eight average characters, so the layout may shrink the label below its
  // full text. At 7 pixels a character the cap is 56; a shorter text keeps its own smaller
  // minimum.
  QSize minimumSizeHint() const override {
    QSize least = QLabel::minimumSizeHint();
    least.setWidth(std::min(least.width(), 8 * fontMetrics().averageCharWidth()));
    return least;
  }

 protected:
  // Only the drawing is shortened; text() keeps the whole status. A text that fits goes to
  // QLabel's own painting, and a cut one is drawn through the style with the label's palette and
  // alignment.
  void paintEvent(QPaintEvent* event) override {
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    if (shown == text()) return QLabel::paintEvent(event);
    QPainter painter(this);
    style()->drawItemText(&painter, room, alignment(), palette(), isEnabled(), shown, foregroundRole());
  }
};

// The clock keeps room for its widest time in the font the theme gives it
// (and never less than 52 pixels), so no density cuts its last digit.
class ClockText : public QLabel {
 public:
  using QLabel::QLabel;
  // Both hints go through widest, so neither the preferred nor the smallest layout cuts the time.
  QSize sizeHint() const override { return widest(QLabel::sizeHint()); }
  QSize minimumSizeHint() const override { return widest(QLabel::minimumSizeHint()); }

 private:
  QSize widest(QSize size) const {
    // Digits differ by a pixel in their bearings: two spare keep the width
    // still as the seconds turn.
    const QMargins m = contentsMargins();
    // Takes the largest of three widths. If the time measures 48 pixels with no margins, 48 + 2 =
    // 50 loses to the floor of 52; at 60 pixels the result is at least 62.
    const int time =
        fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 2 + m.left() + m.right() + 2 * margin();
    size.setWidth(std::max({size.width(), time, 52}));
    return size;
  }
};

// The object name is what the QFrame#barSeparator rule in AppStatusBar::apply_theme selects, so
// the two have to change together.
QFrame* vertical_line(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName("barSeparator");
  line->setFixedWidth(1);
  return line;
}

}  // namespace

// --- PulseDot ---

PulseDot::PulseDot(QWidget* parent) : QLabel(QStringLiteral("●"), parent) {
  color_ = bar_colour("TEXT_DISABLED");
  animation_ = new QPropertyAnimation(this, "opacity", this);
  animation_->setStartValue(1.0);
  animation_->setEndValue(0.15);
  animation_->setDuration(900);
  animation_->setEasingCurve(QEasingCurve::InOutSine);
  animation_->setLoopCount(-1);
  restyle();
}

bool PulseDot::is_animating() const { return animation_->state() == QAbstractAnimation::Running; }

// Restyles on each change, since the opacity is visible only as the alpha of the text colour in
// the sheet.
void PulseDot::set_opacity(qreal value) {
  opacity_ = value;
  restyle();
}

// A colour that is not in the six-digit form leaves the previous sheet in place. Opacity 0.5 is
// written as 0.50, with two decimals.
void PulseDot::restyle() {
  if (!is_hex6(color_)) return;
  const QColor c(color_);
  set_sheet(this, fill_active_tokens("color: rgba(${R}, ${G}, ${B}, ${A}); font-size: ${SIZE_MD}pt; background: transparent;",
                                   {{"R", std::to_string(c.red())},
                                    {"G", std::to_string(c.green())},
                                    {"B", std::to_string(c.blue())},
                                    {"A", to_std(QString::number(opacity_, 'f', 2))}}));
}

// Repeating the same colour returns early, so the steady calls from update_status do not rewrite
// the sheet. An unusable colour keeps the former one but still starts the pulse.
void PulseDot::activate(const QString& color) {
  if (active_ && color == color_) return;
  if (is_hex6(color)) color_ = color;
  active_ = true;
  if (!is_animating()) animation_->start();
  restyle();
}

// Stopping leaves the opacity wherever the fade had got to, so it is set back to 1.0 before the
// restyle; otherwise a resting dot could stay nearly invisible.
void PulseDot::rest(const QString& color) {
  animation_->stop();
  opacity_ = 1.0;
  if (is_hex6(color)) color_ = color;
  active_ = false;
  restyle();
}

// --- MetricChip ---

MetricChip::MetricChip(const QString& label, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(3);
  label_ = new QLabel(label, this);
  value_ = new QLabel(QStringLiteral("—"), this);
  row->addWidget(label_);
  row->addWidget(value_);
  apply_theme();
}

// Keeps the shown text but puts its colour back to TEXT_MAIN; a warning colour returns with the
// next set_value from tick.
void MetricChip::apply_theme() {
  color_ = bar_colour("TEXT_MAIN");
  set_sheet(label_, fill_active_tokens(
      "color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt; letter-spacing: 0.4px; background: transparent;"));
  set_value(value_->text(), color_);
}

// An empty colour means the theme's main text colour.
void MetricChip::set_value(const QString& text, const QString& color) {
  color_ = color.isEmpty() ? bar_colour("TEXT_MAIN") : color;
  value_->setText(text);
  const int pad = (*_sp())["PAD_XS"] + 1;
  set_sheet(value_, fill_active_tokens(
      "color: ${FG}; font-size: ${SIZE_SM}pt; font-weight: bold; background-color: ${BG_HOVER}; "
      "border-radius: ${RADIUS_SM}px; padding: 1px ${PAD}px;",
      {{"FG", to_std(color_)}, {"PAD", std::to_string(pad)}}));
}

// --- OpIndicator ---

OpIndicator::OpIndicator(const QString& abbreviation, const QString& tooltip, const std::string& color_token,
                         QWidget* parent)
    : QWidget(parent), color_token_(color_token) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  dot_ = new PulseDot(this);
  label_ = new QLabel(abbreviation, this);
  row->addWidget(dot_);
  row->addWidget(label_);
  setToolTip(tooltip);
  active_ = true;  // so that the first call styles it
  set_active(false);
}

void OpIndicator::set_brief(bool brief) { label_->setHidden(brief); }

// The width that hiding the abbreviation frees: a label of 30 pixels and the spacing of 2 give 32.
// The size hint does not depend on the label being visible, so fit_to_width can ask at any time.
int OpIndicator::abbreviation_room() const { return label_->sizeHint().width() + layout()->spacing(); }

// Acts only on a change, which spares the sheets when update_status repeats the same flags.
void OpIndicator::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active) {
    const QString c = bar_colour(color_token_);
    dot_->activate(c);
    set_sheet(label_, fill_active_tokens("color: ${FG}; font-size: ${SIZE_XS}pt; font-weight: bold;",
                                             {{"FG", to_std(c)}}));
  } else {
    dot_->rest(bar_colour("TEXT_DISABLED"));
    set_sheet(label_, fill_active_tokens("color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt;"));
  }
}

// --- AppStatusBar ---

AppStatusBar::AppStatusBar(QWidget* parent, std::shared_ptr<SystemMetrics> metrics)
    : QFrame(parent), metrics_(metrics ? std::move(metrics) : std::make_shared<ProcSystemMetrics>()) {
  // The sheet in apply_theme selects the bar, its status text and its clock by object name, so
  // these names have to match the rules there.
  setObjectName("appStatusBar");
  auto* row = new QHBoxLayout(this);
  const auto sp = _sp();

  auto* zone_a = new QHBoxLayout();
  zone_a->setSpacing((*sp)["GAP_SM"]);
  dot_ = new PulseDot(this);
  status_label_ = new StatusText(this);
  set_status_label("Ready");
  status_label_->setObjectName("barStatus");
  clock_ = new ClockText("--:--:--", this);
  clock_->setObjectName("barClock");
  zone_a->addWidget(dot_);
  zone_a->addWidget(status_label_);
  zone_a->addSpacing((*sp)["GAP_SM"]);
  zone_a->addWidget(host_clock(clock_, this));
  row->addLayout(zone_a);
  row->addWidget(vertical_line(this));
  row->addSpacing((*sp)["GAP_MD"]);

  auto* zone_b = new QHBoxLayout();
  zone_b->setSpacing((*sp)["GAP_MD"]);
  mode_badge_ = new QLabel(this);
  data_ = new OpIndicator("DATA", "Fetching market data", "ORANGE", this);
  proc_ = new OpIndicator("PROC", "Processing signals", "BLUE", this);
  order_ = new OpIndicator("ORDER", "Order in flight", "YELLOW", this);
  pos_ = new OpIndicator("POS", "Position open", "GREEN", this);
  conn_badge_ = new QLabel(this);
  mkt_badge_ = new QLabel(this);
  progress_ = new QProgressBar(this);
  progress_->setFixedSize(80, 6);
  progress_->setTextVisible(false);
  // A range of 0 to 0 is Qt's busy display, with no known percentage.
  progress_->setRange(0, 0);
  progress_->hide();
  for (QWidget* w : std::initializer_list<QWidget*>{mode_badge_, data_, proc_, order_, pos_, conn_badge_, mkt_badge_,
                                                    progress_}) {
    zone_b->addWidget(w, 0, Qt::AlignVCenter);
  }
  zone_b->addStretch();
  // The stretch of 1 gives spare width to the middle zone, which keeps the chips at the right
  // edge.
  row->addLayout(zone_b, 1);
  row->addWidget(vertical_line(this));
  row->addSpacing((*sp)["GAP_MD"]);

  auto* zone_c = new QHBoxLayout();
  // Set only once the layout exists. Resize and layout events can arrive earlier, and fit_to_width
  // uses this pointer to tell that the chips are not ready.
  zone_c_ = zone_c;
  zone_c->setSpacing((*sp)["GAP_MD"]);
  cpu_ = new MetricChip("CPU", this);
  mem_ = new MetricChip("MEM", this);
  pnl_ = new MetricChip("PNL", this);
  que_ = new MetricChip("QUE", this);
  msg_ = new MetricChip("MSG", this);
  for (auto* c : {cpu_, mem_, pnl_, que_, msg_}) zone_c->addWidget(c);
  row->addLayout(zone_c);

  set_mode_badge("algo");
  set_conn_badge(false);
  set_mkt_badge("UNKNOWN");
  apply_theme();
  // A density change alters paddings and font sizes, so it needs the same full restyle as a theme
  // change; the text passed by either signal is ignored.
  connect(&theme_manager(), &ThemeManager::theme_changed, this, [this](const QString& s) { apply_theme(s); });
  connect(&theme_manager(), &ThemeManager::density_changed, this, [this](const QString& s) { apply_theme(s); });

  // The callback keeps coming after cleanup, so the flag is what turns it into nothing.
  on_each_second(this, [this] {
    if (ticking_) tick();
  });
  safety_timer_ = new QTimer(this);
  safety_timer_->setSingleShot(true);
  connect(safety_timer_, &QTimer::timeout, this, &AppStatusBar::safety_reset);
  bar_log().info("[AppStatusBar] Initialized");
}

AppStatusBar::~AppStatusBar() = default;

// Matches the abbreviation exactly, case included, and gives null for an unknown one.
OpIndicator* AppStatusBar::indicator(const QString& abbreviation) const {
  for (auto* i : {data_, proc_, order_, pos_}) {
    if (i->abbreviation() == abbreviation) return i;
  }
  return nullptr;
}

// Like indicator, the caller has to expect null for a label that is not one of the five.
MetricChip* AppStatusBar::chip(const QString& label) const {
  const std::pair<const char*, MetricChip*> chips[] = {
      {"CPU", cpu_}, {"MEM", mem_}, {"PNL", pnl_}, {"QUE", que_}, {"MSG", msg_}};
  for (const auto& [name, c] : chips) {
    if (label == name) return c;
  }
  return nullptr;
}

bool AppStatusBar::safety_timer_active() const { return safety_timer_->isActive(); }

bool AppStatusBar::event(QEvent* event) {
  const bool done = QFrame::event(event);
  // The layout has just taken its parts' new sizes (a text, a density).
  if (event->type() == QEvent::LayoutRequest) fit_to_width();
  return done;
}

void AppStatusBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  fit_to_width();
}

// First works out the width with everything shown, so the outcome depends on the bar's width and
// not on what is hidden now. Say that is 700, the abbreviations take 120 and each chip 60. At 600
// pixels dropping the abbreviations is enough (580). At 500, MSG and then QUE go as well (520,
// 460), while MEM and CPU stay. PNL is not in the list and is never hidden here.
void AppStatusBar::fit_to_width() {
  if (!zone_c_) return;  // still being built
  const std::initializer_list<OpIndicator*> indicators = {data_, proc_, order_, pos_};
  // The least width with every part whole: what the layout asks now, and
  // what the parts given way would take back.
  int abbreviations = 0;
  for (auto* i : indicators) abbreviations += i->abbreviation_room();
  const auto chip_room = [this](MetricChip* c) { return c->sizeHint().width() + zone_c_->spacing(); };
  int need = layout()->minimumSize().width();
  // One indicator answers for all four, because they are switched together further down.
  if (data_->is_brief()) need += abbreviations;
  for (auto* c : {msg_, que_, mem_, cpu_})
    if (c->isHidden()) need += chip_room(c);
  // Then they give way in turn: the abbreviations (the dots stay, their
  // tooltips name them), then the chips the trader needs least.
  const bool brief = need > width();
  if (brief) need -= abbreviations;
  // Touches only what changes. Showing or hiding a part posts a new LayoutRequest, which calls
  // this method again; with nothing left to change, that round ends.
  for (auto* i : indicators)
    if (i->is_brief() != brief) i->set_brief(brief);
  for (auto* c : {msg_, que_, mem_, cpu_}) {
    // Tested again for each chip after the earlier ones have given up their room, so no more chips
    // go than the width demands.
    const bool hide = need > width();
    if (hide) need -= chip_room(c);
    if (c->isHidden() != hide) c->setHidden(hide);
  }
}

// Read when the timer is next started; a timer already running keeps its old period.
void AppStatusBar::set_safety_period_ms(int ms) { safety_period_ms_ = ms; }

// Restyles everything from stored state, as the sheets contain fixed colours and sizes. An
// exception is only logged at debug level, and the parts after it keep their former look.
void AppStatusBar::apply_theme(const QString&) {
  try {
    const auto sp = _sp();
    layout()->setContentsMargins((*sp)["PAD_MD"], 0, (*sp)["PAD_MD"], 0);
    set_sheet(this, fill_active_tokens(R"(
QFrame#appStatusBar { background-color: ${BAR_BG}; border-top: ${SEPARATOR}px solid ${BAR_BORDER}; }
QFrame#barSeparator { background-color: ${BORDER}; border: none; }
QLabel#barStatus { color: ${TEXT_MAIN}; font-size: ${SIZE_SM}pt; font-weight: bold; background: transparent; }
QLabel#barClock { color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt; background-color: ${BAR_BG}; }
QProgressBar { background-color: ${BG_HOVER}; border: none; border-radius: 3px; min-height: 0px; max-height: 6px; }
QProgressBar::chunk { background-color: ${BLUE}; border-radius: 3px; }
)"));
    for (auto* c : {cpu_, mem_, pnl_, que_, msg_}) c->apply_theme();
    // An indicator that was on goes dark here and lights again with the next update_status that
    // carries its flag.
    for (auto* i : {data_, proc_, order_, pos_}) i->set_active(false);
    dot_->restyle();
    set_mode_badge(control_mode_);
    set_conn_badge(connected_);
    set_mkt_badge(market_status_);
  } catch (const std::exception& e) {
    bar_log().debug("[AppStatusBar.apply_theme] {}", e.what());
  }
}

void AppStatusBar::set_status_label(const QString& text) {
  status_label_->setText(text);
  status_label_->setToolTip(text);
}

// Every mode other than exactly "algo" shows as MANUAL. The mode is not stored here; update_status
// keeps it in control_mode_ for the next theme change.
void AppStatusBar::set_mode_badge(const QString& mode) {
  const bool algo = mode == "algo";
  mode_badge_->setText(algo ? "ALGO" : "MANUAL");
  const QString fill = bar_colour(algo ? "BLUE_DARK" : "YELLOW");
  set_sheet(mode_badge_,
            fill_active_tokens("color: ${FG}; background-color: ${BG}; border-radius: ${RADIUS_PILL}px; "
                               "padding: 1px ${PAD_SM}px; font-size: ${SIZE_XS}pt; font-weight: bold; "
                               "letter-spacing: 0.6px;",
                               {{"FG", to_std(badge_text(bar_colour("TEXT_INVERSE"), QColor(fill)))},
                                {"BG", to_std(fill)}}));
}

// Stores the state before drawing, so apply_theme can repeat the call with new colours.
void AppStatusBar::set_conn_badge(bool connected) {
  connected_ = connected;
  const QString c = bar_colour(connected ? "GREEN" : "RED");
  conn_badge_->setText(connected ? QStringLiteral("CONN ●") : QStringLiteral("CONN ○"));
  const TintedLook look = tinted_look(QColor(c), 0x22, QColor(bar_colour("BAR_BG")));
  set_sheet(conn_badge_, pill(look.text.name(), look.fill.name(), look.edge.name()));
}

// Knows two statuses, OPEN and CLOSED; any other text shows a dash. The text is stored as it came,
// for the redraw after a theme change.
void AppStatusBar::set_mkt_badge(const QString& status) {
  market_status_ = status;
  if (status == "OPEN") {
    const QString green = bar_colour("GREEN");
    mkt_badge_->setText("MKT OPEN");
    const TintedLook look = tinted_look(QColor(green), 0x22, QColor(bar_colour("BAR_BG")));
    set_sheet(mkt_badge_, pill(look.text.name(), look.fill.name()));
  } else {
    mkt_badge_->setText(status == "CLOSED" ? QStringLiteral("MKT CLOSED") : QStringLiteral("MKT —"));
    const QString background = bar_colour("BG_HOVER");
    set_sheet(mkt_badge_, pill(badge_text(bar_colour("TEXT_DISABLED"), QColor(background)), background));
  }
}

// A reading younger than 100 ms is used again: after an update at 0 ms, a tick at 60 ms shares it
// and one at 120 ms reads afresh. The time is set last, so a read that throws does not make old
// data look new.
void AppStatusBar::take_snapshots() {
  const Instant now = now_utc();
  if (snap_time_ && now - *snap_time_ < std::chrono::milliseconds(100) && state_snap_ && position_snap_) return;
  auto& sm = state_manager();
  state_snap_ = sm.get_snapshot();
  position_snap_ = sm.get_position_snapshot();
  snap_time_ = now;
}

// Applies one record from top to bottom. An exception is logged and leaves the parts after it as
// they were. A missing status or market_status keeps the old display, whereas missing flags count
// as false.
void AppStatusBar::update_status(const Json& record, const QString& control_mode, bool running) {
  try {
    control_mode_ = control_mode;
    running_ = running;
    take_snapshots();
    // The trade state is asked as well as the record, so POS lights for an open position even when
    // the record carries no has_position flag.
    const bool has_record_position =
        state_snap_->current_position && position_is_open(Json(*state_snap_->current_position));

    if (record.is_object() && record.contains("status") && record["status"].is_string()) {
      set_status_label(to_qstring(record["status"].get<std::string>()));
    }
    const bool order = flag(record, "order_pending");
    const bool fetching = flag(record, "fetching_history");
    const bool processing = flag(record, "processing");
    if (running) {
      // The dot has one colour, so the first match wins: with an order pending during processing
      // it is YELLOW, although both the ORDER and the PROC indicator light below.
      const char* token = order ? "YELLOW"
                          : fetching ? "ORANGE"
                          : processing ? "BLUE"
                          : has_record_position ? "GREEN_BRIGHT"
                                                : "GREEN";
      dot_->activate(bar_colour(token));
    } else {
      dot_->rest(bar_colour("RED"));
    }
    set_mode_badge(control_mode);
    data_->set_active(fetching);
    proc_->set_active(processing);
    order_->set_active(order);
    pos_->set_active(flag(record, "has_position") || has_record_position);
    // A record without connection_status compares an empty text and shows as disconnected.
    set_conn_badge(record.is_object() && record.value("connection_status", Json("")) == "Connected");
    if (fetching) {
      // fetching can be true only for an object, so the key can be looked up without another
      // check. A progress of 45.7 is cut to 45.
      if (record.contains("progress") && record["progress"].is_number()) {
        show_progress(record["progress"].get<int>());
      } else {
        show_progress();
      }
    } else {
      hide_progress();
    }
    if (record.is_object() && record.contains("market_status") && record["market_status"].is_string()) {
      set_mkt_badge(to_qstring(record["market_status"].get<std::string>()));
    }
    // Started only when idle, so frequent updates do not push it back: with a period of 5000 ms
    // and an update each second it still fires at 5000. The next update then starts it again.
    if (!safety_timer_->isActive()) safety_timer_->start(safety_period_ms_);
  } catch (const std::exception& e) {
    bar_log().error("[AppStatusBar.update_status] {}", e.what());
  }
}

void AppStatusBar::update_market_status(const QString& status) { set_mkt_badge(status); }

// A negative value gives the busy display. Others are held within 0 to 100, so 130 shows as full.
// A text replaces the status label, and hide_progress does not put the old one back.
void AppStatusBar::show_progress(int value, const QString& text) {
  if (value < 0) {
    progress_->setRange(0, 0);
  } else {
    progress_->setRange(0, 100);
    progress_->setValue(std::clamp(value, 0, 100));
  }
  if (!text.isEmpty()) set_status_label(text);
  progress_->show();
}

void AppStatusBar::hide_progress() {
  progress_->hide();
  // Leaves the busy range behind, so the bar returns to a plain percentage at zero.
  progress_->setRange(0, 100);
  progress_->setValue(0);
}

// The empty record turns off DATA, PROC and ORDER and the connection badge but changes neither
// status text nor market badge, so those are set separately. POS can stay lit, because it also
// follows the trade state.
void AppStatusBar::reset() {
  running_ = false;
  connected_ = false;
  set_status_label("Ready");
  update_status(Json::object(), control_mode_, false);
  set_mkt_badge("UNKNOWN");
  hide_progress();
}

// Belongs after the last update_status, since a later one would start the safety timer again.
void AppStatusBar::cleanup() {
  try {
    ticking_ = false;
    if (safety_timer_->isActive()) safety_timer_->stop();
  } catch (const std::exception& e) {
    bar_log().warning("[AppStatusBar.cleanup] {}", e.what());
  }
}

// Clears only the four indicators, so one left lit when updates stop does not stay on. The dot,
// badges, progress bar and chips keep their state.
void AppStatusBar::safety_reset() {
  bar_log().info("[AppStatusBar] safety reset triggered");
  for (auto* i : {data_, proc_, order_, pos_}) i->set_active(false);
}

// The clock advances whether or not trading runs; the chips are refreshed only while it does and
// otherwise keep their last values. Each chip has its own try block, so a source that throws costs
// one chip its update and not the others.
void AppStatusBar::tick() {
  try {
    const DateTime now = ist_now();
    // Pads each part to two digits, so 9:05:03 shows as 09:05:03 and the width stays steady.
    clock_->setText(QString("%1:%2:%3")
                        .arg(now.hour(), 2, 10, QChar('0'))
                        .arg(now.minute(), 2, 10, QChar('0'))
                        .arg(now.second(), 2, 10, QChar('0')));
    if (!running_) return;
    try {
      if (const auto cpu = metrics_->cpu_percent()) {
        // The colour is judged on the exact reading and the text is cut to a whole number, so 90.5
        // shows as 90% in RED while 90.0 is still YELLOW. With no reading the chip keeps its last
        // value.
        cpu_->set_value(QString::number(static_cast<int>(*cpu)) + "%",
                        bar_colour(*cpu > 90 ? "RED" : *cpu > 70 ? "YELLOW" : "GREEN"));
      }
    } catch (const std::exception&) {
    }
    try {
      if (const auto mem = metrics_->memory_percent()) {
        mem_->set_value(QString::number(static_cast<int>(*mem)) + "%",
                        bar_colour(*mem > 90 ? "RED" : *mem > 80 ? "YELLOW" : "GREEN"));
      }
    } catch (const std::exception&) {
    }
    try {
      take_snapshots();
      // No current profit or loss counts as zero and shows as ₹0.
      const double pnl = position_snap_->current_pnl.value_or(0.0);
      const QString text = pnl == 0 ? QStringLiteral("₹0") : QStringLiteral("₹") + to_qstring(with_thousands(pnl, 0));
      pnl_->set_value(text, bar_colour(pnl_color_token(Json(pnl))));
    } catch (const std::exception&) {
    }
    try {
      // Without a trading application the QUE and MSG chips are left alone.
      if (trading_app_) {
        if (const auto queued = trading_app_->tick_queue_size()) {
          // The limits are exclusive: 50 queued ticks are still dim, 51 turn YELLOW and 101 RED.
          que_->set_value(QString::number(*queued),
                          bar_colour(*queued > 100 ? "RED" : *queued > 50 ? "YELLOW" : "TEXT_DIM"));
        }
      }
    } catch (const std::exception&) {
    }
    try {
      if (trading_app_) {
        if (const auto stats = trading_app_->websocket_statistics(); stats && stats->contains("message_count")) {
          const long long count = (*stats)["message_count"].get<long long>();
          // The source gives a running total, and the difference from the last tick is the rate
          // because ticks come a second apart: 1200 and then 1260 gives 60/s in YELLOW.
          const long long rate = count - last_message_count_;
          last_message_count_ = count;
          msg_->set_value(QString::number(rate) + "/s", bar_colour(rate > 100 ? "RED" : rate > 50 ? "YELLOW" : "GREEN"));
        }
      }
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    bar_log().debug("[AppStatusBar.tick] {}", e.what());
  }
}

}  // namespace kestrelvane
